/*
 * Tests the XML round trip of a HardwareInfo record. A record is written with
 * createHardwareInfoElement into a tinyxml2 document, turned into text with compactText, parsed
 * back with parseRoot and read with readHardwareInfoElement, which also reports whether every part
 * was read. The parameterized cases read hand-written XML into a record that starts as the sample.
 * A part the reader leaves alone therefore stays equal to the sample, which tells a skipped part
 * from one read as empty. Default values, an unnamed mode, a null element and a comma-decimal
 * locale are also covered.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <functional>
#include <string>

#include <tinyxml2.h>

#include "jobparams/xmltext.hpp"
#include "ostrel_link_json/mev/xml/hardwareinfo_xml.hpp"
#include "support/comma_locale.hpp"

using tinyxml2::XMLDocument;

namespace {

// Fills the record with non-default values so that each one shows after a round trip. The system
// name holds characters that are special in XML, one gain index is negative, and the second path
// has empty gain and filter lists.
HardwareInfo sampleHardware()
{
    HardwareInfo info;
    info.workstation = WorkstationInfo{12,       "SN-7",
                                       "VQ3",    "26.40.1",
                                       "b1f2",   "uuid-1",
                                       "02:00:00:00:00:01", "lab <1> & \"2\"",
                                       WorkstationModeEnum::EMULATION};
    // The first path's numbers fix the written number format checked below: 0.5 stays "0.5", 1.0
    // becomes "1" and 1e-06 stays "1e-06".
    info.paths = {PathInfo{"main/1/pot/u",
                           "MAIN:1:POT:U",
                           "simultan",
                           "voltage",
                           0.5,
                           {GainRange{0, true, 1.0}, GainRange{-3, false, 1e-06}},
                           {FilterRange{0x10, true, 1e5}}},
                  PathInfo{"kir/1", "KIR:1:KIR_U", "acq", "input", 0.1, {}, {}}};
    info.potentiostats = {PotentiostatInfo{"main/1/pot",
                                           "MAIN:1:POT",
                                           "POT",
                                           "P-1",
                                           "2.1",
                                           true,
                                           16,
                                           {CurrentRange{1, true, 0.001, 1000.0}, CurrentRange{2, false, 1e-9, 1e9}},
                                           {VoltageRange{0, 10.0}},
                                           {BandwidthRange{0, true}},
                                           {ComplianceRange{0, 12.5}}}};
    info.cards = {CardInfo{"KIR", "K", "C-1", "1.0", "rev B"}};
    return info;
}

// Expects the writer to return a detached element (no parent) and to leave the context's error
// flag clear; the element is attached here as the document's root before the compact text is
// taken.
std::string written(const HardwareInfo& info)
{
    XMLDocument document;
    OXml::XmlWriteContext context{document};
    tinyxml2::XMLElement* element = createHardwareInfoElement(info, context);
    EXPECT_FALSE(context.error);
    EXPECT_EQ(element->Parent(), nullptr);
    document.InsertEndChild(element);
    return compactText(document);
}

struct ReadBack {
    HardwareInfo info;
    bool complete;
};

// start is taken by value and read into in place, so the result shows which members the reader
// replaced and which it left as given; the default start is an empty record.
ReadBack readBack(const std::string& text, HardwareInfo start = {})
{
    XMLDocument document;
    const bool complete = readHardwareInfoElement(start, parseRoot(document, text));
    return {std::move(start), complete};
}

} // namespace

TEST(HardwareInfoXml, ReadsBackEqualInEveryMember)
{
    const HardwareInfo info = sampleHardware();
    const std::string text = written(info);
    // Pins the exact attribute order and number spelling of one path, not only its value after
    // reading back.
    EXPECT_NE(text.find(R"(<path url="main/1/pot/u" urn="MAIN:1:POT:U" sampling="simultan" source="voltage" )"
                        R"(relevance="0.5"><gain_ranges><gain_range index="0" enabled="true" nominal_gain="1"/>)"
                        R"(<gain_range index="-3" enabled="false" nominal_gain="1e-06"/></gain_ranges>)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"(mode="EMULATION")"), std::string::npos);
    const ReadBack read = readBack(text);
    EXPECT_TRUE(read.complete);
    EXPECT_EQ(read.info, info);

    // The second pass runs only when the comma locale could be made active. Writing must then give
    // the same text, and reading the dot-decimal text must give the same record, so neither may
    // follow the global locale.
    const CommaNumericLocale commaLocale;
    if (commaLocale.active()) {
        EXPECT_EQ(written(info), text) << "with a comma locale";
        EXPECT_EQ(readBack(text).info, info) << "with a comma locale";
    }
}

TEST(HardwareInfoXml, DefaultRecordWritesEmptyContainers)
{
    // An empty record still writes every workstation attribute (empty strings, protocol version 0,
    // mode NORMAL) and self-closed elements for the three empty lists.
    const std::string text = written(HardwareInfo{});
    EXPECT_EQ(text, R"(<hardware-info><workstation protocol_version="0" serial_number="" model_name="" )"
                    R"(firmware_version="" firmware_build_id="" cpu_card_uuid="" system_mac="" system_name="" )"
                    R"(mode="NORMAL"/><paths/><potentiostats/><cards/></hardware-info>)");
    const ReadBack read = readBack(text);
    EXPECT_TRUE(read.complete);
    EXPECT_EQ(read.info, HardwareInfo{});

    HardwareInfo unknownMode;
    // A mode value cast from 5 is written as NORMAL, the same text as the default mode.
    unknownMode.workstation.mode = static_cast<WorkstationModeEnum>(5);
    EXPECT_NE(written(unknownMode).find(R"(mode="NORMAL")"), std::string::npos);
}

TEST(HardwareInfoXml, NullElementReadsNothing)
{
    HardwareInfo info = sampleHardware();
    // A null element reads nothing and returns false, and the record keeps every member it had.
    EXPECT_FALSE(readHardwareInfoElement(info, nullptr));
    EXPECT_EQ(info, sampleHardware());
}

// xml is the content placed inside the hardware-info root; complete is the flag the reader must
// return; check inspects the record after reading.
struct ReadCase {
    const char* name;
    std::string xml;
    bool complete;
    std::function<void(const HardwareInfo&)> check;
};

class HardwareInfoXmlReading : public testing::TestWithParam<ReadCase> {};

// Reading starts from the sample record, so that a part left as it was shows.
TEST_P(HardwareInfoXmlReading, ReadsEveryPartAndReportsWhetherAllWereRead)
{
    const ReadBack read = readBack("<hardware-info>" + GetParam().xml + "</hardware-info>", sampleHardware());
    EXPECT_EQ(read.complete, GetParam().complete);
    GetParam().check(read.info);
}

namespace {

// Protocol version 11 and FAILSAFE differ from the sample's 12 and EMULATION, so a read
// workstation is told apart from the sample's.
const std::string workstation = R"(<workstation protocol_version="11" mode="FAILSAFE"/>)";
const std::string potentiostatAttributes =
    R"(url="u" urn="MAIN:1:POT" identifier="i" serialnumber="s" software="w")";
const std::string potentiostatRanges =
    "<current_ranges/><voltage_ranges/><bandwidth_ranges/><compliance_ranges/>";

// Joins the four parts in the order workstation, paths, potentiostats, cards; each case replaces
// only the parts it varies.
std::string parts(const std::string& paths, const std::string& potentiostats = "<potentiostats/>",
                  const std::string& cards = "<cards/>")
{
    return workstation + paths + potentiostats + cards;
}

ReadCase pathCase(const char* name, const std::string& path, bool complete,
                  std::function<void(const HardwareInfo&)> check)
{
    return ReadCase{name, parts("<paths>" + path + "</paths>"), complete, std::move(check)};
}

// Carries no relevance attribute; the path_without_relevance case shows that such a path still
// counts as complete, with relevance 0.
const std::string completePath = R"(<path url="u" urn="MAIN:1:POT:U" sampling="acq" source="shunt">)"
                                 "<gain_ranges/><filter_ranges/></path>";

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, HardwareInfoXmlReading,
    testing::Values(
        ReadCase{"every_part_empty", parts("<paths/>"), true,
                 [](const HardwareInfo& info) {
                     // The serial number is absent from this workstation element and reads as
                     // empty, so the sample's "SN-7" is replaced: the whole workstation is read
                     // afresh, not merged.
                     EXPECT_EQ(info.workstation.protocol_version, 11);
                     EXPECT_EQ(info.workstation.mode, WorkstationModeEnum::FAILSAFE);
                     EXPECT_EQ(info.workstation.serial_number, "");
                     EXPECT_TRUE(info.paths.empty() && info.potentiostats.empty() && info.cards.empty());
                 }},
        ReadCase{"no_cards", workstation + "<paths/><potentiostats/>", false,
                 [](const HardwareInfo& info) {
                     // Missing cards makes the read incomplete, yet the parts before it were read
                     // (emptied), and only the cards keep the sample's value.
                     EXPECT_TRUE(info.paths.empty());
                     EXPECT_TRUE(info.potentiostats.empty());
                     EXPECT_EQ(info.cards, sampleHardware().cards);
                 }},
        ReadCase{"no_workstation", "<paths/><potentiostats/><cards/>", false,
                 [](const HardwareInfo& info) {
                     // Without a workstation element the sample workstation stays, while the later
                     // parts are still read.
                     EXPECT_EQ(info.workstation, sampleHardware().workstation);
                     EXPECT_TRUE(info.cards.empty());
                 }},
        ReadCase{"card_without_hardware",
                 parts("<paths/>", "<potentiostats/>",
                       R"(<cards><card name="n" symbol="s" serialnumber="c" firmware="f"/></cards>)"),
                 false, [](const HardwareInfo& info) { EXPECT_EQ(info.cards, sampleHardware().cards); }},
        pathCase("path_without_relevance", completePath, true,
                 [](const HardwareInfo& info) {
                     // Both path-list cases after this one show that one bad path keeps the whole
                     // sample list rather than a partial one.
                     ASSERT_EQ(info.paths.size(), 1u);
                     EXPECT_EQ(info.paths[0].relevance, 0.0);
                     EXPECT_EQ(info.paths[0].source, "shunt");
                 }),
        pathCase("path_without_source",
                 completePath + R"(<path url="u" urn="n" sampling="acq"><gain_ranges/><filter_ranges/></path>)",
                 false, [](const HardwareInfo& info) { EXPECT_EQ(info.paths, sampleHardware().paths); }),
        pathCase("path_without_filter_ranges",
                 R"(<path url="u" urn="n" sampling="acq" source="input"><gain_ranges/></path>)", false,
                 [](const HardwareInfo& info) { EXPECT_EQ(info.paths, sampleHardware().paths); }),
        pathCase("ranges_without_attributes",
                 R"(<path url="u" urn="n" sampling="acq" source="input"><gain_ranges><gain_range/></gain_ranges>)"
                 R"(<filter_ranges><filter_range index="0x10" enabled="1" frequency="2.5e3"/>)"
                 R"(<filter_range index="abc" enabled="maybe" frequency="x"/></filter_ranges></path>)",
                 true,
                 [](const HardwareInfo& info) {
                     // A gain range without attributes reads as index 0, disabled, gain 0. Filter
                     // index "0x10" reads as 16, enabled "1" as true and "2.5e3" as 2500. The
                     // second filter's unparsable values fall back to 0, false and 0 without
                     // making the read incomplete.
                     ASSERT_EQ(info.paths.size(), 1u);
                     EXPECT_EQ(info.paths[0].gain_ranges, (std::vector<GainRange>{{0, false, 0.0}}));
                     EXPECT_EQ(info.paths[0].filter_ranges,
                               (std::vector<FilterRange>{{16, true, 2500.0}, {0, false, 0.0}}));
                 }),
        pathCase("foreign_items_skipped", "<card/>x" + completePath + "<gain_range/>", true,
                 [](const HardwareInfo& info) { EXPECT_EQ(info.paths.size(), 1u); }),
        pathCase("only_foreign_items", "<card/>", true,
                 [](const HardwareInfo& info) { EXPECT_TRUE(info.paths.empty()); }),
        ReadCase{"potentiostat_without_bandwidth_ranges",
                 parts("<paths/>", "<potentiostats><potentiostat " + potentiostatAttributes +
                                       "><current_ranges/><voltage_ranges/><compliance_ranges/></potentiostat>"
                                       "</potentiostats>"),
                 false,
                 [](const HardwareInfo& info) { EXPECT_EQ(info.potentiostats, sampleHardware().potentiostats); }},
        ReadCase{"potentiostat_optional_attributes",
                 parts("<paths/>", "<potentiostats><potentiostat " + potentiostatAttributes +
                                       R"( has_calibration_data="yes" dac_resolution="-2">)" + potentiostatRanges +
                                       "</potentiostat></potentiostats>"),
                 true,
                 [](const HardwareInfo& info) {
                     // "yes" is not taken as true for has_calibration_data, and a negative
                     // dac_resolution of -2 is kept as given.
                     ASSERT_EQ(info.potentiostats.size(), 1u);
                     EXPECT_FALSE(info.potentiostats[0].has_calibration_data);
                     EXPECT_EQ(info.potentiostats[0].dac_resolution, -2);
                     EXPECT_EQ(info.potentiostats[0].software, "w");
                 }},
        ReadCase{"mode_in_lower_case", R"(<workstation mode="recovery"/><paths/><potentiostats/><cards/>)", true,
                 [](const HardwareInfo& info) {
                     // Mode names match case-sensitively: "recovery" falls back to NORMAL. The
                     // absent protocol version reads as 0, not the sample's 12.
                     EXPECT_EQ(info.workstation.mode, WorkstationModeEnum::NORMAL);
                     EXPECT_EQ(info.workstation.protocol_version, 0);
                 }},
        ReadCase{"mode_missing", R"(<workstation protocol_version="x" serial_number="S"/><paths/><potentiostats/>)"
                                 "<cards/>",
                 true,
                 [](const HardwareInfo& info) {
                     // An unparsable protocol version "x" reads as 0 and a missing mode as NORMAL,
                     // and the read still counts as complete.
                     EXPECT_EQ(info.workstation.mode, WorkstationModeEnum::NORMAL);
                     EXPECT_EQ(info.workstation.serial_number, "S");
                     EXPECT_EQ(info.workstation.protocol_version, 0);
                 }}),
    CaseName());
