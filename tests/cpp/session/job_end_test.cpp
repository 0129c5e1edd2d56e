// The end of a job run after a message from the workstation could not be read:
// when the session asks about the job again, what ends the run, and what it
// ends with.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "captured_streams.hpp"
#include "fake_transport.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "recorder.hpp"
#include "scripted_session.hpp"
#include "support/error_object_print.hpp"
#include "support/json_test_helpers.hpp"
#include "support/test_job.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace job_end_test {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Shorter than the floor of the pause, so that a pause and a request's time-out
// are told apart by their lengths.
constexpr int requestTimeoutMs = 50;
constexpr int pauseMs = LinkJsonSession::JOB_CHECK_PAUSE_FLOOR_MS;

// A message that cannot be read: it might have been the job's JOB_DONE.
constexpr const char* unreadableMessage = R"({"type":"EVENT","event":{"note":"\ud800"}})";

constexpr const char* started = R"({"job_id":"job-12345","status":"PENDING"})";

// Parses the text and returns its root as a JSON object; as_object throws when the root is
// anything else, so callers pass only object text.
json::object object(const char* text)
{
    return JsonTest::parse(text).as_object();
}

// A connected session whose requests the test answers by hand, with the runs it
// started; the jobs must outlive it.
struct Bench {
    // Every request the session sends from the constructor on is only recorded, never answered, so
    // each reply, JOB_DONE or time-out in a test comes from deliver, startReply, jobDone, answer
    // or expire, in the order the test chooses.
    explicit Bench(int timeoutMs = requestTimeoutMs) : timeoutMs(timeoutMs)
    {
        // The responder keeps this, so a Bench must stay where it was built for as long as the
        // session can send a request.
        world->script.responder = [this](FakeTransport&, const json::object& request) { requests.add(request); };
        EXPECT_EQ(session->connect(), ErrorObject{});
        // Set after connect, so only the requests the tests themselves cause run under this
        // time-out.
        session->setRequestTimeout(timeoutMs);
    }
    // Members are destroyed in reverse order, so runs goes first, and a std::async future's
    // destructor blocks until its thread returns; the cancellation in the body must therefore come
    // before, or a run still waiting would keep the destructor from ever finishing.
    ~Bench()
    {
        // A run still going ends here, so that the test fails instead of hanging.
        session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
    }

    // Runs the job on a thread of its own; returns once its start request has left.
    std::future<ErrorObject>& run(AbstractMeasurementJob& job)
    {
        // The number of pending time-outs before the run starts; the start request's time-out
        // counts as registered once the clock holds one more.
        const std::size_t timing = world->clock.pending().size();
        // The job must outlive the session call, since the thread holds it by reference.
        auto& running = inBackground([this, &job] { return session->doJob(job); });
        // Its time-out follows the request, unless there is none.
        if (timeoutMs != LinkJsonSession::NO_TIME_LIMIT) {
            // Waits for that time-out too, so that a count of pending time-outs taken after run
            // returns, as in PauseBetweenChecks, already includes it and cannot race the run's
            // thread.
            EXPECT_TRUE(world->clock.waitForPending(timing + 1));
        }
        return running;
    }

    // Makes the call on a thread of its own; returns once its request has left.
    std::future<ErrorObject>& inBackground(std::function<ErrorObject()> call)
    {
        // The recorded request count before the call; the call has started once one more request
        // is recorded.
        const std::size_t sent = requests.size();
        // std::launch::async forces a thread of its own; a deferred call would only run at get(),
        // and the blocking session call would then stall the test.
        runs.push_back(std::async(std::launch::async, std::move(call)));
        // A non-fatal check: if no request comes, the future is still kept and returned, and the
        // destructor's cancellation ends it.
        EXPECT_TRUE(requests.waitFor(sent + 1));
        // References into a std::list stay valid as later runs are appended, so a test may hold
        // the futures of several runs and waits at once.
        return runs.back();
    }

    // Waits for the end of the job on a thread of its own; the job list
    // answers with these entries. Returns once the wait has read the list.
    std::future<ErrorObject>& waitFor(AbstractMeasurementJob& job, json::array listed)
    {
        // The wait's first request is its /job/list request, so inBackground returns once that
        // request is recorded.
        auto& waiting = inBackground([this, &job] { return session->waitForJobToFinish(job); });
        // The reply answers the newest /job/list request, which is the one just sent by this wait,
        // even when earlier waits listed jobs before.
        const std::size_t lists = requestsTo("/job/list").size();
        deliver(json::object{{"type", "REPLY"},
                             {"request_id", requestsTo("/job/list").at(lists - 1).at("request_id")},
                             {"status", "SUCCESS"},
                             {"jobs", std::move(listed)}});
        return waiting;
    }

    // Returns the recorded requests to that path in the order they were sent, so index n is the
    // (n+1)-th such request.
    std::vector<json::object> requestsTo(std::string_view path) const
    {
        return recordedRequestsTo(requests, path);
    }

    // The number of questions about a job so far: the count of /job/info requests, which most
    // tests compare against.
    std::size_t asked() const { return requestsTo("/job/info").size(); }

    // The transport is drained after the delivery so that the message has been handled before the
    // caller's next check.
    void deliver(const std::string& text)
    {
        transport().deliverText(text);
        transport().drain();
    }

    void deliver(json::object message) { deliver(json::serialize(message)); }

    // The reply to the start of the n-th run (from 0), with that job information or none.
    void startReply(const char* jobInfo, std::size_t n = 0)
    {
        // Takes the request id of the n-th /job/start request; at() throws when fewer than n + 1
        // runs have sent their start.
        json::object reply{{"type", "REPLY"},
                           {"request_id", requestsTo("/job/start").at(n).at("request_id")},
                           {"status", "SUCCESS"}};
        // A null jobInfo leaves the reply without "job_info", so the job gets no id from it.
        if (jobInfo != nullptr) {
            reply["job_info"] = JsonTest::parse(jobInfo);
        }
        deliver(std::move(reply));
    }

    // The JOB_DONE of the n-th run, with these members besides "type" and "request_id".
    void jobDone(const char* members, std::size_t n = 0)
    {
        json::object message = object(members);
        // Set after parsing, so these two members replace any that the caller's members held.
        message["type"] = "JOB_DONE";
        // The request id of the n-th start is what routes the message to that run, whatever job
        // the job information names.
        message["request_id"] = requestsTo("/job/start").at(n).at("request_id");
        deliver(std::move(message));
    }

    // Answers the n-th question about a job (from 1) with a reply of these members.
    void answer(std::size_t n, const char* members)
    {
        // Parsed from the caller's members, then made a REPLY to the question: for example
        // answer(2, ...) answers the second /job/info request, at index 1.
        json::object reply = object(members);
        reply["type"] = "REPLY";
        reply["request_id"] = requestsTo("/job/info").at(n - 1).at("request_id");
        deliver(std::move(reply));
    }

