#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <functional>
#include <optional>

#include "jobparams/parameterxml.hpp"
#include "json_common/job_parameters/controlparameters.hpp"
#include "ostrel_link_json/jobs/control/controlparameters_xml.hpp"
#include "support/json_test_helpers.hpp"

namespace json = boost::json;
using JsonTest::parse;
using JsonTest::raisedReading;

struct CouplingCase {
    const char* name;
    const char* json;
    std::optional<PotentiostatCoupling> read;
    json::error failure;
};

namespace {

class CouplingReader : public testing::TestWithParam<CouplingCase> {};

} // namespace

TEST_P(CouplingReader, TakesOnlyAWholeNameInAString)
{
    const auto read = json::try_value_to<PotentiostatCoupling>(parse(GetParam().json));
    if (GetParam().read) {
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_EQ(*read, *GetParam().read);
    } else {
        ASSERT_TRUE(read.has_error());
        EXPECT_EQ(read.error(), GetParam().failure);
        EXPECT_TRUE(read.error().has_location());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CouplingReader,
    testing::Values(CouplingCase{"potentiostatic", R"("POTENTIOSTATIC")", PotentiostatCoupling::POTENTIOSTATIC, {}},
                    CouplingCase{"galvanostatic", R"("GALVANOSTATIC")", PotentiostatCoupling::GALVANOSTATIC, {}},
                    CouplingCase{"fra_probe", R"("FRA_PROBE")", PotentiostatCoupling::FRA_PROBE, {}},
                    CouplingCase{"lower_case", R"("galvanostatic")", std::nullopt, json::error::unknown_name},
                    CouplingCase{"trailing_space", R"("GALVANOSTATIC ")", std::nullopt, json::error::unknown_name},
                    CouplingCase{"name_then_nul", R"("FRA_PROBE\u0000X")", std::nullopt, json::error::unknown_name},
                    CouplingCase{"empty_text", R"("")", std::nullopt, json::error::unknown_name},
                    CouplingCase{"number", "1", std::nullopt, json::error::not_string},
                    CouplingCase{"null", "null", std::nullopt, json::error::not_string}),
    CaseName());

TEST(PotentiostatCoupling, WritesTheNameOrTheSignedValue)
{
    EXPECT_EQ(json::value_from(PotentiostatCoupling::POTENTIOSTATIC), "POTENTIOSTATIC");
    EXPECT_EQ(json::value_from(PotentiostatCoupling::GALVANOSTATIC), "GALVANOSTATIC");
    EXPECT_EQ(json::value_from(PotentiostatCoupling::FRA_PROBE), "FRA_PROBE");
    const auto unnamed = json::value_from(static_cast<PotentiostatCoupling>(-7));
    ASSERT_TRUE(unnamed.is_int64());
    EXPECT_EQ(unnamed.get_int64(), -7);
}

// A coupling without a name travels as a number, which the reader refuses, and
// as an empty XML element.
TEST(PotentiostatCoupling, AnUnnamedValueIsWrittenButNotReadBack)
{
    SwitchOnParameters record{"MAIN:1:POT", static_cast<PotentiostatCoupling>(7), 0.5, 3, 0};
    const auto jv = json::value_from(record);
    EXPECT_EQ(jv.at("coupling"), 7);
    EXPECT_EQ(raisedReading<SwitchOnParameters>(json::serialize(jv)), json::error::not_string);
    EXPECT_EQ(written(record), "<parameters><potentiostat>MAIN:1:POT</potentiostat><coupling/><bias>0.5</bias>"
                               "<voltage_range_index>3</voltage_range_index>"
                               "<compliance_range_index>0</compliance_range_index></parameters>");
}

struct RecordJsonCase {
    const char* name;
    std::function<void(const RecordJsonCase&)> check;
    // The written object; doubles with a point, so that their kind is compared too.
    const char* json;
};

namespace {

template <class P>
RecordJsonCase recordJson(const char* name, const P& record, const char* json)
{
    return {name, [record](const RecordJsonCase& c) {
                EXPECT_EQ(json::serialize(json::value_from(record)), json::serialize(parse(c.json)));
                EXPECT_EQ(json::value_to<P>(parse(c.json)), record);
            },
            json};
}

class ControlRecordJson : public testing::TestWithParam<RecordJsonCase> {};

} // namespace

TEST_P(ControlRecordJson, WritesEveryMemberInOrderAndReadsItBack)
{
    GetParam().check(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlRecordJson,
    testing::Values(
        recordJson("switch_on", SwitchOnParameters{"MAIN:1:POT", PotentiostatCoupling::GALVANOSTATIC, 0.5, 3, 0},
                   R"({"potentiostat":"MAIN:1:POT","coupling":"GALVANOSTATIC","bias":0.5,"voltage_range_index":3,
                       "compliance_range_index":0})"),
        recordJson("switch_on_default", SwitchOnParameters{},
                   R"({"potentiostat":"","coupling":"POTENTIOSTATIC","bias":0.0,"voltage_range_index":0,
                       "compliance_range_index":0})"),
        recordJson("switch_on_quick",
                   SwitchOnQuickParameters{"QEV:1:EXT2:POT", PotentiostatCoupling::FRA_PROBE, -1e-4, 1, 2},
                   R"({"potentiostat":"QEV:1:EXT2:POT","coupling":"FRA_PROBE","bias":-1e-4,"voltage_range_index":1,
                       "compliance_range_index":2})"),
        recordJson("switch_off", SwitchOffParameters{"354531:POT"}, R"({"potentiostat":"354531:POT"})"),
        recordJson("get_potentiostat_state", GetPotentiostatStateParameters{"MAIN:1:POT"},
                   R"({"potentiostat":"MAIN:1:POT"})"),
        recordJson("beep", BeepParameters{1000, 0.5}, R"({"frequency":1000.0,"duration":0.5})"),
        recordJson("sleep", SleepParameters{2}, R"({"duration":2.0})")),
    CaseName());

