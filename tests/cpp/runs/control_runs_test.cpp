#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <concepts>
#include <functional>

#include <boost/json.hpp>

#include "link/link_fixture.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "run_fixture.hpp"

namespace json = boost::json;
using LinkTest::object;
using RunTest::Connected;
using RunTest::runWithin;

struct ControlCase {
    const char* name;
    std::function<void(const ControlCase&)> run;
    const char* type;
    const char* parameters;
};

namespace {

template <class Job>
concept HasResult = requires(const Job& job) { job.getJobResult(); };

// Runs the job against the workstation with its own result for the type,
// compares the "/job/start" request's type and parameters and hands the job
// to `check` for its result.
template <class Job>
void runAndCheck(Job job, const ControlCase& c, const std::function<void(const Job&)>& check)
{
    Connected connected;
    EXPECT_EQ(runWithin(connected.link, job), ErrorObject{});

    const auto started = RunTest::lastStartedJob(connected.simulator);
    EXPECT_EQ(started.at("type"), c.type);
    EXPECT_EQ(json::serialize(started.at("parameters")), json::serialize(object(c.parameters)));
    EXPECT_EQ(started.at("stop_conditions"), json::array());
    EXPECT_EQ(job.getLastJobInfoSnapshot().status, JobStatusEnum::FINISHED);
    EXPECT_EQ(job.getLastJobInfoSnapshot().job_id, "job-0001");
    if (check) {
        check(job);
    }
}

template <class Job>
ControlCase withResult(const char* name, const Job& job, const char* type, const char* parameters,
                       std::function<void(const Job&)> check)
{
    return {name, [job, check](const ControlCase& c) { runAndCheck(job, c, check); }, type, parameters};
}

template <class Job>
    requires(!HasResult<Job>)
ControlCase withoutResult(const char* name, const Job& job, const char* type, const char* parameters)
{
    return {name, [job](const ControlCase& c) { runAndCheck<Job>(job, c, nullptr); }, type, parameters};
}

class ControlRun : public testing::TestWithParam<ControlCase> {};

const auto checkHardware = [](const GetHardwareInfoJob& job) {
    const HardwareInfo info = job.getJobResult();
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

const PotentiostatState offState{false, true, 0.0, PotentiostatCoupling::POTENTIOSTATIC, 0, 0, 0, 0, 0.1, 0.05,
                                 {0, 1}, {0}};

} // namespace

TEST_P(ControlRun, SendsItsTypeAndParametersAndReadsItsResult)
{
    GetParam().run(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlRun,
    testing::Values(
        withResult("switch_on",
                   SwitchOnJob({"MAIN:1:POT", PotentiostatCoupling::GALVANOSTATIC, 0.5, 1, 0}), "switch_on",
                   R"({"potentiostat":"MAIN:1:POT","coupling":"GALVANOSTATIC","bias":0.5,"voltage_range_index":1,)"
                   R"("compliance_range_index":0})",
                   std::function([](const SwitchOnJob& job) {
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
                   std::function<void(const GetHardwareInfoJob&)>(checkHardware))),
    CaseName());

// Connect, switch on, measure, switch off: the state follows, and one state job
// run again takes each new result whole.
TEST(ControlRun, TheStateFollowsSwitchingOnAndOffAroundAMeasurement)
{
    Connected connected;
    auto& link = connected.link;
    GetPotentiostatStateJob state({"MAIN:1:POT"});

    SwitchOnJob switchOn({"MAIN:1:POT", PotentiostatCoupling::POTENTIOSTATIC, 0.2, 1, 1});
    ASSERT_EQ(runWithin(link, switchOn), ErrorObject{});
    EXPECT_EQ(switchOn.getJobResult(), (SwitchOnInfo{0.2, 0.2, 0.0}));
    ASSERT_EQ(runWithin(link, state), ErrorObject{});
    auto on = offState;
    on.switched_on = true;
    on.bias = 0.2;
    on.voltage_range_index = 1;
    on.compliance_range_index = 1;
    EXPECT_EQ(state.getJobResult(), on);

    OcvJob measurement(OcvParameters{1, 10}, {}, {});
    ASSERT_EQ(runWithin(link, measurement), ErrorObject{});
    EXPECT_TRUE(measurement.wasSuccessful());

    SwitchOffJob switchOff({"MAIN:1:POT"});
    ASSERT_EQ(runWithin(link, switchOff), ErrorObject{});
    ASSERT_EQ(runWithin(link, state), ErrorObject{});
    EXPECT_EQ(state.getJobResult(), offState);
    EXPECT_EQ(state.getLastJobInfoSnapshot().job_id, "job-0005");
}

// A result set for the type replaces the workstation's own; one that does not
// read leaves the run by the JSON library's error, after the job information
// was taken and with the earlier result kept.
TEST(ControlRun, ASetResultIsReadStrictlyAndAnUnreadableOneIsThrownToTheCaller)
{
    Connected connected;
    GetHardwareInfoJob job;
    const char* const bare = R"({"workstation": {"serial_number": "WS-9"}, "paths": [], "potentiostats": [],
                                 "cards": [{"name": "n", "symbol": "s", "serialnumber": "1", "firmware": "f",
                                            "hardware": "h", "unknown": 0}]})";
    connected.simulator.call("job_result", {{"job_type", "get_hardware_info"}, {"result", object(bare)}});
    ASSERT_EQ(runWithin(connected.link, job), ErrorObject{});
    HardwareInfo expected;
    expected.workstation.serial_number = "WS-9";
    expected.cards = {{"n", "s", "1", "f", "h"}};
    EXPECT_EQ(job.getJobResult(), expected);

    connected.simulator.call("job_result", {{"job_type", "get_hardware_info"}, {"result", object(R"({"paths": []})")}});
    try {
        runWithin(connected.link, job);
        ADD_FAILURE() << "the run did not throw";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::json::error::size_mismatch);
    }
    EXPECT_EQ(job.getJobResult(), expected);
    EXPECT_EQ(job.getLastJobInfoSnapshot().job_id, "job-0002");
    EXPECT_EQ(job.getLastJobInfoSnapshot().status, JobStatusEnum::FINISHED);

    // Without a set result the type's own comes back.
    connected.simulator.call("job_result", {{"job_type", "get_hardware_info"}});
    ASSERT_EQ(runWithin(connected.link, job), ErrorObject{});
    EXPECT_EQ(job.getJobResult().workstation.serial_number, "SIM-000042");
}