    // Expires the time-out of that length that was started last.
    void expire(int durationMs)
    {
        // A copy of the lengths of the pending time-outs, in the order they were started.
        const auto pending = world->clock.pending();
        // The loop starts at the size and decrements in the test, so its body sees the indexes
        // from size - 1 down to 0, and an empty list skips it; for pending lengths of 50, pauseMs
        // and 50, expire(50) fires index 2.
        for (std::size_t index = pending.size(); index-- > 0;) {
            if (pending[index] == durationMs) {
                // Only the first match from the end fires, and the drain lets whatever it starts,
                // such as a new question, happen before expire returns.
                world->clock.fire(index);
                transport().drain();
                return;
            }
        }
        // A non-fatal failure; the test goes on, so a later check shows what state was left.
        ADD_FAILURE() << "no time-out of " << durationMs << " ms is running";
    }

    // A wait begins its pause on its own thread, once it has read the job list.
    bool pauseBegins() const
    {
        // The pause starts on the wait's own thread after it has read the list, not on the thread
        // that delivered the list, so this polls every millisecond for up to five seconds instead
        // of checking once.
        const auto giveUp = std::chrono::steady_clock::now() + 5s;
        while (!pausing()) {
            if (std::chrono::steady_clock::now() > giveUp) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // True while any pending time-out has exactly the pause's length; this tells a pause apart
    // from a request's time-out only because the default requestTimeoutMs differs from pauseMs.
    bool pausing() const
    {
        const auto pending = world->clock.pending();
        return std::find(pending.begin(), pending.end(), pauseMs) != pending.end();
    }

    FakeTransport& transport() { return world->transport(); }

    // The session's request time-out.
    int timeoutMs;
    // Declared before session, since members are initialised in declaration order and
    // makeFakeSession needs the world; the world is shared with the session.
    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    std::unique_ptr<LinkJsonSession> session = makeFakeSession(world);
    Recorder<json::object> requests;
    // Runs and waits, ended by the destructor's cancellation before they go.
    std::list<std::future<ErrorObject>> runs;
};

// Checks readiness with a zero wait and never calls get(), so the same future can still be passed
// to resultWithin afterwards.
bool ended(std::future<ErrorObject>& run)
{
    return run.wait_for(0s) == std::future_status::ready;
}

// A successful answer saying job-12345 is FINISHED; it ends a TestJob's run at once, but not a
// GetDateTimeJob's run, whose result comes only with its JOB_DONE.
constexpr const char* finishedAnswer = R"({"status":"SUCCESS","job_info":{"job_id":"job-12345","status":"FINISHED",
                                           "status_detail":"RUN_TO_COMPLETION"}})";

} // namespace

// How the first question about the job ends, when it tells nothing of the job's end.
struct NoEndCase {
    const char* name;
    // The answer's members; empty: no answer comes in time.
    const char* answer;
};

// The cases are values of NoEndCase: each one gives the first check's answer, or none at all.
class AnswerTellingNoEnd : public testing::TestWithParam<NoEndCase> {};

TEST_P(AnswerTellingNoEnd, LeavesTheJobAwaitedAndItIsAskedAgainOnlyAfterAPause)
{
    // The flow: the job starts, an unreadable message comes, one question is asked at once, its
    // answer tells no end, and the next question waits for a pause to run out.
    const auto& c = GetParam();
    TestJob job;
    Bench bench;
    CapturedStreams streams;
    auto& run = bench.run(job);
    // The start reply gives the job the id that the questions later carry.
    bench.startReply(started);
    // The message that cannot be read makes the session ask about the running job right away, with
    // no pause before the first question.
    bench.deliver(unreadableMessage);
    ASSERT_EQ(bench.asked(), 1u);
    EXPECT_FALSE(bench.pausing());

    // An empty answer text means that no answer is delivered; the request's own time-out runs out
    // instead.
    if (*c.answer == '\0') {
        bench.expire(requestTimeoutMs);
    } else {
        bench.answer(1, c.answer);
    }
    // Neither a failed answer nor a lost request leads to an immediate second question; only the
    // pause does.
    EXPECT_EQ(bench.asked(), 1u);
    EXPECT_FALSE(ended(run));
    ASSERT_TRUE(bench.pausing());

    // When the pause runs out, the second question goes out, about the same job id.
    bench.expire(pauseMs);
    ASSERT_EQ(bench.asked(), 2u);
    EXPECT_EQ(bench.requestsTo("/job/info").at(1).at("job_id"), "job-12345");
    // This is the first answer that tells the end, and it ends the run without error.
    bench.answer(2, finishedAnswer);

    EXPECT_EQ(resultWithin(run, *bench.session), ErrorObject{});
    EXPECT_EQ(job.lastJobInfoCopy().status, JobStatusEnum::FINISHED);
    EXPECT_EQ(bench.asked(), 2u);
    // None of these answers is reported on the error stream with the text "issue handling".
    EXPECT_EQ(streams.err.str().find("issue handling"), std::string::npos) << streams.err.str();
}

// Each case either fails, names no job, names another job, or gives a state that is not an end;
// "finished" in lower case is expected to be treated as no end, unlike the FINISHED of
// finishedAnswer.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerTellingNoEnd,
    testing::Values(
        NoEndCase{"not_answered_in_time", ""},
        NoEndCase{"workstation_timed_out", R"({"status":"FAILED","error":{"number":4103,"code":"OPERATION_TIMED_OUT",
                                               "message":"operation timed out"}})"},
        NoEndCase{"workstation_names_a_lost_connection",
                  R"({"status":"FAILED","error":{"number":4100,"code":"CONNECTION_WAS_CLOSED",
                      "message":"network connection closed by remote peer"}})"},
        NoEndCase{"no_job_info", R"({"status":"SUCCESS"})"},
        NoEndCase{"no_job_id", R"({"status":"SUCCESS","job_info":{"status":"FAILED","status_detail":"SAFETY_LIMIT_OCCURRED"}})"},
        NoEndCase{"null_job_id", R"({"status":"SUCCESS","job_info":{"job_id":null,"status":"FINISHED"}})"},
        NoEndCase{"another_job", R"({"status":"SUCCESS","job_info":{"job_id":"job-99999","status":"FAILED",
                                     "error":{"number":262145,"code":"QUEUE_FULL","message":"full"}}})"},
        NoEndCase{"pending", R"({"status":"SUCCESS","job_info":{"job_id":"job-12345","status":"PENDING"}})"},
        NoEndCase{"running", R"({"status":"SUCCESS","job_info":{"job_id":"job-12345","status":"RUNNING"}})"},
        NoEndCase{"unknown", R"({"status":"SUCCESS","job_info":{"job_id":"job-12345","status":"UNKNOWN"}})"},
        NoEndCase{"paused", R"({"status":"SUCCESS","job_info":{"job_id":"job-12345","status":"PAUSED"}})"},
        NoEndCase{"finished_in_lower_case",
                  R"({"status":"SUCCESS","job_info":{"job_id":"job-12345","status":"finished"}})"}),
    CaseName());

// The request time-out the Bench is built with, and the length the pause must then have.
struct PauseCase {
    const char* name;
    int requestTimeoutMs;
    int pauseMs;
};

class PauseBetweenChecks : public testing::TestWithParam<PauseCase> {};

