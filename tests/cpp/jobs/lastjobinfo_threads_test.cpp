/*
 * One thread writes the OCV job's last job information 2000 times in three ways while the main
 * thread keeps reading it through a snapshot, a copy of the job, the status and the error message.
 * Each reading is checked against the states a whole write can leave, and the final state is
 * checked against the writer's last step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"

namespace json = boost::json;

// Every way the last job information is written (start reply, JOB_DONE, a local
// failure) races with a thread that reads it through the job's locked readers
// and copies the job: each reading sees one whole write. Run under
// ThreadSanitizer, an unguarded access is reported as a race.
TEST(LastJobInfo, ReadersOnAnotherThreadSeeWholeWrites)
{
    OcvJob job(OcvParameters{1, 10}, {}, {});
    const JobInfo pending("job-pending", JobStatusEnum::PENDING, JobStatusDetailEnum::NOT_FINISHED, "", "", "", {},
                          ErrorObject{}, "ocv", nullptr, {}, JobOptions{});
    // A JOB_DONE with a fixed end time; the later setJobFailed keeps this id and ended, so the
    // check accepts FAILED only with both.
    const json::object jobDone{{"type", "JOB_DONE"},
                               {"job_info",
                                {{"job_id", "job-finished"},
                                 {"status", "FINISHED"},
                                 {"status_detail", "RUN_TO_COMPLETION"},
                                 {"ended", "2025-01-01T00:00:00.000"}}}};
    const ErrorObject stopped = ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>();

    // Atomic, so the reading loop sees the writer finish without a data race on the flag.
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            job.setLastJobInfo(pending);
            job.processJobResult(jobDone);
            job.setJobFailed(stopped, JobStatusDetailEnum::STOPPED_BY_USER);
        }
        writing = false;
    });

    int inconsistent = 0;
    int reads = 0;
    // reads == 0 forces at least one read even when the writer finishes before the loop starts.
    while (writing || reads == 0) {
        const JobInfo info = job.getLastJobInfoSnapshot();
        const OcvJob copy = job;
        const JobInfo copied = copy.getLastJobInfoSnapshot();
        const JobStatusEnum status = job.getLastJobStatus();
        const std::string message = job.getLastJobErrorMessage();
        for (const JobInfo* seen : {&info, &copied}) {
            // Accepted states: pending, finished from JOB_DONE, failed by setJobFailed keeping the
            // JOB_DONE id and end, or the initial empty UNKNOWN before the first write.
            const bool whole = (seen->job_id == "job-pending" && seen->status == JobStatusEnum::PENDING) ||
                               (seen->job_id == "job-finished" && seen->ended == "2025-01-01T00:00:00.000" &&
                                (seen->status == JobStatusEnum::FINISHED ||
                                 (seen->status == JobStatusEnum::FAILED && seen->error == stopped))) ||
                               (seen->job_id.empty() && seen->status == JobStatusEnum::UNKNOWN);
            inconsistent += whole ? 0 : 1;
        }
        // The message is either the text for no error or the stopped error's text; anything else
        // counts as a torn read.
        inconsistent += message == "no error occoured" || message == "manually stopped" ? 0 : 1;
        inconsistent += status == JobStatusEnum::UNKNOWN || status == JobStatusEnum::PENDING ||
                                status == JobStatusEnum::FINISHED || status == JobStatusEnum::FAILED
                            ? 0
                            : 1;
        ++reads;
    }
    writer.join();

    EXPECT_EQ(inconsistent, 0);
    // The writer's last step was setJobFailed, so the job ends FAILED with STOPPED_BY_USER.
    EXPECT_EQ(job.getLastJobStatus(), JobStatusEnum::FAILED);
    EXPECT_EQ(job.getLastJobInfoSnapshot().status_detail, JobStatusDetailEnum::STOPPED_BY_USER);
}
