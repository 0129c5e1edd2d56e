/*
 * Checks that control jobs run over a link to a simulated workstation send the expected
 * "/job/start" type and parameters, and read back the expected results. Each parameterised
 * ControlRun case carries a closure built by withResult or withoutResult. That closure calls
 * runAndCheck, which opens a fresh Connected fixture, runs a copy of the job, checks the started
 * request and the job snapshot, and then hands the job to an optional result check. The other
 * tests steer the simulator through call("job_result"), call("hardware_property") and
 * call("job_add") to check strict reading, settings round trips, read-back after set jobs, typed
 * parameters in job listings and a reboot. Job ids follow the count of jobs run on one connection,
 * so "job-0001" is the first.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <concepts>
#include <functional>
#include <optional>
#include <regex>

#include <boost/json.hpp>

#include "json_common/configuration/hardwaresettingshelper.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "link/link_fixture.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "ostrel_link_json/jobs/control/jobs/devicejobs.hpp"
#include "ostrel_link_json/jobs/control/jobs/hardwarejobs.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "run_fixture.hpp"
#include "support/job_done.hpp"

namespace json = boost::json;
using LinkTest::object;
using RunTest::Connected;
using RunTest::runWithin;

// One parameterised case. run receives its own case so that runAndCheck can read type and
// parameters, the wire type and the JSON text of the parameters the started job must carry.
struct ControlCase {
    const char* name;
    std::function<void(const ControlCase&)> run;
    const char* type;
    const char* parameters;
};

namespace {

// Holds for jobs that expose getJobResult. withoutResult requires its negation, so a job that has
// a result cannot be listed without a check on it.
template <class Job>
concept HasResult = requires(const Job& job) { job.getJobResult(); };

// Runs the job against the workstation with its own result for the type,
// compares the "/job/start" request's type and parameters and hands the job
// to `check` for its result.
template <class Job>
void runAndCheck(Job job, const ControlCase& c, const std::function<void(const Job&)>& check)
{
    // A fresh connection per case, so the job always runs first on it and takes id "job-0001".
    Connected connected;
    // An empty ErrorObject is what a run that did not fail returns.
    EXPECT_EQ(runWithin(connected.link, job), ErrorObject{});

    const auto started = RunTest::lastStartedJob(connected.simulator);
    EXPECT_EQ(started.at("type"), c.type);
    // Both sides go through the same parse and serialise, so whitespace does not matter but member
    // order and number kind do. For example, beep's frequency is written 1000.0 because the text
    // 1000 would parse as an integer and serialise differently from a double.
    EXPECT_EQ(json::serialize(started.at("parameters")), json::serialize(object(c.parameters)));
    // None of these jobs is given stop conditions, so the request must carry an empty array.
    EXPECT_EQ(started.at("stop_conditions"), json::array());
    EXPECT_EQ(job.getLastJobInfoSnapshot().status, JobStatusEnum::FINISHED);
    EXPECT_EQ(job.getLastJobInfoSnapshot().job_id, "job-0001");
    // withoutResult passes nullptr, leaving check empty, so only the common checks run.
    if (check) {
        check(job);
    }
}

// Job is deduced from both job and check, and a lambda does not deduce as std::function, so the
// cases wrap their lambdas in std::function. The job is captured by value and runAndCheck takes it
// by value again, so every run starts from an unrun copy.
template <class Job>
ControlCase withResult(const char* name, const Job& job, const char* type, const char* parameters,
                       std::function<void(const Job&)> check)
{
    // The case name and the expected type and parameters stay in the case and are read back
    // through c when run is called.
    return {name, [job, check](const ControlCase& c) { runAndCheck(job, c, check); }, type, parameters};
}

// Only compiles for jobs without getJobResult.
template <class Job>
    requires(!HasResult<Job>)
ControlCase withoutResult(const char* name, const Job& job, const char* type, const char* parameters)
{
    // Job is given explicitly because nullptr gives nothing to deduce the std::function type from.
    return {name, [job](const ControlCase& c) { runAndCheck<Job>(job, c, nullptr); }, type, parameters};
}

// Fixture for the ControlCase table; it adds no state of its own.
class ControlRun : public testing::TestWithParam<ControlCase> {};

// The simulator's own get_hardware_info answer, compared member by member. value() needs a result
// present, and the sizes are asserted before indexing so that a short list ends the check instead
// of reading out of range.
const auto checkHardware = [](const GetHardwareInfoJob& job) {
    const HardwareInfo info = job.getJobResult().value();
    EXPECT_EQ(info.workstation.protocol_version, 12);
    EXPECT_EQ(info.workstation.serial_number, "SIM-000042");
    EXPECT_EQ(info.workstation.mode, WorkstationModeEnum::EMULATION);
    ASSERT_EQ(info.paths.size(), 2u);
    EXPECT_EQ(info.paths[1].url, "MAIN:1:POT:I");
    EXPECT_EQ(info.paths[1].source, "shunt");
    EXPECT_EQ(info.paths[0].gain_ranges.at(1), (GainRange{1, false, 10.0}));
    EXPECT_EQ(info.paths[0].filter_ranges.at(0), (FilterRange{0, true, 1e6}));
    ASSERT_EQ(info.potentiostats.size(), 1u);
    const auto& potentiostat = info.potentiostats[0];
    EXPECT_EQ(potentiostat.urn, "354531:POT");
    EXPECT_TRUE(potentiostat.has_calibration_data);
    EXPECT_EQ(potentiostat.dac_resolution, 16);
    EXPECT_EQ(potentiostat.current_ranges.at(2), (CurrentRange{2, false, 1e-6, 1e6}));
    EXPECT_EQ(potentiostat.voltage_ranges.at(1), (VoltageRange{1, 10.0}));
    EXPECT_EQ(potentiostat.bandwidth_ranges.at(1), (BandwidthRange{1, false}));
    EXPECT_EQ(potentiostat.compliance_ranges.at(0), (ComplianceRange{0, 14.0}));
    EXPECT_EQ(info.cards, (std::vector<CardInfo>{{"KIRO", "KIRO", "C-0042", "3.4", "B"}}));
};

// The state the simulator reports for "MAIN:1:POT" before any switching. The state test builds the
// switched-on state from it by changing four named members, so the positional order here must
// match the PotentiostatState members.
const PotentiostatState offState{false, true, 0.0, PotentiostatCoupling::POTENTIOSTATIC, 0, 0, 0, 0, 0.1, 0.05,
                                 {0, 1}, {0}};

// What the workstation samples before it is told: the main potentiostat, the
// impedance named by its channels.
HardwareSettings mainSettings()
{
    // Builds the settings from the main-potentiostat helper: its channels, one impedance
    // configuration pairing channel 0 with channel 1 and named "<first uri>/<second uri>", an
    // empty list, and its output potentiostats.
    const auto base = HardwareSettingsHelper::getConfigForMainPotentiostat();
    return {base.channels,
            {{base.channels[0].uri, base.channels[1].uri, base.channels[0].uri + "/" + base.channels[1].uri}},
            {},
            base.output_potentiostats};
}

} // namespace

// The table's cases are all checked by this one body.
TEST_P(ControlRun, SendsItsTypeAndParametersAndReadsItsResult)
{
    // The closure needs the case itself to know what request to expect.
    GetParam().run(GetParam());
}

// Each case names the job, the wire type it must send and its parameters in the order the job
// writes them.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlRun,
    testing::Values(
        withResult("switch_on",
                   SwitchOnJob({"MAIN:1:POT", PotentiostatCoupling::GALVANOSTATIC, 0.5, 1, 0}), "switch_on",
                   R"({"potentiostat":"MAIN:1:POT","coupling":"GALVANOSTATIC","bias":0.5,"voltage_range_index":1,)"
                   R"("compliance_range_index":0})",
                   std::function([](const SwitchOnJob& job) {
                       // Compare the potentiostatic switch-on below with bias 0.2, which reads
                       // {0.2, 0.2, 0.0}: with the same bias position, the coupling decides
                       // whether the bias shows in the second or the third member.
                       EXPECT_EQ(job.getJobResult(), (SwitchOnInfo{0.5, 0.0, 0.5}));
                   })),
        withoutResult("switch_on_quick",
                      SwitchOnQuickJob({"354531:POT", PotentiostatCoupling::FRA_PROBE, 1e-4, 0, 1}), "switch_on_quick",
                      R"({"potentiostat":"354531:POT","coupling":"FRA_PROBE","bias":0.0001,"voltage_range_index":0,)"
                      R"("compliance_range_index":1})"),
        withoutResult("switch_off", SwitchOffJob({"MAIN:1:POT"}), "switch_off", R"({"potentiostat":"MAIN:1:POT"})"),
        withoutResult("switch_all_off", SwitchAllOffJob(), "switch_all_off", "{}"),
        withoutResult("reenumerate_hardware", ReenumerateHardwareJob(), "reenumerate_hardware", "{}"),
        withoutResult("beep", BeepJob({1000, 0.5}), "beep", R"({"frequency":1000.0,"duration":0.5})"),
        withoutResult("sleep", SleepJob({0.25}), "sleep", R"({"duration":0.25})"),
        withResult("get_potentiostat_state", GetPotentiostatStateJob({"MAIN:1:POT"}), "get_potentiostat_state",
                   R"({"potentiostat":"MAIN:1:POT"})",
                   std::function([](const GetPotentiostatStateJob& job) { EXPECT_EQ(job.getJobResult(), offState); })),
        withResult("get_hardware_info", GetHardwareInfoJob(), "get_hardware_info", "{}",
                   std::function<void(const GetHardwareInfoJob&)>(checkHardware)),
        withResult("get_adc_state", GetAdcStateJob({"KIR:1:KIR_U"}), "get_adc_state", R"({"adc":"KIR:1:KIR_U"})",
                   std::function([](const GetAdcStateJob& job) {
                       // The gains held before any set_active_gains. After the query test sets {1,
                       // 3} on "KIR:1:KIR_U", the same query reads {1, 3}.
                       EXPECT_EQ(job.getJobResult(), (AdcStateInfo{{0, 1, 2, 3}}));
                   })),
        withResult("get_date_time", GetDateTimeJob(), "get_date_time", "{}",
                   std::function([](const GetDateTimeJob& job) {
                       // Only the shape YYYY-MM-DDTHH:MM:SS is checked, not the time itself. The
                       // text is printed when it does not match.
                       const std::string dateTime = job.getJobResult().value();
                       EXPECT_TRUE(std::regex_match(dateTime, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")))
                           << dateTime;
                   })),
        withResult("get_hardware_settings", GetHardwareSettingsJob(), "get_hardware_settings", "{}",
                   std::function([](const GetHardwareSettingsJob& job) {
                       // With nothing set, the settings are the main-potentiostat defaults built
                       // by mainSettings.
                       EXPECT_EQ(job.getJobResult(), mainSettings());
                   })),
        // A property never set reads as null: the run leaves no result.
        withResult("get_hardware_property", GetHardwarePropertyJob({"YLD:1", "DIGITAL_OUT"}), "get_hardware_property",
                   R"({"uri":"YLD:1","key":"DIGITAL_OUT"})",
                   std::function([](const GetHardwarePropertyJob& job) {
                       // Compared with nullopt, so any value at all, even an empty one, fails the
                       // case.
                       EXPECT_EQ(job.getJobResult(), std::nullopt);
                   })),
        withResult("measure_integral", MeasureIntegralJob({"MAIN:1:POT:I", 0.5}), "measure_integral",
                   R"({"channel":"MAIN:1:POT:I","duration":0.5})",
                   std::function([](const MeasureIntegralJob& job) { EXPECT_EQ(job.getJobResult(), 5e-4); })),
        withoutResult("set_hardware_property", SetHardwarePropertyJob({"WEXR16:1", "MUX_CHANNEL", std::int32_t{3}}),
                      "set_hardware_property", R"({"uri":"WEXR16:1","key":"MUX_CHANNEL","value":3})"),
        withoutResult("set_led_color", SetLedColorJob({255, 128, 0}), "set_led_color",
                      R"({"red":255,"green":128,"blue":0})"),
        withoutResult("set_voltage_range", SetVoltageRangeJob({"MAIN:1:POT", 1}), "set_voltage_range",
                      R"({"potentiostat":"MAIN:1:POT","index":1})"),
        withoutResult("set_hardware_settings", SetHardwareSettingsJob(SetHardwareSettingsParameters{}),
                      "set_hardware_settings",
                      R"({"output_potentiostats":[],"channels":[],"impedance_configurations":[]})"),
        withoutResult("set_active_current_ranges", SetActiveCurrentRangesJob({"MAIN:1:POT", {}}),
                      "set_active_current_ranges", R"({"potentiostat":"MAIN:1:POT","indexes":[]})"),
        withoutResult("set_active_gains", SetActiveGainsJob({"MAIN:1:ADC", {2, 0}}), "set_active_gains",
                      R"({"adc":"MAIN:1:ADC","indexes":[2,0]})"),
        withoutResult("set_bias", SetBiasJob({"MAIN:1:POT", -0.25}), "set_bias",
                      R"({"potentiostat":"MAIN:1:POT","bias":-0.25})"),
        withoutResult("set_cable_options", SetCableOptionsJob({"MAIN:1:POT", 105e-12}), "set_cable_options",
                      R"({"potentiostat":"MAIN:1:POT","additional_ce_capacitance":1.05e-10})"),
        withoutResult("set_date_time", SetDateTimeJob({"2025-01-01T00:00:00"}), "set_date_time",
                      R"({"datetime":"2025-01-01T00:00:00"})"),
        withoutResult("set_firmware_update", SetFirmwareUpdateJob({"kuv-resource-uuid"}), "set_firmware_update",
                      R"({"resource_id":"kuv-resource-uuid"})"),
        withoutResult("initialize_rtc", InitializeRtcJob(), "initialize_rtc", "{}")),
    CaseName());

// Connect, switch on, measure, switch off: the state follows, and one state job
// run again takes each new result whole.
TEST(ControlRun, TheStateFollowsSwitchingOnAndOffAroundAMeasurement)
{
    // All jobs share one connection, so the switched-on state carries from job to job and the ids
    // count up.
    Connected connected;
    auto& link = connected.link;
    // One job object runs twice; each run must replace its earlier result.
    GetPotentiostatStateJob state({"MAIN:1:POT"});

    // Potentiostatic, bias 0.2, voltage range 1, compliance range 1; the expected state at 202
    // repeats these.
    SwitchOnJob switchOn({"MAIN:1:POT", PotentiostatCoupling::POTENTIOSTATIC, 0.2, 1, 1});
    ASSERT_EQ(runWithin(link, switchOn), ErrorObject{});
    EXPECT_EQ(switchOn.getJobResult(), (SwitchOnInfo{0.2, 0.2, 0.0}));
    ASSERT_EQ(runWithin(link, state), ErrorObject{});
    // Only the members the switch-on sets differ from the off state.
    auto on = offState;
    on.switched_on = true;
    on.bias = 0.2;
    on.voltage_range_index = 1;
    on.compliance_range_index = 1;
    EXPECT_EQ(state.getJobResult(), on);

    // A DC measurement run while the potentiostat is on; the off state read afterwards shows it
    // left nothing behind.
    OcvJob measurement(OcvParameters{1, 10}, {}, {});
    ASSERT_EQ(runWithin(link, measurement), ErrorObject{});
    // runWithin returning no error is checked separately from the job's own success flag.
    EXPECT_TRUE(measurement.wasSuccessful());

    SwitchOffJob switchOff({"MAIN:1:POT"});
    ASSERT_EQ(runWithin(link, switchOff), ErrorObject{});
    ASSERT_EQ(runWithin(link, state), ErrorObject{});
    EXPECT_EQ(state.getJobResult(), offState);
    // Fifth job on this connection: switch-on, state, OCV, switch-off, state.
    EXPECT_EQ(state.getLastJobInfoSnapshot().job_id, "job-0005");
}

// A result set for the type replaces the workstation's own; one that does not
// read fails the run naming the member, after the job information was taken,
// and leaves it without a result.
TEST(ControlRun, ASetResultIsReadStrictlyAndAnUnreadableOneFailsTheRun)
{
    Connected connected;
    GetHardwareInfoJob job;
    // Omits most members and adds "unknown" to the card. The expected value below shows that
    // missing members take their defaults and an extra member is ignored.
    const char* const bare = R"({"workstation": {"serial_number": "WS-9"}, "paths": [], "potentiostats": [],
                                 "cards": [{"name": "n", "symbol": "s", "serialnumber": "1", "firmware": "f",
                                            "hardware": "h", "unknown": 0}]})";
    // The set result stays in force for later runs of this type until it is replaced or cleared.
    connected.simulator.call("job_result", {{"job_type", "get_hardware_info"}, {"result", object(bare)}});
    ASSERT_EQ(runWithin(connected.link, job), ErrorObject{});
    HardwareInfo expected;
    expected.workstation.serial_number = "WS-9";
    expected.cards = {{"n", "s", "1", "f", "h"}};
    EXPECT_EQ(job.getJobResult(), expected);

    // A result without "workstation" replaces the readable one and must fail to read.
    connected.simulator.call("job_result", {{"job_type", "get_hardware_info"}, {"result", object(R"({"paths": []})")}});
    // The failure comes back from the run and is also stored in the snapshot checked below.
    const ErrorObject error = runWithin(connected.link, job);
    EXPECT_EQ(error, ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                         R"(the result of job 'job-0002' could not be read: its JOB_DONE's "result" member )"
                         R"("workstation" is missing)"));
    // The unreadable run has no result, never the earlier run's.
    EXPECT_EQ(job.getJobResult(), std::nullopt);
    // The id was taken before reading failed, so the snapshot still names this second run.
    EXPECT_EQ(job.getLastJobInfoSnapshot().job_id, "job-0002");
    EXPECT_EQ(job.getLastJobInfoSnapshot().status, JobStatusEnum::FAILED);
    EXPECT_EQ(job.getLastJobInfoSnapshot().status_detail, JobStatusDetailEnum::RUNTIME_ERROR);
    EXPECT_EQ(job.getLastJobInfoSnapshot().error, error);

    // Without a set result the type's own comes back.
    connected.simulator.call("job_result", {{"job_type", "get_hardware_info"}});
    ASSERT_EQ(runWithin(connected.link, job), ErrorObject{});
    // The simulator's own serial number shows its default answer is back.
    EXPECT_EQ(job.getJobResult().value().workstation.serial_number, "SIM-000042");
}

// The settings sent come back split: KIR and KIRO channels synchronous, the
// rest asynchronous, an impedance without a name named by its channels.
TEST(ControlRun, GetHardwareSettingsReturnsWhatSetHardwareSettingsSent)
{
    Connected connected;
    // Starts from a main configuration with a synchronous current channel and one impedance
    // configuration with empty name texts.
    auto sent = HardwareSettingsHelper::getConfigForMainWithSyncCurrentChannel({{1, 2, {{0.5, 2.0}}, "", ""}});
    // Inserted at index 1; this ACQ1 channel is the one expected among the asynchronous channels.
    sent.channels.insert(sent.channels.begin() + 1, Channel{"MAIN:1:POT:U~MAIN:1:ACQ1", "voltage", "V", {{0.1, 1}}});
    // A non-default polynomial, so the output potentiostats are compared with real content.
    sent.output_potentiostats[0].galvanostatic_polynomial = {{-1e-3, 1.0}};
    SetHardwareSettingsJob set(sent);
    ASSERT_EQ(runWithin(connected.link, set), ErrorObject{});
    GetHardwareSettingsJob get;
    ASSERT_EQ(runWithin(connected.link, get), ErrorObject{});

    HardwareSettings expected;
    // Indexes follow the insertion: 0, 2 and 3 are the KIR or KIRO channels, and 1 is the ACQ1
    // channel.
    expected.sync_channels = {sent.channels[0], sent.channels[2], sent.channels[3]};
    expected.async_channels = {sent.channels[1]};
    expected.impedance_configurations = sent.impedance_configurations;
    // The empty name comes back as the voltage channel's uri and the current channel's uri joined
    // by "/".
    expected.impedance_configurations[0].impedance_name = "MAIN:1:POT:U~KIR:1:KIR_U/MAIN:1:POT:I~KIR:1:KIR_I";
    expected.output_potentiostats = sent.output_potentiostats;
    EXPECT_EQ(get.getJobResult(), expected);
}

// Each set job is recorded with its parameters, and the queries read back what was set.
TEST(ControlRun, QueriesReadBackWhatTheSetJobsSet)
{
    Connected connected;
    auto& link = connected.link;
    SetActiveGainsJob gains({"KIR:1:KIR_U", {1, 3}});
    SetDateTimeJob clock({"2030-06-15T12:30:00"});
    SetHardwarePropertyJob property({"YLD:1", "LEVEL", 2.5});
    // Runs each set job in order through its base pointer; the applied list is checked in this
    // same order.
    for (AbstractMeasurementJob* job : std::initializer_list<AbstractMeasurementJob*>{&gains, &clock, &property}) {
        ASSERT_EQ(runWithin(link, *job), ErrorObject{});
    }
    // The simulator records each applied job with the parameters it received, in the order they
    // ran.
    EXPECT_EQ(json::serialize(connected.simulator.call("applied").at("applied")),
              json::serialize(json::parse(R"([{"type":"set_active_gains","parameters":{"adc":"KIR:1:KIR_U","indexes":[1,3]}},
                  {"type":"set_date_time","parameters":{"datetime":"2030-06-15T12:30:00"}},
                  {"type":"set_hardware_property","parameters":{"uri":"YLD:1","key":"LEVEL","value":2.5}}])")));

    GetAdcStateJob adc({"KIR:1:KIR_U"});
    ASSERT_EQ(runWithin(link, adc), ErrorObject{});
    // Reads back exactly the gains set, replacing the default {0, 1, 2, 3}.
    EXPECT_EQ(adc.getJobResult(), (AdcStateInfo{{1, 3}}));
    GetDateTimeJob dateTime;
    ASSERT_EQ(runWithin(link, dateTime), ErrorObject{});
    EXPECT_EQ(dateTime.getJobResult(), "2030-06-15T12:30:00");
    GetHardwarePropertyJob level({"YLD:1", "LEVEL"});
    ASSERT_EQ(runWithin(link, level), ErrorObject{});
    // The stored 2.5 comes back as the double alternative of the property value.
    EXPECT_EQ(level.getJobResult(), HardwarePropertyValue{2.5});
}

struct PropertyRunCase {
    // Used as the case name.
    const char* name;
    // The JSON text of the value the workstation holds.
    const char* stored;
    // None for null, the workstation's answer for a property it does not know,
    // and for a value of a kind a property does not take, which fails the run.
    std::optional<HardwarePropertyValue> result;
    // Why the run cannot read the value ("" when it can).
    const char* unreadable = "";
};

namespace {

// Fixture for the property value table.
class HardwarePropertyRun : public testing::TestWithParam<PropertyRunCase> {};

} // namespace

// A value of every JSON kind, reached after the job has read "earlier".
TEST_P(HardwarePropertyRun, TakesEachKindOrNoneOrNamesWhatCannotBeRead)
{
    Connected connected;
    GetHardwarePropertyJob job({"WEXR16:1", "MUX_CHANNEL"});
    // A text value is read first, so the job holds a result the second run must replace or clear.
    connected.simulator.call("hardware_property",
                             {{"uri", "WEXR16:1"}, {"key", "MUX_CHANNEL"}, {"value", "earlier"}});
    // This first run must read "earlier" without error.
    ASSERT_EQ(runWithin(connected.link, job), ErrorObject{});
    connected.simulator.call("hardware_property", {{"uri", "WEXR16:1"},
                                                   {"key", "MUX_CHANNEL"},
                                                   {"value", JsonTest::parse(GetParam().stored)}});
    // The second run on the same job object, now reading the case's stored value.
    const ErrorObject error = runWithin(connected.link, job);
    // The reason the value could not be read, compared with the case's text; both are empty when
    // the value is readable.
    EXPECT_EQ(JobDoneTest::unreadableResultOf(job), GetParam().unreadable);
    // The error the run returns is the one it records in the snapshot.
    EXPECT_EQ(error, job.getLastJobInfoSnapshot().error);
    if (GetParam().result) {
        // Reports a wrong alternative on its own line. For example, "4.0" must come back as the
        // int32 4 and not as a double 4.0.
        EXPECT_EQ(job.getJobResult().value().index(), GetParam().result->index());
    }
    // Also covers the cases with no result, where a result left over from "earlier" would fail.
    EXPECT_EQ(job.getJobResult(), GetParam().result);
}

// A whole number within 32 bits reads as an int32 even when written "4.0"; 3000000000 is beyond 32
// bits and reads as a double. Null reads as no result without error, while arrays and objects
// match no alternative and fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, HardwarePropertyRun,
    testing::Values(PropertyRunCase{"bool", "true", true},
                    PropertyRunCase{"int", "-3", std::int32_t{-3}},
                    PropertyRunCase{"whole_double", "4.0", std::int32_t{4}},
                    PropertyRunCase{"beyond_32_bits", "3000000000", 3000000000.0},
                    PropertyRunCase{"double", "0.125", 0.125},
                    PropertyRunCase{"text", R"("ON")", std::string("ON")},
                    PropertyRunCase{"null", "null", std::nullopt},
                    PropertyRunCase{"array", "[1, 2]", std::nullopt,
                                    R"("result" member "value" cannot be read: exhausted all variants)"},
                    PropertyRunCase{"object", R"({"on": true})", std::nullopt,
                                    R"("result" member "value" cannot be read: exhausted all variants)"}),
    CaseName());

// Job information listed by the workstation carries typed parameters for the
// registered wire names and none for the others.
TEST(ControlRun, JobInfoListHandsOutTypedParametersForRegisteredTypes)
{
    Connected connected;
    auto& simulator = connected.simulator;
    // Adds a finished job directly to the simulator's list, with raw parameters under the given
    // wire type.
    const auto add = [&](const char* id, const char* type, const char* parameters) {
        simulator.call("job_add", {{"job_id", id}, {"status", "FINISHED"}, {"job_type", type},
                                   {"parameters", JsonTest::parse(parameters)}});
    };
    add("job-led", "set_led_color", R"({"red":1,"green":2,"blue":3})");
    add("job-settings", "set_hardware_settings",
        R"({"output_potentiostats":[],"channels":[{"uri":"MAIN:1:POT:U~KIR:1:KIR_U","dimension":"voltage",
            "unit":"V","polynomial":[]}],"impedance_configurations":[]})");
    add("job-clock", "get_date_time", "{}");
    add("job-reboot", "reboot", "{}");
    add("job-calibrate", "calibrate", R"({"calibration_type":"dc","calibration_path":"","indexes":[],"paths":[]})");

    // The listing keeps the order in which the jobs were added.
    const auto listed = connected.link.getJobInfoList(false);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 5u);
    const auto& led = (*listed)[0];
    EXPECT_EQ(led.job_id, "job-led");
    // A registered wire type yields its typed parameter struct, found here by dynamic_cast.
    const auto* ledParameters = dynamic_cast<const SerializableParameterStruct<SetLedColorParameters>*>(
        led.parameters.get());
    ASSERT_NE(ledParameters, nullptr);
    EXPECT_EQ(ledParameters->parameterRecord(), (SetLedColorParameters{1, 2, 3}));
    const auto* settingsParameters = dynamic_cast<const SerializableParameterStruct<SetHardwareSettingsParameters>*>(
        (*listed)[1].parameters.get());
    ASSERT_NE(settingsParameters, nullptr);
    // The channel's parameters arrive in the typed record; its empty polynomial array reads as an
    // empty list.
    EXPECT_EQ(settingsParameters->parameterRecord().channels,
              (std::vector<Channel>{{"MAIN:1:POT:U~KIR:1:KIR_U", "voltage", "V", {}}}));
    // get_date_time, reboot and calibrate carry no typed parameters, yet their wire type is still
    // filled in.
    for (std::size_t unregistered : {2u, 3u, 4u}) {
        EXPECT_EQ((*listed)[unregistered].parameters, nullptr) << (*listed)[unregistered].type;
        EXPECT_FALSE((*listed)[unregistered].type.empty());
    }
}

// The workstation restarts after a reboot job: it answers the job, then drops
// the connection.
TEST(ControlRun, RebootFinishesAndTheWorkstationDropsTheConnection)
{
    Connected connected;
    RebootJob job;
    // The job finishes before the connection drops.
    ASSERT_EQ(runWithin(connected.link, job), ErrorObject{});
    EXPECT_EQ(RunTest::lastStartedJob(connected.simulator).at("type"), "reboot");
    EXPECT_EQ(job.getLastJobInfoSnapshot().status, JobStatusEnum::FINISHED);
    // The simulator reports the close code, 1006, the WebSocket code for a connection lost without
    // a close frame.
    EXPECT_EQ(connected.simulator.call("closed", {{"timeout", 5}}).at("code"), 1006);
    // The reboot is recorded as applied with empty parameters.
    EXPECT_EQ(json::serialize(connected.simulator.call("applied").at("applied")),
              R"([{"type":"reboot","parameters":{}}])");
}
