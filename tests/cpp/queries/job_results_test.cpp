/*
 * Tests that a finished job's result comes back from a simulated workstation as the dataset the
 * simulator stored, and that a result discarded by its run's options is refused. Each test plans
 * the rows a job produces through the simulator, runs the job through the session and then asks
 * the session for the result. Where a result comes back, it is compared with what the simulator
 * reports under "job_result_data". The requests the simulator recorded are read back by path to
 * check what the session sent, or that it sent nothing.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <memory>

#include "json_common/job_parameters/dcparameters.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/datasets/eisdataset.hpp"
#include "simulated_session.hpp"
#include "support/simulated_measurement.hpp"
#include "support/test_job.hpp"

namespace json = boost::json;

namespace {

using ::PrintTo;
using namespace SimulatedMeasurement;

} // namespace

// One case of the finished-job test: the job type chooses between the DC and the EIS checks, and
// olderLayout tells expectEisMeasurement to expect one wave per row rather than waves by id.
struct FinishedJobCase {
    const char* name;
    const char* jobType;
    std::int64_t protocolVersion;
    bool olderLayout;
};

class ResultOfAFinishedJob : public SimulatedSession, public testing::WithParamInterface<FinishedJobCase> {};

TEST_P(ResultOfAFinishedJob, IsTheDatasetTheWorkstationEncoded)
{
    const auto& c = GetParam();
    // Sets the protocol version the simulator reports, before the job runs.
    simulator.call("identity", {{"identity", {{"protocol_version", c.protocolVersion}}}});
    simulator.call("job_plan", {{"result_rows", 8}});
    TestJob job(c.jobType);
    // The job information read back from the workstation holds the parameters of its type.
    job.parameters = std::string_view(c.jobType) == "cv" ? json::value_from(CvParameters{}).as_object()
                                                         : json::object{};
    // The job must finish before its result can be asked for.
    ASSERT_EQ(session.doJob(job), ErrorObject{});
    const std::string jobId = job.lastJobInfoCopy().job_id;
    // The simulator's own record of the result: the measurement and the resource it is stored in,
    // which the session's answer and its download request are checked against.
    const auto stored = simulator.call("job_result_data", {{"job_id", jobId}});

    const auto result = session.getJobResultData(job);

    ASSERT_TRUE(result.has_value()) << testing::PrintToString(result.error());
    // A successful answer must still hold a pointer, since the checks below dereference it.
    ASSERT_NE(*result, nullptr);
    const auto& measurement = stored.at("measurement").as_object();
    if (std::string_view(c.jobType) == "cv") {
        expectDcMeasurement(**result, measurement);
    } else {
        expectEisMeasurement(**result, measurement, c.olderLayout);
    }
    // The job information stored with the result.
    EXPECT_EQ((*result)->getJobInfo().job_id, jobId);
    EXPECT_EQ((*result)->getJobInfo().type, c.jobType);
    EXPECT_EQ((*result)->getJobInfo().status, JobStatusEnum::FINISHED);
    // The first download the session sent names the resource that the simulator stored the result
    // in.
    EXPECT_EQ(requests("/JOB_RESULT/download").at(0).at("resource_id"), stored.at("resource").at("resource_id"));
}

// Versions 1 and 9 expect a wave per row; versions 0, 10 and 12 expect waves by id.
INSTANTIATE_TEST_SUITE_P(Cases, ResultOfAFinishedJob,
                         testing::Values(FinishedJobCase{"cv", "cv", 12, false},
                                         FinishedJobCase{"eis_waves_by_id", "eis", 12, false},
                                         FinishedJobCase{"eis_waves_by_id_from_version_10", "eis", 10, false},
                                         FinishedJobCase{"eis_wave_per_row_up_to_version_9", "eis", 9, true},
                                         FinishedJobCase{"eis_wave_per_row_from_version_1", "eis", 1, true},
                                         FinishedJobCase{"eis_version_0_has_waves_by_id", "eis", 0, false}),
                         CaseName());

// discarded is the option the run started with and decides the expected outcome; setAfter is the
// opposite value, set once the run is over.
struct RunOptionsCase {
    const char* name;
    // The options of the run, and those set after it for the next run.
    bool discarded;
    bool setAfter;
    // The result is fetched for a copy of the job made after the run.
    bool copied;
};

class ResultOfARunWhoseOptionsChanged : public SimulatedSession, public testing::WithParamInterface<RunOptionsCase> {};

// A run's result is kept or discarded as its start asked: the options set
// for the next run tell nothing about it.
TEST_P(ResultOfARunWhoseOptionsChanged, IsFetchedByTheOptionsItsStartSent)
{
    const auto& c = GetParam();
    simulator.call("job_plan", {{"result_rows", 4}});
    OcvJob job(OcvParameters{1, 10}, {}, {});
    job.getJobOptions().discard_result_data = c.discarded;
    ASSERT_EQ(session.doJob(job), ErrorObject{});
    const std::string jobId = job.getLastJobId();
    // Only this later setting changes; the expected outcome still follows c.discarded.
    job.getJobOptions().discard_result_data = c.setAfter;
    // The copy is made after the change, so it also carries setAfter.
    OcvJob copy = job;

    const auto result = session.getJobResultData(c.copied ? copy : job);

    if (c.discarded) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), ErrorFactory::makeError<ErrorCodeEnum::RESULT_DATA_DISCARDED>());
        // No list request reached the workstation, so the refusal came from the session alone.
        EXPECT_TRUE(requests("/JOB_RESULT/list").empty());
    } else {
        ASSERT_TRUE(result.has_value()) << testing::PrintToString(result.error());
        EXPECT_EQ((*result)->getJobInfo().job_id, jobId);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResultOfARunWhoseOptionsChanged,
                         testing::Values(RunOptionsCase{"kept_then_set_to_discard", false, true, false},
                                         RunOptionsCase{"discarded_then_set_to_keep", true, false, false},
                                         RunOptionsCase{"kept_then_set_to_discard_copied", false, true, true},
                                         RunOptionsCase{"discarded_then_set_to_keep_copied", true, false, true}),
                         CaseName());

TEST_F(SimulatedSession, ResultDiscardedByTheJobsOptionsIsNotAskedFor)
{
    simulator.call("job_plan", {{"result_rows", 4}});
    TestJob job("cv");
    job.parameters = json::value_from(CvParameters{}).as_object();
    job.options.discard_result_data = true;
    ASSERT_EQ(session.doJob(job), ErrorObject{});

    const auto result = session.getJobResultData(job);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ErrorFactory::makeError<ErrorCodeEnum::RESULT_DATA_DISCARDED>());
    // The exact message text is part of the expected error.
    EXPECT_EQ(result.error().getMessageFormatted(),
              "job result data is not available because 'discard_result_data' was set");
    EXPECT_TRUE(requests("/JOB_RESULT/list").empty());
}

