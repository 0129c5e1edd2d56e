// Every reader of a job's run beside a thread that runs the job again and
// again over the fake transport, whose workstation answers at once: what a
// reader takes of the job is one run's, whole. A job read FINISHED holds that
// run's result, a copy holds one run's state, a fetch is judged by the options
// of the run whose id it asks for, and a wait that reports the job's end finds
// the job holding it. The false readings are counted over thousands of runs.
// Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "fake_transport.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/jobs/control/jobs/devicejobs.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "support/error_object_print.hpp"

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

using ::PrintTo;

// The run numbered n is the job "job-n", whose result is the value n; a run
// that discards its result is an odd one.
std::string jobIdOf(std::int32_t run)
{
    return "job-" + std::to_string(run);
}

std::optional<std::int32_t> runOf(const std::string& jobId)
{
    if (jobId.rfind("job-", 0) != 0) {
        return std::nullopt;
    }
    return std::stoi(jobId.substr(4));
}

// A workstation that answers at once: a start with its reply and the job's
// JOB_DONE, the job finished with its run's number as its result; the result
// list with a resource for each of its last jobs that kept its result; the job
// list with its last jobs, finished. It keeps a few jobs only, so that a list
// costs the same after thousands of runs.
class QuickWorkstation {
public:
    void answer(FakeTransport& transport, const json::object& request)
    {
        const json::string& path = request.at("do").as_string();
        json::object reply{{"type", "REPLY"}, {"request_id", request.at("request_id")}, {"status", "SUCCESS"}};
        if (path == "/job/start") {
            const bool discards = request.contains("discard_result_data");
            std::int32_t run = 0;
            {
                std::lock_guard lock(mutex);
                run = ++runs;
                kept.push_back({run, discards});
                if (kept.size() > 4) {
                    kept.pop_front();
                }
            }
            const std::string jobId = jobIdOf(run);
            reply["job_info"] = {{"job_id", jobId}, {"status", "PENDING"}};
            transport.deliverText(json::serialize(reply));
            transport.deliverText(json::serialize(json::object{
                {"type", "JOB_DONE"},
                {"request_id", request.at("request_id")},
                {"job_info", {{"job_id", jobId}, {"status", "FINISHED"}, {"status_detail", "RUN_TO_COMPLETION"}}},
                {"result", {{"value", run}}}}));
            return;
        }
        json::array listed;
        {
            std::lock_guard lock(mutex);
            for (const auto& [run, discards] : kept) {
                if (path == "/job/list") {
                    listed.push_back({{"job_id", jobIdOf(run)}, {"status", "FINISHED"}});
                } else if (!discards) {
                    // A resource without a header: a fetch that finds it ends there.
                    listed.push_back({{"resource_id", "r-" + std::to_string(run)},
                                      {"type", "JOB_RESULT"},
                                      {"job_id", jobIdOf(run)}});
                }
            }
        }
        reply[path == "/job/list" ? "jobs" : "resources"] = std::move(listed);
        transport.deliverText(json::serialize(reply));
    }

private:
    struct Job {
        std::int32_t run;
        bool discards;
    };
    std::mutex mutex;
    std::int32_t runs = 0;
    std::deque<Job> kept;
};

struct Session {
    Session()
    {
        world->script.responder = [this](FakeTransport& transport, const json::object& request) {
            workstation.answer(transport, request);
        };
        EXPECT_EQ(session->connect(), ErrorObject{});
    }
    ~Session() { session->disconnect(); }

    QuickWorkstation workstation;
    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    std::unique_ptr<LinkJsonSession> session = makeFakeSession(world);
};

// The value of run n.
bool holdsRunsResult(const GetHardwarePropertyJob& job, const std::string& jobId)
{
    const auto result = job.getJobResult();
    const auto run = runOf(jobId);
    return result && run && *result == HardwarePropertyValue(*run);
}

// One reading of the job beside its runs; false for a false reading. A reading
// is judged only where the job's id shows no other run began meanwhile.
using Reading = std::function<bool(LinkJsonSession&, GetHardwarePropertyJob&)>;

struct ReaderCase {
    const char* name;
    Reading read;
};

bool statusThenResult(LinkJsonSession&, GetHardwarePropertyJob& job)
{
    const std::string before = job.getLastJobId();
    const JobStatusEnum status = job.getLastJobStatus();
    const bool holds = holdsRunsResult(job, before);
    // An id read before and after names one run; no id names none.
    return status != JobStatusEnum::FINISHED || before.empty() || job.getLastJobId() != before || holds;
}

bool informationThenResult(LinkJsonSession&, GetHardwarePropertyJob& job)
{
    const JobInfo info = job.getLastJobInfoSnapshot();
    const bool holds = holdsRunsResult(job, info.job_id);
    return info.status != JobStatusEnum::FINISHED || job.getLastJobId() != info.job_id || holds;
}

// A copy holds one run's state: afresh or started, no result; finished, its
// own; never run, the initial value.
bool copy(LinkJsonSession&, GetHardwarePropertyJob& job)
{
    const GetHardwarePropertyJob copied = job;
    const JobInfo info = copied.getLastJobInfoSnapshot();
    const auto result = copied.getJobResult();
    if (info.status == JobStatusEnum::FINISHED) {
        return holdsRunsResult(copied, info.job_id);
    }
    return !result || (info.status == JobStatusEnum::UNKNOWN && *result == HardwarePropertyValue(false));
}

