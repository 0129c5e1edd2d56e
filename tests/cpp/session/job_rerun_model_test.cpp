// A model test of jobs run again and again: seeded random sequences in which
// two job objects are run, each run interrupted or not, its start answered at
// once, late, twice, with a failure, never, or as the run is interrupted, its
// job finished, every operation cancelled, the connection lost and made anew,
// the time-outs passing one by one, and a job destroyed, or replaced by its
// copy, between its runs, over the fake transport and on the test's clock.
// After every step:
// - each job names the id of its latest run as the workstation gave it, or
//   none ("" before the start reply and after a start that was given up,
//   "void" for a start that the workstation refused), never that of an earlier
//   run or of the other job;
// - a start reply that comes after its run was interrupted or cancelled, or
//   after its start timed out, gives the job its id exactly when it comes
//   within its time-out, over the same connection, while the job lives and
//   has begun no other run; an interrupted or cancelled job stays FAILED,
//   STOPPED_BY_USER then;
// - every run ended as what ended it says (its JOB_DONE, its interruption,
//   the cancellation, the loss, its failed or timed-out start);
// - a job without an id is refused by the wait for its end and the result
//   fetch at once, without a request.
// At the end, once every time-out has passed, no late start and nothing else
// waits in the session.
//   JOB_RERUN_MODEL_SEEDS=3000 build/test/tests/test_session --gtest_filter='JobRerunModelSearch.*'
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "fake_transport.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_reply.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "recorder.hpp"
#include "session_test_access.hpp"
#include "support/error_object_print.hpp"
#include "support/interruptible_call.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace job_rerun_model_test {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr int requestTimeoutMs = 1000;

struct ModelRun {
    std::size_t slot = 0;
    // The job object of the slot that the run ran, counted from 0.
    std::uint64_t generation = 0;
    json::value requestId;
    std::unique_ptr<InterruptibleCall<ErrorObject>> call;
    // The workstation's id, once a successful start reply was sent.
    std::string jobId;
    bool replied = false;
    bool ended = false;
    // Interrupted before its start reply came, its late start waits for the reply within its time-out.
    bool lateOpen = false;
    // What the run is to end with, once it has ended: NONE, STOPPED_MANUALLY, or any other error.
    std::optional<ErrorCodeEnum> expectedEnd;
};

struct ModelSlot {
    std::unique_ptr<OcvJob> job = std::make_unique<OcvJob>(OcvParameters{1, 10}, std::map<std::string, std::string>{},
                                                           std::vector<std::shared_ptr<AbstractStopCondition>>{});
    std::uint64_t generation = 0;
    // The run of the job that has begun last, and whether it still runs.
    std::optional<std::size_t> latest;
    std::string expectedId;
    // The job was interrupted and keeps STOPPED_BY_USER whatever id comes later.
    bool givenUp = false;
};

// What each time-out waiting on the test's clock belongs to, in the order they were started.
struct ModelTimeout {
    enum Kind { START, LATE_START, OTHER } kind;
    std::size_t run = 0;
    std::int64_t dueMs = 0;
};

class RerunModel {
public:
    explicit RerunModel(std::uint64_t seed) : random(seed)
    {
        world->script.responder = [this](FakeTransport& transport, const json::object& request) {
            requests.add(request);
            // A question about a job's state, after a message the session could not route, finds it running.
            if (request.at("do").as_string() == "/job/info") {
                transport.deliverText(json::serialize(json::object{
                    {"type", "REPLY"},
                    {"request_id", request.at("request_id")},
                    {"status", "SUCCESS"},
                    {"job_info", {{"job_id", request.at("job_id")}, {"status", "RUNNING"}}}}));
            }
        };
        EXPECT_EQ(session->connect(), ErrorObject{});
        session->setRequestTimeout(requestTimeoutMs);
    }
    // What still runs after a failure is cancelled, and has ended before its job goes.
    ~RerunModel()
    {
        if (std::ranges::any_of(runs, [](const auto& run) { return !run->ended; })) {
            session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
        }
        runs.clear();
    }
    RerunModel(const RerunModel&) = delete;
    RerunModel& operator=(const RerunModel&) = delete;

