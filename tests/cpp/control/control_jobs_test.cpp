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
#include "ostrel_link_json/jobs/jobparameterfactory.hpp"
#include "support/job_done.hpp"
#include "support/json_test_helpers.hpp"

namespace json = boost::json;
using JobDoneTest::jobDone;
using JsonTest::parse;

struct JobCase {
    const char* name;
    std::function<void(const JobCase&)> check;
    const char* wireName;
    // The "parameters" the job sends; doubles written with a point.
    const char* parameters;
    // The element its parameter struct writes into a job-info element, or null for none.
    const char* xml;
    bool registered;
};

namespace {

template <class Job>
void checkJob(const Job& job, const JobCase& c)
{
    const Job other = job;
    EXPECT_EQ(job.getJobName(), c.wireName);
    EXPECT_EQ(&job.getJobName(), &other.getJobName());
    EXPECT_EQ(job.getJobCategory(), JobCategoryEnum::OTHER);
    EXPECT_EQ(job.getStopConditionArray(), json::array());
    EXPECT_EQ(json::serialize(job.getParameterObject()), json::serialize(parse(c.parameters)));

    tinyxml2::XMLDocument document;
    OXml::XmlWriteContext context{document};
    static_cast<const MeasurementParameters&>(job.parameter).serialize(context);
    if (c.xml == nullptr) {
        EXPECT_EQ(context.element, nullptr);
    } else {
        ASSERT_NE(context.element, nullptr);
        EXPECT_EQ(compactText(*context.element), c.xml);
    }

    // The job info of its own run gets its parameters back typed, from JSON and from XML.
    const auto* builders = JobParameterFactory::getInstance().find(c.wireName);
    ASSERT_EQ(builders != nullptr, c.registered);
    Job run = job;
    run.processJobResult(jobDone(job, "job-1", std::nullopt));
    EXPECT_EQ(run.getLastJobInfo().job_id, "job-1");
    EXPECT_EQ(run.getLastJobInfo().parameters != nullptr, c.registered);
    using P = typename Job::ParameterRecord;
    if constexpr (!std::same_as<P, AbstractMeasurementJob::Parameterless>) {
        if (c.registered) {
            using Struct = SerializableParameterStruct<P>;
            const auto* fromJson = dynamic_cast<const Struct*>(run.getLastJobInfo().parameters.get());
            ASSERT_NE(fromJson, nullptr);
            EXPECT_EQ(fromJson->parameterRecord(), job.parameter.parameterRecord());
            const auto fromXml = std::dynamic_pointer_cast<Struct>(builders->second(context.element));
            ASSERT_NE(fromXml, nullptr);
            EXPECT_EQ(fromXml->parameterRecord(), job.parameter.parameterRecord());
        }
    }
}

template <class Job>
JobCase jobCase(const char* name, const Job& job, const char* wireName, const char* parameters, const char* xml,
                bool registered)
{
    return {name, [job](const JobCase& c) { checkJob(job, c); }, wireName, parameters, xml, registered};
}

class ControlJob : public testing::TestWithParam<JobCase> {};

} // namespace

TEST_P(ControlJob, WireNameCategoryParametersAndFactoryEntry)
{
    GetParam().check(GetParam());
}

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
        jobCase("get_hardware_info", GetHardwareInfoJob(), "get_hardware_info", "{}", nullptr, false)),
    CaseName());

TEST(ControlJob, QueryResultsAreZeroBeforeTheFirstRun)
{
    EXPECT_EQ(SwitchOnJob(SwitchOnParameters{}).getJobResult(), (SwitchOnInfo{0, 0, 0}));
    const auto state = GetPotentiostatStateJob(GetPotentiostatStateParameters{}).getJobResult();
    EXPECT_EQ(state,
              (PotentiostatState{false, false, 0, PotentiostatCoupling::POTENTIOSTATIC, 0, 0, 0, 0, 0, 0, {}, {}}));
    const auto info = GetHardwareInfoJob().getJobResult();
    EXPECT_EQ(info.workstation.protocol_version, 0);
    EXPECT_EQ(info.workstation.mode, WorkstationModeEnum::NORMAL);
}

namespace {

// The outcome of a reply: the result it gives, the conversion error it raises,
// or the earlier result kept without an error.
struct Kept {};
template <class R>
using Outcome = std::variant<R, json::error, Kept>;

} // namespace

struct ResultCase {
    const char* name;
    std::function<void(const ResultCase&)> check;
    // The JSON text of the reply's "result"; none for a reply without one.
    std::optional<std::string> result;
};

