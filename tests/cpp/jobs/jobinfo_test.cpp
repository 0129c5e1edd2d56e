/*
 * Checks the plain job record: what a default-built record holds, that setStatus changes only
 * status, detail and error, and that the two text functions give each enumerator's name and an
 * empty text past the last one.
 */
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/jobs/common/jobinfo.hpp"

TEST(JobInfo, DefaultIsAnUnknownJobThatFailedToCreateWithoutError)
{
    // A default record pairs UNKNOWN and FAILED_TO_CREATE with an error equal to a default
    // ErrorObject, so the detail alone does not show that an error was set.
    const JobInfo info;
    EXPECT_EQ(info.job_id, "");
    EXPECT_EQ(info.status, JobStatusEnum::UNKNOWN);
    EXPECT_EQ(info.status_detail, JobStatusDetailEnum::FAILED_TO_CREATE);
    EXPECT_EQ(info.error, ErrorObject{});
    EXPECT_EQ(info.error.message, "no error occoured");
    EXPECT_TRUE(info.job_meta.empty());
    EXPECT_EQ(info.parameters, nullptr);
    EXPECT_TRUE(info.stop_conditions.empty());
    EXPECT_FALSE(info.options.bypass_queue);
    EXPECT_FALSE(info.options.discard_result_data);
    EXPECT_EQ(jobStatusToString(info.status), "UNKNOWN");
    EXPECT_EQ(jobStatusDetailToString(info.status_detail), "FAILED_TO_CREATE");
}

TEST(JobInfo, SetStatusReplacesStatusDetailAndErrorOnly)
{
    // Arguments run id, status, detail, created, started, ended, meta, error, type, parameters,
    // stop conditions, options; the three time texts are single letters so their sum "cse" shows
    // each kept its own place.
    JobInfo info("job-12345", JobStatusEnum::RUNNING, JobStatusDetailEnum::NOT_FINISHED, "c", "s", "e",
                 {{"sample", "A1"}}, ErrorObject{}, "cv", nullptr, {}, JobOptions{true, false});
    // The new error, detail and status are given in that order, which differs from the
    // constructor's order of status before detail.
    info.setStatus(ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>(), JobStatusDetailEnum::CONNECTION_LOSS,
                   JobStatusEnum::FAILED);

    EXPECT_EQ(info.status, JobStatusEnum::FAILED);
    EXPECT_EQ(info.status_detail, JobStatusDetailEnum::CONNECTION_LOSS);
    EXPECT_EQ(info.error, ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>());
    EXPECT_EQ(info.job_id, "job-12345");
    EXPECT_EQ(info.created + info.started + info.ended, "cse");
    EXPECT_EQ(info.job_meta.at("sample"), "A1");
    EXPECT_EQ(info.type, "cv");
    EXPECT_TRUE(info.options.bypass_queue);
    EXPECT_FALSE(info.options.discard_result_data);
}

TEST(JobInfo, StatusTextsAreTheEnumeratorNames)
{
    // The enumerators are taken as numbered 0 to 5 in this order, so adding or reordering one must
    // change this list.
    constexpr std::array<std::string_view, 6> statuses{"UNKNOWN", "PENDING", "RUNNING", "FINISHED", "FAILED", "DELETED"};
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_EQ(jobStatusToString(static_cast<JobStatusEnum>(i)), statuses[i]);
    }
    constexpr std::array<std::string_view, 10> details{
        "NOT_FINISHED",         "RUN_TO_COMPLETION",         "NOT_CONNECTED",         "FAILED_TO_CREATE",
        "CANCELLED_BEFORE_RUN", "STOPPED_BY_USER",           "FUNCTIONAL_LIMIT_OCCURRED", "SAFETY_LIMIT_OCCURRED",
        "CONNECTION_LOSS",      "RUNTIME_ERROR"};
    for (std::size_t i = 0; i < details.size(); ++i) {
        EXPECT_EQ(jobStatusDetailToString(static_cast<JobStatusDetailEnum>(i)), details[i]);
    }
    // One past the last enumerator of each gives an empty text rather than a failure.
    EXPECT_EQ(jobStatusToString(static_cast<JobStatusEnum>(6)), "");
    EXPECT_EQ(jobStatusDetailToString(static_cast<JobStatusDetailEnum>(10)), "");
}