    void run()
    {
        const std::size_t steps = 10 + pick(60);
        for (std::size_t step = 0; step < steps && !testing::Test::HasFailure(); ++step) {
            takeStep();
            if (!testing::Test::HasFailure()) {
                check();
            }
        }
        if (testing::Test::HasFailure()) {
            return;
        }
        // Every run still waiting is interrupted, and every time-out passes.
        for (std::size_t r = 0; r < runs.size(); ++r) {
            if (!runs[r]->ended) {
                interrupt(r);
            }
        }
        for (int n = 0; n < 1000 && !timeouts.empty(); ++n) {
            passTime();
        }
        check();
        EXPECT_EQ(LinkJsonSessionTestAccess::lateStartCount(*session), 0u);
        EXPECT_EQ(LinkJsonSessionTestAccess::waitingCount(*session), 0u);
    }

    std::string log() const { return steps.str(); }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); }

    void note(const std::string& text) { steps << text << "\n"; }

    void deliver(const json::object& message)
    {
        world->transport().deliverText(json::serialize(message));
        settle();
    }

    // Until the I/O thread has handled everything, also the answers to the
    // questions that what it handled made it ask.
    void settle()
    {
        std::size_t sent = 0;
        std::size_t waiting = 0;
        do {
            sent = requests.size();
            waiting = world->clock.pending().size();
            world->transport().drain();
        } while (sent != requests.size() || waiting != world->clock.pending().size());
    }

    std::vector<std::size_t> runsWhere(auto&& wanted) const
    {
        std::vector<std::size_t> found;
        for (std::size_t r = 0; r < runs.size(); ++r) {
            if (wanted(*runs[r])) {
                found.push_back(r);
            }
        }
        return found;
    }

    void takeStep()
    {
        switch (pick(12)) {
        case 0:
        case 1: {
            const std::size_t slot = pick(slots.size());
            if (!slots[slot].latest || runs[*slots[slot].latest]->ended) {
                start(slot);
            }
            break;
        }
        case 2: {
            // A start reply: to a run that waits for it, or late, to one given up.
            const auto unanswered = runsWhere([](const ModelRun& run) { return !run.replied; });
            if (!unanswered.empty()) {
                reply(unanswered[pick(unanswered.size())], pick(5) != 0);
            }
            break;
        }
        case 3: {
            // The same start answered again, or its JOB_DONE for a run given up: no request awaits either.
            const auto answered = runsWhere([](const ModelRun& run) { return run.replied && !run.jobId.empty(); });
            if (!answered.empty()) {
                repeat(answered[pick(answered.size())]);
            }
            break;
        }
        case 4: {
            const auto started = runsWhere([](const ModelRun& run) { return !run.ended && run.replied; });
            if (!started.empty()) {
                finish(started[pick(started.size())]);
            }
            break;
        }
        case 5: {
            const auto waiting = runsWhere([](const ModelRun& run) { return !run.ended; });
            if (!waiting.empty()) {
                interrupt(waiting[pick(waiting.size())]);
            }
            break;
        }
        case 6:
            if (pick(3) == 0) {
                cancel();
            }
            break;
        case 7:
            passTime();
            break;
        case 8: {
            const std::size_t slot = pick(slots.size());
            if (!slots[slot].latest || runs[*slots[slot].latest]->ended) {
                note("destroy job " + std::to_string(slot));
                const std::uint64_t next = slots[slot].generation + 1;
                slots[slot] = ModelSlot{};
                slots[slot].generation = next;
            }
            break;
        }
        case 9: {
            // The job goes, and a copy of it takes its place: the copy takes no late start of the job's runs.
            const std::size_t slot = pick(slots.size());
            if (!slots[slot].latest || runs[*slots[slot].latest]->ended) {
                note("copy job " + std::to_string(slot));
                slots[slot].job = std::make_unique<OcvJob>(*slots[slot].job);
                ++slots[slot].generation;
            }
            break;
        }
        case 10: {
            const auto unanswered = runsWhere([](const ModelRun& run) { return !run.ended && !run.replied; });
            if (!unanswered.empty()) {
                interruptAsItsReplyComes(unanswered[pick(unanswered.size())]);
            }
            break;
        }
        case 11:
            if (pick(4) == 0) {
                loseConnection();
            }
            break;
        }
    }

    // The reply and the interruption come together: whichever the session
    // takes first, the job has the reply's id.
    void interruptAsItsReplyComes(std::size_t r)
    {
        ModelRun& run = *runs[r];
        run.replied = true;
        run.jobId = "job-" + std::to_string(1000 + r);
        note("interrupt " + std::to_string(r) + " as its reply comes");
        world->transport().deliverText(json::serialize(json::object{{"type", "REPLY"},
                                                                    {"request_id", run.requestId},
                                                                    {"status", "SUCCESS"},
                                                                    {"job_info", {{"job_id", run.jobId}, {"status", "RUNNING"}}}}));
        run.call->interrupt();
        awaitEnd(r, ErrorCodeEnum::STOPPED_MANUALLY);
        slots[run.slot].givenUp = true;
        slots[run.slot].expectedId = run.jobId;
        tagTimeouts(ModelTimeout::OTHER, 0);
    }

    // The connection is lost, and made anew: no start reply comes over the old one.
    void loseConnection()
    {
        note("connection lost");
        world->transport().loseConnection();
        for (std::size_t r = 0; r < runs.size(); ++r) {
            ModelRun& run = *runs[r];
            run.lateOpen = false;
            if (run.ended) {
                continue;
            }
            awaitEnd(r, ErrorCodeEnum::CONNECTION_WAS_CLOSED);
            // A start that has not been answered names no id: whether the job was made is unknown.
            if (!run.replied) {
                slots[run.slot].expectedId = "";
            }
            // No reply comes any more for a run of the old connection.
            run.replied = true;
        }
        session->disconnect();
        ASSERT_EQ(session->connect(), ErrorObject{});
        ASSERT_EQ(LinkJsonSessionTestAccess::lateStartCount(*session), 0u);
        ASSERT_TRUE(world->clock.pending().empty()) << "time-outs of the old connection wait on";
        timeouts.clear();
    }

    // Tags the time-outs started since the last step.
    void tagTimeouts(ModelTimeout::Kind kind, std::size_t run)
    {
        settle();
        const auto durations = world->clock.pending();
        ASSERT_GE(durations.size(), timeouts.size()) << "a time-out went without the model firing it";
        for (std::size_t i = timeouts.size(); i < durations.size(); ++i) {
            timeouts.push_back({kind, run, world->clock.nowMs() + durations[i]});
            kind = ModelTimeout::OTHER;
        }
    }

    void start(std::size_t slot)
    {
        ModelSlot& s = slots[slot];
        const std::size_t index = runs.size();
        auto run = std::make_unique<ModelRun>();
        run->slot = slot;
        run->generation = s.generation;
        const std::size_t sentBefore = requestsTo("/job/start").size();
        const std::size_t timersBefore = timeouts.size();
        OcvJob* job = s.job.get();
        run->call = std::make_unique<InterruptibleCall<ErrorObject>>([this, job] { return session->doJob(*job); });
        ASSERT_TRUE(becomesTrueWithin(5s, [&] {
            return requestsTo("/job/start").size() > sentBefore && world->clock.pending().size() > timersBefore;
        })) << "the start did not leave";
        run->requestId = requestsTo("/job/start").back().at("request_id");
        note("start " + std::to_string(index) + " of job " + std::to_string(slot) + " as " +
             json::serialize(run->requestId));
        runs.push_back(std::move(run));
        s.latest = index;
        s.expectedId = "";
        s.givenUp = false;
        tagTimeouts(ModelTimeout::START, index);
    }

    void reply(std::size_t r, bool success)
    {
        ModelRun& run = *runs[r];
        run.replied = true;
        json::object message{{"type", "REPLY"}, {"request_id", run.requestId}};
        if (success) {
            run.jobId = "job-" + std::to_string(1000 + r);
            message["status"] = "SUCCESS";
            message["job_info"] = {{"job_id", run.jobId}, {"status", "RUNNING"}};
        } else {
            message["status"] = "ERROR";
            message["error"] = json::value_from(ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("x", "y", "z"));
        }
        note(std::string(success ? "reply " : "failed reply ") + std::to_string(r) + (run.ended ? " late" : ""));
        const bool lateOpen = std::exchange(run.lateOpen, false);
        deliver(message);
        ModelSlot& s = slots[run.slot];
        const bool jobLives = s.generation == run.generation;
        if (!run.ended) {
            if (!success) {
                awaitEnd(r, ErrorCodeEnum::ID_NOT_FOUND);
                s.expectedId = "void";
            } else {
                s.expectedId = run.jobId;
            }
        } else if (success && lateOpen && jobLives && s.latest == r) {
            s.expectedId = run.jobId;
        }
        tagTimeouts(ModelTimeout::OTHER, 0);
    }

    void repeat(std::size_t r)
    {
        ModelRun& run = *runs[r];
        if (run.ended && pick(2) == 0) {
            note("JOB_DONE of " + std::to_string(r) + " given up");
            deliver(json::object{{"type", "JOB_DONE"},
                                 {"request_id", run.requestId},
                                 {"job_info", {{"job_id", run.jobId}, {"status", "FINISHED"}}}});
        } else {
            note("reply " + std::to_string(r) + " again");
            deliver(json::object{{"type", "REPLY"},
                                 {"request_id", run.requestId},
                                 {"status", "SUCCESS"},
                                 {"job_info", {{"job_id", run.jobId}, {"status", "RUNNING"}}}});
        }
        tagTimeouts(ModelTimeout::OTHER, 0);
    }

    void finish(std::size_t r)
    {
        ModelRun& run = *runs[r];
        note("JOB_DONE of " + std::to_string(r));
        deliver(json::object{{"type", "JOB_DONE"},
                             {"request_id", run.requestId},
                             {"job_info", {{"job_id", run.jobId}, {"status", "FINISHED"}}}});
        awaitEnd(r, ErrorCodeEnum::NONE);
        tagTimeouts(ModelTimeout::OTHER, 0);
    }

    void interrupt(std::size_t r)
    {
        ModelRun& run = *runs[r];
        note("interrupt " + std::to_string(r));
        run.call->interrupt();
        awaitEnd(r, ErrorCodeEnum::STOPPED_MANUALLY);
        slots[run.slot].givenUp = true;
        if (!run.replied) {
            run.lateOpen = true;
            tagTimeouts(ModelTimeout::LATE_START, r);
        } else {
            tagTimeouts(ModelTimeout::OTHER, 0);
        }
    }

    void cancel()
    {
        note("cancel");
        session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
        // A run whose start has not been answered is given up as an
        // interrupted one: its late start waits for the reply, those of the
        // runs started in the order of their request ids.
        std::vector<std::size_t> lateStarts;
        for (std::size_t r = 0; r < runs.size(); ++r) {
            ModelRun& run = *runs[r];
            if (run.ended) {
                continue;
            }
            awaitEnd(r, ErrorCodeEnum::STOPPED_MANUALLY);
            slots[run.slot].givenUp = true;
            if (!run.replied) {
                run.lateOpen = true;
                lateStarts.push_back(r);
            }
        }
        std::ranges::sort(lateStarts, {}, [this](std::size_t r) { return runs[r]->requestId.as_string(); });
        settle();
        const auto durations = world->clock.pending();
        ASSERT_GE(durations.size(), timeouts.size() + lateStarts.size()) << "a late start went without its time-out";
        for (std::size_t i = timeouts.size(), n = 0; i < durations.size(); ++i, ++n) {
            const bool late = n < lateStarts.size();
            timeouts.push_back({late ? ModelTimeout::LATE_START : ModelTimeout::OTHER, late ? lateStarts[n] : 0,
                                world->clock.nowMs() + durations[i]});
        }
    }

    // The clock moves on to the next time-out due, as ManualClock::fireNext picks it.
    void passTime()
    {
        if (timeouts.empty()) {
            return;
        }
        std::size_t index = 0;
        for (std::size_t i = 1; i < timeouts.size(); ++i) {
            if (timeouts[i].dueMs < timeouts[index].dueMs) {
                index = i;
            }
        }
        const ModelTimeout fired = timeouts[index];
        timeouts.erase(timeouts.begin() + static_cast<std::ptrdiff_t>(index));
        ASSERT_TRUE(world->clock.fireNext());
        settle();
        if (fired.kind == ModelTimeout::START) {
            ModelRun& run = *runs[fired.run];
            note("time-out of start " + std::to_string(fired.run));
            if (!run.ended && !run.replied) {
                // The start's own time-out: whether the job was made is unknown, and a reply within one
                // more time-out gives the job its id, as to an interrupted run.
                awaitEnd(fired.run, ErrorCodeEnum::OPERATION_TIMED_OUT);
                slots[run.slot].expectedId = "";
                run.lateOpen = true;
                tagTimeouts(ModelTimeout::LATE_START, fired.run);
                return;
            }
        } else if (fired.kind == ModelTimeout::LATE_START) {
            note("time-out of late start " + std::to_string(fired.run));
            runs[fired.run]->lateOpen = false;
        } else {
            note("another time-out");
        }
        tagTimeouts(ModelTimeout::OTHER, 0);
    }

    void awaitEnd(std::size_t r, ErrorCodeEnum expected)
    {
        ModelRun& run = *runs[r];
        const ErrorObject result = run.call->ended();
        run.ended = true;
        EXPECT_EQ(result.code, expected) << "run " << r << " ended with " << result.message;
    }

    std::vector<json::object> requestsTo(std::string_view path) const
    {
        return recordedRequestsTo(requests, path);
    }

    void check()
    {
        for (std::size_t n = 0; n < slots.size(); ++n) {
            ModelSlot& s = slots[n];
            const JobInfo info = s.job->getLastJobInfoSnapshot();
            EXPECT_EQ(info.job_id, s.expectedId) << "job " << n;
            if (s.givenUp && s.latest && runs[*s.latest]->ended) {
                EXPECT_EQ(info.status_detail, JobStatusDetailEnum::STOPPED_BY_USER) << "job " << n;
            }
            // A wait for a job with an id would wait for the workstation's answer.
            if (isKnownJobId(s.expectedId) || isKnownJobId(info.job_id) || pick(4) != 0) {
                continue;
            }
            // The wait and the fetch refuse it, and write nothing into the job.
            const std::size_t sentBefore = requests.size();
            const ErrorObject noId = ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("job", "job_id", s.expectedId);
            EXPECT_EQ(session->waitForJobToFinish(*s.job), noId) << "job " << n;
            const auto result = session->getJobResultData(*s.job);
            EXPECT_EQ(result ? ErrorObject{} : result.error(), noId) << "job " << n;
            EXPECT_EQ(requests.size(), sentBefore) << "job " << n << " without an id was asked about";
            const JobInfo after = s.job->getLastJobInfoSnapshot();
            EXPECT_EQ(std::tie(after.job_id, after.status, after.status_detail, after.error),
                      std::tie(info.job_id, info.status, info.status_detail, info.error))
                << "job " << n << " was written by a wait";
        }
    }

    std::mt19937_64 random;
    std::ostringstream steps;
    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    std::unique_ptr<LinkJsonSession> session = makeFakeSession(world);
    Recorder<json::object> requests;
    std::vector<std::unique_ptr<ModelRun>> runs;
    std::vector<ModelSlot> slots = std::vector<ModelSlot>(2);
    std::vector<ModelTimeout> timeouts;
};

