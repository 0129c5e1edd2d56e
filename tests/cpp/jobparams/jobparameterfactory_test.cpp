/*
 * Tests the JobParameterFactory singleton, whose find maps a wire name to a pair of builders:
 * first turns a JSON value, and second an XML element, into a shared MeasurementParameters object.
 * A table of records, one per registered name, is sent through both builders and compared back
 * with recordOf, which downcasts to the record's SerializableParameterStruct. Further tests fix
 * which names find answers, show that JSON conversion errors reach the caller as raised, and start
 * the registry from two threads at once. buildersOf turns a missing entry into an exception, so a
 * bad name fails its test with a message.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <functional>
#include <future>
#include <latch>

#include <boost/json.hpp>

#include "ostrel_link_json/jobs/ac/impedanceparameters_xml.hpp"
#include "ostrel_link_json/jobs/control/controlparameters_xml.hpp"
#include "ostrel_link_json/jobs/dc/dcparameters_xml.hpp"
#include "ostrel_link_json/jobs/jobnames.hpp"
#include "ostrel_link_json/jobs/jobparameterfactory.hpp"
#include "parameterxml.hpp"
#include "support/json_test_helpers.hpp"

namespace json = boost::json;
using JsonTest::parse;

namespace {

// find gives nullptr for an unknown name; throwing here lets gtest report the name instead of the
// test dereferencing null.
const JobParameterFactory::Builders& buildersOf(std::string_view name)
{
    const auto* builders = JobParameterFactory::getInstance().find(name);
    if (builders == nullptr) {
        throw std::runtime_error("not registered: " + std::string(name));
    }
    return *builders;
}

// The record inside a built parameter object, or nothing when it holds another record.
template <class P>
std::optional<P> recordOf(const std::shared_ptr<MeasurementParameters>& object)
{
    // dynamic_cast yields null both for a null object and for a wrapper of another record type, so
    // either case gives nullopt and fails an EXPECT_EQ against a record.
    const auto* parameters = dynamic_cast<const SerializableParameterStruct<P>*>(object.get());
    if (parameters == nullptr) {
        return std::nullopt;
    }
    return parameters->parameterRecord();
}

} // namespace

// The check closure carries the whole case, so the parameterised test only has to run it.
struct RegisteredCase {
    const char* name;
    std::function<void()> check;
};

namespace {

// The factory entry of the wire name builds the record back from the record's
// own JSON form and from the XML form that the record writes, so that a file
// keeps what it holds; a record without an XML form writes nothing and its
// entry builds nothing.
template <class P>
RegisteredCase registered(const char* name, const P& record)
{
    // name and record are captured by value because the closure runs later, when the test instance
    // executes, after this call has returned.
    return RegisteredCase{name, [name, record] {
                              const auto& builders = buildersOf(name);
                              // For the JSON path, value_from uses the record's own conversion,
                              // and the first builder must rebuild an equal record of the same
                              // type.
                              EXPECT_EQ(recordOf<P>(builders.first(json::value_from(record))), record);

                              tinyxml2::XMLDocument scratch;
                              // serialize sets context.element when the record has an XML form; a
                              // null element means nothing was written, which becomes empty text.
                              OXml::XmlWriteContext context{scratch};
                              SerializableParameterStruct<P>(record).serialize(context);
                              const std::string xml = context.element != nullptr ? compactText(*context.element) : "";
                              tinyxml2::XMLDocument document;
                              // With no written text, a bare parameters element is parsed so that
                              // the XML builder still receives a real element.
                              const auto* element = parseRoot(document, xml.empty() ? "<parameters/>" : xml);
                              if (xml.empty()) {
                                  // A record without an XML form must make the XML builder return
                                  // no object at all.
                                  EXPECT_EQ(builders.second(element), nullptr);
                              } else {
                                  // The written text is streamed into the failure message to show
                                  // which XML did not read back.
                                  EXPECT_EQ(recordOf<P>(builders.second(element)), record) << xml;
                              }
                          }};
}

class JobParameterFactoryEntry : public testing::TestWithParam<RegisteredCase> {};

} // namespace

TEST_P(JobParameterFactoryEntry, BuildsTheRecordOfTheJobType)
{
    GetParam().check();
}

// Each case name is the wire name that is looked up. set_hardware_settings uses a default record,
// and set_hardware_property gives its value as an explicit std::int32_t.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobParameterFactoryEntry,
    testing::Values(
        registered("eis",
                   EisParametersGenerate{0.1, 0.5, 1e5, 1000, 10, 5, 0.2, 1, 0.3, 4, 0.01, DriftCorrection::OFF}),
        registered("eis_table", EisParametersFrequencyTable{-0.2, {{1000, 0.01, 0.5, 2, 1.5, 3}}, std::nullopt}),
        registered("eis_multisine_table",
                   EisMultiSineTable{0.1, 0.2, 1, 0.3, 4, 0.01, 10, {{1, 1.0}, {3, 0.5}}, false, std::nullopt}),
        registered("eis_multisine", EisMultisineParametersGenerate{0.1, 0.5, 1e5, 1000, 10, 5, 0.2, 1, 0.01, 0.3, 4,
                                                                   2, 8, 3, 1, true, DriftCorrection::DC_ONLY}),
        registered("geis_va", GeisVaParametersGenerate{1e-3, 0.5, 1e5, 1000, 10, 5, 0.2, 1, 0.3, 4, 0.01, 1e-5, 1e-2,
                                                       std::nullopt}),
        registered("geis_va_table",
                   GeisVaParametersFrequencyTable{1e-3, 1e-5, 1e-2, {{1, 2, 3, 4, 5, 6}}, DriftCorrection::FULL}),
        registered("ac_cv",
                   AcCvParameters{0, 1, -1, 0, 0.05, 10, 3, false, 0.001, true, 0.01, -0.01, 0.001, 0.01, 1000}),
        registered("cv", CvParameters{0.1, 1, -1, 0, 0.05, 10, 2.5, true, 1e-4, false, 1e5, -1e5, 0, 12.5}),
        registered("fast_cycling", FastCyclingParameters{0.5, -0.5, 0, 1, 100, 0.5, true, 0.01, true, 0.001, -0.001}),
        registered("dpv", DpvParameters{0.1, 0.005, 0.05, 0.5, 0.2, 0.05, true, 20, 1e-06}),
        registered("npv", NpvParameters{0, 0.1, 0.01, 0.9, 0.2, 0.05, 20, 1e-05}),
        registered("ocv", OcvParameters{60, 10}),
        registered("poga", PogaParameters{0.5, 60, 10, false, 0.01}),
        registered("ramp", RampParameters{0, 1, 0.1, 0.001, 10, true, 0.01}),
        registered("steady_stairs", SteadyStairsParameters{0, 1, 10, 0.1, 5, 1e-4, 10, true, 0.01}),
        registered("swv", SwvParameters{0, 0.005, 0.025, 0.5, 0.1, 50, 1e-4}),
        registered("wave", WaveParameters{1000, 100, 2, 0.01, {0, 0.5, 1}, 0.1}),
        registered("wave_file", WaveFileParameters{1000, 100, 3, 0.01, "res-1", -0.5}),
        registered("beep", BeepParameters{440, 0.25}),
        registered("get_adc_state", GetAdcStateParameters{"MAIN:1:ADC"}),
        registered("get_potentiostat_state", GetPotentiostatStateParameters{"MAIN:1:POT"}),
        registered("measure_integral", MeasureIntegralParameters{"MAIN:1:POT:I", 2.5}),
        registered("set_active_current_ranges", SetActiveCurrentRangesParameters{"MAIN:1:POT", {1, 3}}),
        registered("set_voltage_range", SetVoltageRangeParameters{"MAIN:1:POT", 2}),
        registered("set_active_gains", SetActiveGainsParameters{"MAIN:1:ADC", {0, 2}}),
        registered("set_bias", SetBiasParameters{"MAIN:1:POT", -0.125}),
        registered("set_cable_options", SetCableOptionsParameters{"MAIN:1:POT", 1e-9}),
        registered("set_firmware_update", SetFirmwareUpdateParameters{"res-2"}),
        registered("set_hardware_property", SetHardwarePropertyParameters{"YLD:1", "MUX_CHANNEL", std::int32_t{5}}),
        registered("set_hardware_settings", SetHardwareSettingsParameters{}),
        registered("set_led_color", SetLedColorParameters{1, 128, 255}),
        registered("sleep", SleepParameters{1.5}),
        registered("switch_off", SwitchOffParameters{"MAIN:1:POT"}),
        registered("switch_on_quick",
                   SwitchOnQuickParameters{"MAIN:1:POT", PotentiostatCoupling::GALVANOSTATIC, 1e-3, 1, 2}),
        registered("switch_on", SwitchOnParameters{"MAIN:1:POT", PotentiostatCoupling::POTENTIOSTATIC, 0.5, 3, 4})),
    CaseName());

// Lookup is exact: a capitalised name, a trailing space and the empty string all miss, as do names
// such as get_date_time that exist as JobNames constants but have no builders.
TEST(JobParameterFactory, KnowsOnlyTheRegisteredWireNames)
{
    const auto& factory = JobParameterFactory::getInstance();
    // getInstance must return the same object on every call.
    EXPECT_EQ(&factory, &JobParameterFactory::getInstance());
    for (const char* name : {"calibrate", "get_date_time", "get_hardware_info", "reboot", "switch_all_off",
                             "\xF0\x9F\x9B\xA0\xEF\xB8\x8F/get_mesh_json_file", "CV", "cv ", ""}) {
        EXPECT_EQ(factory.find(name), nullptr) << name;
    }
}

// The counts come from the two lists: 35 names must be found and 15 must not, the five prefixed
// JobNames constants among them.
TEST(JobParameterFactory, RegistersThirtyFiveJobTypesAndLeavesFifteenOut)
{
    const auto& factory = JobParameterFactory::getInstance();
    for (const char* name :
         {"eis", "eis_table", "eis_multisine_table", "eis_multisine", "geis_va", "geis_va_table", "ac_cv", "cv",
          "fast_cycling", "dpv", "npv", "ocv", "poga", "ramp", "steady_stairs", "swv", "wave", "wave_file", "beep",
          "get_adc_state", "get_potentiostat_state", "measure_integral", "set_active_current_ranges",
          "set_voltage_range", "set_active_gains", "set_bias", "set_cable_options", "set_firmware_update",
          "set_hardware_property", "set_hardware_settings", "set_led_color", "sleep", "switch_off",
          "switch_on_quick", "switch_on"}) {
        EXPECT_NE(factory.find(name), nullptr) << name;
    }
    for (const char* name :
         {"calibrate", JobNames::GET_CALIBRATION_DATA_JOB_NAME, JobNames::SET_CALIBRATION_DATA_JOB_NAME,
          JobNames::GET_FILTER_USAGE_MATRIX_JOB_NAME, JobNames::GET_MESH_JSON_FILE_JOB_NAME,
          JobNames::SET_MESH_JSON_FILE_JOB_NAME, "get_date_time", "set_date_time", "get_hardware_info", "get_hardware_property", "get_hardware_settings",
          "initialize_rtc", "reboot", "reenumerate_hardware", "switch_all_off"}) {
        EXPECT_EQ(factory.find(name), nullptr) << name;
    }
}

// Run alone (as ctest does), this is the registry's first use; the thread
// sanitizer build checks that the one-time construction is race-free.
TEST(JobParameterFactory, FirstUseFromTwoThreadsBuildsOneRegistry)
{
    // A latch of two holds each thread until both have arrived, so both make their first
    // getInstance call at nearly the same moment.
    std::latch start(2);
    const auto use = [&start] {
        start.arrive_and_wait();
        const auto& factory = JobParameterFactory::getInstance();
        // Building a record, not only fetching the registry, exercises the entries made during
        // construction from both threads.
        const auto built = factory.find("set_led_color")->first(parse(R"({"red":1,"green":2,"blue":3})"));
        return std::pair{&factory, recordOf<SetLedColorParameters>(built)};
    };
    // launch::async forces each call onto its own thread instead of deferring it until get.
    auto first = std::async(std::launch::async, use);
    auto second = std::async(std::launch::async, use);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto [firstFactory, firstRecord] = first.get();
    const auto [secondFactory, secondRecord] = second.get();
    // Both threads must have seen the one registry address, and each must have built the same
    // record.
    EXPECT_EQ(firstFactory, secondFactory);
    EXPECT_EQ(firstRecord, (SetLedColorParameters{1, 2, 3}));
    EXPECT_EQ(secondRecord, (SetLedColorParameters{1, 2, 3}));
}

// raised is the boost.json error code that the JSON builder must throw for the given parameters.
struct JsonBuildCase {
    const char* name;
    const char* jobType;
    std::string parameters;
    json::error raised;
};

namespace {

class JobParameterFactoryJson : public testing::TestWithParam<JsonBuildCase> {};

} // namespace

// The builders raise what the record's reader raises and catch nothing.
TEST_P(JobParameterFactoryJson, RaisesTheConversionErrorOfTheRecord)
{
    const auto& builders = buildersOf(GetParam().jobType);
    const auto value = parse(GetParam().parameters);
    // Only system_error is caught; any other exception type escapes and gtest reports it as an
    // error of the test.
    try {
        (void)builders.first(value);
        ADD_FAILURE() << "nothing raised";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), GetParam().raised);
        // has_location requires the code to carry the source location where it was raised.
        EXPECT_TRUE(error.code().has_location());
    }
}

// Examples: a bare number for cv gives not_object, and a null property value matches no variant
// alternative. ocv with members missing gives size_mismatch, and autorange given as 1 gives
// not_bool. A negative repetitions or a pre_waves of 1.5 gives not_exact, as neither number
// converts exactly to the member's type.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobParameterFactoryJson,
    testing::Values(JsonBuildCase{"described_record_from_number", "cv", "5", json::error::not_object},
                    JsonBuildCase{"sleep_from_number", "sleep", "2", json::error::not_object},
                    JsonBuildCase{"property_value_null", "set_hardware_property",
                                  R"({"uri":"YLD:1","key":"K","value":null})", json::error::exhausted_variants},
                    JsonBuildCase{"described_record_member_missing", "ocv", R"({"duration":60})",
                                  json::error::size_mismatch},
                    JsonBuildCase{"described_record_member_mistyped", "poga",
                                  R"({"bias":0,"duration":1,"output_data_rate":1,"autorange":1,"current_range":1})",
                                  json::error::not_bool},
                    JsonBuildCase{"wave_repetitions_negative", "wave",
                                  R"({"output_data_rate":1,"value_rate":1,"repetitions":-1,"current_range":1,
                                      "values":[],"bias":0})",
                                  json::error::not_exact},
                    JsonBuildCase{"impedance_count_inexact", "eis_table",
                                  R"({"bias":0,"frequency_range":{"type":"table","spectrum":[{"frequency":1,
                                      "amplitude":1,"pre_duration":0,"pre_waves":1.5,"meas_duration":0,
                                      "meas_waves":1}]}})",
                                  json::error::not_exact}),
    CaseName());

// Unlike the described records above, the eis builder does not throw when bias is a string and
// frequency_range is empty; it yields a default-constructed record.
TEST(JobParameterFactory, ImpedanceBuildersGiveTheDefaultRecordForAWrongKindMember)
{
    const auto built = buildersOf("eis").first(parse(R"({"bias":"0.1","frequency_range":{}})"));
    EXPECT_EQ(recordOf<EisParametersGenerate>(built), EisParametersGenerate{});
}