struct RecordFailureCase {
    const char* name;
    std::function<boost::system::error_code()> read;
    json::error expected;
};

namespace {

template <class P>
RecordFailureCase failing(const char* name, std::string text, json::error expected)
{
    return {name, [text] { return raisedReading<P>(text); }, expected};
}

const char* const switchOnJson = R"({"potentiostat":"MAIN:1:POT","coupling":"POTENTIOSTATIC","bias":1.5,
    "voltage_range_index":2,"compliance_range_index":1})";

// The switch-on object with one member replaced, or removed when the value is empty.
std::string withSwitchOnMember(std::string_view key, std::string_view value)
{
    auto jv = parse(switchOnJson);
    JsonTest::replaceMember(jv.as_object(), key, value);
    return json::serialize(jv);
}

class ControlRecordReading : public testing::TestWithParam<RecordFailureCase> {};

} // namespace

TEST_P(ControlRecordReading, RaisesTheFirstFailure)
{
    EXPECT_EQ(GetParam().read(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlRecordReading,
    testing::Values(
        failing<SwitchOnParameters>("coupling_lower_case", withSwitchOnMember("coupling", R"("galvanostatic")"),
                                    json::error::unknown_name),
        failing<SwitchOnParameters>("coupling_number", withSwitchOnMember("coupling", "1"), json::error::not_string),
        failing<SwitchOnParameters>("last_member_missing", withSwitchOnMember("compliance_range_index", ""),
                                    json::error::size_mismatch),
        failing<SwitchOnQuickParameters>("index_negative", withSwitchOnMember("voltage_range_index", "-1"),
                                         json::error::not_exact),
        failing<SwitchOnQuickParameters>("index_fraction", withSwitchOnMember("voltage_range_index", "1.5"),
                                         json::error::not_exact),
        failing<SwitchOnQuickParameters>("index_text", withSwitchOnMember("voltage_range_index", R"("2")"),
                                         json::error::not_number),
        // The first failing member in member order wins: bias before the index.
        failing<SwitchOnParameters>("bias_before_index",
                                    R"({"potentiostat":"P","coupling":"POTENTIOSTATIC","bias":"x",
                                        "voltage_range_index":-1,"compliance_range_index":0})",
                                    json::error::not_number),
        failing<SwitchOffParameters>("locator_number", R"({"potentiostat":1})", json::error::not_string),
        failing<GetPotentiostatStateParameters>("not_an_object", R"(["MAIN:1:POT"])", json::error::not_object),
        failing<BeepParameters>("duration_text", R"({"frequency":1000,"duration":"0.5"})", json::error::not_number),
        failing<SleepParameters>("sleep_from_number", "2", json::error::not_object)),
    CaseName());