namespace {

// The case's reply reaches a job that holds the result of an earlier reply
// whose "result" is `earlier`. The job info is always taken first.
template <class Job, class R = decltype(std::declval<Job>().getJobResult())>
ResultCase resultCase(const char* name, const Job& job, std::string earlier, std::optional<std::string> result,
                      Outcome<R> outcome)
{
    return {name,
            [job, earlier, outcome](const ResultCase& c) {
                Job run = job;
                run.processJobResult(jobDone(run, "job-1", earlier));
                const R before = run.getJobResult();
                ASSERT_NE(before, R{}) << "the earlier result must show";
                const auto reply = jobDone(run, "job-2", c.result);
                if (const auto* error = std::get_if<json::error>(&outcome)) {
                    try {
                        run.processJobResult(reply);
                        ADD_FAILURE() << "nothing raised";
                    } catch (const boost::system::system_error& raised) {
                        EXPECT_EQ(raised.code(), *error);
                        EXPECT_TRUE(raised.code().has_location());
                    }
                } else {
                    run.processJobResult(reply);
                }
                EXPECT_EQ(run.getLastJobInfo().job_id, "job-2");
                if (const auto* expected = std::get_if<R>(&outcome)) {
                    EXPECT_EQ(run.getJobResult(), *expected);
                } else {
                    EXPECT_EQ(run.getJobResult(), before);
                }
            },
            std::move(result)};
}

class ControlJobResult : public testing::TestWithParam<ResultCase> {};

ResultCase switchOnCase(const char* name, std::optional<std::string> result, Outcome<SwitchOnInfo> outcome)
{
    return resultCase(name,
                      SwitchOnJob(SwitchOnParameters{"MAIN:1:POT", PotentiostatCoupling::POTENTIOSTATIC, 1.5, 2, 1}),
                      R"({"applied_bias":9.5,"voltage":9.5,"current":9.5})", std::move(result), std::move(outcome));
}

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
    auto jv = parse(stateJson);
    JsonTest::replaceMember(jv.as_object(), key, value);
    return json::serialize(jv);
}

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

TEST_P(ControlJobResult, ReplacesTheResultOrRaisesOrKeepsIt)
{
    GetParam().check(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    SwitchOn, ControlJobResult,
    testing::Values(switchOnCase("integer_read_as_double", R"({"applied_bias":1.0,"voltage":1,"current":0.0})",
                                 SwitchOnInfo{1.0, 1.0, 0.0}),
                    switchOnCase("extra_key", R"({"current":-2e-3,"applied_bias":1.5,"voltage":0.7,"x":[]})",
                                 SwitchOnInfo{1.5, 0.7, -2e-3}),
                    switchOnCase("current_missing", R"({"applied_bias":1.0,"voltage":1})", json::error::size_mismatch),
                    switchOnCase("voltage_text", R"({"applied_bias":1.0,"voltage":"1","current":0})",
                                 json::error::not_number),
                    switchOnCase("result_array", "[]", Kept{}), switchOnCase("result_null", "null", Kept{}),
                    switchOnCase("result_number", "5", Kept{}), switchOnCase("no_result", std::nullopt, Kept{})),
    CaseName());

INSTANTIATE_TEST_SUITE_P(
    PotentiostatState, ControlJobResult,
    testing::Values(
        stateCase("whole_state", stateJson, state()),
        stateCase("index_whole_double", stateWith("voltage_range_index", "2.0"), state()),
        stateCase("empty_list", stateWith("active_current_range_indexes", "[]"),
                  PotentiostatState{true, true, 0.5, PotentiostatCoupling::GALVANOSTATIC, 2, 1, 3, 4, 0.01, 0.02, {},
                                    {1}}),
        stateCase("index_fraction", stateWith("voltage_range_index", "2.5"), json::error::not_exact),
        stateCase("index_beyond_32_bits", stateWith("bandwidth_index", "2147483648"), json::error::not_exact),
        stateCase("coupling_lower_case", stateWith("coupling", R"("potentiostatic")"), json::error::unknown_name),
        stateCase("coupling_number", stateWith("coupling", "0"), json::error::not_string),
        stateCase("flag_number", stateWith("switched_on", "1"), json::error::not_bool),
        stateCase("list_not_array", stateWith("active_bandwidth_indexes", "1"), json::error::not_array),
        stateCase("list_fraction", stateWith("active_current_range_indexes", "[0,1.5]"), json::error::not_exact),
        stateCase("last_member_missing", stateWith("active_bandwidth_indexes", ""), json::error::size_mismatch),
        stateCase("result_array", "[]", Kept{})),
    CaseName());

namespace {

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

ResultCase hardwareCase(const char* name, std::optional<std::string> result, Outcome<HardwareInfo> outcome)
{
    return resultCase(name, GetHardwareInfoJob(),
                      R"({"workstation":{"system_name":"earlier"},"paths":[],"potentiostats":[],"cards":[]})",
                      std::move(result), std::move(outcome));
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    HardwareInfo, ControlJobResult,
    testing::Values(hardwareCase("whole_description", hardwareJson, hardware()),
                    hardwareCase("empty_lists", R"({"workstation":{},"paths":[],"potentiostats":[],"cards":[]})",
                                 HardwareInfo{}),
                    hardwareCase("empty_object", "{}", json::error::size_mismatch),
                    hardwareCase("nested_inexact",
                                 R"({"workstation":{},"paths":[],"potentiostats":[{"url":"","urn":"","identifier":"",
                                     "serialnumber":"","software":"","has_calibration_data":false,
                                     "dac_resolution":16.5,"current_ranges":[],"voltage_ranges":[],
                                     "bandwidth_ranges":[],"compliance_ranges":[]}],"cards":[]})",
                                 json::error::not_exact),
                    hardwareCase("result_array", "[]", Kept{}), hardwareCase("result_text", R"("x")", Kept{}),
                    hardwareCase("no_result", std::nullopt, Kept{})),
    CaseName());
