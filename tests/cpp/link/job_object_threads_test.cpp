// One job object, and two, used by several threads at once against the test
// workstation: threads that run it, change its meta data, take its request and
// check it, read its result and information, wait for it and fetch its result.
// Every run must report its own outcome and leave one whole result. Run under
// ThreadSanitizer too.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "link_fixture.hpp"
#include "ostrel_link_json/jobs/control/jobs/devicejobs.hpp"
#include "support/error_object_print.hpp"
#include "support/named_case.hpp"

namespace {

using ::PrintTo;

constexpr int runs = 40;

struct Property {
    std::string uri;
    std::string value;
};

// The threads that use `job` besides its runner until `done` is set.
std::vector<std::function<void()>> companions(OstrelLink& link, GetHardwarePropertyJob& job,
                                              const std::atomic<bool>& done, const std::vector<Property>& values)
{
    return {
        [&] {
            for (int turn = 0; !done.load(); ++turn) {
                job.setMetaData({{"turn", std::to_string(turn)}});
            }
        },
        [&] {
            while (!done.load()) {
                static_cast<void>(link.checkJobParameters(job, job.takeRequest()));
            }
        },
        [&] {
            while (!done.load()) {
                const auto result = job.getJobResult();
                const bool whole = !result || std::holds_alternative<bool>(*result) ||
                                   std::ranges::any_of(values, [&](const Property& property) {
                                       return *result == HardwarePropertyValue(property.value);
                                   });
                EXPECT_TRUE(whole);
                static_cast<void>(job.getLastJobInfoSnapshot());
                static_cast<void>(job.getLastJobStatus());
            }
        },
        [&] {
            while (!done.load()) {
                static_cast<void>(link.waitForJobToFinish(job));
                static_cast<void>(link.getJobInfo(job));
            }
        },
        [&] {
            while (!done.load()) {
                static_cast<void>(link.getJobResultData(job));
            }
        },
    };
}

struct JobObjectThreadsCase {
    const char* name;
    int jobs;
};

class JobObjectThreads : public testing::TestWithParam<JobObjectThreadsCase> {};

TEST_P(JobObjectThreads, EveryRunReportsItsOwnOutcomeAndLeavesOneWholeResult)
{
    WorkstationSimulator simulator;
    const std::vector<Property> values{{"A", std::string(4096, 'A')}, {"B", std::string(6000, 'B')}};
    for (const auto& property : values) {
        simulator.call("hardware_property", {{"uri", property.uri}, {"key", "K"}, {"value", property.value}});
    }
    OstrelLink link("127.0.0.1", simulator.portText(), 0, "", "");
    ASSERT_EQ(link.connect(), ErrorObject{});

    std::vector<std::unique_ptr<GetHardwarePropertyJob>> jobs;
    for (int index = 0; index < GetParam().jobs; ++index) {
        jobs.push_back(std::make_unique<GetHardwarePropertyJob>(
            GetHardwarePropertyParameters{values[static_cast<std::size_t>(index) % 2].uri, "K"}));
    }
    std::atomic<bool> done{false};
    std::vector<std::jthread> threads;
    std::vector<std::string> wrong;
    std::mutex wrongMutex;
    for (auto& job : jobs) {
        for (auto& companion : companions(link, *job, done, values)) {
            threads.emplace_back(std::move(companion));
        }
    }
    std::vector<std::jthread> runners;
    for (auto& job : jobs) {
        runners.emplace_back([&, &job = *job] {
            const auto expected = job.takeRequest().parameters.at("uri").as_string() == "A" ? values[0] : values[1];
            for (int run = 0; run < runs; ++run) {
                const ErrorObject error = link.doJob(job);
                const auto result = job.getJobResult();
                if (error != ErrorObject{} || !result || *result != HardwarePropertyValue(expected.value)) {
                    std::lock_guard lock(wrongMutex);
                    wrong.push_back("run " + std::to_string(run) + ": " + std::string(errorCodeName(error.code)));
                }
            }
        });
    }
    runners.clear();
    done.store(true);
    threads.clear();
    link.disconnect();
    EXPECT_EQ(wrong, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Jobs, JobObjectThreads,
                         testing::Values(JobObjectThreadsCase{"one_job", 1}, JobObjectThreadsCase{"two_jobs", 2}),
                         CaseName{});

// Another thread marks the job failed, or gives it job information of its own,
// over and over while the job's thread ends runs of it: the end of a run reads
// the job's information, and must take one whole value, never one torn or freed.
struct WrittenBesideAnEndCase {
    const char* name;
    // Ends one run of the job; returns the error that the end left or reported.
    ErrorObject (*end)(OstrelLink& link, GetHardwarePropertyJob& job);
    int turns;
};

ErrorObject runToItsEnd(OstrelLink& link, GetHardwarePropertyJob& job)
{
    return link.doJob(job);
}

// The end the session makes up for a finished run whose JOB_DONE was lost.
ErrorObject rebuiltEnd(OstrelLink&, GetHardwarePropertyJob& job)
{
    job.processRebuiltJobResult(
        {{"type", "JOB_DONE"}, {"job_info", {{"job_id", "job-7"}, {"status", "FINISHED"}}}}, "it was lost");
    return job.getLastJobInfoSnapshot().error;
}

class JobInformationWrittenBesideAnEnd : public testing::TestWithParam<WrittenBesideAnEndCase> {};

TEST_P(JobInformationWrittenBesideAnEnd, TheEndTakesOneWholeValue)
{
    WorkstationSimulator simulator;
    simulator.call("hardware_property", {{"uri", "A"}, {"key", "K"}, {"value", "a"}});
    OstrelLink link("127.0.0.1", simulator.portText(), 0, "", "");
    ASSERT_EQ(link.connect(), ErrorObject{});
    GetHardwarePropertyJob job(GetHardwarePropertyParameters{"A", "K"});
    const ErrorObject markedFailed(ErrorCodeEnum::INVALID_PARAMETER, std::string(64 * 1024, 'x'));
    JobInfo given;
    given.job_id = std::string(96 * 1024, 'y');
    given.status = JobStatusEnum::FINISHED;
    given.error = ErrorObject(ErrorCodeEnum::JSON_MALFORMED, std::string(80 * 1024, 'z'));
    const auto lost = [](const std::string& jobId) {
        return "the result of job '" + jobId + "' could not be read: it comes only with the job's JOB_DONE, and " +
               "it was lost";
    };
    const auto whole = [&](const ErrorObject& error) {
        return error == ErrorObject{} || error == markedFailed || error == given.error ||
               error == ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(lost("job-7")) ||
               error == ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(lost(given.job_id));
    };
    std::atomic<bool> done{false};
    std::jthread writer([&] {
        for (int turn = 0; !done.load(); ++turn) {
            if (turn % 2 == 0) {
                job.setJobFailed(markedFailed, JobStatusDetailEnum::RUNTIME_ERROR);
            } else {
                job.setLastJobInfo(given);
            }
        }
    });
    int torn = 0;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int turn = 0; turn < GetParam().turns && std::chrono::steady_clock::now() < bound; ++turn) {
        torn += whole(GetParam().end(link, job)) ? 0 : 1;
    }
    done.store(true);
    writer.join();
    link.disconnect();
    EXPECT_EQ(torn, 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, JobInformationWrittenBesideAnEnd,
                         testing::Values(WrittenBesideAnEndCase{"run", &runToItsEnd, 400},
                                         WrittenBesideAnEndCase{"rebuilt_end", &rebuiltEnd, 20'000}),
                         CaseName{});

} // namespace