// The RUNNING answer to the first question must start exactly one new time-out, and that time-out
// is the pause.
TEST_P(PauseBetweenChecks, LastsTheRequestTimeOutAndNeverLessThanItsFloor)
{
    const auto& c = GetParam();
    TestJob job;
    Bench bench(c.requestTimeoutMs);
    auto& run = bench.run(job);
    bench.startReply(started);
    bench.deliver(unreadableMessage);
    ASSERT_EQ(bench.asked(), 1u);
    // The pending time-outs before the answer; the answer must leave exactly one more.
    const std::size_t running = bench.world->clock.pending().size();

    bench.answer(1, R"({"status":"SUCCESS","job_info":{"job_id":"job-12345","status":"RUNNING"}})");

    const auto pending = bench.world->clock.pending();
    ASSERT_EQ(pending.size(), running + 1);
    // The newest pending time-out is the pause just started.
    EXPECT_EQ(pending.back(), c.pauseMs);
    EXPECT_EQ(bench.asked(), 1u);
    EXPECT_FALSE(ended(run));
}

// Worked cases: a request time-out of 0 or 1 ms gives a pause of the floor, while one of 2500 ms
// gives a pause of 2500 ms.
INSTANTIATE_TEST_SUITE_P(Cases, PauseBetweenChecks,
                         testing::Values(PauseCase{"zero_time_out", 0, LinkJsonSession::JOB_CHECK_PAUSE_FLOOR_MS},
                                         PauseCase{"short_time_out", 1, LinkJsonSession::JOB_CHECK_PAUSE_FLOOR_MS},
                                         PauseCase{"long_time_out", 2500, 2500}),
                         CaseName());

// What ends a pause: the user's cancellation, or the transport losing its connection.
enum class EndOfWait { Cancel, ConnectionLost };

struct PauseEndCase {
    const char* name;
    EndOfWait end;
    ErrorCodeEnum expected;
};

class PauseEndedBy : public testing::TestWithParam<PauseEndCase> {};

// A failed first answer leaves the run paused; ending the pause must end the run at once with the
// code of the case, and must stop any later question.
TEST_P(PauseEndedBy, EndsTheRunAtOnceAndNothingIsAskedAfterwards)
{
    const auto& c = GetParam();
    TestJob job;
    Bench bench;
    auto& run = bench.run(job);
    bench.startReply(started);
    bench.deliver(unreadableMessage);
    // The workstation's own time-out error is not an end, so the run pauses, as the ASSERT checks.
    bench.answer(1, R"({"status":"FAILED","error":{"number":4103,"code":"OPERATION_TIMED_OUT","message":"m"}})");
    ASSERT_TRUE(bench.pausing());

    if (c.end == EndOfWait::Cancel) {
        bench.session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
    } else {
        bench.transport().loseConnection();
    }
    EXPECT_EQ(resultWithin(run, *bench.session).code, c.expected);
    // Fires every time-out still pending, the pause included, to show that its running out after
    // the run has ended asks nothing.
    bench.world->clock.fireAll();
    bench.transport().drain();
    EXPECT_EQ(bench.asked(), 1u);
}

// A cancellation ends the run with STOPPED_MANUALLY, and a lost connection ends it with
// CONNECTION_WAS_CLOSED.
INSTANTIATE_TEST_SUITE_P(Cases, PauseEndedBy,
                         testing::Values(PauseEndCase{"cancel", EndOfWait::Cancel, ErrorCodeEnum::STOPPED_MANUALLY},
                                         PauseEndCase{"connection_lost", EndOfWait::ConnectionLost,
                                                      ErrorCodeEnum::CONNECTION_WAS_CLOSED}),
                         CaseName());

// Two runs are going when a message is dropped: each running job is asked about once, and further
// dropped messages add no question while the checks or a pause are under way.
TEST(AnswersAboutSeveralJobs, AreAskedForEachJobOncePerPause)
{
    TestJob first;
    TestJob second;
    Bench bench;
    auto& firstRun = bench.run(first);
    auto& secondRun = bench.run(second);
    // The start replies are matched by index to the order in which the start requests were sent: 0
    // for the first run and 1 for the second.
    bench.startReply(started, 0);
    bench.startReply(R"({"job_id":"job-67890","status":"PENDING"})", 1);
    // One dropped message gives one question for each job whose id is known, which makes two.
    bench.deliver(unreadableMessage);
    ASSERT_EQ(bench.asked(), 2u);
    // Messages dropped while the jobs are asked about add no question.
    bench.deliver(unreadableMessage);
    EXPECT_EQ(bench.asked(), 2u);
    // Returns the job id carried by the n-th question, counted from 1.
    const auto askedAbout = [&](std::size_t n) { return bench.requestsTo("/job/info").at(n - 1).at("job_id"); };
    // The two questions may go out in either order, so the test looks up which one is about
    // job-12345; 3 - firstQuestion is the other of 1 and 2.
    const std::size_t firstQuestion = askedAbout(1) == "job-12345" ? 1 : 2;
    bench.answer(firstQuestion, finishedAnswer);
    bench.answer(3 - firstQuestion, R"({"status":"SUCCESS","job_info":{"job_id":"job-67890","status":"RUNNING"}})");
    EXPECT_EQ(resultWithin(firstRun, *bench.session), ErrorObject{});

    // The second job is pausing after its RUNNING answer, so another dropped message asks nothing
    // new.
    bench.deliver(unreadableMessage);
    EXPECT_EQ(bench.asked(), 2u);
    // When the pause runs out, only the job still running is asked about, the first run having
    // ended.
    bench.expire(pauseMs);
    ASSERT_EQ(bench.asked(), 3u);
    EXPECT_EQ(askedAbout(3), "job-67890");
    bench.answer(3, R"({"status":"SUCCESS","job_info":{"job_id":"job-67890","status":"FAILED",
                        "error":{"number":262145,"code":"QUEUE_FULL","message":"full"}}})");
    // A FAILED answer with an error ends the run with that same error.
    EXPECT_EQ(resultWithin(secondRun, *bench.session), ErrorObject(ErrorCodeEnum::QUEUE_FULL, "full"));
    EXPECT_FALSE(bench.pausing());
}

// When the start reply comes after the message that was dropped.
struct LateStartCase {
    const char* name;
    // The start reply's job information; null: none.
    const char* jobInfo;
    // Whether the job is then asked about.
    bool asked;
};

class StartReplyAfterADroppedMessage : public testing::TestWithParam<LateStartCase> {};

