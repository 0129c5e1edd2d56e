// The result a query job's JOB_DONE carries is read as every record of a reply
// is: whole, or not at all, and then the run is a failure of the error model
// (FAILED, RUNTIME_ERROR, JSON_MALFORMED naming the member), never an
// exception and never a success without its result.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/jobs/calibration/jobs/calibrationjobs.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "ostrel_link_json/jobs/control/jobs/devicejobs.hpp"
#include "ostrel_link_json/jobs/control/jobs/hardwarejobs.hpp"
#include "support/error_object_print.hpp"
#include "support/job_done.hpp"
#include "support/json_test_helpers.hpp"

namespace json = boost::json;
using JobDoneTest::jobDone;
using JobDoneTest::raisedBy;
using JobDoneTest::unreadableResultOf;

namespace {

using JobPointer = std::unique_ptr<AbstractMeasurementJob>;

// A query job, a whole result of it, and whether a job holds a result.
struct QueryJob {
    const char* name;
    std::function<JobPointer()> make;
    const char* whole;
    std::function<bool(const AbstractMeasurementJob&)> holdsResult;
    // The members within members that the table also takes out or replaces.
    std::vector<std::vector<std::string>> nested;
    // A member whose absence is the workstation's answer that it holds no value.
    std::string optional;
};

template <class Job, class... Arguments>
QueryJob singleValue(const char* name, const char* whole, Arguments... arguments)
{
    return {name, [=] { return std::make_unique<Job>(arguments...); }, whole,
            [](const AbstractMeasurementJob& job) { return dynamic_cast<const Job&>(job).getJobResult().has_value(); },
            {},
            {}};
}

const std::vector<QueryJob> queryJobs{
    singleValue<SwitchOnJob>("switch_on", R"({"applied_bias": 0.5, "voltage": 0.5, "current": 1e-6})",
                             SwitchOnParameters{}),
    singleValue<GetPotentiostatStateJob>(
        "get_potentiostat_state",
        R"({"switched_on": true, "autocompensation_on": false, "bias": 0.5, "coupling": "GALVANOSTATIC",
            "voltage_range_index": 1, "compliance_range_index": 0, "current_range_index": 2, "bandwidth_index": 0,
            "current_range_integration_time": 0.1, "current_range_relaxation_time": 0.2,
            "active_current_range_indexes": [1, 2], "active_bandwidth_indexes": [0]})",
        GetPotentiostatStateParameters{}),
    singleValue<GetHardwareInfoJob>("get_hardware_info", R"({"workstation": {"serial_number": "354531"},
        "paths": [], "potentiostats": [], "cards": []})"),
    singleValue<GetAdcStateJob>("get_adc_state", R"({"active_gain_indexes": [0, 2]})", GetAdcStateParameters{}),
    singleValue<GetDateTimeJob>("get_date_time", R"({"datetime": "2025-01-01T00:00:00"})"),
    singleValue<GetHardwareSettingsJob>("get_hardware_settings", R"({"sync_channels": [],
        "impedance_configurations": [], "async_channels": [], "output_potentiostats": []})"),
    singleValue<GetHardwarePropertyJob>("get_hardware_property", R"({"value": "ON"})",
                                        GetHardwarePropertyParameters{}),
    singleValue<MeasureIntegralJob>("measure_integral", R"({"value": 1.5e-3})", MeasureIntegralParameters{}),
    [] {
        auto job = singleValue<GetMeshJsonFileJob>("get_mesh_json_file",
                                                   R"({"file": {"name": "mesh.json", "content": "e30="}})");
        job.nested = {{"file", "content"}};
        return job;
    }(),
    singleValue<GetFilterUsageMatrixJob>("get_filter_usage_matrix", R"({"matrix": [[0, 1], [1, 3]]})",
                                         GetFilterUsageMatrixParameters{}),
    QueryJob{"get_calibration_data",
             [] { return std::make_unique<GetCalibrationDataJob>(GetCalibrationDataParameters{}); },
             R"({"data": {"type": "float", "value": 1.5}})",
             [](const AbstractMeasurementJob& job) {
                 return !dynamic_cast<const GetCalibrationDataJob&>(job).wasDataLost();
             },
             {{"data", "type"}, {"data", "value"}},
             "data"},
};

// A value of another kind than `value`: a list holding a scalar, an object holding a list, a list holding an object.
json::value ofAnotherKind(const json::value& value)
{
    if (value.is_array()) {
        return json::object{{"v", value}};
    }
    return json::array{value};
}

// The result with the member at `path` left out, or replaced by one of another kind.
json::value changed(json::value result, const std::vector<std::string>& path, bool leftOut)
{
    json::object* holder = &result.as_object();
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        holder = &holder->at(path[i]).as_object();
    }
    if (leftOut) {
        holder->erase(path.back());
    } else {
        (*holder)[path.back()] = ofAnotherKind(holder->at(path.back()));
    }
    return result;
}

// `"result" member "data" member "type"`
std::string named(const std::vector<std::string>& path)
{
    std::string text = R"("result")";
    for (const auto& key : path) {
        text += R"( member ")" + key + '"';
    }
    return text;
}

} // namespace

struct UnreadableResultCase {
    std::string name;
    const QueryJob* job;
    std::string result;
    // How the error begins to name what it cannot read (unreadableResultOf).
    std::string names;
};

class UnreadableResult : public testing::TestWithParam<UnreadableResultCase> {};

