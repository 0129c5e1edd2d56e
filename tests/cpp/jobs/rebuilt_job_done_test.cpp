/*
 * Checks how a job ends when the session has rebuilt its JOB_DONE from the job information alone,
 * because the workstation's own message could not be read. processRebuiltJobResult takes that
 * rebuilt message together with the reason it was rebuilt. A job whose result comes only in its
 * JOB_DONE must then end FAILED with a JSON_MALFORMED error that carries the reason. A job that
 * carries no result keeps the FINISHED state it was given, and a failure the workstation reported
 * stays as it was. The last tests follow one job across runs: a lost result empties what an
 * earlier run left until a later run delivers a new one.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <functional>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/jobs/calibration/jobs/calibrationjobs.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "ostrel_link_json/jobs/control/jobs/devicejobs.hpp"
#include "ostrel_link_json/jobs/control/jobs/hardwarejobs.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"

namespace json = boost::json;

// A job's end as the session rebuilds it from the job's information, its own
// JOB_DONE having been lost with a message that could not be read.
struct RebuiltCase {
    const char* name;
    std::function<std::unique_ptr<AbstractMeasurementJob>()> make;
    // Whether the job holds a result; null for a job whose JOB_DONE carries none.
    std::function<bool(const AbstractMeasurementJob&)> holdsResult;
};

namespace {

template <class Job, class... Arguments>
RebuiltCase resultJob(const char* name, Arguments... arguments)
{
    // The arguments are captured by copy, so every call of make builds a fresh job with the same
    // parameters. The check casts to Job by reference, so it throws std::bad_cast if it is handed
    // a job of another type.
    return {name, [=] { return std::make_unique<Job>(arguments...); },
            [](const AbstractMeasurementJob& job) { return dynamic_cast<const Job&>(job).getJobResult().has_value(); }};
}

RebuiltCase calibrationDataJob()
{
    // Calibration data is not checked through getJobResult here; a held result shows as the data
    // not being lost.
    return {"get_calibration_data",
            [] { return std::make_unique<GetCalibrationDataJob>(GetCalibrationDataParameters{}); },
            [](const AbstractMeasurementJob& job) {
                return !dynamic_cast<const GetCalibrationDataJob&>(job).wasDataLost();
            }};
}

template <class Job, class... Arguments>
RebuiltCase jobWithoutResult(const char* name, Arguments... arguments)
{
    // A null holdsResult marks a job whose JOB_DONE carries no result, and both parameterised
    // tests branch on it.
    return {name, [=] { return std::make_unique<Job>(arguments...); }, nullptr};
}

// This is the reason given for the rebuild, and the first test expects it word for word at the end
// of the error text.
const char* const dropped = "a message from the workstation could not be read (it is nested deeper than 32 levels)";

json::object jobDoneWith(const char* jobInfo)
{
    // There is no "result" member, since a rebuilt JOB_DONE holds only the job information.
    return {{"type", "JOB_DONE"}, {"request_id", "start-id"}, {"job_info", json::parse(jobInfo)}};
}

// The session's JOB_DONE made up for the job, with why it made it up.
void rebuilt(AbstractMeasurementJob& job, const char* jobInfo)
{
    job.processRebuiltJobResult(jobDoneWith(jobInfo), dropped);
}

} // namespace

class RebuiltJobDone : public testing::TestWithParam<RebuiltCase> {};

TEST_P(RebuiltJobDone, OfAFinishedJobLeavesAResultOnlyItCarriedUnreadAndTheJobFailed)
{
    const auto job = GetParam().make();
    // created and type are set so the test can see that they reach the last job information
    // unchanged, even when the status is overturned.
    rebuilt(*job, R"({"job_id":"job-7","status":"FINISHED","status_detail":"RUN_TO_COMPLETION",
                      "created":"2025-01-01T00:00:00","type":"any"})");

    const JobInfo& info = job->getLastJobInfo();
    EXPECT_EQ(info.job_id, "job-7");
    EXPECT_EQ(info.created, "2025-01-01T00:00:00");
    EXPECT_EQ(info.type, "any");
    // For a job without a result, the rebuilt FINISHED end stands and carries no error.
    if (!GetParam().holdsResult) {
        EXPECT_EQ(info.status, JobStatusEnum::FINISHED);
        EXPECT_EQ(info.status_detail, JobStatusDetailEnum::RUN_TO_COMPLETION);
        EXPECT_EQ(info.error, ErrorObject{});
        return;
    }
    EXPECT_FALSE(GetParam().holdsResult(*job));
    EXPECT_FALSE(job->wasSuccessful());
    EXPECT_EQ(info.status, JobStatusEnum::FAILED);
    EXPECT_EQ(info.status_detail, JobStatusDetailEnum::RUNTIME_ERROR);
    // The expected text joins three parts in order: the job id, the fixed explanation and the
    // rebuild reason.
    EXPECT_EQ(info.error, ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                              std::string("the result of job 'job-7' could not be read: it comes only with the job's "
                                          "JOB_DONE, and ") +
                              dropped));
}

TEST_P(RebuiltJobDone, OfAFailedJobKeepsTheWorkstationsFailure)
{
    const auto job = GetParam().make();
    // A failed end must come through untouched for every job kind: its status, its detail and the
    // workstation's error.
    rebuilt(*job, R"({"job_id":"job-7","status":"FAILED","status_detail":"SAFETY_LIMIT_OCCURRED",
                      "error":{"number":262145,"code":"QUEUE_FULL","message":"full"}})");

    const JobInfo& info = job->getLastJobInfo();
    EXPECT_EQ(info.status, JobStatusEnum::FAILED);
    EXPECT_EQ(info.status_detail, JobStatusDetailEnum::SAFETY_LIMIT_OCCURRED);
    EXPECT_EQ(info.error, ErrorObject(ErrorCodeEnum::QUEUE_FULL, "full"));
    // A job without a result check has no held result to assert about.
    if (GetParam().holdsResult) {
        EXPECT_FALSE(GetParam().holdsResult(*job));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, RebuiltJobDone,
    testing::Values(resultJob<SwitchOnJob>("switch_on", SwitchOnParameters{}),
                    resultJob<GetPotentiostatStateJob>("get_potentiostat_state", GetPotentiostatStateParameters{}),
                    resultJob<GetHardwareInfoJob>("get_hardware_info"),
                    resultJob<GetAdcStateJob>("get_adc_state", GetAdcStateParameters{}),
                    resultJob<GetDateTimeJob>("get_date_time"),
                    resultJob<GetHardwareSettingsJob>("get_hardware_settings"),
                    resultJob<GetHardwarePropertyJob>("get_hardware_property", GetHardwarePropertyParameters{}),
                    resultJob<MeasureIntegralJob>("measure_integral", MeasureIntegralParameters{}),
                    resultJob<GetMeshJsonFileJob>("get_mesh_json_file"),
                    resultJob<GetFilterUsageMatrixJob>("get_filter_usage_matrix", GetFilterUsageMatrixParameters{}),
                    calibrationDataJob(), jobWithoutResult<SleepJob>("sleep", SleepParameters{}),
                    jobWithoutResult<CvJob>("cv", CvParameters{}, std::map<std::string, std::string>{},
                                            std::vector<std::shared_ptr<AbstractStopCondition>>{}),
                    jobWithoutResult<CalibrateJob>("calibrate", CalibrateParametersString{})),
    CaseName());

TEST(LostResult, TakesTheEarlierRunsResultAwayUntilALaterRunDeliversOne)
{
    // Walks one job over four runs: one with a result, one whose JOB_DONE was lost, one without a
    // result, then one with a new result.
    GetDateTimeJob dateTime;
    dateTime.processJobResult(json::parse(R"({"job_info":{"job_id":"job-1","status":"FINISHED"},
                                              "result":{"datetime":"2025-01-01T00:00:00"}})")
                                  .as_object());
    ASSERT_EQ(dateTime.getJobResult(), "2025-01-01T00:00:00");
    rebuilt(dateTime, R"({"job_id":"job-2","status":"FINISHED"})");
    // The rebuilt end clears the first run's value instead of leaving it beside a job that failed.
    EXPECT_EQ(dateTime.getJobResult(), std::nullopt);
    // A later run without a result keeps what the job has: none.
    dateTime.processJobResult(json::parse(R"({"job_info":{"job_id":"job-3","status":"FINISHED"}})").as_object());
    EXPECT_EQ(dateTime.getJobResult(), std::nullopt);
    dateTime.processJobResult(json::parse(R"({"job_info":{"job_id":"job-4","status":"FINISHED"},
                                              "result":{"datetime":"2025-01-02T00:00:00"}})")
                                  .as_object());
    EXPECT_EQ(dateTime.getJobResult(), "2025-01-02T00:00:00");

    GetCalibrationDataJob calibration(GetCalibrationDataParameters{});
    calibration.processJobResult(json::parse(R"({"job_info":{"job_id":"job-1","status":"FINISHED"},
                                                 "result":{"data":{"type":"string","value":"x"}}})")
                                     .as_object());
    ASSERT_EQ(calibration.getStringData(), "x");
    rebuilt(calibration, R"({"job_id":"job-2","status":"FINISHED"})");
    // For calibration data the loss shows three ways: wasDataLost is set, the type is UNDEFINED
    // and the string is empty.
    EXPECT_TRUE(calibration.wasDataLost());
    EXPECT_EQ(calibration.getCalibrationDataType(), CalibrationDataTypeEnum::UNDEFINED);
    EXPECT_EQ(calibration.getStringData(), "");
    calibration.processJobResult(json::parse(R"({"job_info":{"job_id":"job-3","status":"FINISHED"},
                                                 "result":{"data":{"type":"float","value":2.5}}})")
                                     .as_object());
    // A later readable result clears the lost mark.
    EXPECT_FALSE(calibration.wasDataLost());
    EXPECT_EQ(calibration.getFloatData(), 2.5);
}

TEST(WorkstationsJobDone, KeepsItsResultWhateverMembersItHoldsBesides)
{
    // An extra member such as rebuilt_because in an ordinary processJobResult call does not make
    // the end a rebuilt one, so the result and FINISHED both stay.
    GetDateTimeJob dateTime;
    dateTime.processJobResult(json::parse(R"({"job_info":{"job_id":"job-1","status":"FINISHED"},
                                              "result":{"datetime":"2025-01-01T00:00:00"},
                                              "rebuilt_because":"a note of the workstation"})")
                                  .as_object());
    EXPECT_EQ(dateTime.getJobResult(), "2025-01-01T00:00:00");
    EXPECT_EQ(dateTime.getLastJobInfo().status, JobStatusEnum::FINISHED);
}