// A dropped message before the start reply asks nothing, since no job id is known yet; the start
// reply then decides whether a question follows.
TEST_P(StartReplyAfterADroppedMessage, HasTheJobAskedAboutAsSoonAsItsIdIsKnown)
{
    const auto& c = GetParam();
    TestJob job;
    Bench bench;
    CapturedStreams streams;
    auto& run = bench.run(job);
    // It has the type JOB_DONE but cannot be read, so it cannot be matched to this run.
    bench.deliver(R"({"type":"JOB_DONE","request_id":"any","note":"\ud800"})");
    EXPECT_EQ(bench.asked(), 0u);

    // With job information, the id becomes known and the delayed question goes out at once;
    // without it, no question is asked.
    bench.startReply(c.jobInfo);
    EXPECT_FALSE(ended(run));
    // With no job id, the run can only end by its JOB_DONE, which jobDone routes by the start
    // request's id.
    if (!c.asked) {
        EXPECT_EQ(bench.asked(), 0u);
        // Another message dropped does not end the run either.
        bench.deliver(unreadableMessage);
        EXPECT_FALSE(ended(run));
        bench.jobDone(R"({"job_info":{"job_id":"job-12345","status":"FINISHED","status_detail":"RUN_TO_COMPLETION"}})");
    } else {
        ASSERT_EQ(bench.asked(), 1u);
        EXPECT_EQ(bench.requestsTo("/job/info").at(0).at("job_id"), "job-12345");
        bench.answer(1, finishedAnswer);
    }
    EXPECT_EQ(resultWithin(run, *bench.session), ErrorObject{});
    // The status detail comes from whichever message ended the run: the JOB_DONE or the answer.
    EXPECT_EQ(job.lastJobInfoCopy().status_detail, JobStatusDetailEnum::RUN_TO_COMPLETION);
    // Exactly one question in the cases with job information, and none without.
    EXPECT_EQ(bench.asked(), c.asked ? 1u : 0u);
    EXPECT_EQ(streams.err.str().find("issue handling"), std::string::npos) << streams.err.str();
}

// In the second case, job_meta is an object, which other tests show cannot be read; the id and
// status are still taken from the job information.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartReplyAfterADroppedMessage,
    testing::Values(LateStartCase{"with_job_information", started, true},
                    LateStartCase{"with_job_information_not_read_whole",
                                  R"({"job_id":"job-12345","status":"PENDING","job_meta":{"a":1}})", true},
                    LateStartCase{"without_job_information", nullptr, false}),
    CaseName());

// A start reply whose job_meta cannot be read still gives the job its id, status and type, and the
// run stays open until its JOB_DONE.
TEST(StartReply, WithJobInformationNotReadWholeGivesTheJobItsIdAndLeavesTheRunWaitingForItsJobDone)
{
    TestJob job;
    Bench bench;
    CapturedStreams streams;
    auto& run = bench.run(job);
    bench.startReply(R"({"job_id":"job-12345","status":"PENDING","type":"cv","parameters":{},"job_meta":{"a":1}})");

    // The job recorded the start reply's information exactly once.
    const auto infos = job.startReplyInfoCopies();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].job_id, "job-12345");
    EXPECT_EQ(infos[0].status, JobStatusEnum::PENDING);
    EXPECT_EQ(infos[0].type, "cv");
    EXPECT_FALSE(ended(run));
    bench.jobDone(R"({"job_info":{"job_id":"job-12345","status":"FINISHED","status_detail":"RUN_TO_COMPLETION"}})");
    EXPECT_EQ(resultWithin(run, *bench.session), ErrorObject{});
    // Nothing at all may be written to the error stream, not even a note about the unreadable
    // member.
    EXPECT_EQ(streams.err.str(), "");
}

// A job whose result only its JOB_DONE carries, found FINISHED by a check.
enum class AfterFinished { JobDone, FinishedAgain, FailedJobDone };

// The expected result of the run, the job result it should leave, and the number of questions by
// its end.
struct ResultCase {
    const char* name;
    AfterFinished then;
    ErrorObject expected;
    std::optional<std::string> result;
    std::size_t asked;
};

class FinishedJobWhoseResultComesWithItsJobDone : public testing::TestWithParam<ResultCase> {};

// For a job whose result comes only with its JOB_DONE, a FINISHED answer starts a pause instead of
// ending the run; the run ends by what comes next: its JOB_DONE, or a second FINISHED answer,
// which counts the result as lost.
TEST_P(FinishedJobWhoseResultComesWithItsJobDone, WaitsAPauseForThatJobDoneBeforeItsResultCountsAsLost)
{
    const auto& c = GetParam();
    GetDateTimeJob job;
    Bench bench;
    auto& run = bench.run(job);
    bench.startReply(started);
    bench.deliver(unreadableMessage);
    bench.answer(1, finishedAnswer);
    // Unlike a TestJob, the run is still open after the FINISHED answer.
    EXPECT_FALSE(ended(run));
    ASSERT_TRUE(bench.pausing());

    if (c.then == AfterFinished::JobDone) {
        bench.jobDone(R"({"job_info":{"job_id":"job-12345","status":"FINISHED","status_detail":"RUN_TO_COMPLETION"},
                          "result":{"datetime":"2025-01-02T03:04:05"}})");
    } else if (c.then == AfterFinished::FailedJobDone) {
        bench.jobDone(R"({"job_info":{"job_id":"job-12345","status":"FAILED","status_detail":"SAFETY_LIMIT_OCCURRED",
                          "error":{"number":262145,"code":"QUEUE_FULL","message":"full"}}})");
    } else {
        // No JOB_DONE came during the pause, so the job is asked about again.
        bench.expire(pauseMs);
        ASSERT_EQ(bench.asked(), 2u);
        bench.answer(2, finishedAnswer);
    }

    EXPECT_EQ(resultWithin(run, *bench.session), c.expected);
    EXPECT_EQ(job.getJobResult(), c.result);
    EXPECT_EQ(bench.asked(), c.asked);
    // Firing every pending time-out after the end must add no question.
    bench.world->clock.fireAll();
    bench.transport().drain();
    EXPECT_EQ(bench.asked(), c.asked);
}

// The two JOB_DONE cases end during the first pause, so one question is asked; finishing again
// asks a second, and the error names both the lost result and the dropped message.
INSTANTIATE_TEST_SUITE_P(
    Cases, FinishedJobWhoseResultComesWithItsJobDone,
    testing::Values(
        ResultCase{"its_job_done_comes_meanwhile", AfterFinished::JobDone, ErrorObject{}, "2025-01-02T03:04:05", 1},
        // A JOB_DONE without a result leaves the run without one, not the default of a job never run.
        ResultCase{"a_failed_job_done_comes_meanwhile", AfterFinished::FailedJobDone,
                   ErrorObject(ErrorCodeEnum::QUEUE_FULL, "full"), std::nullopt, 1},
        ResultCase{"finished_again_without_its_job_done", AfterFinished::FinishedAgain,
                   ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                       "the result of job 'job-12345' could not be read: it comes only with the job's JOB_DONE, and a "
                       "message from the workstation could not be read (it holds a UTF-16 escape of half a character "
                       "(a lone surrogate such as \\ud800), which stands for no text)"),
                   std::nullopt, 2}),
    CaseName());

// A job with no result of its own ends at the first FINISHED answer, and no pause is left behind.
TEST(FinishedJobWithoutAResult, EndsAtTheFirstAnswerThatFindsItFinished)
{
    TestJob job;
    Bench bench;
    auto& run = bench.run(job);
    bench.startReply(started);
    bench.deliver(unreadableMessage);
    bench.answer(1, finishedAnswer);

    EXPECT_EQ(resultWithin(run, *bench.session), ErrorObject{});
    EXPECT_EQ(job.lastJobInfoCopy().status, JobStatusEnum::FINISHED);
    EXPECT_FALSE(bench.pausing());
}

