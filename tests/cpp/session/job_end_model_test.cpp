// A model test of how job runs end: seeded random sequences of what a
// workstation may send while one to three runs wait for their jobs, over the
// fake transport and on the test's clock. After each sequence:
// - no exception left the session (nor was one caught inside it);
// - once the connection ended or the operations were cancelled, every run had ended;
// - a run whose JOB_DONE came (and could be parsed) had ended;
// - no run ended with NONE unless a readable FINISHED JOB_DONE of its own came,
//   or a readable FINISHED answer about its own job (not for a job whose result
//   only its JOB_DONE carries: then only that JOB_DONE, whose result it holds);
// - no job was asked about more than once per pause.
//
// The suite runs a fixed list of seeds. JOB_END_MODEL_SEEDS=N runs N more,
// from JOB_END_MODEL_FIRST_SEED (default 1000), for a longer search:
//   JOB_END_MODEL_SEEDS=100000 build/test/tests/test_session --gtest_filter='JobEndModel.*'
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "captured_streams.hpp"
#include "fake_transport.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "recorder.hpp"
#include "session_test_access.hpp"
#include "support/error_object_print.hpp"
#include "support/test_job.hpp"

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* loneSurrogate = "\\ud800";

// One job run of the model and what the workstation told of it.
struct ModelRun {
    std::string jobId;
    // A job whose result comes only with its JOB_DONE (GetDateTimeJob), else a job without a result.
    bool resultOnlyInJobDone = false;
    std::unique_ptr<AbstractMeasurementJob> job;
    json::value requestId;
    bool startReplied = false;
    // The first JOB_DONE of its own that was not dropped: none yet, or whether
    // it was a readable FINISHED one, with the result it carried.
    std::optional<bool> firstJobDoneFinished;
    std::string firstJobDoneResult;
    bool finishedAnswer = false;
    std::future<ErrorObject> outcome;
};

class Model {
public:
    explicit Model(std::uint64_t seed) : random(seed) {}
    ~Model()
    {
        // A run still waiting, after a failure, ends here instead of hanging the test.
        for (auto& run : runs) {
            while (run->outcome.valid() && run->outcome.wait_for(100ms) != std::future_status::ready) {
                session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
            }
        }
    }
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Runs one sequence; the failures name the seed and the steps taken.
    void run()
    {
        world->script.responder = [this](FakeTransport& transport, const json::object& request) {
            respond(transport, request);
        };
        ASSERT_EQ(session->connect(), ErrorObject{});
        const int timeouts[] = {0, 50, 200, 1000};
        requestTimeoutMs = timeouts[pick(4)];
        session->setRequestTimeout(requestTimeoutMs);
        pauseMs = std::max(requestTimeoutMs, LinkJsonSession::JOB_CHECK_PAUSE_FLOOR_MS);
        note("request time-out " + std::to_string(requestTimeoutMs));

        startRuns(1 + pick(3));
        const std::size_t steps = 5 + pick(40);
        for (std::size_t step = 0; step < steps; ++step) {
            takeStep();
        }
        // Time passes, so that the questions under way are answered or asked again.
        for (std::size_t tick = pick(8); tick > 0; --tick) {
            passTime();
        }
        checkEndsSoFar();
        end();
        checkOutcomes();
        cleanUp();
    }

    // The steps taken, and the answers given to the questions about the jobs.
    std::string log() const
    {
        std::lock_guard lock(questionsMutex);
        return steps.str() + "answers:\n" + answers.str();
    }

private:
    std::size_t pick(std::size_t n)
    {
        std::lock_guard lock(randomMutex);
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    }

    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

    void note(const std::string& text) { steps << text << "\n"; }

    void deliver(const std::string& text)
    {
        world->transport().deliverText(text);
        settle();
    }

    // Waits until the transport's thread has handled everything delivered so
    // far, the answers that its handling brought about included.
    void settle()
    {
        for (;;) {
            const std::size_t posted = answersPosted;
            world->transport().drain();
            if (posted == answersPosted) {
                return;
            }
        }
    }

    void startRuns(std::size_t count)
    {
        for (std::size_t n = 0; n < count; ++n) {
            auto run = std::make_unique<ModelRun>();
            run->jobId = "job-" + std::to_string(10000 + n);
            run->resultOnlyInJobDone = chance(50);
            if (run->resultOnlyInJobDone) {
                run->job = std::make_unique<GetDateTimeJob>();
            } else {
                run->job = std::make_unique<TestJob>();
            }
            const std::size_t sent = sentRequests.size();
            const std::size_t timing = world->clock.pending().size();
            run->outcome = std::async(std::launch::async, [this, job = run->job.get()] { return session->doJob(*job); });
            ASSERT_TRUE(sentRequests.waitFor(sent + 1));
            // Its start's time-out runs, so that every time-out that follows is started in a known order.
            ASSERT_TRUE(world->clock.waitForPending(timing + 1));
            run->requestId = sentRequests.snapshot().back().at("request_id");
            note("run " + std::to_string(n) + (run->resultOnlyInJobDone ? " (result in its JOB_DONE)" : ""));
            runs.push_back(std::move(run));
        }
    }