TEST_P(UnreadableResult, FailsTheRunNamingTheMember)
{
    const auto& c = GetParam();
    const auto job = c.job->make();
    job->processJobResult(jobDone(*job, "job-1", c.job->whole));
    ASSERT_TRUE(job->wasSuccessful()) << job->getLastJobErrorMessage();
    ASSERT_TRUE(c.job->holdsResult(*job));

    EXPECT_EQ(raisedBy([&] { job->processJobResult(jobDone(*job, "job-2", c.result)); }), "");

    const JobInfo& info = job->getLastJobInfo();
    EXPECT_EQ(info.job_id, "job-2");
    EXPECT_FALSE(job->wasSuccessful());
    EXPECT_EQ(info.status, JobStatusEnum::FAILED);
    EXPECT_EQ(info.status_detail, JobStatusDetailEnum::RUNTIME_ERROR);
    EXPECT_EQ(info.error.code, ErrorCodeEnum::JSON_MALFORMED);
    EXPECT_EQ(info.error.message, "json malformed: {0}");
    EXPECT_TRUE(firstTextParameter(info.error).starts_with("the result of job 'job-2' could not be read: "));
    const std::string said = unreadableResultOf(*job);
    EXPECT_TRUE(said.starts_with(c.names)) << said;
    EXPECT_FALSE(c.job->holdsResult(*job));
}

namespace {

std::vector<UnreadableResultCase> unreadableResults()
{
    std::vector<UnreadableResultCase> cases;
    for (const QueryJob& job : queryJobs) {
        const json::value whole = JsonTest::parse(job.whole);
        std::vector<std::vector<std::string>> paths = job.nested;
        for (const auto& member : whole.as_object()) {
            paths.push_back({std::string(member.key())});
        }
        for (const auto& path : paths) {
            std::string pathName;
            for (const auto& key : path) {
                pathName += "_" + key;
            }
            for (const bool leftOut : {true, false}) {
                if (leftOut && path == std::vector<std::string>{job.optional}) {
                    continue;
                }
                cases.push_back({std::string(job.name) + pathName + (leftOut ? "_left_out" : "_of_another_kind"),
                                 &job, json::serialize(changed(whole, path, leftOut)),
                                 named(path) + (leftOut ? " is missing" : " ")});
            }
        }
        cases.push_back({std::string(job.name) + "_not_an_object", &job, "[" + std::string(job.whole) + "]",
                         R"("result" is not an object)"});
    }
    return cases;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(QueryJobs, UnreadableResult, testing::ValuesIn(unreadableResults()), CaseName());

struct ReadableResultCase {
    std::string name;
    const QueryJob* job;
    // The "result", or none for a JOB_DONE without one.
    std::optional<std::string> result;
    bool holdsResult = true;
};

class ReadableResult : public testing::TestWithParam<ReadableResultCase> {};

// A whole result is the run's; a JOB_DONE without one is a run that gave no value.
TEST_P(ReadableResult, EndsTheRunAsTheWorkstationReportsIt)
{
    const auto& c = GetParam();
    const auto job = c.job->make();
    job->beginRun(JobOptions{});
    EXPECT_EQ(raisedBy([&] { job->processJobResult(jobDone(*job, "job-1", c.result)); }), "");
    EXPECT_TRUE(job->wasSuccessful()) << job->getLastJobErrorMessage();
    EXPECT_EQ(job->getLastJobInfo().error, ErrorObject{});
    EXPECT_EQ(c.job->holdsResult(*job), c.result.has_value() && c.holdsResult);
}

namespace {

std::vector<ReadableResultCase> readableResults()
{
    std::vector<ReadableResultCase> cases;
    for (const QueryJob& job : queryJobs) {
        cases.push_back({std::string(job.name) + "_whole", &job, job.whole, true});
        cases.push_back({std::string(job.name) + "_without_result", &job, std::nullopt, false});
        if (!job.optional.empty()) {
            cases.push_back({std::string(job.name) + "_without_" + job.optional, &job,
                             json::serialize(changed(JsonTest::parse(job.whole), {job.optional}, true)), false});
            // A null in its place holds none, as a null result does.
            json::value nulled = JsonTest::parse(job.whole);
            nulled.as_object()[job.optional] = nullptr;
            cases.push_back({std::string(job.name) + "_with_null_" + job.optional, &job, json::serialize(nulled),
                             false});
        }
    }
    return cases;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(QueryJobs, ReadableResult, testing::ValuesIn(readableResults()), CaseName());

// A run that the workstation reports failed keeps its own error, whatever its result holds.
TEST(UnreadableResult, OfAFailedRunKeepsTheWorkstationsError)
{
    for (const QueryJob& job : queryJobs) {
        const auto made = job.make();
        json::object done = jobDone(*made, "job-1", "[1]");
        auto& info = done["job_info"].as_object();
        info["status"] = "FAILED";
        info["status_detail"] = "SAFETY_LIMIT_OCCURRED";
        info["error"] = json::value_from(ErrorObject(ErrorCodeEnum::QUEUE_FULL, "full"));
        EXPECT_EQ(raisedBy([&] { made->processJobResult(done); }), "") << job.name;
        EXPECT_EQ(made->getLastJobInfo().status_detail, JobStatusDetailEnum::SAFETY_LIMIT_OCCURRED) << job.name;
        EXPECT_EQ(made->getLastJobInfo().error, ErrorObject(ErrorCodeEnum::QUEUE_FULL, "full")) << job.name;
        EXPECT_FALSE(job.holdsResult(*made)) << job.name;
    }
}