// A run and a wait on another thread both follow job-12345; a JOB_DONE whose job_meta cannot be
// read ends both of them with the same error and marks the job FAILED.
TEST(JobWait, AJobDoneWhoseJobInformationCannotBeReadEndsTheRunAndTheWaitOnAnotherThread)
{
    TestJob job;
    TestJob waitedFor;
    // The id is set by hand, since no run of this job object ever gets a start reply.
    waitedFor.setJobId("job-12345");
    Bench bench;
    auto& run = bench.run(job);
    bench.startReply(started);
    auto& waiting = bench.inBackground([&] { return bench.session->waitForJobToFinish(waitedFor); });
    // The list shows the job RUNNING, so the wait goes on waiting, as the next line checks.
    json::object list{{"type", "REPLY"},
                      {"request_id", bench.requestsTo("/job/list").at(0).at("request_id")},
                      {"status", "SUCCESS"},
                      {"jobs", json::array{object(R"({"job_id":"job-12345","status":"RUNNING"})")}}};
    bench.deliver(std::move(list));
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    CapturedStreams streams;

    bench.jobDone(R"({"job_info":{"job_id":"job-12345","status":"FINISHED","job_meta":{"a":1}}})");

    const auto expected = ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
        R"(JOB_DONE whose "job_info" member "job_meta" cannot be read: value is not a string)");
    EXPECT_EQ(resultWithin(run, *bench.session), expected);
    EXPECT_EQ(resultWithin(waiting, *bench.session), expected);
    EXPECT_EQ(job.lastJobInfoCopy().status, JobStatusEnum::FAILED);
}

// A FAILED JOB_DONE reaches the wait by its job id even though its request id matches no run, and
// the missing error becomes a JSON_MALFORMED error.
TEST(JobWait, AFailedJobDoneWithoutAnErrorEndsTheWaitWithTheMessagesError)
{
    TestJob waitedFor;
    waitedFor.setJobId("job-12345");
    Bench bench;
    auto& waiting = bench.inBackground([&] { return bench.session->waitForJobToFinish(waitedFor); });
    bench.deliver(json::object{{"type", "REPLY"},
                               {"request_id", bench.requestsTo("/job/list").at(0).at("request_id")},
                               {"status", "SUCCESS"},
                               {"jobs", json::array{object(R"({"job_id":"job-12345","status":"RUNNING"})")}}});

    bench.deliver(R"({"type":"JOB_DONE","request_id":"elsewhere","job_info":{"job_id":"job-12345","status":"FAILED"}})");

    EXPECT_EQ(resultWithin(waiting, *bench.session),
              ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                  "the workstation reported job 'job-12345' failed without an error"));
}

// How the workstation lists a job that a wait is for: its own entry, and
// other jobs' entries, which the wait does not read.
struct ListedCase {
    const char* name;
    // The job list's entries.
    const char* listed;
    // Whether the wait lasts until the job's JOB_DONE (a FINISHED one).
    bool waits;
    ErrorObject expected;
};

class JobListedForAWait : public testing::TestWithParam<ListedCase> {};

// Entries that show the job ended, or that cannot be read, end the wait right away; entries
// showing a running, unknown or unfamiliar state keep it waiting until a JOB_DONE matched by job
// id.
TEST_P(JobListedForAWait, EndsItAtOnceOnlyWhenTheJobHasEnded)
{
    const auto& c = GetParam();
    TestJob waitedFor;
    waitedFor.setJobId("job-12345");
    Bench bench;
    // The job list's reply is delivered inside waitFor, so the wait has read it by the time this
    // line returns.
    auto& waiting = bench.waitFor(waitedFor, JsonTest::parse(c.listed).as_array());
    if (c.waits) {
        EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
        // Its request id matches no run, so only the job id can bring it to the wait.
        bench.deliver(R"({"type":"JOB_DONE","request_id":"elsewhere","job_info":{"job_id":"job-12345",
                          "status":"FINISHED"}})");
    }
    EXPECT_EQ(resultWithin(waiting, *bench.session), c.expected);
    // The wait reports to its caller alone, even an entry of the job's own that cannot be read.
    const JobInfo last = waitedFor.lastJobInfoCopy();
    EXPECT_EQ(last.job_id, "job-12345");
    // The job's own information keeps the id that was set and the status UNKNOWN, whatever the
    // list or the JOB_DONE said.
    EXPECT_EQ(last.status, JobStatusEnum::UNKNOWN);
    EXPECT_EQ(last.error, ErrorObject{});
}

// Other jobs' entries, including one with a numeric id and even a bare string, are skipped unread;
// only the job's own entry decides, and a status that is not text is reported ahead of an
// unreadable job_meta.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobListedForAWait,
    testing::Values(
        ListedCase{"finished", R"([{"job_id":"job-12345","status":"FINISHED"}])", false, ErrorObject{}},
        ListedCase{"failed", R"([{"job_id":"job-12345","status":"FAILED",
                                 "error":{"number":262145,"code":"QUEUE_FULL","message":"full"}}])",
                   false, ErrorObject(ErrorCodeEnum::QUEUE_FULL, "full")},
        ListedCase{"failed_without_an_error", R"([{"job_id":"job-12345","status":"FAILED"}])", false,
                   ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                       "the workstation reported job 'job-12345' failed without an error")},
        ListedCase{"deleted_without_an_error", R"([{"job_id":"job-12345","status":"DELETED"}])", false,
                   ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                       "the workstation reported job 'job-12345' deleted without an error")},
        ListedCase{"running", R"([{"job_id":"job-12345","status":"RUNNING"}])", true, ErrorObject{}},
        ListedCase{"unknown", R"([{"job_id":"job-12345","status":"UNKNOWN"}])", true, ErrorObject{}},
        ListedCase{"in_a_state_this_side_does_not_know", R"([{"job_id":"job-12345","status":"PAUSED"}])", true,
                   ErrorObject{}},
        ListedCase{"another_jobs_meta_data_unreadable",
                   R"([{"job_id":"job-99999","status":"RUNNING","job_meta":{"a":1}},
                       {"job_id":"job-12345","status":"RUNNING"}])",
                   true, ErrorObject{}},
        ListedCase{"another_jobs_parameters_unreadable",
                   R"([{"job_id":"job-99999","status":"FINISHED","type":"cv","parameters":{}},
                       {"job_id":"job-12345","status":"FINISHED"}])",
                   false, ErrorObject{}},
        ListedCase{"another_job_with_an_id_that_is_a_number",
                   R"([{"job_id":12345,"status":"FINISHED","job_meta":5},"job-12345",
                       {"job_id":"job-12345","status":"FAILED",
                        "error":{"number":262145,"code":"QUEUE_FULL","message":"full"}}])",
                   false, ErrorObject(ErrorCodeEnum::QUEUE_FULL, "full")},
        ListedCase{"its_own_meta_data_unreadable",
                   R"([{"job_id":"job-12345","status":"RUNNING","job_meta":{"a":1}}])", false,
                   ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                       R"(the entry of job 'job-12345' in the job list: member "job_meta" cannot be read: value is not a string)")},
        ListedCase{"its_own_status_a_number", R"([{"job_id":"job-12345","status":2}])", false,
                   ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                       R"(the entry of job 'job-12345' in the job list has no text "status")")},
        ListedCase{"its_own_status_missing", R"([{"job_id":"job-12345","status_detail":"RUN_TO_COMPLETION"}])", false,
                   ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                       R"(the entry of job 'job-12345' in the job list has no text "status")")},
        ListedCase{"its_own_status_a_number_and_meta_data_unreadable",
                   R"([{"job_id":"job-12345","status":2,"job_meta":{"a":1}}])", false,
                   ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                       R"(the entry of job 'job-12345' in the job list has no text "status")")}),
    CaseName());