// A run that discarded its result gives RESULT_DATA_DISCARDED; the workstation
// is never asked for it.
bool fetch(LinkJsonSession& session, GetHardwarePropertyJob& job)
{
    const auto fetched = session.getJobResultData(job);
    if (fetched || fetched.error().code != ErrorCodeEnum::ID_NOT_FOUND ||
        fetched.error().message_parameters.empty() ||
        fetched.error().message_parameters[0] != ErrorParameter(std::string("job result resource"))) {
        return true;
    }
    const auto run = runOf(std::get<std::string>(fetched.error().message_parameters[2]));
    return !run || *run % 2 == 0;
}

// A wait that reports the job's end finds the job holding that end and its result.
bool wait(LinkJsonSession& session, GetHardwarePropertyJob& job)
{
    const std::string waitedFor = job.getLastJobId();
    const ErrorObject ended = session.waitForJobToFinish(job);
    const JobInfo info = job.getLastJobInfoSnapshot();
    const bool holds = holdsRunsResult(job, info.job_id);
    // Judged where the wait and the readings after it are of one run.
    if (ended.code != ErrorCodeEnum::NONE || waitedFor.empty() || info.job_id != waitedFor ||
        job.getLastJobId() != waitedFor) {
        return true;
    }
    return info.status == JobStatusEnum::FINISHED && holds;
}

class RunStateReaders : public testing::TestWithParam<ReaderCase> {};

TEST_P(RunStateReaders, ReadOneRunWhole)
{
    constexpr int runs = 3000;
    Session s;
    GetHardwarePropertyJob job(GetHardwarePropertyParameters{"A", "K"});
    std::atomic<bool> done{false};
    int readings = 0;
    int falseReadings = 0;
    std::jthread reader([&] {
        while (!done.load()) {
            ++readings;
            falseReadings += GetParam().read(*s.session, job) ? 0 : 1;
        }
    });
    std::vector<std::string> failedRuns;
    const auto bound = std::chrono::steady_clock::now() + 20s;
    int ran = 0;
    for (; ran < runs && std::chrono::steady_clock::now() < bound; ++ran) {
        JobOptions options;
        options.discard_result_data = ran % 2 == 0;
        job.setJobOptions(options);
        if (const ErrorObject error = s.session->doJob(job); error != ErrorObject{}) {
            failedRuns.push_back(std::string(errorCodeName(error.code)));
        }
    }
    done.store(true);
    reader.join();

    EXPECT_EQ(failedRuns, std::vector<std::string>{});
    EXPECT_GT(readings, 0);
    EXPECT_EQ(falseReadings, 0) << falseReadings << " false readings of " << readings << " over " << ran << " runs";
}

INSTANTIATE_TEST_SUITE_P(Readers, RunStateReaders,
                         testing::Values(ReaderCase{"status_then_result", statusThenResult},
                                         ReaderCase{"information_then_result", informationThenResult},
                                         ReaderCase{"copy", copy}, ReaderCase{"fetch", fetch},
                                         ReaderCase{"wait", wait}),
                         CaseName());

// A job on which another run begins, with the other options and an id of its
// own, right after each reading of its last run: the widest window a thread
// rerunning it can open between two readings.
class RerunAfterEachReading : public OcvJob {
public:
    RerunAfterEachReading(std::int32_t run, bool discards) : OcvJob(OcvParameters{1, 10}, {}, {})
    {
        runAs(run, discards);
    }

    std::string getLastJobId() const override
    {
        std::string id = OcvJob::getLastJobId();
        rerun();
        return id;
    }
    LastRun getLastRun() const override
    {
        LastRun run = OcvJob::getLastRun();
        rerun();
        return run;
    }

private:
    void runAs(std::int32_t run, bool discards)
    {
        JobOptions options;
        options.discard_result_data = discards;
        beginRun(options);
        JobInfo started;
        started.job_id = jobIdOf(run);
        started.status = JobStatusEnum::FINISHED;
        setLastJobInfo(started);
    }

    void rerun() const
    {
        auto& job = const_cast<RerunAfterEachReading&>(*this);
        const LastRun last = OcvJob::getLastRun();
        job.runAs(*runOf(last.jobId) + 1, !last.options.discard_result_data);
    }
};

struct FetchCase {
    const char* name;
    bool discards;
    // What the fetch of that run gives: the workstation's result (here a
    // resource without a header), or RESULT_DATA_DISCARDED without a question.
    ErrorObject fetched;
};

class FetchBesideAReRun : public testing::TestWithParam<FetchCase> {};

TEST_P(FetchBesideAReRun, IsJudgedByTheOptionsOfTheRunWhoseIdItAsksFor)
{
    Session s;
    // Runs 1 and 2 as the workstation knows them: run 1 discarded its result, run 2 kept it.
    for (bool discards : {true, false}) {
        GetHardwarePropertyJob started(GetHardwarePropertyParameters{"A", "K"});
        started.setJobOptions(JobOptions{false, discards});
        ASSERT_EQ(s.session->doJob(started), ErrorObject{});
    }
    RerunAfterEachReading job(GetParam().discards ? 1 : 2, GetParam().discards);

    const auto fetched = s.session->getJobResultData(job);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(errorCodeName(fetched.error().code), errorCodeName(GetParam().fetched.code));
    EXPECT_EQ(fetched.error().getMessageFormatted(), GetParam().fetched.getMessageFormatted());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FetchBesideAReRun,
    testing::Values(FetchCase{"discarded", true, ErrorFactory::makeError<ErrorCodeEnum::RESULT_DATA_DISCARDED>()},
                    FetchCase{"kept", false,
                              ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                                  "result data header is not an object")}),
    CaseName());

} // namespace
