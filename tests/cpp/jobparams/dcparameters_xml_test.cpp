/*
 * Checks the XML form of the DC job parameter records. The first suite builds each record and
 * writes it as a <parameters> element, which must match the expected text exactly; its name says
 * the element is then read back. The other suites give hand-written elements to the readers and
 * compare the records that result. They show which members a reader sets or leaves alone, and how
 * it treats missing, repeated, unknown, nested or unreadable children. Poga cases read into a
 * preset with every member set. Wave and wave file cases start from each record's defaults.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cmath>
#include <limits>

#include "ostrel_link_json/jobs/dc/dcparameters_xml.hpp"
#include "parameterxml.hpp"

// The parameter is an XmlRecordCase that carries its own check and its own element text, so the
// fixture holds no state.
class DcParametersXml : public testing::TestWithParam<XmlRecordCase> {};

TEST_P(DcParametersXml, WritesTheElementAndReadsItBack)
{
    // The case's stored check is called with that same case's xml, so each expected string is
    // paired with the check that uses it.
    GetParam().check(GetParam().xml);
}

// Stops the build if any of these three records stops satisfying ReadableFromXml, which the test
// name relies on to read written elements back.
static_assert(ReadableFromXml<WaveParameters> && ReadableFromXml<WaveFileParameters> &&
              ReadableFromXml<AcCvParameters>);

// Each writer keeps its own element order: cv writes output_data_rate and current_range in the
// middle, while dpv, npv, ramp and swv write them first. Most records write short forms (0.0001 as
// 1e-04, 100000 as 1e+05). The wave records write seventeen significant digits, so 0.1 becomes
// 0.10000000000000001. An empty value list writes empty CDATA, and an empty resource id writes
// <resource_id/>. The signed zero in poga comes out as -0. The largest 64-bit repetitions count is
// written in full, with no exponent.
INSTANTIATE_TEST_SUITE_P(
    Cases, DcParametersXml,
    testing::Values(
        writeCase("cv", CvParameters{0.1, 1, -1, 0, 0.05, 10, 2.5, true, 0.0001, false, 100000, -100000, 0, 12.5},
                   "<parameters><start_value>0.1</start_value><first_vertex>1</first_vertex>"
                   "<second_vertex>-1</second_vertex><end_value>0</end_value><scan_rate>0.05</scan_rate>"
                   "<output_data_rate>10</output_data_rate><num_cycles>2.5</num_cycles><autorange>true</autorange>"
                   "<current_range>1e-04</current_range><turn_limit_check>false</turn_limit_check>"
                   "<upper_turn_boundary>1e+05</upper_turn_boundary>"
                   "<lower_turn_boundary>-1e+05</lower_turn_boundary><step_height>0</step_height>"
                   "<ir_drop>12.5</ir_drop></parameters>"),
        writeCase("ac_cv",
                   AcCvParameters{0, 1, -1, 0, 0.05, 10, 3, false, 0.001, true, 0.01, -0.01, 0.001, 0.01, 1000},
                   "<parameters><start_value>0</start_value><first_vertex>1</first_vertex>"
                   "<second_vertex>-1</second_vertex><end_value>0</end_value><scan_rate>0.05</scan_rate>"
                   "<output_data_rate>10</output_data_rate><num_cycles>3</num_cycles><autorange>false</autorange>"
                   "<current_range>0.001</current_range><turn_limit_check>true</turn_limit_check>"
                   "<upper_turn_boundary>0.01</upper_turn_boundary><lower_turn_boundary>-0.01</lower_turn_boundary>"
                   "<step_height>0.001</step_height><ac_amplitude>0.01</ac_amplitude>"
                   "<ac_frequency>1000</ac_frequency></parameters>"),
        writeCase("dpv", DpvParameters{0.1, 0.005, 0.05, 0.5, 0.2, 0.05, true, 20, 1e-06},
                   "<parameters><output_data_rate>20</output_data_rate><current_range>1e-06</current_range>"
                   "<start_value>0.1</start_value><step_value>0.005</step_value><pulse_value>0.05</pulse_value>"
                   "<invert_pulse>true</invert_pulse><end_value>0.5</end_value><step_time>0.2</step_time>"
                   "<pulse_time>0.05</pulse_time></parameters>"),
        writeCase("fast_cycling", FastCyclingParameters{0.5, -0.5, 0, 1, 100, 0.5, true, 0.01, true, 0.001, -0.001},
                   "<parameters><first_step>0.5</first_step><second_step>-0.5</second_step>"
                   "<end_value>0</end_value><step_time>1</step_time><output_data_rate>100</output_data_rate>"
                   "<num_cycles>0.5</num_cycles><autorange>true</autorange><current_range>0.01</current_range>"
                   "<turn_limit_check>true</turn_limit_check><upper_turn_boundary>0.001</upper_turn_boundary>"
                   "<lower_turn_boundary>-0.001</lower_turn_boundary></parameters>"),
        writeCase("npv", NpvParameters{0, 0.1, 0.01, 0.9, 0.2, 0.05, 20, 1e-05},
                   "<parameters><output_data_rate>20</output_data_rate><current_range>1e-05</current_range>"
                   "<base_value>0</base_value><start_value>0.1</start_value><step_value>0.01</step_value>"
                   "<end_value>0.9</end_value><step_time>0.2</step_time><pulse_time>0.05</pulse_time>"
                   "</parameters>"),
        writeCase("ocv", OcvParameters{60, 10},
                   "<parameters><duration>60</duration><output_data_rate>10</output_data_rate></parameters>"),
        writeCase("poga", PogaParameters{-0.0, 3600, 1.5e-07, false, 100000},
                   "<parameters><bias>-0</bias><duration>3600</duration><output_data_rate>1.5e-07</output_data_rate>"
                   "<autorange>false</autorange><current_range>1e+05</current_range></parameters>"),
        writeCase("ramp", RampParameters{0, 1, 0.1, 0.001, 10, true, 0.001},
                   "<parameters><output_data_rate>10</output_data_rate><current_range>0.001</current_range>"
                   "<start_value>0</start_value><end_value>1</end_value><scan_rate>0.1</scan_rate>"
                   "<step_height>0.001</step_height><autorange>true</autorange></parameters>"),
        writeCase("steady_stairs", SteadyStairsParameters{0, 1, 10, 0.1, 2, 1e-06, 5, false, 0.001},
                   "<parameters><start_value>0</start_value><end_value>1</end_value><step_time>10</step_time>"
                   "<step_height>0.1</step_height><hold_time>2</hold_time>"
                   "<stability_tolerance>1e-06</stability_tolerance><output_data_rate>5</output_data_rate>"
                   "<autorange>false</autorange><current_range>0.001</current_range></parameters>"),
        writeCase("swv", SwvParameters{0, 0.01, 0.05, 1, 0.1, 20, 1e-06},
                   "<parameters><output_data_rate>20</output_data_rate><current_range>1e-06</current_range>"
                   "<start_value>0</start_value><step_value>0.01</step_value><amplitude>0.05</amplitude>"
                   "<end_value>1</end_value><period>0.1</period></parameters>"),
        writeCase("wave", WaveParameters{0.1, 100, 3, 0.01, {0.5, 1, 0.1}, 1e-05},
                   "<parameters><output_data_rate>0.10000000000000001</output_data_rate>"
                   "<value_rate>100</value_rate><repetitions>3</repetitions><current_range>0.01</current_range>"
                   "<bias>1.0000000000000001e-05</bias>"
                   "<value><![CDATA[0.5;1;0.10000000000000001]]></value></parameters>"),
        writeCase("wave_without_values", WaveParameters{1000, 100, 1, 0.5, {}, 0},
                   "<parameters><output_data_rate>1000</output_data_rate><value_rate>100</value_rate>"
                   "<repetitions>1</repetitions><current_range>0.5</current_range><bias>0</bias>"
                   "<value><![CDATA[]]></value></parameters>"),
        writeCase("wave_with_one_value", WaveParameters{1000, 100, 18446744073709551615u, 0.5, {1.5}, -25},
                   "<parameters><output_data_rate>1000</output_data_rate><value_rate>100</value_rate>"
                   "<repetitions>18446744073709551615</repetitions><current_range>0.5</current_range>"
                   "<bias>-25</bias><value><![CDATA[1.5]]></value></parameters>"),
        // Doubles that only 17 digits carry exactly: the smallest subnormal, the largest
        // double, a third, a signed zero and an infinity.
        writeCase("wave_of_awkward_doubles",
                   WaveParameters{1.0 / 3, 5e-324, 7, -0.0, {-0.0, 5e-324, 1.7976931348623157e308, 1.0 / 3, -1e-310,
                                                             -std::numeric_limits<double>::infinity()},
                                  std::numeric_limits<double>::infinity()},
                   "<parameters><output_data_rate>0.33333333333333331</output_data_rate>"
                   "<value_rate>4.9406564584124654e-324</value_rate><repetitions>7</repetitions>"
                   "<current_range>-0</current_range><bias>inf</bias><value><![CDATA[-0;4.9406564584124654e-324;"
                   "1.7976931348623157e+308;0.33333333333333331;-9.9999999999999694e-311;-inf]]></value>"
                   "</parameters>"),
        writeCase("wave_file", WaveFileParameters{0.1, 100, 2, 0.01, "res-1", -0.5},
                   "<parameters><output_data_rate>0.1</output_data_rate><value_rate>100</value_rate>"
                   "<repetitions>2</repetitions><current_range>0.01</current_range>"
                   "<resource_id>res-1</resource_id><bias>-0.5</bias></parameters>"),
        writeCase("wave_file_escaped_id", WaveFileParameters{1, 1, 1, 1, "a&b<c>", 0},
                   "<parameters><output_data_rate>1</output_data_rate><value_rate>1</value_rate>"
                   "<repetitions>1</repetitions><current_range>1</current_range>"
                   "<resource_id>a&amp;b&lt;c&gt;</resource_id><bias>0</bias></parameters>"),
        writeCase("wave_file_without_id", WaveFileParameters{1, 1, 0, 1, "", 0},
                   "<parameters><output_data_rate>1</output_data_rate><value_rate>1</value_rate>"
                   "<repetitions>0</repetitions><current_range>1</current_range>"
                   "<resource_id/><bias>0</bias></parameters>")),
    CaseName());

// A record read from its XML.
template <class Parameters>
struct XmlReadingCase {
    const char* name;
    // Element text handed to the reader, with a <parameters> root.
    const char* xml;
    // The record the reader must leave behind. Members the element does not set must equal the
    // starting record.
    Parameters expected;
};

using LenientCase = XmlReadingCase<PogaParameters>;

namespace {

// Every member starts set, so that a member the reader leaves alone shows.
const PogaParameters preset{7, 7, 7, true, 7};

} // namespace

// Reads Poga records into a copy of the preset, so members the reader skips keep their preset
// values.
class DcParametersXmlReading : public testing::TestWithParam<LenientCase> {};

TEST_P(DcParametersXmlReading, IsLenient)
{
    // The document owns the parsed nodes, so it must still exist while the reader walks the root
    // element.
    tinyxml2::XMLDocument document;
    // Starts from the preset: 7 in every number and true in autorange. In the no_children case,
    // the expected record is therefore the preset unchanged.
    PogaParameters record = preset;
    readParametersElement(*parseRoot(document, GetParam().xml), record);
    // Compares the written forms instead of using == on the record. This tells -0 from 0, which ==
    // on double treats as equal, and the leading_number_taken case expects output_data_rate to be
    // -0.
    EXPECT_EQ(written(record), written(GetParam().expected));
}

// Children may come in any order, and unknown ones such as <x> are ignored. When a child repeats,
// the first one wins: bias 1 and autorange 0 give {1, 7, 7, false, 7}. Numbers are read from their
// leading part after blanks, so " 1.5abc" gives 1.5. Text with no number, or no text at all,
// leaves the preset value. Children nested in another element are not read. For the flag, FALSE
// and 0 read as false, while "yes" or no text keeps true.
INSTANTIATE_TEST_SUITE_P(
    Cases, DcParametersXmlReading,
    testing::Values(
        LenientCase{"no_children", "<parameters/>", preset},
        LenientCase{"other_order_and_unknown_children",
                    "<parameters><current_range>5</current_range><x>1</x><autorange>false</autorange>"
                    "<output_data_rate>4</output_data_rate><duration>3</duration><bias>2</bias></parameters>",
                    PogaParameters{2, 3, 4, false, 5}},
        LenientCase{"first_of_repeated_children",
                    "<parameters><bias>1</bias><bias>2</bias><autorange>0</autorange><autorange>1</autorange>"
                    "</parameters>",
                    PogaParameters{1, 7, 7, false, 7}},
        LenientCase{"unreadable_numbers_kept",
                    "<parameters><bias>abc</bias><duration/><output_data_rate> </output_data_rate></parameters>",
                    preset},
        LenientCase{"leading_number_taken",
                    "<parameters><bias> 1.5abc</bias><duration>1e-04</duration>"
                    "<output_data_rate>-0</output_data_rate></parameters>",
                    PogaParameters{1.5, 0.0001, -0.0, true, 7}},
        LenientCase{"nested_elements_do_not_count", "<parameters><group><bias>1</bias></group></parameters>",
                    preset},
        LenientCase{"false_forms", "<parameters><autorange>FALSE</autorange></parameters>",
                    PogaParameters{7, 7, 7, false, 7}},
        LenientCase{"zero_is_false", "<parameters><autorange>0</autorange></parameters>",
                    PogaParameters{7, 7, 7, false, 7}},
        LenientCase{"unreadable_flag_kept", "<parameters><autorange>yes</autorange></parameters>", preset},
        LenientCase{"empty_flag_kept", "<parameters><autorange/></parameters>", preset}),
    CaseName());

// Each of these texts must read as true: "true" in three forms of case, and three nonzero
// integers, one negative and one hexadecimal. Together with zero_is_false, this shows that a
// numeric flag is true when the number is not zero.
TEST(DcParametersXmlReading, TrueForms)
{
    for (const char* text : {"true", "True", "TRUE", "1", "-3", "0x1"}) {
        const auto xml = std::string("<parameters><autorange>") + text + "</autorange></parameters>";
        // The text is streamed into the failure message, so a failing form is named in the output.
        EXPECT_TRUE(readBack<PogaParameters>(xml).autorange) << text;
    }
}

using WaveFileCase = XmlReadingCase<WaveFileParameters>;

// Reads wave file records from their defaults, compared with the record's own ==.
class WaveFileXmlReading : public testing::TestWithParam<WaveFileCase> {};

// Read from the record's defaults: repetitions 1, bias 0, no resource id.
TEST_P(WaveFileXmlReading, StartsFromTheDefaults)
{
    EXPECT_EQ(readBack<WaveFileParameters>(GetParam().xml), GetParam().expected);
}

// Repetitions is a count, and a count reads differently from a double: text with no number, or no
// text, sets it to 0 rather than keeping the default 1. Hexadecimal counts are accepted: 0x10
// gives 16. An empty <resource_id/> gives an empty id. An escaped id is unescaped and keeps its
// surrounding blanks, so " a&amp;b " gives " a&b ".
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveFileXmlReading,
    testing::Values(
        WaveFileCase{"empty", "<parameters/>", WaveFileParameters{0, 0, 1, 0, "", 0}},
        WaveFileCase{"unreadable_repetitions", "<parameters><repetitions>abc</repetitions></parameters>",
                     WaveFileParameters{0, 0, 0, 0, "", 0}},
        WaveFileCase{"textless_repetitions", "<parameters><repetitions/></parameters>",
                     WaveFileParameters{0, 0, 0, 0, "", 0}},
        WaveFileCase{"hexadecimal_repetitions", "<parameters><repetitions>0x10</repetitions></parameters>",
                     WaveFileParameters{0, 0, 16, 0, "", 0}},
        WaveFileCase{"empty_resource_id", "<parameters><resource_id/><bias>0.25</bias></parameters>",
                     WaveFileParameters{0, 0, 1, 0, "", 0.25}},
        WaveFileCase{"escaped_resource_id",
                     "<parameters><resource_id> a&amp;b </resource_id><value_rate>2</value_rate></parameters>",
                     WaveFileParameters{0, 2, 1, 0, " a&b ", 0}}),
    CaseName());

using WaveCase = XmlReadingCase<WaveParameters>;

// Reads wave records from their defaults, where repetitions is 1 and the value list is empty.
class WaveXmlReading : public testing::TestWithParam<WaveCase> {};

// Read from the record's defaults: repetitions 1, no values.
TEST_P(WaveXmlReading, StartsFromTheDefaults)
{
    EXPECT_EQ(readBack<WaveParameters>(GetParam().xml), GetParam().expected);
}

// The value list is split at ';' and blanks may surround each entry: " 0.5 ;1e-3;\n-2\t" gives
// {0.5, 0.001, -2}. A text of blanks only gives an empty list. An empty entry, or an entry with
// more than one number, empties the whole list. Repetitions "many" sets 0, while value_rate "x"
// and an empty bias show 0 only because 0 is their default. A <value> nested in another element is
// not read.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveXmlReading,
    testing::Values(
        WaveCase{"empty", "<parameters/>", WaveParameters{0, 0, 1, 0, {}, 0}},
        WaveCase{"unreadable_numbers", "<parameters><value_rate>x</value_rate><repetitions>many</repetitions>"
                                       "<bias/></parameters>",
                 WaveParameters{0, 0, 0, 0, {}, 0}},
        WaveCase{"values_as_plain_text_with_blanks",
                 "<parameters><value> 0.5 ;1e-3;\n-2\t</value><repetitions>0x10</repetitions></parameters>",
                 WaveParameters{0, 0, 16, 0, {0.5, 1e-3, -2}, 0}},
        WaveCase{"empty_value_list", "<parameters><value>  </value><bias>2</bias></parameters>",
                 WaveParameters{0, 0, 1, 0, {}, 2}},
        // A list that does not read whole is not taken in part, which would shift the waveform.
        WaveCase{"value_that_does_not_read", "<parameters><value><![CDATA[1;x;3]]></value></parameters>",
                 WaveParameters{0, 0, 1, 0, {}, 0}},
        WaveCase{"empty_entry", "<parameters><value>1;;3</value></parameters>", WaveParameters{0, 0, 1, 0, {}, 0}},
        WaveCase{"entry_with_more_than_a_number", "<parameters><value>1;2 3</value></parameters>",
                 WaveParameters{0, 0, 1, 0, {}, 0}},
        WaveCase{"nested_value_does_not_count", "<parameters><list><value>1</value></list></parameters>",
                 WaveParameters{0, 0, 1, 0, {}, 0}}),
    CaseName());

// NaN never compares equal, so this case sits outside the table and checks with isnan. Both "nan"
// and "-nan" read, and the 1 that follows keeps its place as the third entry.
TEST(WaveXmlReading, ReadsNotANumber)
{
    const WaveParameters read =
        readBack<WaveParameters>("<parameters><bias>nan</bias><value>nan;-nan;1</value></parameters>");
    EXPECT_TRUE(std::isnan(read.bias));
    // The assertion stops the test on a size mismatch, before values is indexed.
    ASSERT_EQ(read.values.size(), 3u);
    EXPECT_TRUE(std::isnan(read.values[0]) && std::isnan(read.values[1]));
    EXPECT_EQ(read.values[2], 1);
}

// Given no element, parametersFromXml must still return an object holding a default-built record.
TEST(ParametersFromXml, WithoutElementGivesTheDefaultRecord)
{
    const auto object = std::dynamic_pointer_cast<SerializableParameterStruct<WaveFileParameters>>(
        parametersFromXml<WaveFileParameters>(nullptr));
    // dynamic_pointer_cast gives null if the object is not a SerializableParameterStruct of this
    // record type, and the assertion ends the test before that null is dereferenced.
    ASSERT_TRUE(object);
    EXPECT_EQ(object->parameterRecord(), WaveFileParameters{});
}