// A wait for a job that no run of this session waits for (started on another
// connection, or before a reconnect), whose JOB_DONE goes to the connection that
// started it: the job is asked about once a pause until the answer tells its end.
struct ElsewhereCase {
    const char* name;
    // The members of the answer that tells the end.
    const char* answer;
    ErrorObject expected;
};

class WaitForAJobNoRunHereWaitsFor : public testing::TestWithParam<ElsewhereCase> {};

// The list shows the job running, so no question goes out at first; after each pause exactly one
// question follows, until an answer tells the end.
TEST_P(WaitForAJobNoRunHereWaitsFor, AsksAboutItOncePerPauseUntilItEnds)
{
    const auto& c = GetParam();
    TestJob waitedFor;
    waitedFor.setJobId("job-12345");
    Bench bench;
    auto& waiting = bench.waitFor(waitedFor, json::array{object(R"({"job_id":"job-12345","status":"RUNNING"})")});
    // The list reply was enough, so nothing has been asked yet.
    EXPECT_EQ(bench.asked(), 0u);
    // The pause is started on the wait's thread, hence the polling check.
    ASSERT_TRUE(bench.pauseBegins());

    bench.expire(pauseMs);
    ASSERT_EQ(bench.asked(), 1u);
    EXPECT_EQ(bench.requestsTo("/job/info").at(0).at("job_id"), "job-12345");
    // A RUNNING answer ends nothing and starts the next pause.
    bench.answer(1, R"({"status":"SUCCESS","job_info":{"job_id":"job-12345","status":"RUNNING"}})");
    EXPECT_FALSE(ended(waiting));
    EXPECT_EQ(bench.asked(), 1u);
    bench.expire(pauseMs);
    ASSERT_EQ(bench.asked(), 2u);
    bench.answer(2, c.answer);

    EXPECT_EQ(resultWithin(waiting, *bench.session), c.expected);
    // As with the list, the answers leave the job's own information untouched.
    EXPECT_EQ(waitedFor.lastJobInfoCopy().status, JobStatusEnum::UNKNOWN);
    bench.world->clock.fireAll();
    bench.transport().drain();
    EXPECT_EQ(bench.asked(), 2u);
}

// An ID_NOT_FOUND failure is taken as the end and returned as it came; a malformed answer ends the
// wait with JSON_MALFORMED.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaitForAJobNoRunHereWaitsFor,
    testing::Values(
        ElsewhereCase{"finished", finishedAnswer, ErrorObject{}},
        ElsewhereCase{"failed", R"({"status":"SUCCESS","job_info":{"job_id":"job-12345","status":"FAILED",
                                    "error":{"number":262145,"code":"QUEUE_FULL","message":"full"}}})",
                      ErrorObject(ErrorCodeEnum::QUEUE_FULL, "full")},
        ElsewhereCase{"deleted_without_an_error",
                      R"({"status":"SUCCESS","job_info":{"job_id":"job-12345","status":"DELETED"}})",
                      ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                          "the workstation reported job 'job-12345' deleted without an error")},
        ElsewhereCase{"not_known_to_the_workstation",
                      R"({"status":"FAILED","error":{"number":16400,"code":"ID_NOT_FOUND","message":"gone"}})",
                      ErrorObject(ErrorCodeEnum::ID_NOT_FOUND, "gone")},
        ElsewhereCase{"answer_without_a_text_status",
                      R"({"status":5,"job_info":{"job_id":"job-12345","status":"FINISHED"}})",
                      ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(R"(an answer without a text "status")")},
        ElsewhereCase{"finished_with_meta_data_that_cannot_be_read",
                      R"({"status":"SUCCESS","job_info":{"job_id":"job-12345","status":"FINISHED","job_meta":{"a":1}}})",
                      ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                          R"(an answer whose "job_info" member "job_meta" cannot be read: value is not a string)")}),
    CaseName());

// A JOB_DONE for the job, arriving here under a request id that matches no run, ends the wait
// during its pause; the pause running out afterwards asks nothing.
TEST(WaitForAJobNoRunHereWaitsFor, EndsWithItsJobDoneShouldThatComeHereAndAsksNoMore)
{
    TestJob waitedFor;
    waitedFor.setJobId("job-12345");
    Bench bench;
    auto& waiting = bench.waitFor(waitedFor, json::array{object(R"({"job_id":"job-12345","status":"PENDING"})")});
    ASSERT_TRUE(bench.pauseBegins());

    bench.deliver(R"({"type":"JOB_DONE","request_id":"elsewhere","job_info":{"job_id":"job-12345","status":"FINISHED"}})");

    EXPECT_EQ(resultWithin(waiting, *bench.session), ErrorObject{});
    bench.expire(pauseMs);
    EXPECT_EQ(bench.asked(), 0u);
    // The pause is gone.
    EXPECT_FALSE(bench.pausing());
}

// A cancellation during the pause ends the wait with STOPPED_MANUALLY, and no question is asked
// afterwards, not even when every time-out fires.
TEST(WaitForAJobNoRunHereWaitsFor, IsAskedAboutNoMoreOnceCancelled)
{
    TestJob waitedFor;
    waitedFor.setJobId("job-12345");
    Bench bench;
    auto& waiting = bench.waitFor(waitedFor, json::array{object(R"({"job_id":"job-12345","status":"RUNNING"})")});
    ASSERT_TRUE(bench.pauseBegins());

    bench.session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);

    EXPECT_EQ(resultWithin(waiting, *bench.session), ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>());
    bench.world->clock.fireAll();
    bench.transport().drain();
    EXPECT_EQ(bench.asked(), 0u);
}

// When a run of this session is following the same job, the wait ends together with the run's
// JOB_DONE and never asks about the job itself.
TEST(WaitForAJobARunHereWaitsFor, LeavesItToTheRunsJobDoneWithoutAskingAboutIt)
{
    TestJob job;
    TestJob waitedFor;
    waitedFor.setJobId("job-12345");
    Bench bench;
    auto& run = bench.run(job);
    bench.startReply(started);
    auto& waiting = bench.waitFor(waitedFor, json::array{object(R"({"job_id":"job-12345","status":"RUNNING"})")});

    bench.jobDone(R"({"job_info":{"job_id":"job-12345","status":"FINISHED","status_detail":"RUN_TO_COMPLETION"}})");

    EXPECT_EQ(resultWithin(run, *bench.session), ErrorObject{});
    EXPECT_EQ(resultWithin(waiting, *bench.session), ErrorObject{});
    // A wait that reads the list while the run's end is being handed out may
    // pause once; after the pause it asks nothing, the wait having ended.
    if (bench.pausing()) {
        bench.expire(pauseMs);
    }
    EXPECT_FALSE(bench.pausing());
    EXPECT_EQ(bench.asked(), 0u);
}

