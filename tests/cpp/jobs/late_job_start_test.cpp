// A run's job information starts afresh, and a start reply that comes after
// the run was given up gives the job its id: once the run has taken its end,
// while the job lives, and only while no later run has begun.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"

namespace json = boost::json;

namespace {

const json::object firstRunDone{{"type", "JOB_DONE"},
                                {"job_info", {{"job_id", "job-0001"}, {"status", "FINISHED"}}}};
// What a cancellation makes up for a run whose start reply has not come.
const json::object givenUpDone{{"type", "JOB_DONE"},
                               {"job_info", {{"job_id", ""}, {"status", "FAILED"}, {"status_detail", "STOPPED_BY_USER"}}}};

OcvJob ranOnce()
{
    OcvJob job(OcvParameters{1, 10}, {}, {});
    job.beginRun(JobOptions{})->runEnded();
    job.processJobResult(firstRunDone);
    return job;
}

} // namespace

TEST(RunStart, BeginsAfreshWithNothingOfTheRunBefore)
{
    OcvJob job = ranOnce();
    ASSERT_EQ(job.getLastJobId(), "job-0001");

    const auto start = job.beginRun(JobOptions{});

    EXPECT_EQ(job.getLastJobId(), "");
    EXPECT_EQ(job.getLastJobStatus(), JobStatusEnum::UNKNOWN);
    EXPECT_NE(start, nullptr);
}

struct LateStartCase {
    const char* name;
    // What happens to the job from the run's start on: given the job and the run's late start.
    std::function<void(std::unique_ptr<OcvJob>&, LateJobStart&)> steps;
    // The job's id afterwards, when it lives.
    const char* jobId;
};

class LateJobStartOrder : public testing::TestWithParam<LateStartCase> {};

