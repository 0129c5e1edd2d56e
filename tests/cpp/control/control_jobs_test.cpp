/*
 * Tests the control jobs with two tables and two single tests. The first table builds each job
 * with fixed parameters and checks its wire name, category, empty stop conditions, and the JSON
 * and XML forms of its parameters. It also checks whether JobParameterFactory can rebuild those
 * parameters from the job info after a run. The second table runs each query job twice, first with
 * a valid earlier reply and then with the case's reply, and checks whether the result is replaced,
 * cleared with a named reason, or kept. Each row stores a closure that captures its job by value,
 * and helpers derive replies by replacing or removing one member of a full reply.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <boost/json.hpp>

#include "jobparams/xmltext.hpp"
#include "ostrel_link_json/jobs/common/jobinfo.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "ostrel_link_json/jobs/control/jobs/devicejobs.hpp"
#include "ostrel_link_json/jobs/control/jobs/hardwarejobs.hpp"
#include "ostrel_link_json/jobs/jobparameterfactory.hpp"
#include "json_common/configuration/hardwaresettingshelper.hpp"
#include "support/job_done.hpp"
#include "support/json_test_helpers.hpp"

namespace json = boost::json;
using JobDoneTest::jobDone;
using JobDoneTest::raisedBy;
using JobDoneTest::unreadableResultOf;
using JsonTest::parse;

// One row of the job table: the check closure knows the concrete job type, so rows for different
// job classes share one parameter type, and the other members are the expected values it compares
// against.
struct JobCase {
    const char* name;
    // Called with its own row as the argument; jobCase builds it and captures the job by value.
    std::function<void(const JobCase&)> check;
    // The job name expected on the wire, and also the key looked up in JobParameterFactory.
    const char* wireName;
    // The "parameters" the job sends; doubles written with a point.
    const char* parameters;
    // The element its parameter struct writes into a job-info element, or null for none.
    const char* xml;
    // Whether the factory has builders for wireName; it also decides whether a finished run's job
    // info must carry parameters.
    bool registered;
};

namespace {

// Checks one job against its row in three parts: the fixed job properties with the parameter JSON,
// the XML the parameter struct writes, and the round trip through the factory after one run
// finishes. The job is copied before it is run, so the row's own job stays unchanged for the later
// comparisons.
template <class Job>
void checkJob(const Job& job, const JobCase& c)
{
    const Job other = job;
    EXPECT_EQ(job.getJobName(), c.wireName);
    // The copy returns a reference to the same name object, so the name is not stored per
    // instance; a job that held its name as a member would fail here.
    EXPECT_EQ(&job.getJobName(), &other.getJobName());
    EXPECT_EQ(job.getJobCategory(), JobCategoryEnum::OTHER);
    EXPECT_EQ(job.getStopConditionArray(), json::array());
    // Both sides go through the same serializer, so spacing and spelling in the row do not matter,
    // but number kind does: a double 2.0 and an integer 2 serialize differently, which is why the
    // rows write doubles with a point.
    EXPECT_EQ(json::serialize(job.getParameterObject()), json::serialize(parse(c.parameters)));

    tinyxml2::XMLDocument document;
    OXml::XmlWriteContext context{document};
    // Serializes through the base MeasurementParameters interface so one call works for every
    // parameter type; for rows whose xml is null it must leave context.element unset.
    static_cast<const MeasurementParameters&>(job.parameter).serialize(context);
    if (c.xml == nullptr) {
        EXPECT_EQ(context.element, nullptr);
    } else {
        // ASSERT stops the check here, since compactText would otherwise dereference a null
        // element.
        ASSERT_NE(context.element, nullptr);
        EXPECT_EQ(compactText(*context.element), c.xml);
    }

    // The job info of its own run gets its parameters back typed, from JSON, and
    // from XML when the record has an XML form.
    const auto* builders = JobParameterFactory::getInstance().find(c.wireName);
    // builders is dereferenced below only when registered is true, so this assertion guards that
    // access.
    ASSERT_EQ(builders != nullptr, c.registered);
    Job run = job;
    // A done reply with no "result" member; only the job id and the parameters in the job info are
    // checked afterwards.
    run.processJobResult(jobDone(job, "job-1", std::nullopt));
    EXPECT_EQ(run.getLastJobInfo().job_id, "job-1");
    EXPECT_EQ(run.getLastJobInfo().parameters != nullptr, c.registered);
    using P = typename Job::ParameterRecord;
    // Jobs without a parameter record have no struct type to cast to, so the typed checks are
    // compiled out for them.
    if constexpr (!std::same_as<P, AbstractMeasurementJob::Parameterless>) {
        if (c.registered) {
            using Struct = SerializableParameterStruct<P>;
            const auto* fromJson = dynamic_cast<const Struct*>(run.getLastJobInfo().parameters.get());
            ASSERT_NE(fromJson, nullptr);
            EXPECT_EQ(fromJson->parameterRecord(), job.parameter.parameterRecord());
            if (c.xml == nullptr) {
                // The XML builder is handed a null element here and must give back no parameters
                // rather than an empty struct.
                EXPECT_EQ(builders->second(context.element), nullptr);
            } else {
                // Rebuilds from the element written above, so any mismatch between the struct's
                // writer and the factory's reader shows up as unequal records.
                const auto fromXml = std::dynamic_pointer_cast<Struct>(builders->second(context.element));
                ASSERT_NE(fromXml, nullptr);
                EXPECT_EQ(fromXml->parameterRecord(), job.parameter.parameterRecord());
            }
        }
    }
}

// Wraps a job of any type into a JobCase; the lambda keeps its own copy of job, so the temporaries
// passed in the value list below stay usable when the test runs.
template <class Job>
JobCase jobCase(const char* name, const Job& job, const char* wireName, const char* parameters, const char* xml,
                bool registered)
{
    return {name, [job](const JobCase& c) { checkJob(job, c); }, wireName, parameters, xml, registered};
}

// Fixture that only supplies GetParam for the job table.
class ControlJob : public testing::TestWithParam<JobCase> {};

} // namespace

TEST_P(ControlJob, WireNameCategoryParametersAndFactoryEntry)
{
    // The row checks itself; passing it in gives the closure the expected values without capturing
    // them a second time.
    GetParam().check(GetParam());
}

// Each row gives the case name, the job with its parameters, the expected wire name, the expected
// "parameters" JSON, the expected XML or null, and whether the factory registers the name. The
// rows show how values are spelled: sleep 2 sends 2.0 in JSON but writes 2 in XML, bias 1e-4 is
// written 1e-04, and the cable capacitance 105e-12 is the same double as 1.05e-10. Rows with a
// null xml have structs that write no element, and get_hardware_property has XML but no factory
// entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlJob,
    testing::Values(
        jobCase("sleep", SleepJob(SleepParameters{2}), "sleep", R"({"duration":2.0})",
                "<parameters><duration>2</duration></parameters>", true),
        jobCase("beep", BeepJob(BeepParameters{1000, 0.5}), "beep", R"({"frequency":1000.0,"duration":0.5})",
                "<parameters><frequency>1000</frequency><duration>0.5</duration></parameters>", true),
        jobCase("switch_on",
                SwitchOnJob(SwitchOnParameters{"MAIN:1:POT", PotentiostatCoupling::GALVANOSTATIC, 0.5, 3, 0}),
                "switch_on",
                R"({"potentiostat":"MAIN:1:POT","coupling":"GALVANOSTATIC","bias":0.5,"voltage_range_index":3,
                    "compliance_range_index":0})",
                "<parameters><potentiostat>MAIN:1:POT</potentiostat><coupling>GALVANOSTATIC</coupling>"
                "<bias>0.5</bias><voltage_range_index>3</voltage_range_index>"
                "<compliance_range_index>0</compliance_range_index></parameters>",
                true),
        jobCase("switch_on_quick",
                SwitchOnQuickJob(SwitchOnQuickParameters{"QEV:1:EXT2:POT", PotentiostatCoupling::FRA_PROBE, 1e-4,
                                                         1, 2}),
                "switch_on_quick",
                R"({"potentiostat":"QEV:1:EXT2:POT","coupling":"FRA_PROBE","bias":1e-4,"voltage_range_index":1,
                    "compliance_range_index":2})",
                "<parameters><potentiostat>QEV:1:EXT2:POT</potentiostat><coupling>FRA_PROBE</coupling>"
                "<bias>1e-04</bias><voltage_range_index>1</voltage_range_index>"
                "<compliance_range_index>2</compliance_range_index></parameters>",
                true),
        jobCase("switch_off", SwitchOffJob(SwitchOffParameters{"354531:POT"}), "switch_off",
                R"({"potentiostat":"354531:POT"})", "<parameters><potentiostat>354531:POT</potentiostat></parameters>",
                true),
        jobCase("switch_all_off", SwitchAllOffJob(), "switch_all_off", "{}", "<parameters/>", false),
        jobCase("reenumerate_hardware", ReenumerateHardwareJob(), "reenumerate_hardware", "{}", "<parameters/>",
                false),
        jobCase("get_potentiostat_state", GetPotentiostatStateJob(GetPotentiostatStateParameters{"MAIN:1:POT"}),
                "get_potentiostat_state", R"({"potentiostat":"MAIN:1:POT"})",
                "<parameters><potentiostat>MAIN:1:POT</potentiostat></parameters>", true),
        jobCase("get_hardware_info", GetHardwareInfoJob(), "get_hardware_info", "{}", nullptr, false),
        jobCase("get_adc_state", GetAdcStateJob(GetAdcStateParameters{"KIR:1:KIR_U"}), "get_adc_state",
                R"({"adc":"KIR:1:KIR_U"})", "<parameters><adc>KIR:1:KIR_U</adc></parameters>", true),
        jobCase("get_date_time", GetDateTimeJob(), "get_date_time", "{}", nullptr, false),
        jobCase("set_hardware_property",
                SetHardwarePropertyJob(SetHardwarePropertyParameters{"WEXR16:1", "MUX_CHANNEL", std::int32_t{3}}),
                "set_hardware_property", R"({"uri":"WEXR16:1","key":"MUX_CHANNEL","value":3})",
                "<parameters><uri>WEXR16:1</uri><key>MUX_CHANNEL</key><value>3</value></parameters>", true),
        jobCase("set_led_color", SetLedColorJob(SetLedColorParameters{255, 128, 0}), "set_led_color",
                R"({"red":255,"green":128,"blue":0})",
                "<parameters><red>255</red><green>128</green><blue>0</blue></parameters>", true),
        jobCase("set_voltage_range", SetVoltageRangeJob(SetVoltageRangeParameters{"MAIN:1:POT", 1}),
                "set_voltage_range", R"({"potentiostat":"MAIN:1:POT","index":1})", nullptr, true),
        jobCase("set_hardware_settings", SetHardwareSettingsJob(SetHardwareSettingsParameters{}),
                "set_hardware_settings", R"({"output_potentiostats":[],"channels":[],"impedance_configurations":[]})",
                nullptr, true),
        jobCase("get_hardware_settings", GetHardwareSettingsJob(), "get_hardware_settings", "{}", nullptr, false),
        jobCase("get_hardware_property", GetHardwarePropertyJob(GetHardwarePropertyParameters{"YLD:1", "DIGITAL_OUT"}),
                "get_hardware_property", R"({"uri":"YLD:1","key":"DIGITAL_OUT"})",
                "<parameters><uri>YLD:1</uri><key>DIGITAL_OUT</key></parameters>", false),
        jobCase("measure_integral", MeasureIntegralJob(MeasureIntegralParameters{"MAIN:1:POT:U", 0.3}),
                "measure_integral", R"({"channel":"MAIN:1:POT:U","duration":0.3})",
                "<parameters><channel>MAIN:1:POT:U</channel><duration>0.3</duration></parameters>", true),
        jobCase("set_active_current_ranges",
                SetActiveCurrentRangesJob(SetActiveCurrentRangesParameters{"MAIN:1:POT", {}}),
                "set_active_current_ranges", R"({"potentiostat":"MAIN:1:POT","indexes":[]})", nullptr, true),
        jobCase("set_active_gains", SetActiveGainsJob(SetActiveGainsParameters{"MAIN:1:ADC", {0, 2}}),
                "set_active_gains", R"({"adc":"MAIN:1:ADC","indexes":[0,2]})", nullptr, true),
        jobCase("set_bias", SetBiasJob(SetBiasParameters{"MAIN:1:POT", 1.5}), "set_bias",
                R"({"potentiostat":"MAIN:1:POT","bias":1.5})",
                "<parameters><potentiostat>MAIN:1:POT</potentiostat><bias>1.5</bias></parameters>", true),
        jobCase("set_cable_options", SetCableOptionsJob(SetCableOptionsParameters{"MAIN:1:POT", 105e-12}),
                "set_cable_options", R"({"potentiostat":"MAIN:1:POT","additional_ce_capacitance":1.05e-10})",
                "<parameters><potentiostat>MAIN:1:POT</potentiostat>"
                "<additional_ce_capacitance>1.05e-10</additional_ce_capacitance></parameters>",
                true),
        jobCase("set_date_time", SetDateTimeJob(SetDateTimeParameters{"2025-01-01T00:00:00"}), "set_date_time",
                R"({"datetime":"2025-01-01T00:00:00"})",
                "<parameters><datetime>2025-01-01T00:00:00</datetime></parameters>", false),
        jobCase("set_firmware_update", SetFirmwareUpdateJob(SetFirmwareUpdateParameters{"kuv-resource-uuid"}),
                "set_firmware_update", R"({"resource_id":"kuv-resource-uuid"})", nullptr, true),
        jobCase("reboot", RebootJob(), "reboot", "{}", "<parameters/>", false),
        jobCase("initialize_rtc", InitializeRtcJob(), "initialize_rtc", "{}", "<parameters/>", false)),
    CaseName());

// Before any reply, each query job reports a default value rather than none: zeros, false, empty
// text and lists, and POTENTIOSTATIC coupling; the state row lists all twelve members in aggregate
// order.
TEST(ControlJob, QueryResultsAreZeroBeforeTheFirstRun)
{
    EXPECT_EQ(SwitchOnJob(SwitchOnParameters{}).getJobResult(), (SwitchOnInfo{0, 0, 0}));
    const auto state = GetPotentiostatStateJob(GetPotentiostatStateParameters{}).getJobResult();
    EXPECT_EQ(state,
              (PotentiostatState{false, false, 0, PotentiostatCoupling::POTENTIOSTATIC, 0, 0, 0, 0, 0, 0, {}, {}}));
    // value() throws bad_optional_access when the optional is empty, so this line also checks that
    // a result is held before the first run.
    const auto info = GetHardwareInfoJob().getJobResult().value();
    EXPECT_EQ(info.workstation.protocol_version, 0);
    EXPECT_EQ(info.workstation.mode, WorkstationModeEnum::NORMAL);
    EXPECT_EQ(GetAdcStateJob(GetAdcStateParameters{}).getJobResult(), AdcStateInfo{});
    EXPECT_EQ(GetDateTimeJob().getJobResult(), "");
    EXPECT_EQ(GetHardwareSettingsJob().getJobResult(), HardwareSettings{});
    // The default property value is the bool alternative holding false.
    EXPECT_EQ(GetHardwarePropertyJob(GetHardwarePropertyParameters{}).getJobResult(), HardwarePropertyValue{false});
    EXPECT_EQ(MeasureIntegralJob(MeasureIntegralParameters{}).getJobResult(), 0.0);
}

namespace {

// The outcome of a reply: the result it gives, why it cannot be read (the run
// then has none), or the earlier result kept without an error.
struct Kept {};
struct Unreadable {
    // As unreadableResultOf tells it.
    std::string why;
};
// The first alternative is the result expected after the second reply; Unreadable means
// getJobResult gives none and unreadableResultOf gives why; Kept means the earlier result is still
// there and no reason is recorded.
template <class R>
using Outcome = std::variant<R, Unreadable, Kept>;

// The reason given when "result" is an array, number or string instead of an object.
const Unreadable notAnObject{R"("result" is not an object)"};
// Prefix for errors inside the first sync channel; the trailing space lets rows append "member
// ..." directly.
const std::string firstChannel = R"("result" member "sync_channels"[0] )";

// For example, missing("current") gives: "result" member "current" is missing.
Unreadable missing(std::string_view member)
{
    return {R"("result" member ")" + std::string(member) + R"(" is missing)"};
}

// For example, unread("voltage", "not a number") gives: "result" member "voltage" cannot be read:
// not a number.
Unreadable unread(std::string_view member, std::string_view why)
{
    return {R"("result" member ")" + std::string(member) + R"(" cannot be read: )" + std::string(why)};
}

} // namespace

// Row for reply handling; resultCase builds check, which closes over the job, the earlier reply
// and the expected outcome.
struct ResultCase {
    const char* name;
    std::function<void(const ResultCase&)> check;
    // The JSON text of the reply's "result"; none for a reply without one.
    std::optional<std::string> result;
};

namespace {

// The case's reply reaches a job that holds the result of an earlier reply
// whose "result" is `earlier`. The job info is always taken first.
template <class Job, class R = typename decltype(std::declval<Job>().getJobResult())::value_type>
ResultCase resultCase(const char* name, const Job& job, std::string earlier, std::optional<std::string> result,
                      Outcome<R> outcome)
{
    // R is the value type inside the optional returned by getJobResult, so each job's result type
    // is picked up without naming it. The closure runs two replies on a fresh copy of the job:
    // job-1 with the earlier result, then job-2 with the row's result.
    return {name,
            [job, earlier, outcome](const ResultCase& c) {
                Job run = job;
                run.processJobResult(jobDone(run, "job-1", earlier));
                const R before = run.getJobResult().value();
                // The earlier result must differ from a default R; otherwise a reply that reset
                // the result to its default could not be told apart from one that kept it.
                ASSERT_NE(before, R{}) << "the earlier result must show";
                const auto reply = jobDone(run, "job-2", c.result);
                // Processing must not raise, even for unreadable replies; raisedBy is compared
                // with the empty text.
                EXPECT_EQ(raisedBy([&] { run.processJobResult(reply); }), "");
                // The job info moves to the second run whatever the outcome.
                EXPECT_EQ(run.getLastJobInfo().job_id, "job-2");
                const auto* unreadable = std::get_if<Unreadable>(&outcome);
                // For read and kept outcomes the reason must be empty, so a kept result never
                // carries an error from the reply.
                EXPECT_EQ(unreadableResultOf(run), unreadable != nullptr ? unreadable->why : "");
                if (const auto* expected = std::get_if<R>(&outcome)) {
                    EXPECT_EQ(run.getJobResult(), *expected);
                } else if (unreadable != nullptr) {
                    EXPECT_EQ(run.getJobResult(), std::nullopt);
                } else {
                    // Kept: the value from job-1 must still be there.
                    EXPECT_EQ(run.getJobResult(), before);
                }
            },
            std::move(result)};
}

// Fixture for every reply table below; each instantiation adds its own rows.
class ControlJobResult : public testing::TestWithParam<ResultCase> {};

// The earlier reply sets all three members to 9.5, a value that no row expects.
ResultCase switchOnCase(const char* name, std::optional<std::string> result, Outcome<SwitchOnInfo> outcome)
{
    return resultCase(name,
                      SwitchOnJob(SwitchOnParameters{"MAIN:1:POT", PotentiostatCoupling::POTENTIOSTATIC, 1.5, 2, 1}),
                      R"({"applied_bias":9.5,"voltage":9.5,"current":9.5})", std::move(result), std::move(outcome));
}

// A complete state reply; state() below holds the same values in the struct's member order.
const char* const stateJson = R"({"switched_on":true,"autocompensation_on":true,"bias":0.5,"coupling":"GALVANOSTATIC",
    "voltage_range_index":2,"compliance_range_index":1,"current_range_index":3,"bandwidth_index":4,
    "current_range_integration_time":0.01,"current_range_relaxation_time":0.02,
    "active_current_range_indexes":[0,2,5],"active_bandwidth_indexes":[1]})";

PotentiostatState state()
{
    return {true, true, 0.5, PotentiostatCoupling::GALVANOSTATIC, 2, 1, 3, 4, 0.01, 0.02, {0, 2, 5}, {1}};
}

// The state object with one member replaced, or removed when the value is empty.
std::string stateWith(std::string_view key, std::string_view value)
{
    // Parsed afresh on each call, so one row's edit never leaks into another.
    auto jv = parse(stateJson);
    // An empty value removes the member instead of replacing it; the last_member_missing row
    // relies on this.
    JsonTest::replaceMember(jv.as_object(), key, value);
    return json::serialize(jv);
}

// The earlier state uses false, FRA_PROBE and 9 everywhere, so it differs both from state() and
// from the default state.
ResultCase stateCase(const char* name, std::optional<std::string> result, Outcome<PotentiostatState> outcome)
{
    return resultCase(name, GetPotentiostatStateJob(GetPotentiostatStateParameters{"MAIN:1:POT"}),
                      R"({"switched_on":false,"autocompensation_on":false,"bias":9,"coupling":"FRA_PROBE",
                          "voltage_range_index":9,"compliance_range_index":9,"current_range_index":9,
                          "bandwidth_index":9,"current_range_integration_time":9,"current_range_relaxation_time":9,
                          "active_current_range_indexes":[9],"active_bandwidth_indexes":[9]})",
                      std::move(result), std::move(outcome));
}

} // namespace

TEST_P(ControlJobResult, ReplacesTheResultOrNamesWhatCannotBeReadOrKeepsIt)
{
    GetParam().check(GetParam());
}

// The integer 1 for voltage reads as 1.0 and an extra key is skipped, but the text "1" is rejected
// rather than converted. A null "result" keeps the earlier values just like a reply without one,
// while an array or a number is not an object.
INSTANTIATE_TEST_SUITE_P(
    SwitchOn, ControlJobResult,
    testing::Values(switchOnCase("integer_read_as_double", R"({"applied_bias":1.0,"voltage":1,"current":0.0})",
                                 SwitchOnInfo{1.0, 1.0, 0.0}),
                    switchOnCase("extra_key", R"({"current":-2e-3,"applied_bias":1.5,"voltage":0.7,"x":[]})",
                                 SwitchOnInfo{1.5, 0.7, -2e-3}),
                    switchOnCase("current_missing", R"({"applied_bias":1.0,"voltage":1})", missing("current")),
                    switchOnCase("voltage_text", R"({"applied_bias":1.0,"voltage":"1","current":0})",
                                 unread("voltage", "not a number")),
                    switchOnCase("result_array", "[]", notAnObject), switchOnCase("result_null", "null", Kept{}),
                    switchOnCase("result_number", "5", notAnObject), switchOnCase("no_result", std::nullopt, Kept{})),
    CaseName());

// An index accepts a double only when it is a whole number that fits 32 bits: 2.0 reads as 2,
// while 2.5 and 2147483648 (one past the int32 maximum 2147483647) are not exact. Coupling names
// must match exactly, so lower case fails, and flags must be JSON booleans, so 1 is rejected. The
// same exactness holds inside the index lists.
INSTANTIATE_TEST_SUITE_P(
    PotentiostatState, ControlJobResult,
    testing::Values(
        stateCase("whole_state", stateJson, state()),
        stateCase("index_whole_double", stateWith("voltage_range_index", "2.0"), state()),
        stateCase("empty_list", stateWith("active_current_range_indexes", "[]"),
                  PotentiostatState{true, true, 0.5, PotentiostatCoupling::GALVANOSTATIC, 2, 1, 3, 4, 0.01, 0.02, {},
                                    {1}}),
        stateCase("index_fraction", stateWith("voltage_range_index", "2.5"),
                  unread("voltage_range_index", "not exact")),
        stateCase("index_beyond_32_bits", stateWith("bandwidth_index", "2147483648"),
                  unread("bandwidth_index", "not exact")),
        stateCase("coupling_lower_case", stateWith("coupling", R"("potentiostatic")"),
                  unread("coupling", "unknown name")),
        stateCase("coupling_number", stateWith("coupling", "0"), unread("coupling", "value is not a string")),
        stateCase("flag_number", stateWith("switched_on", "1"), unread("switched_on", "value is not boolean")),
        stateCase("list_not_array", stateWith("active_bandwidth_indexes", "1"),
                  unread("active_bandwidth_indexes", "value is not an array")),
        stateCase("list_fraction", stateWith("active_current_range_indexes", "[0,1.5]"),
                  unread("active_current_range_indexes", "not exact")),
        stateCase("last_member_missing", stateWith("active_bandwidth_indexes", ""),
                  missing("active_bandwidth_indexes")),
        stateCase("result_array", "[]", notAnObject)),
    CaseName());

namespace {

// A full hardware reply with nested lists; the unknown workstation key "x" and the second card's
// missing "slot" are both accepted.
const char* const hardwareJson = R"({"workstation":{"protocol_version":12,"serial_number":"354531","x":1},
    "paths":[{"url":"MAIN:1:POT:U","urn":"354531:POT:U","sampling":"high_precision","source":"voltage","relevance":1,
              "gain_ranges":[],"filter_ranges":[{"index":1,"enabled":false,"frequency":1e6}]}],
    "potentiostats":[{"url":"MAIN:1:POT","urn":"354531:POT","identifier":"id","serialnumber":"s","software":"v1",
                      "has_calibration_data":true,"dac_resolution":16.0,
                      "current_ranges":[{"index":0,"enabled":true,"current":0.1,"resistance":10}],
                      "voltage_ranges":[],"bandwidth_ranges":[{"index":2,"enabled":true}],
                      "compliance_ranges":[{"index":0,"compliance":30}]}],
    "cards":[{"name":"KIR","symbol":"K","serialnumber":"k1","firmware":"f","hardware":"h","slot":3},
             {"name":"KIRO","symbol":"O","serialnumber":"k2","firmware":"f","hardware":"h"}]})";

// Matches hardwareJson: dac_resolution 16.0 reads as the whole number 16, and the integer
// relevance 1 as 1.0.
HardwareInfo hardware()
{
    HardwareInfo info;
    info.workstation.protocol_version = 12;
    info.workstation.serial_number = "354531";
    info.paths = {{"MAIN:1:POT:U", "354531:POT:U", "high_precision", "voltage", 1.0, {}, {{1, false, 1e6}}}};
    info.potentiostats = {
        {"MAIN:1:POT", "354531:POT", "id", "s", "v1", true, 16, {{0, true, 0.1, 10}}, {}, {{2, true}}, {{0, 30}}}};
    info.cards = {{"KIR", "K", "k1", "f", "h"}, {"KIRO", "O", "k2", "f", "h"}};
    return info;
}

// The earlier reply sets a system name, so the earlier result is not a default HardwareInfo.
ResultCase hardwareCase(const char* name, std::optional<std::string> result, Outcome<HardwareInfo> outcome)
{
    return resultCase(name, GetHardwareInfoJob(),
                      R"({"workstation":{"system_name":"earlier"},"paths":[],"potentiostats":[],"cards":[]})",
                      std::move(result), std::move(outcome));
}

} // namespace

// An empty workstation object reads as all defaults, but a missing workstation member is an error.
// Errors deep in the tree name the full path, here the first potentiostat's dac_resolution, whose
// 16.5 is not a whole number.
INSTANTIATE_TEST_SUITE_P(
    HardwareInfo, ControlJobResult,
    testing::Values(hardwareCase("whole_description", hardwareJson, hardware()),
                    hardwareCase("empty_lists", R"({"workstation":{},"paths":[],"potentiostats":[],"cards":[]})",
                                 HardwareInfo{}),
                    hardwareCase("empty_object", "{}", missing("workstation")),
                    hardwareCase("nested_inexact",
                                 R"({"workstation":{},"paths":[],"potentiostats":[{"url":"","urn":"","identifier":"",
                                     "serialnumber":"","software":"","has_calibration_data":false,
                                     "dac_resolution":16.5,"current_ranges":[],"voltage_ranges":[],
                                     "bandwidth_ranges":[],"compliance_ranges":[]}],"cards":[]})",
                                 Unreadable{R"("result" member "potentiostats"[0] member "dac_resolution" )"
                                            "cannot be read: not exact"}),
                    hardwareCase("result_array", "[]", notAnObject), hardwareCase("result_text", R"("x")", notAnObject),
                    hardwareCase("no_result", std::nullopt, Kept{})),
    CaseName());

namespace {

// The earlier gain list [9] differs from every expected list.
ResultCase adcCase(const char* name, std::optional<std::string> result, Outcome<AdcStateInfo> outcome)
{
    return resultCase(name, GetAdcStateJob(GetAdcStateParameters{"KIR:1:KIR_U"}), R"({"active_gain_indexes":[9]})",
                      std::move(result), std::move(outcome));
}

// The earlier date text differs from both texts the rows send.
ResultCase dateTimeCase(const char* name, std::optional<std::string> result, Outcome<std::string> outcome)
{
    return resultCase(name, GetDateTimeJob(), R"({"datetime":"2024-12-31T23:59:59"})", std::move(result),
                      std::move(outcome));
}

// The earlier value is the text alternative, so any bool or number result differs from it.
ResultCase propertyCase(const char* name, std::optional<std::string> result, Outcome<HardwarePropertyValue> outcome)
{
    return resultCase(name, GetHardwarePropertyJob(GetHardwarePropertyParameters{"YLD:1", "DIGITAL_OUT"}),
                      R"({"value":"earlier"})", std::move(result), std::move(outcome));
}

// The earlier value 9.5 differs from every expected number.
ResultCase integralCase(const char* name, std::optional<std::string> result, Outcome<double> outcome)
{
    return resultCase(name, MeasureIntegralJob(MeasureIntegralParameters{"current", 1}), R"({"value":9.5})",
                      std::move(result), std::move(outcome));
}

} // namespace

// Gain indexes may be negative, so -1.0 reads as -1, while 2147483648 is over the int32 limit and
// is rejected as not exact. A text entry "1" inside the list is not a number.
INSTANTIATE_TEST_SUITE_P(
    AdcState, ControlJobResult,
    testing::Values(adcCase("indexes_in_order", R"({"active_gain_indexes":[0,2]})", AdcStateInfo{{0, 2}}),
                    adcCase("whole_double", R"({"active_gain_indexes":[-1.0],"x":1})", AdcStateInfo{{-1}}),
                    adcCase("empty_list", R"({"active_gain_indexes":[]})", AdcStateInfo{}),
                    adcCase("member_missing", "{}", missing("active_gain_indexes")),
                    adcCase("fraction", R"({"active_gain_indexes":[1.5]})", unread("active_gain_indexes", "not exact")),
                    adcCase("beyond_32_bits", R"({"active_gain_indexes":[2147483648]})",
                            unread("active_gain_indexes", "not exact")),
                    adcCase("text", R"({"active_gain_indexes":["1"]})", unread("active_gain_indexes", "not a number")),
                    adcCase("not_array", R"({"active_gain_indexes":3})",
                            unread("active_gain_indexes", "value is not an array")),
                    adcCase("result_text", R"("x")", notAnObject), adcCase("no_result", std::nullopt, Kept{})),
    CaseName());

// The date text is passed through unchecked, so "soon" is a valid result; a number is rejected,
// but null keeps the earlier date.
INSTANTIATE_TEST_SUITE_P(
    DateTime, ControlJobResult,
    testing::Values(dateTimeCase("text", R"({"datetime":"2025-01-01T00:00:00"})", std::string("2025-01-01T00:00:00")),
                    dateTimeCase("text_never_checked", R"({"datetime":"soon"})", std::string("soon")),
                    dateTimeCase("number", R"({"datetime":20250101})", unread("datetime", "value is not a string")),
                    dateTimeCase("null", R"({"datetime":null})", Kept{}),
                    dateTimeCase("member_missing", "{}", missing("datetime")),
                    dateTimeCase("result_is_the_text", R"("2025-01-01T00:00:00")", notAnObject),
                    dateTimeCase("no_result", std::nullopt, Kept{})),
    CaseName());

// The value reads into the first alternative that fits, in the order bool, int32, double, text. So
// 0 becomes int 0 rather than false, 2.0 becomes int 2, 2.5 a double, and 3000000000, over the
// int32 limit, a double. Arrays and objects fit none, which gives the "exhausted all variants"
// reason.
INSTANTIATE_TEST_SUITE_P(
    HardwareProperty, ControlJobResult,
    testing::Values(propertyCase("bool", R"({"value":true})", true),
                    propertyCase("zero_is_int_not_false", R"({"value":0})", std::int32_t{0}),
                    propertyCase("whole_double_is_int", R"({"value":2.0})", std::int32_t{2}),
                    propertyCase("fraction_is_double", R"({"value":2.5})", 2.5),
                    propertyCase("beyond_32_bits_is_double", R"({"value":3000000000})", 3000000000.0),
                    propertyCase("text", R"({"value":"ON"})", std::string("ON")),
                    propertyCase("null_keeps", R"({"value":null})", Kept{}),
                    propertyCase("array", R"({"value":[1]})", unread("value", "exhausted all variants")),
                    propertyCase("object", R"({"value":{"a":1}})", unread("value", "exhausted all variants")),
                    propertyCase("member_missing", R"({"uri":"YLD:1"})", missing("value")),
                    propertyCase("result_number", "5", notAnObject), propertyCase("no_result", std::nullopt, Kept{})),
    CaseName());

// Any JSON number reads as a double, including the largest unsigned 64-bit value
// 18446744073709551615, which becomes about 1.8446744073709552e19. Text is rejected, and null
// keeps the earlier value.
INSTANTIATE_TEST_SUITE_P(
    Integral, ControlJobResult,
    testing::Values(integralCase("double", R"({"value":0.25})", 0.25), integralCase("integer", R"({"value":7})", 7.0),
                    integralCase("unsigned", R"({"value":18446744073709551615})", 18446744073709551615.0),
                    integralCase("text", R"({"value":"7"})", unread("value", "not a number")),
                    integralCase("null_keeps", R"({"value":null})", Kept{}),
                    integralCase("result_number", "5", notAnObject), integralCase("no_result", std::nullopt, Kept{})),
    CaseName());

namespace {

// A full settings reply with unknown keys at two levels ("x" in a channel, "extra" at the top) and
// a null potentiostatic polynomial.
const char* const settingsJson = R"({"sync_channels":[{"uri":"MAIN:1:POT:U~KIR:1:KIR_U","dimension":"voltage",
        "unit":"V","polynomial":[0.0,1.0],"x":1},
      {"uri":"MAIN:1:POT:I~KIR:1:KIR_I","dimension":"current","unit":"A","polynomial":[0,2]}],
    "impedance_configurations":[{"numerator":"MAIN:1:POT:U~KIR:1:KIR_U","denominator":"MAIN:1:POT:I~KIR:1:KIR_I",
        "impedance_name":"Main cell"}],
    "async_channels":[{"uri":"MAIN:1:POT:U~MAIN:1:ACQ1","dimension":"voltage","unit":"V","polynomial":[]}],
    "output_potentiostats":[{"uri":"MAIN:1:POT","potentiostatic_polynomial":null,
        "galvanostatic_polynomial":[1e-3,1]}],"extra":[]})";

// The expected struct for settingsJson, in the order sync channels, impedance configurations,
// async channels, output potentiostats. The first channel's [0.0, 1.0] is written as {}, so a
// default polynomial compares equal to those coefficients; the null potentiostatic polynomial
// reads as {} too.
HardwareSettings settings()
{
    return {{{"MAIN:1:POT:U~KIR:1:KIR_U", "voltage", "V", {}}, {"MAIN:1:POT:I~KIR:1:KIR_I", "current", "A", {{0, 2}}}},
            {{"MAIN:1:POT:U~KIR:1:KIR_U", "MAIN:1:POT:I~KIR:1:KIR_I", "Main cell"}},
            {{"MAIN:1:POT:U~MAIN:1:ACQ1", "voltage", "V", {}}},
            {{"MAIN:1:POT", {}, {{1e-3, 1}}}}};
}

// The settings object with the first channel's member replaced, or removed when the value is empty.
std::string channelWith(std::string_view key, std::string_view value)
{
    // Edits only sync_channels[0]; an empty value removes the member.
    auto jv = parse(settingsJson);
    JsonTest::replaceMember(jv.at("sync_channels").as_array().at(0).as_object(), key, value);
    return json::serialize(jv);
}

// Like channelWith, but for a top-level member of the settings object; an empty value removes that
// list.
std::string settingsWith(std::string_view key, std::string_view value)
{
    auto jv = parse(settingsJson);
    JsonTest::replaceMember(jv.as_object(), key, value);
    return json::serialize(jv);
}

// The earlier settings carry one output potentiostat with uri "earlier", so the earlier result is
// not a default HardwareSettings.
ResultCase settingsCase(const char* name, std::optional<std::string> result, Outcome<HardwareSettings> outcome)
{
    return resultCase(name, GetHardwareSettingsJob(),
                      R"({"sync_channels":[],"impedance_configurations":[],"async_channels":[],
                          "output_potentiostats":[{"uri":"earlier","potentiostatic_polynomial":[],
                                                   "galvanostatic_polynomial":[]}]})",
                      std::move(result), std::move(outcome));
}

// settings() with only the first sync channel swapped, for rows that edit that channel.
HardwareSettings withFirstChannel(const Channel& channel)
{
    auto expected = settings();
    expected.sync_channels[0] = channel;
    return expected;
}

// settings() with only the impedance list swapped, for the lenient impedance rows.
HardwareSettings withImpedances(std::vector<ImpedanceConfiguration> impedances)
{
    auto expected = settings();
    expected.impedance_configurations = std::move(impedances);
    return expected;
}

} // namespace

// An empty or null polynomial reads as the default [0, 1], which is why those rows expect the same
// channel. Integers in a polynomial read as doubles, but a text entry is rejected with the
// channel's path. Missing or wrongly typed channel members are errors, while impedance entries
// fall back to empty text.
INSTANTIATE_TEST_SUITE_P(
    HardwareSettings, ControlJobResult,
    testing::Values(
        settingsCase("whole_settings_extra_keys_ignored", settingsJson, settings()),
        settingsCase("four_empty_lists",
                     R"({"sync_channels":[],"impedance_configurations":[],"async_channels":[],
                         "output_potentiostats":[]})",
                     HardwareSettings{}),
        settingsCase("empty_object", "{}", missing("sync_channels")),
        settingsCase("last_list_missing", settingsWith("output_potentiostats", ""), missing("output_potentiostats")),
        settingsCase("list_not_array", settingsWith("async_channels", "{}"),
                     unread("async_channels", "value is not an array")),
        settingsCase("polynomial_empty", channelWith("polynomial", "[]"),
                     withFirstChannel({"MAIN:1:POT:U~KIR:1:KIR_U", "voltage", "V", {{0.0, 1.0}}})),
        settingsCase("polynomial_null", channelWith("polynomial", "null"),
                     withFirstChannel({"MAIN:1:POT:U~KIR:1:KIR_U", "voltage", "V", {{0.0, 1.0}}})),
        settingsCase("polynomial_integers", channelWith("polynomial", "[0,2]"),
                     withFirstChannel({"MAIN:1:POT:U~KIR:1:KIR_U", "voltage", "V", {{0.0, 2.0}}})),
        settingsCase("polynomial_text_entry", channelWith("polynomial", R"([0,"2"])"),
                     Unreadable{firstChannel + R"(member "polynomial" cannot be read: not a number)"}),
        settingsCase("unit_missing", channelWith("unit", ""), Unreadable{firstChannel + R"(member "unit" is missing)"}),
        settingsCase("dimension_number", channelWith("dimension", "5"),
                     Unreadable{firstChannel + R"(member "dimension" cannot be read: value is not a string)"}),
        settingsCase("channel_not_object", settingsWith("sync_channels", R"(["MAIN:1:POT:U"])"),
                     Unreadable{R"("result" member "sync_channels"[0] is not an object)"}),
        // Impedance configurations read leniently: what is not a text stays empty.
        settingsCase("impedance_given_as_text", settingsWith("impedance_configurations", R"(["U/I"])"),
                     withImpedances({ImpedanceConfiguration{}})),
        settingsCase("impedance_without_name",
                     settingsWith("impedance_configurations", R"([{"numerator":"n","denominator":"d"}])"),
                     withImpedances({{"n", "d", ""}})),
        settingsCase("impedance_name_number",
                     settingsWith("impedance_configurations",
                                  R"([{"numerator":"n","denominator":"d","impedance_name":5}])"),
                     withImpedances({{"n", "d", ""}})),
        settingsCase("result_array", "[]", notAnObject), settingsCase("no_result", std::nullopt, Kept{})),
    CaseName());

// Sends the main-potentiostat configuration from HardwareSettingsHelper. The parameter object must
// list its three members in the order shown, write the first channel's polynomial as two doubles,
// and convert back with value_to into the record it was built from.
TEST(SetHardwareSettingsJob, SendsTheListsInWireOrderWithDefaultPolynomialsAsDoubles)
{
    const auto helperSettings = HardwareSettingsHelper::getConfigForMainPotentiostat();
    const SetHardwareSettingsJob job(helperSettings);
    const auto parameters = job.getParameterObject();
    EXPECT_EQ(JsonTest::keysOf(parameters),
              (std::vector<std::string>{"output_potentiostats", "channels", "impedance_configurations"}));
    const auto& polynomial = parameters.at("channels").at(0).at("polynomial").as_array();
    ASSERT_EQ(polynomial.size(), 2u);
    // Integers here would serialize without a decimal point, so both coefficients must be JSON
    // doubles.
    EXPECT_TRUE(polynomial[0].is_double() && polynomial[1].is_double());
    EXPECT_EQ(json::value_to<SetHardwareSettingsParameters>(json::value(parameters)), job.parameter.parameterRecord());
    // The job must hold the helper's settings unchanged as its parameter.
    EXPECT_EQ(static_cast<const SetHardwareSettingsParameters&>(job.parameter),
              static_cast<const SetHardwareSettingsParameters&>(helperSettings));
}