// The same job object is run twice; when the second JOB_DONE cannot be read, the result of the
// first run must not remain.
TEST(JobDoneThatCannotBeRead, LeavesAJobWhoseResultComesWithItWithoutTheResultOfAnEarlierRun)
{
    GetDateTimeJob job;
    Bench bench;
    auto& first = bench.run(job);
    bench.startReply(started, 0);
    // The first run's JOB_DONE carries a result, which the job keeps.
    bench.jobDone(R"({"job_info":{"job_id":"job-12345","status":"FINISHED"},"result":{"datetime":"2025-01-02T03:04:05"}})",
                  0);
    ASSERT_EQ(resultWithin(first, *bench.session), ErrorObject{});
    ASSERT_EQ(job.getJobResult(), "2025-01-02T03:04:05");

    // The second run is the second start request, so its replies use index 1.
    auto& second = bench.run(job);
    bench.startReply(R"({"job_id":"job-67890","status":"PENDING"})", 1);
    // job_meta is an object, so the job information cannot be read, even though a result is
    // present.
    bench.jobDone(R"({"job_info":{"job_id":"job-67890","status":"FINISHED","job_meta":{"a":1}},
                      "result":{"datetime":"2025-01-03T03:04:05"}})",
                  1);

    EXPECT_EQ(resultWithin(second, *bench.session),
              ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                  R"(JOB_DONE whose "job_info" member "job_meta" cannot be read: value is not a string)"));
    // The job's latest information belongs to the second job and is marked FAILED.
    EXPECT_EQ(job.getLastJobInfoSnapshot().job_id, "job-67890");
    EXPECT_EQ(job.getLastJobInfoSnapshot().status, JobStatusEnum::FAILED);
    // The result is empty, not the result of the first run.
    EXPECT_EQ(job.getJobResult(), std::nullopt);
}

// A message the session cannot route: it may have been the run's JOB_DONE.
struct UnroutedCase {
    const char* name;
    const char* text;
    // Whether it comes as a binary message, while no download waits for one.
    bool binary = false;
};

class UnroutedMessage : public testing::TestWithParam<UnroutedCase> {};

// Any message the session cannot route, while a run and a wait follow job-12345, leads to one
// question about the job, and a FINISHED answer ends both the run and the wait.
TEST_P(UnroutedMessage, HasTheJobAskedAboutSoThatTheRunAndAWaitForItsJobEnd)
{
    const auto& c = GetParam();
    TestJob job;
    TestJob waitedFor;
    waitedFor.setJobId("job-12345");
    Bench bench;
    CapturedStreams streams;
    auto& run = bench.run(job);
    bench.startReply(started);
    // The wait is given a list showing the job PENDING, so it keeps waiting.
    auto& waiting = bench.waitFor(waitedFor, json::array{object(started)});

    if (c.binary) {
        // Binary messages go around deliver, which only sends text.
        bench.transport().deliverBinary(c.text);
        bench.transport().drain();
    } else {
        bench.deliver(c.text);
    }
    ASSERT_EQ(bench.asked(), 1u);
    EXPECT_EQ(bench.requestsTo("/job/info").at(0).at("job_id"), "job-12345");
    bench.answer(1, finishedAnswer);

    EXPECT_EQ(resultWithin(run, *bench.session), ErrorObject{});
    EXPECT_EQ(resultWithin(waiting, *bench.session), ErrorObject{});
    EXPECT_EQ(streams.err.str().find("issue handling"), std::string::npos) << streams.err.str();
}

namespace {

// Every variant below carries this readable job information, so they differ only in what stops the
// session from routing them.
constexpr const char* ownJobInfo = R"("job_info":{"job_id":"job-12345","status":"FINISHED"})";

// Puts the given members first and the job information last; for example
// jobDoneWith(R"("request_id":7)") gives {"type":"JOB_DONE","request_id":7,"job_info":{...}}.
std::string jobDoneWith(const char* members)
{
    return std::string(R"({"type":"JOB_DONE",)") + members + "," + ownJobInfo + "}";
}

// A JOB_DONE wrapped in an array, so the root is not an object.
const std::string arrayRoot = "[" + jobDoneWith(R"("request_id":"any")") + "]";
const std::string noType = std::string(R"({"request_id":"any",)") + ownJobInfo + "}";
const std::string typeANumber = std::string(R"({"type":4,"request_id":"any",)") + ownJobInfo + "}";
const std::string typeInLowerCase = std::string(R"({"type":"job_done","request_id":"any",)") + ownJobInfo + "}";
const std::string withoutRequestId = std::string(R"({"type":"JOB_DONE",)") + ownJobInfo + "}";
const std::string requestIdANumber = jobDoneWith(R"("request_id":7)");
const std::string requestIdNull = jobDoneWith(R"("request_id":null)");
const std::string requestIdAList = jobDoneWith(R"("request_id":["any"])");
// The members given come before those jobDoneWith adds, giving two "type" members; the case name
// takes the last one, a number, as the one that counts.
const std::string lastTypeANumber = jobDoneWith(R"("request_id":"any","type":4)");
// Two "request_id" members, the last of them null.
const std::string lastRequestIdNull = jobDoneWith(R"("request_id":"any","request_id":null)");
const std::string replyWithoutRequestId = R"({"type":"REPLY","status":"SUCCESS"})";
// Readable JOB_DONE text, but it is sent as a binary message.
const std::string binaryJobDone = jobDoneWith(R"("request_id":"any")");
const std::string replyToNoRequest =
    std::string(R"({"type":"REPLY","request_id":"00000000-0000-4000-8000-000000000000","status":"SUCCESS",)") +
    ownJobInfo + "}";
const std::string eventWithoutEvent = std::string(R"({"type":"EVENT",)") + ownJobInfo + "}";
const std::string eventWithoutEventType = std::string(R"({"type":"EVENT","event":{"data":{}},)") + ownJobInfo + "}";
// A well-formed JOB_DONE whose request id matches no run's start.
const std::string jobDoneOfNoRun = jobDoneWith(R"("request_id":"no-such-start")");
const std::string eventOfAnUnknownType =
    std::string(R"({"type":"EVENT","event":{"type":"job_done"},)") + ownJobInfo + "}";

} // namespace

// The cases hold c_str() pointers, so the strings they point into are namespace-scope objects that
// live for the whole run of the tests.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnroutedMessage,
    testing::Values(UnroutedCase{"array_root", arrayRoot.c_str()}, UnroutedCase{"no_type", noType.c_str()},
                    UnroutedCase{"type_a_number", typeANumber.c_str()},
                    UnroutedCase{"type_unknown", typeInLowerCase.c_str()},
                    UnroutedCase{"job_done_without_request_id", withoutRequestId.c_str()},
                    UnroutedCase{"job_done_whose_request_id_is_a_number", requestIdANumber.c_str()},
                    UnroutedCase{"job_done_whose_request_id_is_null", requestIdNull.c_str()},
                    UnroutedCase{"job_done_whose_request_id_is_a_list", requestIdAList.c_str()},
                    UnroutedCase{"duplicate_type_whose_last_is_a_number", lastTypeANumber.c_str()},
                    UnroutedCase{"duplicate_request_id_whose_last_is_null", lastRequestIdNull.c_str()},
                    UnroutedCase{"reply_without_request_id", replyWithoutRequestId.c_str()},
                    UnroutedCase{"job_done_as_a_binary_message", binaryJobDone.c_str(), true},
                    UnroutedCase{"reply_to_no_request", replyToNoRequest.c_str()},
                    UnroutedCase{"event_without_an_event", eventWithoutEvent.c_str()},
                    UnroutedCase{"event_without_an_event_type", eventWithoutEventType.c_str()},
                    UnroutedCase{"event_of_an_unknown_type", eventOfAnUnknownType.c_str()},
                    UnroutedCase{"job_done_under_the_request_id_of_no_run", jobDoneOfNoRun.c_str()}),
    CaseName());