TEST(ControlRecordReading, IntegersAndWholeDoublesAreAcceptedUnknownKeysIgnored)
{
    const auto record = json::value_to<SwitchOnParameters>(parse(R"({"potentiostat":"MAIN:1:POT","extra":true,
        "coupling":"GALVANOSTATIC","bias":2,"voltage_range_index":3.0,
        "compliance_range_index":18446744073709551615})"));
    EXPECT_EQ(record,
              (SwitchOnParameters{"MAIN:1:POT", PotentiostatCoupling::GALVANOSTATIC, 2.0, 3, 18446744073709551615u}));
}

struct XmlReadingCase {
    const char* name;
    const char* xml;
    SwitchOnParameters expected;
};

namespace {

// Every member starts set, so that a member the reader leaves alone shows.
const SwitchOnParameters preset{"P", PotentiostatCoupling::FRA_PROBE, 7, 7, 7};

class SwitchOnXmlReading : public testing::TestWithParam<XmlReadingCase> {};

} // namespace

TEST_P(SwitchOnXmlReading, IsLenient)
{
    tinyxml2::XMLDocument document;
    SwitchOnParameters record = preset;
    readParametersElement(*parseRoot(document, GetParam().xml), record);
    EXPECT_EQ(record, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchOnXmlReading,
    testing::Values(
        XmlReadingCase{"no_children", "<parameters/>", preset},
        XmlReadingCase{"coupling_lower_case", "<parameters><coupling>galvanostatic</coupling></parameters>", preset},
        XmlReadingCase{"coupling_without_text", "<parameters><coupling/></parameters>", preset},
        XmlReadingCase{"coupling_name",
                       "<parameters><coupling>GALVANOSTATIC</coupling></parameters>",
                       {"P", PotentiostatCoupling::GALVANOSTATIC, 7, 7, 7}},
        XmlReadingCase{"bias_not_a_number", "<parameters><bias>high</bias></parameters>", preset},
        XmlReadingCase{"index_not_a_number_or_hexadecimal",
                       "<parameters><voltage_range_index>abc</voltage_range_index>"
                       "<compliance_range_index>0x10</compliance_range_index></parameters>",
                       {"P", PotentiostatCoupling::FRA_PROBE, 7, 0, 16}},
        XmlReadingCase{"other_order_first_of_repeated",
                       "<parameters><bias>-0.25</bias><potentiostat>MAIN:1:POT</potentiostat>"
                       "<coupling>POTENTIOSTATIC</coupling><bias>9</bias><x/></parameters>",
                       {"MAIN:1:POT", PotentiostatCoupling::POTENTIOSTATIC, -0.25, 7, 7}}),
    CaseName());

TEST(ControlRecordXml, ReadsChildrenInAnyOrderAndLeavesMissingOnesAtTheirDefaults)
{
    EXPECT_EQ(readBack<BeepParameters>("<parameters><duration>0.5</duration><frequency>1000</frequency></parameters>"),
              (BeepParameters{1000, 0.5}));
    EXPECT_EQ(readBack<SleepParameters>("<parameters><duration>soon</duration></parameters>"), SleepParameters{});
    EXPECT_EQ(readBack<SwitchOffParameters>("<parameters/>"), SwitchOffParameters{});
    EXPECT_EQ(readBack<GetPotentiostatStateParameters>("<parameters><potentiostat/></parameters>"),
              GetPotentiostatStateParameters{});
    EXPECT_EQ(written(SleepParameters{0.25}), "<parameters><duration>0.25</duration></parameters>");
}
