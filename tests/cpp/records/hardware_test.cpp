/*
 * Tests the JSON reading and writing of the hardware records. WorkstationInfo is read leniently: a
 * member of the wrong kind falls back to its default, while a non-object is an error. The full
 * hardware description is read strictly, with every member present and of the exact type, each
 * failure reported as a boost::json error code. Further tests cover the impedance configuration's
 * and user polynomial's defaults and the url/urn lookups over paths and potentiostats. Texts are
 * parsed through the JsonTest helpers and converted with value_to and value_from.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include "json_common/configuration/device/hardwareinfo.hpp"
#include "json_common/configuration/impedanceconfiguration.hpp"
#include "json_common/configuration/userpolynomial.hpp"
#include "support/json_test_helpers.hpp"

namespace json = boost::json;
using JsonTest::keysOf;
using JsonTest::parse;
using JsonTest::raisedReading;

// members is the inside of a JSON object; protocolVersion and mode are the values expected after
// reading it.
struct WorkstationCase {
    const char* name;
    const char* members;
    std::int64_t protocolVersion;
    WorkstationModeEnum mode;
};

class WorkstationInfoReader : public testing::TestWithParam<WorkstationCase> {};

TEST_P(WorkstationInfoReader, TakesOnlyExactPositiveVersionsAndExactModeNames)
{
    // The members are wrapped in braces, so the "nothing" case reads an empty object.
    const auto info = json::value_to<WorkstationInfo>(parse(std::string("{") + GetParam().members + "}"));
    EXPECT_EQ(info.protocol_version, GetParam().protocolVersion);
    EXPECT_EQ(info.mode, GetParam().mode);
}

// A version is kept only as a positive whole number that fits in int64, 12.0 included; one past
// INT64_MAX, a fraction, zero, a negative or text all give 0. Mode names must match exactly in
// upper case, otherwise NORMAL is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkstationInfoReader,
    testing::Values(
        WorkstationCase{"integer", R"("protocol_version":12)", 12, WorkstationModeEnum::NORMAL},
        WorkstationCase{"whole_double", R"("protocol_version":12.0)", 12, WorkstationModeEnum::NORMAL},
        WorkstationCase{"largest_signed", R"("protocol_version":9223372036854775807)", INT64_MAX,
                        WorkstationModeEnum::NORMAL},
        WorkstationCase{"above_signed_range", R"("protocol_version":9223372036854775808)", 0,
                        WorkstationModeEnum::NORMAL},
        WorkstationCase{"fraction", R"("protocol_version":12.5)", 0, WorkstationModeEnum::NORMAL},
        WorkstationCase{"negative", R"("protocol_version":-3)", 0, WorkstationModeEnum::NORMAL},
        WorkstationCase{"zero", R"("protocol_version":0)", 0, WorkstationModeEnum::NORMAL},
        WorkstationCase{"version_text", R"("protocol_version":"12")", 0, WorkstationModeEnum::NORMAL},
        WorkstationCase{"emulation", R"("mode":"EMULATION")", 0, WorkstationModeEnum::EMULATION},
        WorkstationCase{"failsafe", R"("mode":"FAILSAFE")", 0, WorkstationModeEnum::FAILSAFE},
        WorkstationCase{"mode_lower_case", R"("mode":"emulation")", 0, WorkstationModeEnum::NORMAL},
        WorkstationCase{"mode_number", R"("mode":2)", 0, WorkstationModeEnum::NORMAL},
        WorkstationCase{"nothing", "", 0, WorkstationModeEnum::NORMAL}),
    CaseName());

TEST(WorkstationInfo, TextsOfAnotherKindStayEmptyWithoutSpoilingTheRestButNotAnObjectIsRaised)
{
    // serial_number is a number here, so it alone reads as empty while the other texts keep their
    // values.
    const auto info = json::value_to<WorkstationInfo>(parse(R"({"serial_number":354531,"model_name":"VQ3",
        "firmware_version":"1.2","firmware_build_id":"b7","cpu_card_uuid":"u","system_mac":"m","system_name":"n"})"));
    EXPECT_EQ(info.serial_number, "");
    EXPECT_EQ(info.model_name, "VQ3");
    EXPECT_EQ(info.firmware_build_id, "b7");
    EXPECT_EQ(info.system_name, "n");
    // No identity at all is no empty one.
    EXPECT_EQ(JsonTest::raisedReading<WorkstationInfo>("[12]"), json::error::not_object);
}

TEST(WorkstationInfo, WritesFieldOrderAndModeNameAndReadsItBack)
{
    // The aggregate's fields follow the order of the keys written below, with mode last.
    const WorkstationInfo info{12, "354531", "VQ3", "1.2", "b7", "cpu", "00:11", "lab", WorkstationModeEnum::EMULATION};
    const auto jv = json::value_from(info);
    EXPECT_EQ(keysOf(jv), (std::vector<std::string>{"protocol_version", "serial_number", "model_name",
                                                     "firmware_version", "firmware_build_id", "cpu_card_uuid",
                                                     "system_mac", "system_name", "mode"}));
    // The mode is written by name, not as a number.
    EXPECT_EQ(jv.at("mode"), "EMULATION");
    EXPECT_EQ(JsonTest::roundTrip(info), info);
}

// json is a hardware description text; expected is the error code its reading must raise.
struct HardwareFailure {
    const char* name;
    std::string json;
    boost::json::error expected;
};

namespace {

// A valid description with one element of each kind; the path's "extra" member is unknown and is
// ignored on reading, as the whole-description test shows.
const char* const hardwareJson = R"({
    "workstation":{"protocol_version":12,"mode":"NORMAL","serial_number":"354531"},
    "paths":[{"url":"MAIN:1:POT:U","urn":"urn:main","sampling":"simultan","source":"voltage","relevance":1,
              "gain_ranges":[{"index":0,"enabled":true,"nominal_gain":1}],
              "filter_ranges":[{"index":1,"enabled":false,"frequency":1e6}],"extra":"ignored"}],
    "potentiostats":[{"url":"MAIN:1:POT","urn":"urn:pot","identifier":"id","serialnumber":"s","software":"v1",
                      "has_calibration_data":true,"dac_resolution":16.0,
                      "current_ranges":[{"index":0,"enabled":true,"current":0.1,"resistance":10}],
                      "voltage_ranges":[{"index":0,"voltage":10}],"bandwidth_ranges":[{"index":2,"enabled":true}],
                      "compliance_ranges":[{"index":0,"compliance":30}]}],
    "cards":[{"name":"KIR","symbol":"K","serialnumber":"k1","firmware":"f","hardware":"h"}]})";

// The hardware description with one member of its first potentiostat replaced.
std::string withPotentiostatMember(std::string_view key, std::string_view value)
{
    // Parsing, replacing and serializing again makes each failure case differ from the valid
    // description in just one member.
    auto jv = parse(hardwareJson);
    jv.at("potentiostats").as_array()[0].as_object()[key] = parse(value);
    return json::serialize(jv);
}

// The hardware description with one member of its first path replaced.
std::string withPathMember(std::string_view key, std::string_view value)
{
    auto jv = parse(hardwareJson);
    jv.at("paths").as_array()[0].as_object()[key] = parse(value);
    return json::serialize(jv);
}

class HardwareInfoReader : public testing::TestWithParam<HardwareFailure> {};

} // namespace

TEST(HardwareInfo, ReadsTheWholeDescription)
{
    const auto info = json::value_to<HardwareInfo>(parse(hardwareJson));
    EXPECT_EQ(info.workstation.protocol_version, 12);
    EXPECT_EQ(info.workstation.serial_number, "354531");
    ASSERT_EQ(info.paths.size(), 1u);
    // An integer relevance of 1 is read as the double 1.0.
    EXPECT_EQ(info.paths[0].relevance, 1.0);
    EXPECT_EQ(info.paths[0].filter_ranges.at(0), (FilterRange{1, false, 1e6}));
    ASSERT_EQ(info.potentiostats.size(), 1u);
    // dac_resolution is written 16.0 but read as the whole number 16; 16.5 and 3000000000 are
    // refused as not_exact.
    EXPECT_EQ(info.potentiostats[0].dac_resolution, 16);
    EXPECT_EQ(info.potentiostats[0].current_ranges.at(0), (CurrentRange{0, true, 0.1, 10}));
    EXPECT_EQ(info.potentiostats[0].bandwidth_ranges.at(0), (BandwidthRange{2, true}));
    EXPECT_EQ(info.cards.at(0).name, "KIR");
    // Writing and reading back gives an equal description.
    EXPECT_EQ(JsonTest::roundTrip(info), info);
}

TEST(HardwareInfo, DefaultIsVersionZeroNormalAndEmpty)
{
    const HardwareInfo info;
    EXPECT_EQ(info.workstation.protocol_version, 0);
    EXPECT_EQ(info.workstation.mode, WorkstationModeEnum::NORMAL);
    EXPECT_TRUE(info.paths.empty() && info.potentiostats.empty() && info.cards.empty());
    // All four members present but empty read the same as the default; an empty workstation object
    // reads as the default workstation.
    EXPECT_EQ(json::value_to<HardwareInfo>(parse(R"({"workstation":{},"paths":[],"potentiostats":[],"cards":[]})")),
              info);
    EXPECT_EQ(keysOf(json::value_from(info)),
              (std::vector<std::string>{"workstation", "paths", "potentiostats", "cards"}));
}

TEST_P(HardwareInfoReader, EveryMemberIsRequiredAndExact)
{
    // raisedReading gives the error code that reading the text raises.
    EXPECT_EQ(raisedReading<HardwareInfo>(GetParam().json), GetParam().expected);
}

// A wholly empty object fails with size_mismatch, the same code as a range that lacks one member,
// so missing members are reported as a count mismatch.
INSTANTIATE_TEST_SUITE_P(
    Cases, HardwareInfoReader,
    testing::Values(
        HardwareFailure{"empty_object", "{}", json::error::size_mismatch},
        HardwareFailure{"dac_fraction", withPotentiostatMember("dac_resolution", "16.5"), json::error::not_exact},
        HardwareFailure{"dac_beyond_32_bits", withPotentiostatMember("dac_resolution", "3000000000"),
                        json::error::not_exact},
        HardwareFailure{"dac_text", withPotentiostatMember("dac_resolution", R"("16")"), json::error::not_number},
        HardwareFailure{"flag_as_number", withPotentiostatMember("has_calibration_data", "1"), json::error::not_bool},
        HardwareFailure{"range_missing_member",
                        withPotentiostatMember("current_ranges", R"([{"index":0,"enabled":true,"current":1}])"),
                        json::error::size_mismatch},
        HardwareFailure{"range_not_object", withPotentiostatMember("voltage_ranges", "[5]"), json::error::not_object},
        HardwareFailure{"ranges_not_array", withPotentiostatMember("compliance_ranges", "{}"), json::error::not_array},
        HardwareFailure{"text_as_number", withPotentiostatMember("software", "1"), json::error::not_string},
        HardwareFailure{"gain_range_not_object", withPathMember("gain_ranges", "[1]"), json::error::not_object},
        HardwareFailure{"filter_ranges_not_array", withPathMember("filter_ranges", "{}"), json::error::not_array},
        HardwareFailure{"relevance_text", withPathMember("relevance", R"("1")"), json::error::not_number}),
    CaseName());

TEST(ImpedanceConfiguration, WritesAllThreeTextsAndReadsLeniently)
{
    // The empty impedance_name is still written, so all three texts always appear.
    const ImpedanceConfiguration config{"MAIN:1:POT:U~KIR:1:KIR_U", "MAIN:1:POT:I~KIR:1:KIR_I", ""};
    const auto jv = json::value_from(config);
    EXPECT_EQ(json::serialize(jv),
              R"({"numerator":"MAIN:1:POT:U~KIR:1:KIR_U","denominator":"MAIN:1:POT:I~KIR:1:KIR_I","impedance_name":""})");
    EXPECT_EQ(json::value_to<ImpedanceConfiguration>(jv), config);

    // A numerator that is not text reads as empty, a missing impedance_name reads as empty, and an
    // array instead of an object gives a default-built value rather than an error.
    EXPECT_EQ(json::value_to<ImpedanceConfiguration>(parse(R"({"numerator":1,"denominator":"d"})")),
              (ImpedanceConfiguration{"", "d", ""}));
    EXPECT_EQ(json::value_to<ImpedanceConfiguration>(parse(R"(["n","d","z"])")), ImpedanceConfiguration{});
}

TEST(UserPolynomial, ReadsArraysOfNumbersElseTheIdentity)
{
    // The default is {0.0, 1.0}; an empty array, null, a string and an object all read as this
    // default, while an array holding a non-number is an error.
    EXPECT_EQ(UserPolynomial{}.coefficients, (std::vector<double>{0.0, 1.0}));
    for (const auto* text : {"[]", "null", R"("1,2")", R"({"0":1})"}) {
        EXPECT_EQ(json::value_to<UserPolynomial>(parse(text)), UserPolynomial{}) << text;
    }
    EXPECT_EQ(json::value_to<UserPolynomial>(parse("[1, -0.5, 3]")), (UserPolynomial{{1.0, -0.5, 3.0}}));
    EXPECT_EQ(raisedReading<UserPolynomial>("[1,true]"), json::error::not_number);
    // Numbers are serialized in boost::json's exponent form, 1 as 1E0.
    EXPECT_EQ(json::serialize(json::value_from(UserPolynomial{{1.0, 2.0}})), "[1E0,2E0]");
}

// locator is looked up four ways; the other fields give each lookup's expected answer, with ""
// when nothing is found.
struct LookupCase {
    const char* name;
    std::string locator;
    bool containsUrn;
    std::string urlOfUrn;
    bool containsUrl;
    std::string urnOfUrl;
};

namespace {

// Only url and urn are set; the rest keep their defaults, which the lookups do not read.
PathInfo path(std::string url, std::string urn)
{
    PathInfo info;
    info.url = std::move(url);
    info.urn = std::move(urn);
    return info;
}

PotentiostatInfo potentiostat(std::string url, std::string urn)
{
    PotentiostatInfo info;
    info.url = std::move(url);
    info.urn = std::move(urn);
    return info;
}

// A path and a potentiostat share a urn, two paths a url, one path has no urn;
// a card holds locator texts that no lookup may find.
HardwareInfo scriptedTree()
{
    HardwareInfo info;
    info.paths = {path("MAIN:1:POT:U", "354531:POT:U"), path("SHARED:URL", "first:shared"),
                  path("SHARED:URL", "second:shared"), path("NO:URN", ""), path("BOTH:URN:PATH", "both")};
    info.potentiostats = {potentiostat("BOTH:URN:POT", "both"), potentiostat("MAIN:1:POT", "354531:POT"),
                          potentiostat("", "pot:without:url")};
    info.cards = {CardInfo{"card:urn", "card:url", "KIRO", "1", "B"}};
    return info;
}

class HardwareInfoLookup : public testing::TestWithParam<LookupCase> {};

} // namespace

TEST_P(HardwareInfoLookup, SearchesPathsThenPotentiostatsForTheExactBytes)
{
    const HardwareInfo info = scriptedTree();
    const LookupCase& c = GetParam();
    EXPECT_EQ(info.containsUrn(c.locator), c.containsUrn);
    EXPECT_EQ(info.convertUrnToUrl(c.locator), c.urlOfUrn);
    EXPECT_EQ(info.containsUrl(c.locator), c.containsUrl);
    EXPECT_EQ(info.convertUrlToUrn(c.locator), c.urnOfUrl);
}

// Paths are searched before potentiostats and the first match wins: "both" is a urn of each, and
// the path's url is returned. The empty locator finds the first empty field of the kind searched,
// the path NO:URN for a urn and the url-less potentiostat for a url. Every byte is compared, so
// letter case, a trailing space or an embedded NUL all miss.
INSTANTIATE_TEST_SUITE_P(
    Cases, HardwareInfoLookup,
    testing::Values(LookupCase{"path_urn", "354531:POT:U", true, "MAIN:1:POT:U", false, ""},
                    LookupCase{"path_url", "MAIN:1:POT:U", false, "", true, "354531:POT:U"},
                    LookupCase{"potentiostat_only", "354531:POT", true, "MAIN:1:POT", false, ""},
                    LookupCase{"potentiostat_url", "MAIN:1:POT", false, "", true, "354531:POT"},
                    LookupCase{"path_before_potentiostat", "both", true, "BOTH:URN:PATH", false, ""},
                    LookupCase{"earliest_equal_url", "SHARED:URL", false, "", true, "first:shared"},
                    LookupCase{"empty_matches_first_empty_locator", "", true, "NO:URN", true, "pot:without:url"},
                    LookupCase{"letter_case_differs", "main:1:pot", false, "", false, ""},
                    LookupCase{"trailing_space", "MAIN:1:POT ", false, "", false, ""},
                    LookupCase{"embedded_nul", std::string("MAIN:1:POT\0X", 12), false, "", false, ""},
                    LookupCase{"card_fields_never_searched", "card:urn", false, "", false, ""},
                    LookupCase{"card_url_never_searched", "card:url", false, "", false, ""}),
    CaseName());

// With no paths or potentiostats even the empty locator finds nothing, and the card's empty fields
// are never searched.
TEST(HardwareInfoLookup, EmptyListsFindNothing)
{
    HardwareInfo info;
    info.cards = {CardInfo{"", "", "", "", ""}};
    for (const std::string_view locator : {"", "MAIN:1:POT"}) {
        EXPECT_FALSE(info.containsUrn(locator));
        EXPECT_FALSE(info.containsUrl(locator));
        EXPECT_EQ(info.convertUrnToUrl(locator), "");
        EXPECT_EQ(info.convertUrlToUrn(locator), "");
    }
}
