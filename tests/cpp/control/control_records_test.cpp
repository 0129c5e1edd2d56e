/*
 * Checks how the control job parameter records convert to and from JSON and to and from the XML
 * parameters element, mostly through table-driven googletest suites. Each suite pairs a case
 * struct with an empty fixture and an instantiation that names its rows with CaseName(). The test
 * body either compares a round trip with an expected text and record, or compares the error code
 * raised while reading. JSON reading is strict: names must match whole, integers must be exact,
 * and the first failing member in member order decides the error. XML reading is lenient: it keeps
 * what it can read and leaves the rest at preset or default values.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "jobparams/parameterxml.hpp"
#include "json_common/job_parameters/controlparameters.hpp"
#include "ostrel_link_json/jobs/control/controlparameters_xml.hpp"
#include "support/json_test_helpers.hpp"

namespace json = boost::json;
using JsonTest::parse;
using JsonTest::raisedReading;

// One JSON text for the coupling reader. When read holds an enumerator the text must read as it;
// when read is empty, failure is the error code expected instead and is left default in the
// successful rows.
struct CouplingCase {
    const char* name;
    const char* json;
    std::optional<PotentiostatCoupling> read;
    json::error failure;
};

namespace {

class CouplingReader : public testing::TestWithParam<CouplingCase> {};

} // namespace

// try_value_to returns a result instead of throwing, so success and failure are both checked
// without exceptions. On failure the test also requires the error to carry a source location.
TEST_P(CouplingReader, TakesOnlyAWholeNameInAString)
{
    const auto read = json::try_value_to<PotentiostatCoupling>(parse(GetParam().json));
    if (GetParam().read) {
        // The streamed message is only evaluated when the assertion fails, and it shows why a text
        // that should read was refused.
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_EQ(*read, *GetParam().read);
    } else {
        // Failure rows must fail with exactly the listed code, not just any error.
        ASSERT_TRUE(read.has_error());
        EXPECT_EQ(read.error(), GetParam().failure);
        EXPECT_TRUE(read.error().has_location());
    }
}

// Only the three exact enumerator names are accepted. A change of case, a trailing space, a NUL
// followed by more text after a valid name, or an empty string all give unknown_name. A number or
// null is not a string at all and gives not_string.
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

// Named enumerators are written as their exact names.
TEST(PotentiostatCoupling, WritesTheNameOrTheSignedValue)
{
    EXPECT_EQ(json::value_from(PotentiostatCoupling::POTENTIOSTATIC), "POTENTIOSTATIC");
    EXPECT_EQ(json::value_from(PotentiostatCoupling::GALVANOSTATIC), "GALVANOSTATIC");
    EXPECT_EQ(json::value_from(PotentiostatCoupling::FRA_PROBE), "FRA_PROBE");
    // The cast makes a value outside the named set, which the writer cannot name, so it falls back
    // to the raw value as a signed 64-bit integer and keeps the sign of -7.
    const auto unnamed = json::value_from(static_cast<PotentiostatCoupling>(-7));
    ASSERT_TRUE(unnamed.is_int64());
    EXPECT_EQ(unnamed.get_int64(), -7);
}

// A coupling without a name travels as a number, which the reader refuses, and
// as an empty XML element.
TEST(PotentiostatCoupling, AnUnnamedValueIsWrittenButNotReadBack)
{
    // The members are, in order: potentiostat, coupling, bias, voltage range index and compliance
    // range index, as the written XML below shows.
    SwitchOnParameters record{"MAIN:1:POT", static_cast<PotentiostatCoupling>(7), 0.5, 3, 0};
    const auto jv = json::value_from(record);
    EXPECT_EQ(jv.at("coupling"), 7);
    // Reading fails at the coupling member because 7 is a number, not a name, so the error is
    // not_string rather than unknown_name.
    EXPECT_EQ(raisedReading<SwitchOnParameters>(json::serialize(jv)), json::error::not_string);
    // The other members still print normally, with bias 0.5 in its shortest form.
    EXPECT_EQ(written(record), "<parameters><potentiostat>MAIN:1:POT</potentiostat><coupling/><bias>0.5</bias>"
                               "<voltage_range_index>3</voltage_range_index>"
                               "<compliance_range_index>0</compliance_range_index></parameters>");
}

// check is a type-erased closure, so rows for differently typed records share one parameter type.
// It receives its own case to reach the expected text.
struct RecordJsonCase {
    const char* name;
    std::function<void(const RecordJsonCase&)> check;
    // The written object; doubles with a point, so that their kind is compared too.
    const char* json;
};

namespace {

// Captures the record by copy. The check first serializes value_from(record) and compares it with
// the expected text, parsed and reserialized, so spacing in the literal does not matter but member
// order and number kind do. It then reads the expected text and requires the original record back.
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
    // The stored closure knows the record type and the case carries the text, so the case is
    // handed to its own check.
    GetParam().check(GetParam());
}

// Points in the expected text show which members are doubles: frequency 1000 and sleep duration 2
// come out as 1000.0 and 2.0. The largest unsigned 64-bit value passes through gain indexes
// unchanged. A default switch-on record writes empty text, POTENTIOSTATIC and 0.0. A default
// hardware property writes false, the variant's first alternative, and each of its four
// alternatives gets a row. In hardware settings, a polynomial given as {} writes as [0.0,1.0].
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
        recordJson("sleep", SleepParameters{2}, R"({"duration":2.0})"),
        recordJson("set_bias", SetBiasParameters{"MAIN:1:POT", 1.5}, R"({"potentiostat":"MAIN:1:POT","bias":1.5})"),
        recordJson("set_voltage_range", SetVoltageRangeParameters{"MAIN:1:POT", 0},
                   R"({"potentiostat":"MAIN:1:POT","index":0})"),
        recordJson("set_active_current_ranges_empty", SetActiveCurrentRangesParameters{"MAIN:1:POT", {}},
                   R"({"potentiostat":"MAIN:1:POT","indexes":[]})"),
        recordJson("set_active_gains", SetActiveGainsParameters{"MAIN:1:ADC", {2, 0, 18446744073709551615u}},
                   R"({"adc":"MAIN:1:ADC","indexes":[2,0,18446744073709551615]})"),
        recordJson("set_cable_options", SetCableOptionsParameters{"MAIN:1:POT", 105e-12},
                   R"({"potentiostat":"MAIN:1:POT","additional_ce_capacitance":1.05e-10})"),
        recordJson("get_adc_state", GetAdcStateParameters{"KIR:1:KIR_U"}, R"({"adc":"KIR:1:KIR_U"})"),
        recordJson("measure_integral", MeasureIntegralParameters{"current", 0.3},
                   R"({"channel":"current","duration":0.3})"),
        recordJson("set_firmware_update", SetFirmwareUpdateParameters{"kuv-resource-uuid"},
                   R"({"resource_id":"kuv-resource-uuid"})"),
        recordJson("set_hardware_property_int", SetHardwarePropertyParameters{"WEXR16:1", "MUX_CHANNEL", 3},
                   R"({"uri":"WEXR16:1","key":"MUX_CHANNEL","value":3})"),
        recordJson("set_hardware_property_bool", SetHardwarePropertyParameters{"YLD:1", "DIGITAL_OUT", true},
                   R"({"uri":"YLD:1","key":"DIGITAL_OUT","value":true})"),
        recordJson("set_hardware_property_double", SetHardwarePropertyParameters{"YLD:1", "LEVEL", 2.5},
                   R"({"uri":"YLD:1","key":"LEVEL","value":2.5})"),
        recordJson("set_hardware_property_text",
                   SetHardwarePropertyParameters{"YLD:1", "MODE", std::string("ON")},
                   R"({"uri":"YLD:1","key":"MODE","value":"ON"})"),
        recordJson("set_hardware_property_default", SetHardwarePropertyParameters{},
                   R"({"uri":"","key":"","value":false})"),
        recordJson("set_led_color", SetLedColorParameters{255, 128, 0}, R"({"red":255,"green":128,"blue":0})"),
        recordJson("get_hardware_property", GetHardwarePropertyParameters{"YLD:1", "DIGITAL_OUT"},
                   R"({"uri":"YLD:1","key":"DIGITAL_OUT"})"),
        recordJson("set_date_time", SetDateTimeParameters{"2025-01-01T00:00:00"},
                   R"({"datetime":"2025-01-01T00:00:00"})"),
        // Travels in another order than it is declared in.
        recordJson("set_hardware_settings",
                   SetHardwareSettingsParameters{
                       {{"MAIN:1:POT:U~KIR:1:KIR_U", "voltage", "V", {}}, {"MAIN:1:POT:I~KIR:1:KIR_I", "current", "A",
                                                                          {{0.0, 2.0, -1e-3}}}},
                       {{"MAIN:1:POT:U~KIR:1:KIR_U", "MAIN:1:POT:I~KIR:1:KIR_I", "Main cell"}},
                       {{"MAIN:1:POT", {}, {{0.1, 1.0}}}}},
                   R"({"output_potentiostats":[{"uri":"MAIN:1:POT","potentiostatic_polynomial":[0.0,1.0],
                                                "galvanostatic_polynomial":[0.1,1.0]}],
                       "channels":[{"uri":"MAIN:1:POT:U~KIR:1:KIR_U","dimension":"voltage","unit":"V",
                                    "polynomial":[0.0,1.0]},
                                   {"uri":"MAIN:1:POT:I~KIR:1:KIR_I","dimension":"current","unit":"A",
                                    "polynomial":[0.0,2.0,-1e-3]}],
                       "impedance_configurations":[{"numerator":"MAIN:1:POT:U~KIR:1:KIR_U",
                                                    "denominator":"MAIN:1:POT:I~KIR:1:KIR_I",
                                                    "impedance_name":"Main cell"}]})"),
        recordJson("set_hardware_settings_empty", SetHardwareSettingsParameters{},
                   R"({"output_potentiostats":[],"channels":[],"impedance_configurations":[]})")),
    CaseName());

// read is a closure returning the error code of one failed read, so rows for different record
// types share one parameter type. expected is the code it must equal.
struct RecordFailureCase {
    const char* name;
    std::function<boost::system::error_code()> read;
    json::error expected;
};

namespace {

template <class P>
RecordFailureCase failing(const char* name, std::string text, json::error expected)
{
    // The text is captured by copy and read only when the test calls the closure, so the failure
    // is reported by the test that checks it.
    return {name, [text] { return raisedReading<P>(text); }, expected};
}

// A readable switch-on object. Each row below replaces one member, so it differs from a valid
// record in that member alone.
const char* const switchOnJson = R"({"potentiostat":"MAIN:1:POT","coupling":"POTENTIOSTATIC","bias":1.5,
    "voltage_range_index":2,"compliance_range_index":1})";

// The switch-on object with one member replaced, or removed when the value is empty.
std::string withSwitchOnMember(std::string_view key, std::string_view value)
{
    // Each call parses a fresh copy, so replacements from one row never leak into another.
    auto jv = parse(switchOnJson);
    JsonTest::replaceMember(jv.as_object(), key, value);
    return json::serialize(jv);
}

class ControlRecordReading : public testing::TestWithParam<RecordFailureCase> {};

} // namespace

TEST_P(ControlRecordReading, RaisesTheFirstFailure)
{
    // Reading stops at its first failure, so one error code pins down which member failed and
    // which rule it broke.
    EXPECT_EQ(GetParam().read(), GetParam().expected);
}

// Indexes refuse negatives and fractions with not_exact and quoted digits with not_number. The
// quick switch-on record reads the same members, so it reuses the switch-on text. Colour
// components must be whole numbers from 0 to 255: 256, -1 and 0.5 give not_exact. A missing member
// gives size_mismatch. A wrong container gives not_object or not_array. A null or number where
// text is required gives not_string. Failures inside nested arrays surface with the inner
// element's code.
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
        failing<SleepParameters>("sleep_from_number", "2", json::error::not_object),
        failing<SetLedColorParameters>("red_256", R"({"red":256,"green":0,"blue":0})", json::error::not_exact),
        failing<SetLedColorParameters>("red_negative", R"({"red":-1,"green":0,"blue":0})", json::error::not_exact),
        failing<SetLedColorParameters>("blue_fraction", R"({"red":0,"green":0,"blue":0.5})", json::error::not_exact),
        failing<SetLedColorParameters>("red_text", R"({"red":"255","green":0,"blue":0})", json::error::not_number),
        failing<SetLedColorParameters>("green_missing", R"({"red":0,"blue":0})", json::error::size_mismatch),
        failing<SetActiveGainsParameters>("gain_index_fraction", R"({"adc":"MAIN:1:ADC","indexes":[0,1.5]})",
                                          json::error::not_exact),
        failing<SetActiveCurrentRangesParameters>("indexes_not_array", R"({"potentiostat":"P","indexes":0})",
                                                  json::error::not_array),
        failing<SetVoltageRangeParameters>("range_index_negative", R"({"potentiostat":"P","index":-1})",
                                           json::error::not_exact),
        failing<SetBiasParameters>("bias_missing", R"({"potentiostat":"P"})", json::error::size_mismatch),
        failing<MeasureIntegralParameters>("channel_number", R"({"channel":1,"duration":1})",
                                           json::error::not_string),
        failing<SetFirmwareUpdateParameters>("resource_id_null", R"({"resource_id":null})", json::error::not_string),
        failing<SetHardwarePropertyParameters>("value_missing", R"({"uri":"u","key":"k"})",
                                               json::error::size_mismatch),
        // output_potentiostats is read first, whatever else is missing.
        failing<SetHardwareSettingsParameters>("settings_without_potentiostats", R"({"impedance_configurations":[]})",
                                               json::error::size_mismatch),
        failing<SetHardwareSettingsParameters>("settings_channel_not_object",
                                               R"({"output_potentiostats":[],"channels":["MAIN:1:POT:U"],
                                                   "impedance_configurations":[]})",
                                               json::error::not_object),
        failing<SetHardwareSettingsParameters>("settings_polynomial_text",
                                               R"({"output_potentiostats":[{"uri":"P","potentiostatic_polynomial":[0,"1"],
                                                   "galvanostatic_polynomial":[]}],"channels":[],
                                                   "impedance_configurations":[]})",
                                               json::error::not_number)),
    CaseName());

TEST(ControlRecordReading, AcceptsWholeNumbersEmptyListsAndUnknownKeys)
{
    // A number only has to be whole, so 255.0 reads as 255. The unknown key alpha is skipped.
    EXPECT_EQ(json::value_to<SetLedColorParameters>(parse(R"({"red":255.0,"green":0,"blue":1,"alpha":9})")),
              (SetLedColorParameters{255, 0, 1}));
    EXPECT_EQ(json::value_to<SetActiveCurrentRangesParameters>(parse(R"({"potentiostat":"P","indexes":[]})")),
              (SetActiveCurrentRangesParameters{"P", {}}));
    // Members are looked up by key, so an order other than the written one reads the same
    // default-valued record.
    EXPECT_EQ(json::value_to<SetHardwareSettingsParameters>(
                  parse(R"({"channels":[],"impedance_configurations":[],"output_potentiostats":[]})")),
              SetHardwareSettingsParameters{});
}

struct PropertyValueCase {
    const char* name;
    const char* json;
    std::optional<HardwarePropertyValue> read;
};

namespace {

class PropertyValueReading : public testing::TestWithParam<PropertyValueCase> {};

} // namespace

// The first alternative that takes the value wins: bool, 32-bit int, double, text.
TEST_P(PropertyValueReading, TakesTheFirstAlternativeThatFits)
{
    // Wraps the value in an otherwise valid record, so only the value member decides the outcome.
    const std::string object = std::string(R"({"uri":"YLD:1","key":"K","value":)") + GetParam().json + "}";
    if (GetParam().read) {
        const auto record = json::value_to<SetHardwarePropertyParameters>(parse(object));
        // Checking the index on its own reports a wrong alternative separately from a wrong value.
        EXPECT_EQ(record.value.index(), GetParam().read->index());
        EXPECT_EQ(record.value, *GetParam().read);
    } else {
        // A value no alternative takes, such as null, an array or an object, gives
        // exhausted_variants.
        EXPECT_EQ(raisedReading<SetHardwarePropertyParameters>(object), json::error::exhausted_variants);
    }
}

// Whole numbers within the int32 range become int, even when written as 3.0. Numbers with a
// fraction, or outside -2147483648 to 2147483647, become double, including the largest unsigned
// 64-bit value. Quoted digits stay text. The int_min row writes -2147483647 - 1 because the
// literal 2147483648 does not fit int before it is negated.
INSTANTIATE_TEST_SUITE_P(
    Cases, PropertyValueReading,
    testing::Values(PropertyValueCase{"true", "true", true}, PropertyValueCase{"false", "false", false},
                    PropertyValueCase{"one_is_int", "1", std::int32_t{1}},
                    PropertyValueCase{"zero_is_int", "0", std::int32_t{0}},
                    PropertyValueCase{"whole_double_is_int", "3.0", std::int32_t{3}},
                    PropertyValueCase{"negative_int", "-7", std::int32_t{-7}},
                    PropertyValueCase{"int_max", "2147483647", std::int32_t{2147483647}},
                    PropertyValueCase{"int_min", "-2147483648", std::int32_t{-2147483647 - 1}},
                    PropertyValueCase{"fraction_is_double", "3.25", 3.25},
                    PropertyValueCase{"above_int_is_double", "2147483648", 2147483648.0},
                    PropertyValueCase{"below_int_is_double", "-2147483649", -2147483649.0},
                    PropertyValueCase{"unsigned_64_is_double", "18446744073709551615", 18446744073709551615.0},
                    PropertyValueCase{"digit_text_is_text", R"("3")", std::string("3")},
                    PropertyValueCase{"empty_text", R"("")", std::string()},
                    PropertyValueCase{"null", "null", std::nullopt}, PropertyValueCase{"array", "[1]", std::nullopt},
                    PropertyValueCase{"object", "{}", std::nullopt}),
    CaseName());

TEST(PropertyValue, AWholeDoubleIsWrittenAsADoubleAndReadBackAsAnInt)
{
    // A whole value stored as the double alternative.
    const SetHardwarePropertyParameters record{"YLD:1", "LEVEL", 3.0};
    const auto jv = json::value_from(record);
    // The writer keeps the double kind, so JSON carries 3.0.
    ASSERT_TRUE(jv.at("value").is_double());
    // The reader prefers int for a whole number, so the double does not survive: it comes back as
    // int 3.
    EXPECT_EQ(json::value_to<SetHardwarePropertyParameters>(jv).value, HardwarePropertyValue{std::int32_t{3}});
    // Going through text with roundTrip gives the same int 3.
    EXPECT_EQ(JsonTest::roundTrip(record).value, HardwarePropertyValue{std::int32_t{3}});
}

TEST(ControlRecordReading, IntegersAndWholeDoublesAreAcceptedUnknownKeysIgnored)
{
    // The unknown key extra comes first and is skipped. bias 2 reads as the double 2.0, 3.0 reads
    // as index 3, and the largest unsigned 64-bit value fits the compliance index.
    const auto record = json::value_to<SwitchOnParameters>(parse(R"({"potentiostat":"MAIN:1:POT","extra":true,
        "coupling":"GALVANOSTATIC","bias":2,"voltage_range_index":3.0,
        "compliance_range_index":18446744073709551615})"));
    EXPECT_EQ(record,
              (SwitchOnParameters{"MAIN:1:POT", PotentiostatCoupling::GALVANOSTATIC, 2.0, 3, 18446744073709551615u}));
}

// One XML element for the switch-on reader, and the record expected after reading it onto preset.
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

// The record starts as a copy of preset, so any member the element does not set keeps the value 7,
// P or FRA_PROBE.
TEST_P(SwitchOnXmlReading, IsLenient)
{
    // The document owns the parsed elements, so it must outlive the root that parseRoot returns.
    tinyxml2::XMLDocument document;
    SwitchOnParameters record = preset;
    readParametersElement(*parseRoot(document, GetParam().xml), record);
    EXPECT_EQ(record, GetParam().expected);
}

// A coupling that is not an exact name, or has no text, leaves FRA_PROBE. An unreadable bias keeps
// its preset 7, but an unreadable index reads as 0, and 0x10 reads as 16. Children may come in any
// order, the first of two bias elements wins (-0.25, not 9), and unknown children such as x are
// ignored.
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
    // duration comes before frequency in the text, yet both reach their members.
    EXPECT_EQ(readBack<BeepParameters>("<parameters><duration>0.5</duration><frequency>1000</frequency></parameters>"),
              (BeepParameters{1000, 0.5}));
    // The unreadable duration leaves the default-constructed value.
    EXPECT_EQ(readBack<SleepParameters>("<parameters><duration>soon</duration></parameters>"), SleepParameters{});
    EXPECT_EQ(readBack<SwitchOffParameters>("<parameters/>"), SwitchOffParameters{});
    // An empty potentiostat element gives empty text, the same as leaving it out.
    EXPECT_EQ(readBack<GetPotentiostatStateParameters>("<parameters><potentiostat/></parameters>"),
              GetPotentiostatStateParameters{});
    // The double is written in its shortest form, 0.25.
    EXPECT_EQ(written(SleepParameters{0.25}), "<parameters><duration>0.25</duration></parameters>");
}

namespace {

class ControlRecordXml : public testing::TestWithParam<XmlRecordCase> {};

} // namespace

TEST_P(ControlRecordXml, WritesTheElementAndReadsItBack)
{
    // Each row's check is called with that row's own XML text.
    GetParam().check(GetParam().xml);
}

// These record types have no XML reader. If any of them gains one, this assertion fails at compile
// time, and they stay out of the XML rows.
static_assert(!ReadableFromXml<SetVoltageRangeParameters> && !ReadableFromXml<SetHardwareSettingsParameters> &&
              !ReadableFromXml<SetActiveCurrentRangesParameters> && !ReadableFromXml<SetActiveGainsParameters> &&
              !ReadableFromXml<SetFirmwareUpdateParameters>);

// Doubles print in shortest form, so 105e-12 writes as 1.05e-10 and 0.3 as 0.3. LED components
// print as plain integers.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlRecordXml,
    testing::Values(
        writeCase("set_bias", SetBiasParameters{"MAIN:1:POT", 1.5},
                  "<parameters><potentiostat>MAIN:1:POT</potentiostat><bias>1.5</bias></parameters>"),
        writeCase("set_cable_options", SetCableOptionsParameters{"MAIN:1:POT", 105e-12},
                  "<parameters><potentiostat>MAIN:1:POT</potentiostat>"
                  "<additional_ce_capacitance>1.05e-10</additional_ce_capacitance></parameters>"),
        writeCase("measure_integral", MeasureIntegralParameters{"MAIN:1:POT:U", 0.3},
                  "<parameters><channel>MAIN:1:POT:U</channel><duration>0.3</duration></parameters>"),
        writeCase("get_adc_state", GetAdcStateParameters{"KIR:1:KIR_U"}, "<parameters><adc>KIR:1:KIR_U</adc></parameters>"),
        writeCase("get_hardware_property", GetHardwarePropertyParameters{"YLD:1", "DIGITAL_OUT"},
                  "<parameters><uri>YLD:1</uri><key>DIGITAL_OUT</key></parameters>"),
        writeCase("set_date_time", SetDateTimeParameters{"2025-01-01T00:00:00"},
                  "<parameters><datetime>2025-01-01T00:00:00</datetime></parameters>"),
        writeCase("set_led_color", SetLedColorParameters{255, 128, 0},
                  "<parameters><red>255</red><green>128</green><blue>0</blue></parameters>")),
    CaseName());

// One hardware property value, with the child text it writes and what reading that text gives.
struct PropertyXmlCase {
    const char* name;
    HardwarePropertyValue value;
    // The text of the "value" child, or null for an element without text.
    const char* text;
    // What the reader makes of text. This can be a different alternative from value, because the
    // text alone decides.
    HardwarePropertyValue readBack;
    // The text carries no type: a text that looks like a bool or number reads
    // as one, unlike the JSON form.
    bool agreesWithJson;
};

namespace {

class PropertyValueXml : public testing::TestWithParam<PropertyXmlCase> {};

// Builds the full element around the value child, with uri YLD:1 and key K to match the records
// the tests construct.
std::string propertyElement(const char* text)
{
    // A null text stands for the self-closing element, which is what an empty string writes.
    const std::string value = text == nullptr ? "<value/>" : std::string("<value>") + text + "</value>";
    return "<parameters><uri>YLD:1</uri><key>K</key>" + value + "</parameters>";
}

} // namespace

TEST_P(PropertyValueXml, WritesTheTextAndReadsItBackAsJsonWould)
{
    const auto& c = GetParam();
    // Wraps the value in a record with the same uri and key that propertyElement uses.
    const SetHardwarePropertyParameters record{"YLD:1", "K", c.value};
    EXPECT_EQ(written(record), propertyElement(c.text));
    const auto reread = readBack<SetHardwarePropertyParameters>(propertyElement(c.text));
    EXPECT_EQ(reread.value.index(), c.readBack.index());
    EXPECT_EQ(reread.value, c.readBack);
    // The XML read is compared with a JSON round trip of the same record. Rows where XML turns
    // digit or word text into int or bool expect disagreement.
    EXPECT_EQ(JsonTest::roundTrip(record).value == reread.value, c.agreesWithJson);
    // The writes and reads are repeated under a locale with a comma decimal separator, when it
    // could be activated, so number text must not follow the process locale.
    const CommaNumericLocale commaLocale;
    if (commaLocale.active()) {
        EXPECT_EQ(written(record), propertyElement(c.text)) << "with a comma locale";
        EXPECT_EQ(readBack<SetHardwarePropertyParameters>(propertyElement(c.text)).value, c.readBack)
            << "with a comma locale";
    }
}

// A whole double writes without a point, as 3, and so reads back as int. 2147483648 is beyond
// int32 and stays double. Text spelling a number or true becomes int or bool: these are the two
// rows that disagree with JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, PropertyValueXml,
    testing::Values(
        PropertyXmlCase{"bool_true", true, "true", true, true},
        PropertyXmlCase{"bool_false", false, "false", false, true},
        PropertyXmlCase{"int", std::int32_t{3}, "3", std::int32_t{3}, true},
        PropertyXmlCase{"negative_int", std::int32_t{-7}, "-7", std::int32_t{-7}, true},
        PropertyXmlCase{"double", 2.5, "2.5", 2.5, true},
        PropertyXmlCase{"whole_double_becomes_int", 3.0, "3", std::int32_t{3}, true},
        PropertyXmlCase{"double_beyond_32_bits", 2147483648.0, "2147483648", 2147483648.0, true},
        PropertyXmlCase{"small_double", -1e-07, "-1e-07", -1e-07, true},
        PropertyXmlCase{"text", std::string("abc"), "abc", std::string("abc"), true},
        PropertyXmlCase{"empty_text", std::string(), nullptr, std::string(), true},
        PropertyXmlCase{"digit_text_becomes_int", std::string("12"), "12", std::int32_t{12}, false},
        PropertyXmlCase{"word_text_becomes_bool", std::string("true"), "true", true, false}),
    CaseName());

struct PropertyXmlReadCase {
    const char* name;
    std::string xml;
    SetHardwarePropertyParameters expected;
};

namespace {

class PropertyValueXmlReading : public testing::TestWithParam<PropertyXmlReadCase> {};

} // namespace

// A reading rule must take the whole text. A number followed by anything else, such as 2.5 V or
// 2,5, falls through to text.
TEST_P(PropertyValueXmlReading, TakesTheFirstRuleThatAcceptsTheWholeText)
{
    const auto read = readBack<SetHardwarePropertyParameters>(GetParam().xml);
    // The index is checked first, so reading the right number as the wrong alternative fails
    // separately.
    EXPECT_EQ(read.value.index(), GetParam().expected.value.index());
    EXPECT_EQ(read, GetParam().expected);
    // The same text must read the same way under a comma decimal locale, where 2,5 could otherwise
    // pass as a number.
    const CommaNumericLocale commaLocale;
    if (commaLocale.active()) {
        EXPECT_EQ(readBack<SetHardwarePropertyParameters>(GetParam().xml), GetParam().expected)
            << "with a comma locale";
    }
}

// Booleans accept true spelled in lower case, capitalised or all upper case, but a mixed spelling
// like tRUE is text. A plus sign is accepted. Whole numbers in int32 range become int, larger or
// smaller ones double. Any point makes a double, even 3.0, unlike JSON. Exponents, hexadecimal and
// -inf read as doubles. A missing value child leaves the default false, and a missing uri leaves
// empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, PropertyValueXmlReading,
    testing::Values(
        PropertyXmlReadCase{"capitalised_true", propertyElement("True"), {"YLD:1", "K", true}},
        PropertyXmlReadCase{"upper_case_false", propertyElement("FALSE"), {"YLD:1", "K", false}},
        PropertyXmlReadCase{"mixed_case_word", propertyElement("tRUE"), {"YLD:1", "K", std::string("tRUE")}},
        PropertyXmlReadCase{"plus_sign", propertyElement("+12"), {"YLD:1", "K", std::int32_t{12}}},
        PropertyXmlReadCase{"int_min", propertyElement("-2147483648"), {"YLD:1", "K", std::int32_t{-2147483647 - 1}}},
        PropertyXmlReadCase{"beyond_32_bits", propertyElement("3000000000"), {"YLD:1", "K", 3e9}},
        PropertyXmlReadCase{"below_32_bits", propertyElement("-2147483649"), {"YLD:1", "K", -2147483649.0}},
        PropertyXmlReadCase{"beyond_64_bits", propertyElement("18446744073709551616"),
                            {"YLD:1", "K", 18446744073709551616.0}},
        PropertyXmlReadCase{"point_zero_is_double", propertyElement("3.0"), {"YLD:1", "K", 3.0}},
        PropertyXmlReadCase{"exponent", propertyElement("1e3"), {"YLD:1", "K", 1000.0}},
        PropertyXmlReadCase{"hexadecimal_number", propertyElement("0x10"), {"YLD:1", "K", 16.0}},
        PropertyXmlReadCase{"infinity_word", propertyElement("-inf"), {"YLD:1", "K", -HUGE_VAL}},
        PropertyXmlReadCase{"number_then_unit", propertyElement("2.5 V"), {"YLD:1", "K", std::string("2.5 V")}},
        PropertyXmlReadCase{"comma_decimal", propertyElement("2,5"), {"YLD:1", "K", std::string("2,5")}},
        PropertyXmlReadCase{"sign_only", propertyElement("-"), {"YLD:1", "K", std::string("-")}},
        PropertyXmlReadCase{"no_value_child", "<parameters><uri>YLD:1</uri><key>K</key></parameters>",
                            {"YLD:1", "K", false}},
        PropertyXmlReadCase{"no_uri_other_order", "<parameters><value>7</value><key>K</key></parameters>",
                            {"", "K", std::int32_t{7}}}),
    CaseName());

// Each component keeps the low eight bits of the number read: 300 is 256 + 44, so it gives 44, and
// 0xFF gives 255.
TEST(LedColorXml, KeepsTheLowEightBitsAndGivesZeroWhereNothingReads)
{
    EXPECT_EQ(readBack<SetLedColorParameters>("<parameters><red>300</red><green>0xFF</green><blue>7</blue></parameters>"),
              (SetLedColorParameters{44, 255, 7}));
    // red abc is unreadable and green is missing, so both give 0. blue 256 keeps its low eight
    // bits, which are 0.
    EXPECT_EQ(readBack<SetLedColorParameters>("<parameters><red>abc</red><blue>256</blue></parameters>"),
              (SetLedColorParameters{0, 0, 0}));
}

// Missing or unparsable number children give 0.0, and an empty text child gives empty text.
TEST(ControlRecordXml, MissingOrUnreadableNumbersReadAsZero)
{
    EXPECT_EQ(readBack<SetBiasParameters>("<parameters><bias>high</bias></parameters>"), SetBiasParameters{});
    EXPECT_EQ(readBack<MeasureIntegralParameters>("<parameters><channel>current</channel></parameters>"),
              (MeasureIntegralParameters{"current", 0.0}));
    EXPECT_EQ(readBack<SetCableOptionsParameters>("<parameters/>"), SetCableOptionsParameters{});
    EXPECT_EQ(readBack<GetAdcStateParameters>("<parameters><adc/></parameters>"), GetAdcStateParameters{});
}
