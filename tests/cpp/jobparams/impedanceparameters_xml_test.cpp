/*
 * Checks the XML form of the impedance job parameter records, which nest their spectrum in a
 * <frequency_range> whose type attribute is generate or table. One suite writes each record and
 * compares the text with the expected element. Another suite reads hand-written elements, either
 * into a default record through readCase or into a preset through readIntoCase, to show what a
 * reader skips, resets or keeps. The two table entries and the written generate range are shared
 * constants, so expected strings are built by concatenation.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include "ostrel_link_json/jobs/ac/impedanceparameters_xml.hpp"
#include "parameterxml.hpp"

namespace {

// Braced order is frequency, amplitude, pre_duration, pre_waves, meas_duration, meas_waves.
const EisParametersFrequencyTableEntry entryA{1000, 0.01, 0.5, 2, 1.5, 3};
// A frequency of 0.1 makes the written entry show the seventeen-digit form.
const EisParametersFrequencyTableEntry entryB{0.1, 0.02, 0, 0, 20, 1};

// The written <frequency_range> of the generated records with the values 0.5,
// 1e5, 1000, 10, 5, 0.2, 1, 0.3, 4, 0.01.
const std::string generateRange =
    "<min_frequency>0.5</min_frequency><max_frequency>100000</max_frequency>"
    "<start_frequency>1000</start_frequency><points_per_decade_upper>10</points_per_decade_upper>"
    "<points_per_decade_lower>5</points_per_decade_lower><pre_duration>0.20000000000000001</pre_duration>"
    "<pre_waves>1</pre_waves><meas_duration>0.29999999999999999</meas_duration><meas_waves>4</meas_waves>"
    "<amplitude>0.01</amplitude>";

// The writer emits meas_waves before pre_waves, unlike the braced order. So entryA's last value,
// 3, appears as meas_waves, and its third value, 0.5, appears as pre_duration.
const std::string entryAText = "<entry><frequency>1000</frequency><amplitude>0.01</amplitude>"
                               "<meas_waves>3</meas_waves><meas_duration>1.5</meas_duration>"
                               "<pre_waves>2</pre_waves><pre_duration>0.5</pre_duration></entry>";
const std::string entryBText = "<entry><frequency>0.10000000000000001</frequency><amplitude>0.02</amplitude>"
                               "<meas_waves>1</meas_waves><meas_duration>20</meas_duration>"
                               "<pre_waves>0</pre_waves><pre_duration>0</pre_duration></entry>";

// The element text must read as the expected record.
template <class P>
XmlRecordCase readCase(const char* name, std::string xml, const P& expected)
{
    // The lambda keeps its own copy of expected, so the case stays valid after the caller's record
    // is gone.
    return XmlRecordCase{
        name, [expected](const std::string& text) { EXPECT_EQ(readBack<P>(text), expected); }, std::move(xml)};
}

// The element text read into a copy of `preset` must give the expected record:
// a preset with every member set shows which members the reader leaves alone.
template <class P>
XmlRecordCase readIntoCase(const char* name, std::string xml, const P& preset, const P& expected)
{
    // The preset and expected records are copied into the check. Each run gets its own document
    // and its own copy of the preset, so the cases do not share state.
    return XmlRecordCase{name,
                         [preset, expected](const std::string& text) {
                             tinyxml2::XMLDocument document;
                             P record = preset;
                             readParametersElement(*parseRoot(document, text), record);
                             EXPECT_EQ(record, expected);
                         },
                         std::move(xml)};
}

// Every impedance record has a reader, so each write case also reads back.
static_assert(ReadableFromXml<EisParametersGenerate> && ReadableFromXml<EisParametersFrequencyTable> &&
              ReadableFromXml<EisMultisineParametersGenerate> && ReadableFromXml<EisMultiSineTable> &&
              ReadableFromXml<GeisVaParametersGenerate> && ReadableFromXml<GeisVaParametersFrequencyTable>);

// Parameterised on XmlRecordCase. The check comes from writeCase.
class ImpedanceParametersXml : public testing::TestWithParam<XmlRecordCase> {};

// Parameterised on XmlRecordCase. The check comes from readCase or readIntoCase.
class ImpedanceParametersXmlReading : public testing::TestWithParam<XmlRecordCase> {};

} // namespace

// Each case's check receives that case's own xml.
TEST_P(ImpedanceParametersXml, WritesTheElementAndReadsItBack)
{
    GetParam().check(GetParam().xml);
}

// Each case's check receives that case's own xml.
TEST_P(ImpedanceParametersXmlReading, SkipsWhatIsMissingOrUnreadable)
{
    GetParam().check(GetParam().xml);
}

// Drift correction is written by its enum name right after bias, or left out when empty. Table
// entries keep their stored order, so 1000 comes before 0.1. An empty table writes a self-closing
// <frequency_range type="table"/>. The multisine generate record takes amplitude before
// meas_duration in its braces, yet it writes the same generateRange, followed by four multisine
// counts. The multisine table writes fundamental_frequency first, then {harmonic, weight} entries.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImpedanceParametersXml,
    testing::Values(
        writeCase("eis_generate",
                  EisParametersGenerate{0.1, 0.5, 1e5, 1000, 10, 5, 0.2, 1, 0.3, 4, 0.01, DriftCorrection::DC_ONLY},
                  "<parameters><bias>0.10000000000000001</bias><drift_correction>DC_ONLY</drift_correction>"
                  "<frequency_range type=\"generate\">" + generateRange + "</frequency_range></parameters>"),
        writeCase("eis_generate_without_drift_correction",
                  EisParametersGenerate{-0.2, 0.5, 1e5, 1000, 10, 5, 0.2, 1, 0.3, 4, 0.01, std::nullopt},
                  "<parameters><bias>-0.20000000000000001</bias><frequency_range type=\"generate\">" +
                      generateRange + "</frequency_range></parameters>"),
        writeCase("eis_table_entries_in_their_own_order",
                  EisParametersFrequencyTable{-0.2, {entryA, entryB}, DriftCorrection::OFF},
                  "<parameters><bias>-0.20000000000000001</bias><drift_correction>OFF</drift_correction>"
                  "<frequency_range type=\"table\">" + entryAText + entryBText + "</frequency_range></parameters>"),
        writeCase("eis_table_empty", EisParametersFrequencyTable{},
                  "<parameters><bias>0</bias><frequency_range type=\"table\"/></parameters>"),
        writeCase("multisine_generate_flag_false",
                  EisMultisineParametersGenerate{0.1, 0.5, 1e5, 1000, 10, 5, 0.2, 1, 0.01, 0.3, 4, 2, 8, 3, 1,
                                                 false, DriftCorrection::FULL},
                  "<parameters><bias>0.10000000000000001</bias>"
                  "<multisine_wave_in_result>false</multisine_wave_in_result>"
                  "<drift_correction>FULL</drift_correction><frequency_range type=\"generate\">" + generateRange +
                      "<multisine_pre_waves>2</multisine_pre_waves><multisine_meas_waves>8</multisine_meas_waves>"
                      "<multisine_decades>3</multisine_decades>"
                      "<multisine_starting_harmonic>1</multisine_starting_harmonic></frequency_range></parameters>"),
        writeCase("multisine_generate_optionals_absent",
                  EisMultisineParametersGenerate{0, 0.5, 1e5, 1000, 10, 5, 0.2, 1, 0.01, 0.3, 4, 0, 0, 0, 0,
                                                 std::nullopt, std::nullopt},
                  "<parameters><bias>0</bias><frequency_range type=\"generate\">" + generateRange +
                      "<multisine_pre_waves>0</multisine_pre_waves><multisine_meas_waves>0</multisine_meas_waves>"
                      "<multisine_decades>0</multisine_decades>"
                      "<multisine_starting_harmonic>0</multisine_starting_harmonic></frequency_range></parameters>"),
        writeCase("multisine_table_flag_true",
                  EisMultiSineTable{0.1, 0.2, 1, 0.3, 4, 0.01, 10, {{1, 1.0}, {3, 0.5}}, true, std::nullopt},
                  "<parameters><bias>0.10000000000000001</bias>"
                  "<multisine_wave_in_result>true</multisine_wave_in_result><frequency_range type=\"table\">"
                  "<fundamental_frequency>10</fundamental_frequency><pre_duration>0.20000000000000001</pre_duration>"
                  "<pre_waves>1</pre_waves><meas_duration>0.29999999999999999</meas_duration>"
                  "<meas_waves>4</meas_waves><amplitude>0.01</amplitude>"
                  "<entry><harmonic>1</harmonic><weight>1</weight></entry>"
                  "<entry><harmonic>3</harmonic><weight>0.5</weight></entry></frequency_range></parameters>"),
        writeCase("geis_generate",
                  GeisVaParametersGenerate{1e-3, 0.5, 1e5, 1000, 10, 5, 0.2, 1, 0.3, 4, 0.01, 1e-5, 1e-2,
                                           DriftCorrection::OFF},
                  "<parameters><bias>0.001</bias>"
                  "<minimum_current_amplitude>1.0000000000000001e-05</minimum_current_amplitude>"
                  "<maximum_current_amplitude>0.01</maximum_current_amplitude>"
                  "<drift_correction>OFF</drift_correction><frequency_range type=\"generate\">" + generateRange +
                      "</frequency_range></parameters>"),
        writeCase("geis_table", GeisVaParametersFrequencyTable{1e-3, 1e-5, 1e-2, {entryA}, std::nullopt},
                  "<parameters><bias>0.001</bias>"
                  "<minimum_current_amplitude>1.0000000000000001e-05</minimum_current_amplitude>"
                  "<maximum_current_amplitude>0.01</maximum_current_amplitude><frequency_range type=\"table\">" +
                      entryAText + "</frequency_range></parameters>")),
    CaseName());

namespace {

// Expected record for reads that give only a spectrum: bias 0 and no drift correction, as in a
// default table record.
EisParametersFrequencyTable tableOf(std::vector<EisParametersFrequencyTableEntry> spectrum)
{
    return EisParametersFrequencyTable{0, std::move(spectrum), std::nullopt};
}

// A default generate record with one double member set through a pointer to member. A case names
// only the member it expects the reader to change.
EisParametersGenerate generateWith(double EisParametersGenerate::*field, double value)
{
    EisParametersGenerate record{};
    record.*field = value;
    return record;
}

// Records with every member set, read into by the cases that tell a member set
// to 0 or emptied from one left alone: an unreadable count becomes 0 and the
// optional members start empty, an unreadable or missing double stays.
const EisParametersGenerate presetGenerate{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, DriftCorrection::DC_ONLY};
// The preset holds entryA. The reading case expects only the read entry, so reading replaces the
// spectrum. Members an entry omits come out 0, not 7.
const EisParametersFrequencyTable presetTable{7, {entryA}, DriftCorrection::OFF};
// With no <frequency_range>, every double keeps its 7. Only drift correction changes, from OFF to
// empty.
const GeisVaParametersGenerate presetGeis{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, DriftCorrection::OFF};

// A default multisine table with only the flag set, used as the expected record for the
// flag-reading cases.
EisMultiSineTable multisineFlag(std::optional<bool> flag)
{
    EisMultiSineTable table{};
    table.multisine_wave_in_result = flag;
    return table;
}

} // namespace

// Drift correction names are case-sensitive: "dc_only" leaves it empty while bias still reads 1.
// Entries are read in order, and other children such as <note/> are skipped. A generate range
// given to the table reader yields no entries. The generate reader reads a <frequency_range> that
// has no type attribute, and an unreadable count there becomes 0. The flag reads "1" as true and
// "FALSE" as false, and stays empty for "yes".
INSTANTIATE_TEST_SUITE_P(
    Cases, ImpedanceParametersXmlReading,
    testing::Values(
        readCase("drift_correction_wrong_case",
                 "<parameters><bias>1</bias><drift_correction>dc_only</drift_correction></parameters>",
                 generateWith(&EisParametersGenerate::bias, 1)),
        readCase("drift_correction_without_text", "<parameters><drift_correction/></parameters>",
                 EisParametersGenerate{}),
        readIntoCase("entry_counts_unreadable_and_hexadecimal",
                     "<parameters><frequency_range type=\"table\"><entry><pre_waves>abc</pre_waves>"
                     "<meas_waves>0x10</meas_waves><frequency>5</frequency></entry></frequency_range></parameters>",
                     presetTable, EisParametersFrequencyTable{7, {{5, 0, 0, 0, 0, 16}}, std::nullopt}),
        readCase("entries_between_other_children",
                 "<parameters><frequency_range type=\"table\"><entry><frequency>1</frequency></entry><note/>"
                 "<entry><amplitude>2</amplitude></entry></frequency_range></parameters>",
                 tableOf({{1, 0, 0, 0, 0, 0}, {0, 2, 0, 0, 0, 0}})),
        readCase("generate_range_to_table_reader", "<parameters><frequency_range type=\"generate\">" +
                                                       generateRange + "</frequency_range></parameters>",
                 tableOf({})),
        readIntoCase("range_missing_and_bias_unreadable", "<parameters><bias>x</bias></parameters>", presetGeis,
                     GeisVaParametersGenerate{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, std::nullopt}),
        readIntoCase("generate_count_unreadable",
                     "<parameters><frequency_range><points_per_decade_upper>ten</points_per_decade_upper>"
                     "<min_frequency>2</min_frequency></frequency_range></parameters>",
                     presetGenerate, EisParametersGenerate{7, 2, 7, 7, 0, 7, 7, 7, 7, 7, 7, std::nullopt}),
        readCase("wave_flag_one", "<parameters><multisine_wave_in_result>1</multisine_wave_in_result></parameters>",
                 multisineFlag(true)),
        readCase("wave_flag_yes",
                 "<parameters><multisine_wave_in_result>yes</multisine_wave_in_result></parameters>",
                 multisineFlag(std::nullopt)),
        readCase("wave_flag_upper_case",
                 "<parameters><multisine_wave_in_result>FALSE</multisine_wave_in_result></parameters>",
                 multisineFlag(false))),
    CaseName());