    void takeStep()
    {
        const std::size_t kind = pick(100);
        const std::size_t n = pick(runs.size());
        ModelRun& run = *runs[n];
        if (kind < 20) {
            startReply(run, n);
        } else if (kind < 50) {
            jobDone(run, n);
        } else if (kind < 55) {
            jobDoneOfNoRun(run);
        } else if (kind < 70) {
            note("unreadable message");
            deliver(std::string(R"({"type":"EVENT","event":{"note":")") + loneSurrogate + R"("}})");
        } else {
            passTime();
        }
    }

    void startReply(ModelRun& run, std::size_t n)
    {
        if (run.startReplied) {
            return;
        }
        run.startReplied = true;
        json::object reply{{"type", "REPLY"}, {"request_id", run.requestId}, {"status", "SUCCESS"}};
        const std::size_t form = pick(10);
        if (form < 6) {
            reply["job_info"] = {{"job_id", run.jobId}, {"status", "PENDING"}};
        } else if (form < 7) {
            reply["job_info"] = {{"job_id", run.jobId}, {"status", "PENDING"}, {"job_meta", {{"a", 1}}}};
        }
        note("start reply " + std::to_string(n) + ": " + json::serialize(reply));
        deliver(json::serialize(reply));
    }

    void jobDone(ModelRun& run, std::size_t n)
    {
        static const char* const forms[] = {
            "finished", "finished", "finished", "failed", "failed without error", "failed with its own error",
            "deleted", "running", "paused", "dropped", "no job_info", "job_info an array", "no job_id",
            "status a number", "job_meta unreadable", "parameters unreadable"};
        const std::string form = forms[pick(std::size(forms))];
        json::object jobInfo{{"job_id", run.jobId}, {"status", "FINISHED"}, {"status_detail", "RUN_TO_COMPLETION"}};
        json::object message{{"type", "JOB_DONE"}, {"request_id", run.requestId}};
        const std::string dateTime = "2025-01-0" + std::to_string(1 + pick(9)) + "T00:00:00";
        bool readableFinished = false;
        if (form == "finished") {
            readableFinished = true;
            if (run.resultOnlyInJobDone) {
                message["result"] = {{"datetime", dateTime}};
            }
        } else if (form == "failed") {
            jobInfo["status"] = "FAILED";
            jobInfo["error"] = {{"number", 262145}, {"code", "QUEUE_FULL"}, {"message", "full"}};
        } else if (form == "failed without error") {
            jobInfo["status"] = "FAILED";
        } else if (form == "failed with its own error") {
            jobInfo["status"] = "FAILED";
            message["error"] = {{"number", 65539}, {"code", "STOPPED_MANUALLY"}, {"message", "manually stopped"}};
        } else if (form == "deleted") {
            jobInfo["status"] = "DELETED";
        } else if (form == "running") {
            jobInfo["status"] = "RUNNING";
        } else if (form == "paused") {
            jobInfo["status"] = "PAUSED";
        } else if (form == "no job_id") {
            jobInfo.erase("job_id");
        } else if (form == "status a number") {
            jobInfo["status"] = 3;
        } else if (form == "job_meta unreadable") {
            jobInfo["job_meta"] = {{"a", 1}};
        } else if (form == "parameters unreadable") {
            jobInfo["type"] = "cv";
            jobInfo["parameters"] = json::object();
        }
        if (form == "no job_info") {
            message["error"] = {{"number", 0}, {"code", "NONE"}, {"message", ""}};
        } else if (form == "job_info an array") {
            message["job_info"] = json::array{jobInfo};
        } else {
            message["job_info"] = jobInfo;
        }
        std::string text = json::serialize(message);
        if (form == "dropped") {
            text.insert(text.size() - 1, std::string(R"(,"note":")") + loneSurrogate + "\"");
        } else if (!run.firstJobDoneFinished) {
            run.firstJobDoneFinished = readableFinished;
            run.firstJobDoneResult = readableFinished && run.resultOnlyInJobDone ? dateTime : "";
        }
        note("JOB_DONE " + std::to_string(n) + " (" + form + "): " + text);
        deliver(text);
    }

    void jobDoneOfNoRun(ModelRun& run)
    {
        json::object message{{"type", "JOB_DONE"},
                             {"request_id", "no-such-start"},
                             {"job_info", {{"job_id", run.jobId}, {"status", "FINISHED"}}}};
        note("JOB_DONE of no run: " + json::serialize(message));
        deliver(json::serialize(message));
    }

    void passTime()
    {
        if (world->clock.fireNext()) {
            settle();
            note("time " + std::to_string(world->clock.nowMs()));
        }
    }

    // Answers a question about a job as the model picks, on the thread that asks.
    void respond(FakeTransport& transport, const json::object& request)
    {
        sentRequests.add(request);
        if (request.at("do") != "/job/info") {
            return;
        }
        const std::string jobId(request.at("job_id").as_string());
        {
            std::lock_guard lock(questionsMutex);
            questions[jobId].push_back(world->clock.nowMs());
        }
        static const char* const forms[] = {
            "none", "none", "running", "running", "pending", "unknown", "paused", "finished", "finished",
            "failed", "failed without error", "deleted", "another job", "no job_id", "null job_id", "no job_info",
            "status a number", "job_meta unreadable", "timed out", "not found", "connection closed", "dropped"};
        const std::string form = forms[pick(std::size(forms))];
        if (form == "none") {
            noteAnswer(jobId, "no answer");
            return;
        }
        json::object jobInfo{{"job_id", jobId}, {"status", "RUNNING"}};
        json::object reply{{"type", "REPLY"}, {"request_id", request.at("request_id")}, {"status", "SUCCESS"}};
        if (form == "pending") {
            jobInfo["status"] = "PENDING";
        } else if (form == "unknown") {
            jobInfo["status"] = "UNKNOWN";
        } else if (form == "paused") {
            jobInfo["status"] = "PAUSED";
        } else if (form == "finished") {
            jobInfo["status"] = "FINISHED";
            std::lock_guard lock(questionsMutex);
            finishedAnswers.push_back(jobId);
        } else if (form == "failed") {
            jobInfo["status"] = "FAILED";
            jobInfo["error"] = {{"number", 262145}, {"code", "QUEUE_FULL"}, {"message", "full"}};
        } else if (form == "failed without error") {
            jobInfo["status"] = "FAILED";
        } else if (form == "deleted") {
            jobInfo["status"] = "DELETED";
        } else if (form == "another job") {
            jobInfo["job_id"] = "job-99999";
            jobInfo["status"] = "FINISHED";
        } else if (form == "no job_id") {
            jobInfo.erase("job_id");
            jobInfo["status"] = "FINISHED";
        } else if (form == "null job_id") {
            jobInfo["job_id"] = nullptr;
            jobInfo["status"] = "FINISHED";
        } else if (form == "status a number") {
            jobInfo["status"] = 3;
        } else if (form == "job_meta unreadable") {
            jobInfo["status"] = "FINISHED";
            jobInfo["job_meta"] = {{"a", 1}};
        }
        if (form == "timed out" || form == "not found" || form == "connection closed") {
            reply["status"] = "FAILED";
            reply["error"] = form == "timed out" ? json::object{{"number", 4103}, {"code", "OPERATION_TIMED_OUT"},
                                                                {"message", "operation timed out"}}
                             : form == "not found"
                                 ? json::object{{"number", 16400}, {"code", "ID_NOT_FOUND"}, {"message", "gone"}}
                                 : json::object{{"number", 4100}, {"code", "CONNECTION_WAS_CLOSED"}, {"message", "m"}};
        } else if (form != "no job_info") {
            reply["job_info"] = jobInfo;
        }
        std::string text = json::serialize(reply);
        if (form == "dropped") {
            text.insert(text.size() - 1, std::string(R"(,"note":")") + loneSurrogate + "\"");
        }
        noteAnswer(jobId, text);
        ++answersPosted;
        transport.deliverText(std::move(text));
    }

    void noteAnswer(const std::string& jobId, const std::string& answer)
    {
        std::lock_guard lock(questionsMutex);
        answers << "  asked about " << jobId << " at " << world->clock.nowMs() << ": " << answer << "\n";
    }

    // A run whose outcome was taken has ended.
    bool ended(ModelRun& run, std::chrono::milliseconds within)
    {
        return !run.outcome.valid() || run.outcome.wait_for(within) == std::future_status::ready;
    }

    void checkEndsSoFar()
    {
        for (std::size_t n = 0; n < runs.size(); ++n) {
            if (runs[n]->firstJobDoneFinished) {
                EXPECT_TRUE(ended(*runs[n], 5s)) << "run " << n << " got its JOB_DONE but did not end";
            }
        }
    }

    void end()
    {
        const std::size_t how = pick(3);
        if (how == 0) {
            note("end: nothing");
            return;
        }
        if (how == 1) {
            note("end: cancel");
            session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
        } else {
            note("end: connection lost");
            world->transport().loseConnection();
            settle();
        }
        for (std::size_t n = 0; n < runs.size(); ++n) {
            EXPECT_TRUE(ended(*runs[n], 5s)) << "run " << n << " did not end with the connection or the cancellation";
        }
    }

    void checkOutcomes()
    {
        std::vector<std::string> finished;
        {
            std::lock_guard lock(questionsMutex);
            finished = finishedAnswers;
        }
        for (std::size_t n = 0; n < runs.size(); ++n) {
            ModelRun& run = *runs[n];
            if (!run.outcome.valid() || !ended(run, 0ms)) {
                continue;
            }
            ErrorObject result;
            try {
                result = run.outcome.get();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "run " << n << " raised: " << e.what();
                continue;
            }
            const bool finishedAnswered = std::ranges::find(finished, run.jobId) != finished.end();
            const bool finishedJobDone = run.firstJobDoneFinished.value_or(false);
            const JobStatusEnum status = run.resultOnlyInJobDone
                                             ? dynamic_cast<GetDateTimeJob&>(*run.job).getLastJobInfoSnapshot().status
                                             : dynamic_cast<TestJob&>(*run.job).lastJobInfoCopy().status;
            if (result.code != ErrorCodeEnum::NONE) {
                EXPECT_NE(status, JobStatusEnum::FINISHED) << "run " << n << " ended FINISHED with " << result.message;
                continue;
            }
            EXPECT_EQ(status, JobStatusEnum::FINISHED) << "run " << n << " ended with NONE";
            if (run.resultOnlyInJobDone) {
                EXPECT_TRUE(finishedJobDone) << "run " << n << " ended with NONE without its JOB_DONE";
                EXPECT_EQ(dynamic_cast<GetDateTimeJob&>(*run.job).getJobResult(), run.firstJobDoneResult)
                    << "run " << n;
            } else {
                EXPECT_TRUE(finishedJobDone || finishedAnswered)
                    << "run " << n << " ended with NONE without a FINISHED JOB_DONE or answer";
            }
        }
        std::lock_guard lock(questionsMutex);
        for (const auto& [jobId, times] : questions) {
            for (std::size_t i = 1; i < times.size(); ++i) {
                EXPECT_GE(times[i] - times[i - 1], pauseMs)
                    << jobId << " was asked about at " << times[i - 1] << " and again at " << times[i];
            }
        }
    }

    void cleanUp()
    {
        session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
        for (std::size_t n = 0; n < runs.size(); ++n) {
            EXPECT_TRUE(ended(*runs[n], 5s)) << "run " << n << " did not end with the last cancellation";
        }
        settle();
        EXPECT_EQ(LinkJsonSessionTestAccess::jobChecks(*session), 0u);
        EXPECT_EQ(LinkJsonSessionTestAccess::waitingCount(*session), 0u);
        EXPECT_EQ(streams.err.str().find("issue handling"), std::string::npos)
            << "an exception was caught inside the session:\n"
            << streams.err.str();
    }

    CapturedStreams streams;
    std::mutex randomMutex;
    std::mt19937_64 random;
    std::ostringstream steps;
    int requestTimeoutMs = 0;
    int pauseMs = 0;
    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    std::unique_ptr<LinkJsonSession> session = makeFakeSession(world);
    Recorder<json::object> sentRequests;
    std::atomic<std::size_t> answersPosted{0};
    std::vector<std::unique_ptr<ModelRun>> runs;
    mutable std::mutex questionsMutex;
    std::map<std::string, std::vector<std::int64_t>> questions;
    std::vector<std::string> finishedAnswers;
    std::ostringstream answers;
};

void runSeed(std::uint64_t seed)
{
    Model model(seed);
    model.run();
    if (testing::Test::HasFailure()) {
        ADD_FAILURE() << "seed " << seed << ":\n" << model.log();
    }
}

std::uint64_t environmentNumber(const char* name, std::uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

} // namespace

TEST(JobEndModel, RandomSequencesOfWorkstationMessages)
{
    for (std::uint64_t seed = 1; seed <= 300 && !HasFailure(); ++seed) {
        runSeed(seed);
    }
    const std::uint64_t first = environmentNumber("JOB_END_MODEL_FIRST_SEED", 1000);
    const std::uint64_t more = environmentNumber("JOB_END_MODEL_SEEDS", 0);
    for (std::uint64_t seed = first; seed < first + more && !HasFailure(); ++seed) {
        runSeed(seed);
    }
}