TEST_P(LateJobStartOrder, GivesTheIdOnlyToTheRunItBelongsTo)
{
    auto job = std::make_unique<OcvJob>(ranOnce());
    const auto start = job->beginRun(JobOptions{});

    GetParam().steps(job, *start);

    if (job) {
        EXPECT_EQ(job->getLastJobId(), GetParam().jobId);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateJobStartOrder,
    testing::Values(
        LateStartCase{"after_the_run_ended",
                      [](auto& job, LateJobStart& start) {
                          job->processJobResult(givenUpDone);
                          start.runEnded();
                          start.takeJobId("job-0002");
                      },
                      "job-0002"},
        LateStartCase{"before_the_run_took_its_end",
                      [](auto& job, LateJobStart& start) {
                          start.takeJobId("job-0002");
                          job->processJobResult(givenUpDone);
                          start.runEnded();
                      },
                      "job-0002"},
        LateStartCase{"never", [](auto& job, LateJobStart& start) {
                          job->processJobResult(givenUpDone);
                          start.runEnded();
                      },
                      ""},
        LateStartCase{"after_the_next_run_began",
                      [](auto& job, LateJobStart& start) {
                          job->processJobResult(givenUpDone);
                          start.runEnded();
                          const auto next = job->beginRun(JobOptions{});
                          job->setLastJobInfo(JobInfo("job-0003", JobStatusEnum::RUNNING,
                                                      JobStatusDetailEnum::NOT_FINISHED, "", "", "", {}, ErrorObject{},
                                                      "ocv", nullptr, {}, JobOptions{}));
                          start.takeJobId("job-0002");
                      },
                      "job-0003"},
        LateStartCase{"before_the_run_ended_and_the_next_began",
                      [](auto& job, LateJobStart& start) {
                          start.takeJobId("job-0002");
                          const auto next = job->beginRun(JobOptions{});
                          start.runEnded();
                      },
                      ""},
        LateStartCase{"after_the_job_is_gone",
                      [](auto& job, LateJobStart& start) {
                          start.runEnded();
                          job.reset();
                          start.takeJobId("job-0002");
                      },
                      ""},
        LateStartCase{"to_a_copy_of_the_job",
                      [](auto& job, LateJobStart& start) {
                          start.runEnded();
                          job = std::make_unique<OcvJob>(*job);
                          start.takeJobId("job-0002");
                      },
                      ""}),
    CaseName());

// The id keeps the rest of what the run ended with: the job was given up, and is not told otherwise.
TEST(LateJobStart, GivesTheIdAndNothingElse)
{
    OcvJob job = ranOnce();
    const auto start = job.beginRun(JobOptions{});
    job.processJobResult(givenUpDone);
    start->runEnded();

    start->takeJobId("job-0002");

    const JobInfo info = job.getLastJobInfoSnapshot();
    EXPECT_EQ(info.job_id, "job-0002");
    EXPECT_EQ(info.status, JobStatusEnum::FAILED);
    EXPECT_EQ(info.status_detail, JobStatusDetailEnum::STOPPED_BY_USER);
}

// A late start on another thread races with the job's end and its readers:
// it either reaches the job whole or finds it gone. Run under
// ThreadSanitizer and AddressSanitizer, a use after the end is reported.
TEST(LateJobStart, RacesWithTheEndOfTheJob)
{
    for (int round = 0; round < 200; ++round) {
        auto job = std::make_unique<OcvJob>(OcvParameters{1, 10}, std::map<std::string, std::string>{},
                                            std::vector<std::shared_ptr<AbstractStopCondition>>{});
        const auto start = job->beginRun(JobOptions{});
        start->runEnded();
        std::atomic<bool> go{false};
        std::thread late([&] {
            while (!go) {
            }
            start->takeJobId("job-0002");
        });
        go = true;
        const std::string seen = job->getLastJobId();
        EXPECT_TRUE(seen.empty() || seen == "job-0002") << seen;
        job.reset();
        late.join();
    }
}

namespace {

// Stands for Python's interpreter lock: the update guard takes it, and the job is destroyed holding it.
std::mutex interpreterLock;

void underInterpreterLock(const std::function<void()>& update)
{
    std::lock_guard lock(interpreterLock);
    update();
}

} // namespace

// A job destroyed where the guard's lock is held never waits for a late start
// that waits for that lock; a hang fails the test program by its time-out.
TEST(LateJobStart, WithAnUpdateGuardRacesWithTheEndOfTheJobWithoutWaitingForEachOther)
{
    for (int round = 0; round < 200; ++round) {
        auto job = std::make_unique<OcvJob>(OcvParameters{1, 10}, std::map<std::string, std::string>{},
                                            std::vector<std::shared_ptr<AbstractStopCondition>>{});
        job->guardLastJobInfoUpdates(&underInterpreterLock);
        const auto start = job->beginRun(JobOptions{});
        start->runEnded();
        std::atomic<bool> go{false};
        std::thread late([&] {
            while (!go) {
            }
            start->takeJobId("job-0002");
        });
        {
            std::lock_guard lock(interpreterLock);
            go = true;
            job.reset();
        }
        late.join();
    }
}

namespace {

int guardCalls = 0;

void countingGuard(const std::function<void()>& update)
{
    ++guardCalls;
    update();
}

} // namespace

// On a thread that must not wait for the guard (a transport's), a start reply's information and a late start's id
// are held, the guard not called: read as taken, they are put in place inside the guard by the work handed over,
// which finds nothing to do once the job is gone.
TEST(GuardWaitsElsewhere, WhatTheTransportsThreadGivesAGuardedJobIsHeldAndPutInPlaceByTheWorkHandedOver)
{
    auto job = std::make_unique<OcvJob>(OcvParameters{1, 10}, std::map<std::string, std::string>{},
                                        std::vector<std::shared_ptr<AbstractStopCondition>>{});
    job->guardLastJobInfoUpdates(&countingGuard);
    const auto start = job->beginRun(JobOptions{});
    const int before = guardCalls;
    std::vector<std::function<void()>> handedOver;
    const GuardWaitsElsewhere::Post post = [&](std::function<void()> work) { handedOver.push_back(std::move(work)); };
    JobInfo started;
    started.job_id = "job-0001";
    started.status = JobStatusEnum::RUNNING;
    {
        const GuardWaitsElsewhere elsewhere(post);
        job->setLastJobInfo(started);
    }
    EXPECT_EQ(guardCalls, before);
    EXPECT_EQ(job->getLastJobInfo().job_id, "");
    EXPECT_EQ(job->getLastJobId(), "job-0001");
    EXPECT_EQ(job->getLastJobStatus(), JobStatusEnum::RUNNING);
    ASSERT_EQ(handedOver.size(), 1u);
    handedOver[0]();
    EXPECT_EQ(guardCalls, before + 1);
    EXPECT_EQ(job->getLastJobInfo().job_id, "job-0001");

    // A late start of the next run, given up before its reply came.
    const auto next = job->beginRun(JobOptions{});
    next->runEnded();
    {
        const GuardWaitsElsewhere elsewhere(post);
        next->takeJobId("job-0002");
    }
    EXPECT_EQ(guardCalls, before + 2);
    EXPECT_EQ(job->getLastJobId(), "job-0002");
    ASSERT_EQ(handedOver.size(), 2u);
    job.reset();
    handedOver[1]();
    EXPECT_EQ(guardCalls, before + 2);
}