std::uint64_t environmentNumber(const char* name, std::uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

void runSeed(std::uint64_t seed)
{
    RerunModel model(seed);
    model.run();
    if (testing::Test::HasFailure()) {
        ADD_FAILURE() << "seed " << seed << ":\n" << model.log();
    }
}

} // namespace

class JobRerunModel : public testing::TestWithParam<std::uint64_t> {};

TEST_P(JobRerunModel, RandomSequencesOfRunsAgainAndTheirLateStarts)
{
    const std::uint64_t first = GetParam() * 50 + 1;
    for (std::uint64_t seed = first; seed < first + 50 && !HasFailure(); ++seed) {
        runSeed(seed);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, JobRerunModel, testing::Range<std::uint64_t>(0, 4),
                         [](const testing::TestParamInfo<std::uint64_t>& info) {
                             const std::uint64_t first = info.param * 50 + 1;
                             return std::to_string(first) + "_to_" + std::to_string(first + 49);
                         });

// JOB_RERUN_MODEL_SEEDS=N runs N more from JOB_RERUN_MODEL_FIRST_SEED (default 1000).
TEST(JobRerunModelSearch, RandomSequencesFromTheEnvironment)
{
    const std::uint64_t first = environmentNumber("JOB_RERUN_MODEL_FIRST_SEED", 1000);
    const std::uint64_t more = environmentNumber("JOB_RERUN_MODEL_SEEDS", 0);
    for (std::uint64_t seed = first; seed < first + more && !HasFailure(); ++seed) {
        runSeed(seed);
    }
}

} // namespace job_rerun_model_test