// A run's own JOB_DONE, by its request id, whose job information names no readable job.
struct UnreadableEndCase {
    // fault is the message the JSON_MALFORMED error must carry.
    const char* name;
    const char* members;
    const char* fault;
};

class RunEndedByAnUnreadableJobDone : public testing::TestWithParam<UnreadableEndCase> {};

// The JOB_DONE reaches the run by its request id; its unreadable job information ends the run and
// the wait on the run's job with the same error, without any question.
TEST_P(RunEndedByAnUnreadableJobDone, EndsTheWaitsForTheRunsJobWithIt)
{
    const auto& c = GetParam();
    TestJob job;
    TestJob waitedFor;
    waitedFor.setJobId("job-12345");
    Bench bench;
    auto& run = bench.run(job);
    bench.startReply(started);
    auto& waiting = bench.waitFor(waitedFor, json::array{object(started)});

    bench.jobDone(c.members);

    const auto expected = ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(c.fault);
    EXPECT_EQ(resultWithin(run, *bench.session), expected);
    EXPECT_EQ(resultWithin(waiting, *bench.session), expected);
    // The job keeps the id from its start reply.
    EXPECT_EQ(job.lastJobInfoCopy().job_id, "job-12345");
    EXPECT_EQ(bench.asked(), 0u);
}

// No "job_info" member, a list instead of an object, and a numeric "job_id" each give their own
// message.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunEndedByAnUnreadableJobDone,
    testing::Values(UnreadableEndCase{"no_job_info", R"({"error":{"number":0,"code":"NONE","message":""}})",
                                      R"(JOB_DONE without "job_info")"},
                    UnreadableEndCase{"job_info_a_list", R"({"job_info":[{"job_id":"job-12345","status":"FINISHED"}]})",
                                      R"(JOB_DONE whose "job_info" is not an object)"},
                    UnreadableEndCase{"job_id_a_number", R"({"job_info":{"job_id":12345,"status":"FINISHED"}})",
                                      R"(JOB_DONE whose "job_info" has no text "job_id")"}),
    CaseName());

// A JOB_DONE sent under the first run's request id but naming the second job is not the first
// run's end: both jobs are asked about, and the first run ends only with a JOB_DONE that names its
// own job.
TEST(JobDoneUnderARunsRequestNamingAnotherJob, IsNotThatRunsEndAndHasTheJobsAskedAbout)
{
    GetDateTimeJob first;
    TestJob second;
    Bench bench;
    CapturedStreams streams;
    auto& firstRun = bench.run(first);
    auto& secondRun = bench.run(second);
    bench.startReply(started, 0);
    bench.startReply(R"({"job_id":"job-67890","status":"PENDING"})", 1);

    // Routed to run 0, yet it names job-67890.
    bench.jobDone(R"({"job_info":{"job_id":"job-67890","status":"FINISHED","status_detail":"RUN_TO_COMPLETION"},
                      "result":{"datetime":"2025-02-02T02:02:02"}})",
                  0);

    EXPECT_FALSE(ended(firstRun));
    // The mismatched JOB_DONE did not change the first job's information.
    EXPECT_EQ(first.getLastJobInfoSnapshot().job_id, "job-12345");
    ASSERT_EQ(bench.asked(), 2u);
    // The two questions may go out in either order, so the answers are matched to them by job id.
    const bool firstAskedFirst = bench.requestsTo("/job/info").at(0).at("job_id") == "job-12345";
    bench.answer(firstAskedFirst ? 1 : 2, R"({"status":"SUCCESS","job_info":{"job_id":"job-12345","status":"RUNNING"}})");
    bench.answer(firstAskedFirst ? 2 : 1, R"({"status":"SUCCESS","job_info":{"job_id":"job-67890","status":"FINISHED",
                                              "status_detail":"RUN_TO_COMPLETION"}})");
    // The second run ends through its FINISHED answer, since the second job carries no result of
    // its own.
    EXPECT_EQ(resultWithin(secondRun, *bench.session), ErrorObject{});
    EXPECT_FALSE(ended(firstRun));

    bench.jobDone(R"({"job_info":{"job_id":"job-12345","status":"FINISHED","status_detail":"RUN_TO_COMPLETION"},
                      "result":{"datetime":"2025-01-01T01:01:01"}})",
                  0);
    // Only the first job's own JOB_DONE ends its run, and its result is taken from that message.
    EXPECT_EQ(resultWithin(firstRun, *bench.session), ErrorObject{});
    EXPECT_EQ(first.getLastJobInfoSnapshot().job_id, "job-12345");
    EXPECT_EQ(first.getJobResult(), "2025-01-01T01:01:01");
    EXPECT_EQ(streams.err.str().find("issue handling"), std::string::npos) << streams.err.str();
}

// An extra member that the session itself could use as a note is read as just another member the
// workstation sent, and the run ends normally with its result.
TEST(JobDoneHoldingTheNameOfASessionsMark, IsReadAsTheWorkstationSentIt)
{
    GetDateTimeJob job;
    Bench bench;
    auto& run = bench.run(job);
    bench.startReply(started);

    bench.jobDone(R"({"job_info":{"job_id":"job-12345","status":"FINISHED","status_detail":"RUN_TO_COMPLETION"},
                      "result":{"datetime":"2025-01-02T03:04:05"},"rebuilt_because":"a note of the workstation"})");

    EXPECT_EQ(resultWithin(run, *bench.session), ErrorObject{});
    EXPECT_EQ(job.getLastJobInfoSnapshot().status, JobStatusEnum::FINISHED);
    EXPECT_EQ(job.getJobResult(), "2025-01-02T03:04:05");
}

// An answer whose status is a number ends the run, and the error names both the dropped message
// and that member.
TEST(CheckAnswer, WhoseStatusIsNotATextEndsTheRunNamingThatMember)
{
    TestJob job;
    Bench bench;
    auto& run = bench.run(job);
    bench.startReply(started);
    bench.deliver(unreadableMessage);
    ASSERT_EQ(bench.asked(), 1u);

    // The job information says FINISHED, but the answer itself cannot be read, so that FINISHED is
    // not used.
    bench.answer(1, R"({"status":5,"job_info":{"job_id":"job-12345","status":"FINISHED"}})");

    EXPECT_EQ(resultWithin(run, *bench.session),
              ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                  "a message from the workstation could not be read (it holds a UTF-16 escape of half a character (a "
                  "lone surrogate such as \\ud800), which stands for no text), and asking for the state of job "
                  "'job-12345' failed: json malformed: an answer without a text \"status\""));
}

} // namespace job_end_test
