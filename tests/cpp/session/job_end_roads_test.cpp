// The roads that tell a job's end or a connection's change, beside a handler
// that runs and a call that waits on another thread: a job check's answer goes
// behind the messages before it, through the handlers' thread, and the JOB_DONE
// handlers hear a job's end once; a run's listeners leave without waiting for a
// running handler; a run ends with what happened first (a loss before the
// caller's own end); a disconnect or a reconnect delivers none of what the
// handlers had yet to take but the ends that waiting calls need; a wait for a
// job inside a handler gets the end that has come, and is refused at once
// where that end would come behind the handler.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "captured_streams.hpp"
#include "held_handler_connection.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "scripted_session.hpp"
#include "support/error_object_print.hpp"
#include "support/interruptible_call.hpp"
#include "support/test_job.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace job_end_roads_test {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

using ::PrintTo;
using Reason = LinkJsonSession::CancellationReason;

// A message that cannot be read: it may have been a JOB_DONE, and has the awaited jobs checked.
constexpr const char* unreadableMessage = R"({"type":"EVENT","event":{"note":"\ud800"}})";

constexpr const char* finishedAnswer = R"({"type":"REPLY","request_id":"","status":"SUCCESS",
    "job_info":{"job_id":"job-12345","status":"FINISHED","status_detail":"RUN_TO_COMPLETION"}})";
constexpr const char* statusReply = R"({"type":"REPLY","request_id":"","status":"SUCCESS",
    "workstation_status":{"uptime":1,"busy":false,"last_dc_calibration":""}})";

std::string jobDoneOf(const json::value& requestId)
{
    return json::serialize(json::object{
        {"type", "JOB_DONE"},
        {"request_id", requestId},
        {"error", ErrorFactory::makeJsonError<ErrorCodeEnum::NONE>()},
        {"job_info", {{"job_id", "job-12345"}, {"status", "FINISHED"}, {"status_detail", "RUN_TO_COMPLETION"}}}});
}

using Connection = HeldHandlerConnection;

std::size_t count(const std::vector<std::string>& noted, const std::string& what)
{
    return static_cast<std::size_t>(std::count(noted.begin(), noted.end(), what));
}

// A run of the job and another thread's wait for it, then the handler held.
struct HeldRun {
    explicit HeldRun(Connection& c) : c(c), running(c.run(job)), waiting(c.waitElsewhere(job)) { c.hold(); }

    // The run and the wait both end with `end`, the job's end the run recorded telling `detail`.
    void expectEnded(const ErrorObject& end, JobStatusDetailEnum detail)
    {
        EXPECT_EQ(resultWithin(running, *c.s.session), end);
        EXPECT_EQ(job.lastJobInfoCopy().status_detail, detail);
        EXPECT_EQ(resultWithin(waiting, *c.s.session), end);
    }

    Connection& c;
    TestJob job;
    std::future<ErrorObject> running;
    std::future<ErrorObject> waiting;
};

void disconnect(Connection& c)
{
    c.s.session->disconnect();
}

// A connect after the workstation dropped the connection.
void reconnectAfterALoss(Connection& c)
{
    c.s.transport().loseConnection();
    c.s.transport().settle();
    EXPECT_EQ(c.s.session->connect(), ErrorObject{});
}

// The caller's end of the connection while the handler holds, which another
// thread lets go 200 ms into it; how long the end took.
std::chrono::steady_clock::duration endWhileHeld(Connection& c, const std::function<void(Connection&)>& end)
{
    std::thread releasing([&] {
        std::this_thread::sleep_for(200ms);
        c.release();
    });
    const auto began = std::chrono::steady_clock::now();
    end(c);
    const auto took = std::chrono::steady_clock::now() - began;
    releasing.join();
    return took;
}

} // namespace

// The job's own JOB_DONE waits behind a held handler, with an event before it,
// when a message that cannot be read has the job checked: the check's answer
// (the job FINISHED) comes at once, and a status query after it.
TEST(JobCheckAnswer, GoesBehindTheMessagesBeforeItAndLeavesTheTransportFree)
{
    CapturedStreams streams;
    Connection c;
    c.s.replies.answer("/job/info", finishedAnswer);
    c.s.replies.answer("/status", statusReply);
    c.addRun();
    auto ended = c.ended.get_future();
    c.hold();
    c.s.transport().deliverText(logEvent("row 1"));
    c.s.transport().deliverText(jobDoneOf("start-1"));
    c.s.transport().deliverText(unreadableMessage);
    ASSERT_TRUE(becomesTrueWithin(5s, [&] { return c.s.replies.requestsTo("/job/info").size() == 1; }));

    // The transport's thread takes the answer, and then the status reply, while the handler holds.
    auto status = std::async(std::launch::async, [&] { return c.s.session->getWorkstationStatus().has_value(); });
    const auto answered = status.wait_for(2s);
    const auto endedWhileHeld = ended.wait_for(0s);
    c.release();
    EXPECT_EQ(answered, std::future_status::ready) << "the status reply waited for the handler";
    EXPECT_EQ(endedWhileHeld, std::future_status::timeout) << "the check ended the run before its handlers";
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    const auto end = ended.get();
    EXPECT_EQ(end.status, "FINISHED");
    EXPECT_FALSE(end.madeUp) << "the run took the check's answer, not its own JOB_DONE";
    EXPECT_EQ(end.noted, (std::vector<std::string>{"hold", "row 1"}));
    EXPECT_TRUE(status.get());
    c.s.transport().drain();
    EXPECT_EQ(count(c.notedNow(), "JOB_DONE"), 1u);
}

// The check's answer tells the job's end first, its JOB_DONE comes after it.
TEST(JobCheckAnswer, TellsTheJobDoneHandlersOfTheEndOnce)
{
    CapturedStreams streams;
    Connection c;
    c.s.replies.answer("/job/info", finishedAnswer);
    c.addRun();
    auto ended = c.ended.get_future();
    c.s.transport().deliverText(unreadableMessage);
    ASSERT_TRUE(becomesTrueWithin(5s, [&] { return c.s.replies.requestsTo("/job/info").size() == 1; }));
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(ended.get().madeUp);
    c.s.transport().drain();
    c.s.transport().deliverText(jobDoneOf("start-1"));
    c.s.transport().drain();
    EXPECT_EQ(count(c.notedNow(), "JOB_DONE"), 1u);
}

// What ends a run that takes its listeners out (a job that subscribes to live
// data), while a handler runs that waits for that run or holds on.
struct ListenersOutCase {
    const char* name;
    // Ends the run; the JOB_DONE handler waits for the run where it is told to.
    std::function<void(Connection&, TestJob&)> end;
    bool jobDoneHandlerWaitsForTheRun;
    ErrorObject expected;
};

class RunTakingItsListenersOut : public testing::TestWithParam<ListenersOutCase> {};

TEST_P(RunTakingItsListenersOut, EndsAtOnceWhateverAHandlerDoes)
{
    const auto& p = GetParam();
    Connection c;
    TestJob job;
    job.subscribesRows = true;
    auto running = c.run(job);
    auto shared = running.share();
    std::promise<bool> handlerSawTheRunEnd;
    if (p.jobDoneHandlerWaitsForTheRun) {
        c.onJobDone = [&] { handlerSawTheRunEnd.set_value(shared.wait_for(2s) == std::future_status::ready); };
    }
    p.end(c, job);
    const auto returned = shared.wait_for(1s);
    c.release();
    EXPECT_EQ(returned, std::future_status::ready) << "the run waited for a handler";
    ASSERT_EQ(shared.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(shared.get(), p.expected);
    if (p.jobDoneHandlerWaitsForTheRun) {
        EXPECT_TRUE(handlerSawTheRunEnd.get_future().get());
    }
    c.s.transport().drain();
    EXPECT_EQ(job.subscriptions, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunTakingItsListenersOut,
    testing::Values(ListenersOutCase{"its_job_done_with_a_handler_that_waits_for_the_run",
                                     [](Connection& c, TestJob&) {
                                         c.s.transport().deliverText(jobDoneOf(c.startRequestId()));
                                     },
                                     true, ErrorObject{}},
                    ListenersOutCase{"a_cancel_beside_a_held_handler",
                                     [](Connection& c, TestJob&) {
                                         c.hold();
                                         c.s.session->cancelPendingOperations(Reason::CANCELLED_BY_USER);
                                     },
                                     false, ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>()}),
    CaseName());

// The caller's own end of what waits, or of the connection.
struct CallersEndCase {
    const char* name;
    std::function<void(Connection&)> end;
};

// The caller's end comes after the workstation dropped the connection while a handler held.
class LossBeforeTheCallersEnd : public testing::TestWithParam<CallersEndCase> {};

TEST_P(LossBeforeTheCallersEnd, EndsTheRunAndTheWaitForItsJobAsALoss)
{
    const auto& p = GetParam();
    Connection c;
    HeldRun held(c);
    std::promise<void> requestEnded;
    c.s.session->sendRequestAsync(json::object{{"do", "/nothing"}},
                                  [&](const json::object&) { requestEnded.set_value(); });
    c.s.transport().loseConnection();
    // The loss has come: the request ended with it, while the handler holds.
    ASSERT_EQ(requestEnded.get_future().wait_for(5s), std::future_status::ready);
    endWhileHeld(c, p.end);
    held.expectEnded(ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>(),
                     JobStatusDetailEnum::CONNECTION_LOSS);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LossBeforeTheCallersEnd,
    testing::Values(
        CallersEndCase{"a_cancel",
                       [](Connection& c) { c.s.session->cancelPendingOperations(Reason::CANCELLED_BY_USER); }},
        CallersEndCase{"a_disconnect",
                       [](Connection& c) {
                           c.s.session->cancelPendingOperations(Reason::DISCONNECTED_BY_CALLER);
                           c.s.session->disconnect();
                       }},
        CallersEndCase{"a_reconnect",
                       [](Connection& c) {
                           c.s.session->cancelPendingOperations(Reason::DISCONNECTED_BY_CALLER);
                           EXPECT_EQ(c.s.session->connect(), ErrorObject{});
                       }}),
    CaseName());

// The caller ends the connection while its handlers owe a backlog.
class CloseBehindABacklog : public testing::TestWithParam<CallersEndCase> {};

TEST_P(CloseBehindABacklog, DeliversOnlyTheEndsThatWaitingCallsNeed)
{
    const auto& p = GetParam();
    Connection c;
    c.handlerPause = 20ms;
    c.addRun();
    auto ended = c.ended.get_future();
    c.hold();
    for (int i = 0; i < 50; ++i) {
        c.s.transport().deliverText(logEvent("row"));
    }
    c.s.transport().deliverText(jobDoneOf("start-1"));
    for (int i = 0; i < 50; ++i) {
        c.s.transport().deliverText(logEvent("row"));
    }
    c.s.transport().settle();
    const auto took = endWhileHeld(c, p.end);
    // The running handler's end, not the backlog's: 100 handler calls take 2 s.
    EXPECT_LT(took, 1500ms);
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    const auto end = ended.get();
    EXPECT_EQ(end.status, "FINISHED");
    EXPECT_FALSE(end.madeUp);
    // The closed connection's transport is gone; its delivery has ended.
    LinkJsonSessionTestAccess::awaitDeliveries(*c.s.session);
    const auto noted = c.notedNow();
    EXPECT_EQ(count(noted, "row"), 0u);
    EXPECT_EQ(count(noted, "JOB_DONE"), 0u);
    EXPECT_EQ(count(noted, "DISCONNECTED"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseBehindABacklog,
                         testing::Values(CallersEndCase{"a_disconnect", disconnect},
                                         CallersEndCase{"a_reconnect", reconnectAfterALoss}),
                         CaseName());

// A run's JOB_DONE waits behind a held handler with a backlog before it, and
// another thread waits for the run's job, when the caller closes the connection.
class CloseWithAJobDoneQueued : public testing::TestWithParam<CallersEndCase> {};

TEST_P(CloseWithAJobDoneQueued, EndsTheRunAndTheWaitWithTheJobsOwnEnd)
{
    const auto& p = GetParam();
    CapturedStreams streams;
    Connection c;
    c.handlerPause = 20ms;
    HeldRun held(c);
    for (int i = 0; i < 20; ++i) {
        c.s.transport().deliverText(logEvent("row"));
    }
    c.s.transport().deliverText(jobDoneOf(c.startRequestId()));
    c.s.transport().settle();
    endWhileHeld(c, p.end);
    held.expectEnded(ErrorObject{}, JobStatusDetailEnum::RUN_TO_COMPLETION);
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseWithAJobDoneQueued,
                         testing::Values(CallersEndCase{"a_disconnect", disconnect},
                                         CallersEndCase{"a_reconnect_after_a_loss", reconnectAfterALoss},
                                         CallersEndCase{"a_loss_then_a_disconnect",
                                                        [](Connection& c) {
                                                            c.s.transport().loseConnection();
                                                            c.s.transport().settle();
                                                            disconnect(c);
                                                        }}),
                         CaseName());

namespace {

constexpr const char* finishedList = R"({"type":"REPLY","request_id":"","status":"SUCCESS",
    "jobs":[{"job_id":"job-12345","status":"FINISHED","status_detail":"RUN_TO_COMPLETION"}]})";
constexpr const char* rowsEvent = R"({"type":"EVENT","event":{"type":"LIVE_DATA_ROWS","data":[[1.0]]}})";

using Wait = std::function<void()>;

// A connection whose workstation lists the job FINISHED, and its job, which
// takes live rows; a handler or a listener waits for the job, once.
struct WaitInside {
    WaitInside()
    {
        c.s.replies.answer("/job/list", finishedList);
        job.subscribesRows = true;
    }

    // The wait, after `first`; made once however often the caller is called.
    void waitOnce(const std::function<void()>& first = {})
    {
        std::call_once(waitedOnce, [&] {
            if (first) {
                first();
            }
            waited.set_value(c.s.session->waitForJobToFinish(job));
        });
    }

    // What the wait answered; one that has not ended within 5 s fails the test, cancelled.
    ErrorObject answer(const char* inside)
    {
        auto answer = waited.get_future();
        if (answer.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "the wait inside the " << inside << " did not end";
            c.s.session->cancelPendingOperations(Reason::CANCELLED_BY_USER);
        }
        return answer.get();
    }

    std::promise<ErrorObject> waited;
    std::once_flag waitedOnce;
    Connection c;
    TestJob job;
};

void waitInALogHandler(Connection& c, TestJob&, const Wait& wait)
{
    c.s.session->setEventHandler(OstrelLinkEventHandler::makeLogMessageEventHandler(
        [wait](LogSeverityEnum, const std::string&, const std::string& message) {
            if (message == "wait") {
                wait();
            }
        }));
}

} // namespace

// Where a handler waits for the job of its own connection, and what comes once the job's run has begun.
struct WaitInsideCase {
    const char* name;
    std::function<void(Connection&, TestJob&, const Wait&)> place;
    std::function<void(Connection&)> deliver;
    // The job's end has not come with what was delivered: the wait is refused.
    bool refused;
};

class WaitForItsOwnJobInsideAHandler : public testing::TestWithParam<WaitInsideCase> {};

TEST_P(WaitForItsOwnJobInsideAHandler, GetsTheEndThatHasComeOrIsRefusedAtOnce)
{
    const auto& p = GetParam();
    WaitInside inside;
    Connection& c = inside.c;
    TestJob& job = inside.job;
    p.place(c, job, [&] { inside.waitOnce(); });
    auto running = c.run(job);
    p.deliver(c);
    const ErrorObject result = inside.answer("handler");
    if (p.refused) {
        EXPECT_EQ(errorCodeName(result.code), errorCodeName(ErrorCodeEnum::INVALID_PARAMETER));
        EXPECT_NE(result.getMessageFormatted().find("comes behind the event handler"), std::string::npos)
            << result.getMessageFormatted();
        EXPECT_EQ(c.s.replies.requestsTo("/job/list").size(), 0u) << "the refused wait asked the workstation";
        c.s.transport().deliverText(jobDoneOf(c.startRequestId()));
    } else {
        EXPECT_EQ(result, ErrorObject{}) << result.getMessageFormatted();
    }
    EXPECT_EQ(resultWithin(running, *c.s.session), ErrorObject{});
    EXPECT_EQ(job.lastJobInfoCopy().status, JobStatusEnum::FINISHED);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitForItsOwnJobInsideAHandler,
    testing::Values(
        WaitInsideCase{"its_job_done_handler",
                       [](Connection& c, TestJob&, const Wait& wait) { c.onJobDone = wait; },
                       [](Connection& c) { c.s.transport().deliverText(jobDoneOf(c.startRequestId())); }, false},
        WaitInsideCase{"a_log_handler_after_its_job_done", waitInALogHandler,
                       [](Connection& c) {
                           c.s.transport().deliverText(jobDoneOf(c.startRequestId()));
                           c.s.transport().deliverText(logEvent("wait"));
                       },
                       false},
        // The run takes its end in while the listener waits, which it takes out only then.
        WaitInsideCase{"its_own_listener_after_its_job_done",
                       [](Connection&, TestJob& job, const Wait& wait) {
                           auto listening = std::make_shared<std::promise<void>>();
                           job.onResult = [heard = listening->get_future().share()] { heard.wait_for(2s); };
                           job.onRows = [listening, wait] {
                               listening->set_value();
                               wait();
                           };
                       },
                       [](Connection& c) {
                           c.s.transport().deliverText(jobDoneOf(c.startRequestId()));
                           c.s.transport().deliverText(rowsEvent);
                       },
                       false},
        WaitInsideCase{"a_log_handler_while_it_runs", waitInALogHandler,
                       [](Connection& c) { c.s.transport().deliverText(logEvent("wait")); }, true},
        WaitInsideCase{"its_own_listener_while_it_runs",
                       [](Connection&, TestJob& job, const Wait& wait) { job.onRows = wait; },
                       [](Connection& c) { c.s.transport().deliverText(rowsEvent); }, true}),
    CaseName());

// The job cannot take its run's end in (its result cannot be extracted) while its own listener, called after the
// JOB_DONE, waits for the job: the run's failure goes to its caller, and the wait still ends with the end the job
// holds, before the listeners go.
TEST(WaitForItsOwnJobInsideAListener, EndsWhenTheJobCannotTakeItsEndIn)
{
    WaitInside inside;
    Connection& c = inside.c;
    TestJob& job = inside.job;
    job.throwsOnResult = true;
    auto listening = std::make_shared<std::promise<void>>();
    job.onResult = [heard = listening->get_future().share()] { heard.wait_for(2s); };
    job.onRows = [&inside, listening] { inside.waitOnce([&] { listening->set_value(); }); };
    auto running = c.run(job);
    c.s.transport().deliverText(jobDoneOf(c.startRequestId()));
    c.s.transport().deliverText(rowsEvent);
    EXPECT_EQ(inside.answer("listener"), ErrorObject{});
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(running.get(), std::runtime_error);
}

namespace {

std::string unreadableJobDoneOf(const json::value& requestId)
{
    return json::serialize(json::object{{"type", "JOB_DONE"},
                                        {"request_id", requestId},
                                        {"job_info", {{"job_id", "job-12345"}, {"status", "RUNNING"}}}});
}

// The workstation refuses to tell the job's state.
std::string refusedAnswer()
{
    return json::serialize(json::object{{"type", "REPLY"},
                                        {"request_id", ""},
                                        {"status", "FAILED"},
                                        {"error", ErrorFactory::makeJsonError<ErrorCodeEnum::UNKNOWN_ERR>()}});
}

} // namespace

// A job's end that has reached the connection waits behind a held handler, and
// a wait for the job runs on another thread, when something that ends the run
// otherwise comes after it: the run, the job and the wait end with what came
// first, at once, and the JOB_DONE handlers still hear the end in its turn.
struct EndFirstCase {
    const char* name;
    // The end as it comes, under the run's start request; none: a message that
    // cannot be read, which has the job checked and `jobInfoAnswer` answer.
    std::function<std::string(const json::value& requestId)> end;
    std::string jobInfoAnswer;
    // What comes after it; the run is interrupted on its own thread where told.
    bool interruptsTheRun;
    ErrorCodeEnum runError;
    JobStatusDetailEnum jobDetail;
    ErrorCodeEnum waitError;
    std::size_t jobDonesHeard;
};

class AnEndThatCameFirst : public testing::TestWithParam<EndFirstCase> {};

TEST_P(AnEndThatCameFirst, EndsTheRunTheJobAndTheWaitBeforeALaterStop)
{
    const auto& p = GetParam();
    CapturedStreams streams;
    Connection c;
    if (!p.jobInfoAnswer.empty()) {
        c.s.replies.answer("/job/info", p.jobInfoAnswer);
    }
    c.s.replies.answer("/job/start", R"({"type":"REPLY","request_id":"","status":"SUCCESS",
                                        "job_info":{"job_id":"job-12345","status":"PENDING"}})");
    TestJob job;
    InterruptibleCall<ErrorObject> running([&] { return c.s.session->doJob(job); });
    ASSERT_TRUE(becomesTrueWithin(5s, [&] { return job.getLastJobId() == "job-12345"; }));
    auto waiting = c.waitElsewhere(job);
    c.hold();
    if (p.end) {
        c.s.transport().deliverText(p.end(c.startRequestId()));
    } else {
        c.s.transport().deliverText(unreadableMessage);
        ASSERT_TRUE(becomesTrueWithin(5s, [&] { return c.s.replies.requestsTo("/job/info").size() == 1; }));
    }
    c.s.transport().settle();
    if (p.interruptsTheRun) {
        running.interrupt();
    } else {
        c.s.session->cancelPendingOperations(Reason::CANCELLED_BY_USER);
    }
    // Ended while the handler still holds.
    const ErrorObject runError = running.ended(2s);
    const JobInfo held = job.lastJobInfoCopy();
    c.release();
    EXPECT_EQ(runError.code, p.runError) << runError.message;
    EXPECT_EQ(held.status_detail, p.jobDetail);
    EXPECT_EQ(resultWithin(waiting, *c.s.session).code, p.waitError);
    c.s.transport().drain();
    EXPECT_EQ(count(c.notedNow(), "JOB_DONE"), p.jobDonesHeard);
    EXPECT_EQ(LinkJsonSessionTestAccess::runsEndedBeforeTheirTurn(*c.s.session), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnEndThatCameFirst,
    testing::Values(
        EndFirstCase{"a_JOB_DONE_then_a_cancel", jobDoneOf, "", false, ErrorCodeEnum::NONE,
                     JobStatusDetailEnum::RUN_TO_COMPLETION, ErrorCodeEnum::NONE, 1},
        EndFirstCase{"a_JOB_DONE_then_the_runs_interruption", jobDoneOf, "", true,
                     ErrorCodeEnum::STOPPED_MANUALLY, JobStatusDetailEnum::RUN_TO_COMPLETION, ErrorCodeEnum::NONE, 1},
        EndFirstCase{"an_unreadable_JOB_DONE_then_a_cancel", unreadableJobDoneOf, "", false,
                     ErrorCodeEnum::JSON_MALFORMED, JobStatusDetailEnum::RUNTIME_ERROR, ErrorCodeEnum::JSON_MALFORMED,
                     1},
        EndFirstCase{"a_check_that_finds_the_end_then_a_cancel", nullptr, finishedAnswer, false, ErrorCodeEnum::NONE,
                     JobStatusDetailEnum::RUN_TO_COMPLETION, ErrorCodeEnum::NONE, 1},
        EndFirstCase{"a_check_that_is_refused_then_a_cancel", nullptr, refusedAnswer(), false,
                     ErrorCodeEnum::JSON_MALFORMED, JobStatusDetailEnum::RUNTIME_ERROR, ErrorCodeEnum::JSON_MALFORMED,
                     0}),
    CaseName());


// A JOB_DONE under a run's start request that comes before the start reply and
// names another job than the reply then gives is none of that job's end: the
// run drops it, and so must a wait for the job it names, which a cancel that
// comes before that JOB_DONE's turn ends with its own reason.
TEST(AnEndNotedBeforeItsStartReply, NamingAnotherJobThanItsStartReplyEndsNoWaitForTheJobItNames)
{
    CapturedStreams streams;
    Connection c;
    c.s.replies.answer("/job/list", R"({"type":"REPLY","request_id":"","status":"SUCCESS",
                                       "jobs":[{"job_id":"job-12345","status":"RUNNING"}]})");
    TestJob other;
    JobInfo otherInfo;
    otherInfo.job_id = "job-12345";
    other.setLastJobInfo(otherInfo);
    auto waiting = std::async(std::launch::async, [&] { return c.s.session->waitForJobToFinish(other); });
    ASSERT_TRUE(becomesTrueWithin(5s, [&] { return c.s.replies.requestsTo("/job/list").size() == 1; }));
    c.s.transport().drain();
    // No start reply yet: the test gives it.
    TestJob job;
    auto running = std::async(std::launch::async, [&] { return c.s.session->doJob(job); });
    ASSERT_TRUE(becomesTrueWithin(5s, [&] { return c.s.replies.requestsTo("/job/start").size() == 1; }));
    const json::value startId = c.startRequestId();
    c.hold();
    c.s.transport().deliverText(jobDoneOf(startId));
    c.s.transport().deliverText(json::serialize(json::object{
        {"type", "REPLY"},
        {"request_id", startId},
        {"status", "SUCCESS"},
        {"job_info", {{"job_id", "job-777"}, {"status", "PENDING"}}}}));
    c.s.transport().settle();
    ASSERT_TRUE(becomesTrueWithin(5s, [&] { return job.getLastJobId() == "job-777"; }));
    c.s.session->cancelPendingOperations(Reason::CANCELLED_BY_USER);
    const auto waitEnded = waiting.wait_for(2s);
    c.release();
    ASSERT_EQ(waitEnded, std::future_status::ready);
    EXPECT_EQ(waiting.get().code, ErrorCodeEnum::STOPPED_MANUALLY) << "the wait took a JOB_DONE of job-777's run";
    EXPECT_EQ(resultWithin(running, *c.s.session).code, ErrorCodeEnum::STOPPED_MANUALLY);
}


// A run's JOB_DONE and a stop that race, over many runs of one connection: a
// cancel of all or the run's interruption. Each run ends once, with its end
// or its stop; the job holds the end it ended with; the JOB_DONE handlers hear
// each end once; nothing is left noted once the ends have had their turns.
TEST(AnEndRacingAStop, EndsEachRunOnceAndLeavesNothingNoted)
{
    CapturedStreams streams;
    Connection c;
    c.s.replies.answer("/job/start", R"({"type":"REPLY","request_id":"","status":"SUCCESS",
                                        "job_info":{"job_id":"job-12345","status":"PENDING"}})");
    constexpr std::size_t runs = 150;
    std::size_t endedByTheirEnd = 0;
    for (std::size_t i = 0; i < runs; ++i) {
        TestJob job;
        InterruptibleCall<ErrorObject> running([&] { return c.s.session->doJob(job); });
        ASSERT_TRUE(becomesTrueWithin(5s, [&] { return job.getLastJobId() == "job-12345"; }));
        const json::value startId = c.s.replies.requestsTo("/job/start").at(i).at("request_id");
        c.s.transport().deliverText(jobDoneOf(startId));
        // A spin of varying length, so that the stop falls before, at and after the JOB_DONE's arrival.
        for (std::size_t spin = 0; spin < (i % 25) * 400; ++spin) {
            // An empty statement the compiler keeps, and with it the loop.
            asm volatile("");
        }
        if (i % 2 == 0) {
            c.s.session->cancelPendingOperations(Reason::CANCELLED_BY_USER);
        } else {
            running.interrupt();
        }
        const ErrorObject end = running.ended(5s);
        c.s.transport().drain();
        const JobInfo info = job.lastJobInfoCopy();
        if (end.code == ErrorCodeEnum::NONE) {
            ++endedByTheirEnd;
            EXPECT_EQ(info.status_detail, JobStatusDetailEnum::RUN_TO_COMPLETION) << "run " << i;
        } else {
            EXPECT_EQ(end.code, ErrorCodeEnum::STOPPED_MANUALLY) << "run " << i << ": " << end.message;
        }
        EXPECT_EQ(count(c.notedNow(), "JOB_DONE"), i + 1) << "run " << i;
        ASSERT_EQ(LinkJsonSessionTestAccess::runsEndedBeforeTheirTurn(*c.s.session), 0u) << "run " << i;
    }
    RecordProperty("endedByTheirEnd", static_cast<int>(endedByTheirEnd));
    std::printf("%zu of %zu runs ended by their JOB_DONE\n", endedByTheirEnd, runs);
}


// A job check's answer and the run's own JOB_DONE both reach the connection,
// in either order or with the check refused, while a handler holds, and a
// cancel comes after them: the run ends with what its turn would have given
// (the first of them), and the JOB_DONE handlers hear the job's end once.
struct TwoEndsCase {
    const char* name;
    // In this order; an empty text stands for a message that cannot be read,
    // which has the job checked.
    std::vector<bool> jobDoneFirst;
    std::string jobInfoAnswer;
    ErrorCodeEnum runError;
    std::size_t jobDonesHeard;
};

class TwoEndsBeforeACancel : public testing::TestWithParam<TwoEndsCase> {};

TEST_P(TwoEndsBeforeACancel, EndTheRunWithTheFirstAndTellTheHandlersOnce)
{
    const auto& p = GetParam();
    CapturedStreams streams;
    Connection c;
    c.s.replies.answer("/job/info", p.jobInfoAnswer);
    TestJob job;
    auto running = c.run(job);
    c.hold();
    std::size_t checks = 0;
    for (const bool jobDone : p.jobDoneFirst) {
        if (jobDone) {
            c.s.transport().deliverText(jobDoneOf(c.startRequestId()));
        } else {
            c.s.transport().deliverText(unreadableMessage);
            ++checks;
            ASSERT_TRUE(becomesTrueWithin(5s, [&] { return c.s.replies.requestsTo("/job/info").size() == checks; }));
        }
        c.s.transport().settle();
    }
    c.s.session->cancelPendingOperations(Reason::CANCELLED_BY_USER);
    const auto ended = running.wait_for(2s);
    c.release();
    ASSERT_EQ(ended, std::future_status::ready) << "the run waited for the held handler";
    EXPECT_EQ(running.get().code, p.runError);
    c.s.transport().drain();
    EXPECT_EQ(count(c.notedNow(), "JOB_DONE"), p.jobDonesHeard);
    EXPECT_EQ(LinkJsonSessionTestAccess::runsEndedBeforeTheirTurn(*c.s.session), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TwoEndsBeforeACancel,
    testing::Values(TwoEndsCase{"the_check_then_the_JOB_DONE", {false, true}, finishedAnswer, ErrorCodeEnum::NONE, 1},
                    TwoEndsCase{"the_JOB_DONE_then_the_check", {true, false}, finishedAnswer, ErrorCodeEnum::NONE, 1},
                    TwoEndsCase{"a_refused_check_then_the_JOB_DONE", {false, true}, refusedAnswer(),
                                ErrorCodeEnum::JSON_MALFORMED, 1},
                    TwoEndsCase{"a_check_that_finds_it_running_then_the_JOB_DONE", {false, true},
                                R"({"type":"REPLY","request_id":"","status":"SUCCESS",
                                    "job_info":{"job_id":"job-12345","status":"RUNNING"}})",
                                ErrorCodeEnum::NONE, 1}),
    CaseName());


// A run's JOB_DONE reaches the connection while a handler holds, and the
// connection is lost before its turn: the run and the wait for its job end
// with it, the loss's turn coming behind it. Made again, the same job runs under the same job id (as a restarted
// workstation gives) and is waited for again: a cancel ends that run and that
// wait with its own reason, never with the old connection's end.
TEST(AnEndOfALostConnection, EndsNoRunNorWaitOfTheNextConnection)
{
    CapturedStreams streams;
    Connection c;
    TestJob job;
    {
        auto running = c.run(job);
        auto waiting = c.waitElsewhere(job);
        c.hold();
        c.s.transport().deliverText(jobDoneOf(c.startRequestId()));
        c.s.transport().settle();
        // The loss ends the runs in its turn, behind the JOB_DONE's.
        c.s.transport().loseConnection();
        c.release();
        EXPECT_EQ(resultWithin(running, *c.s.session).code, ErrorCodeEnum::NONE);
        EXPECT_EQ(resultWithin(waiting, *c.s.session).code, ErrorCodeEnum::NONE);
        c.s.transport().drain();
    }
    ASSERT_EQ(c.s.session->connect(), ErrorObject{});
    const std::size_t heardBefore = count(c.notedNow(), "JOB_DONE");
    auto running = std::async(std::launch::async, [&] { return c.s.session->doJob(job); });
    ASSERT_TRUE(becomesTrueWithin(5s, [&] { return c.s.replies.requestsTo("/job/start").size() == 2; }));
    ASSERT_TRUE(becomesTrueWithin(5s, [&] {
        return job.lastJobInfoCopy().status == JobStatusEnum::PENDING && job.getLastJobId() == "job-12345";
    }));
    auto waiting = std::async(std::launch::async, [&] { return c.s.session->waitForJobToFinish(job); });
    ASSERT_TRUE(becomesTrueWithin(5s, [&] { return c.s.replies.requestsTo("/job/list").size() == 2; }));
    c.s.transport().drain();
    c.s.session->cancelPendingOperations(Reason::CANCELLED_BY_USER);
    EXPECT_EQ(resultWithin(running, *c.s.session).code, ErrorCodeEnum::STOPPED_MANUALLY);
    EXPECT_EQ(resultWithin(waiting, *c.s.session).code, ErrorCodeEnum::STOPPED_MANUALLY);
    c.s.transport().drain();
    EXPECT_EQ(count(c.notedNow(), "JOB_DONE"), heardBefore);
    EXPECT_EQ(LinkJsonSessionTestAccess::runsEndedBeforeTheirTurn(*c.s.session), 0u);
}


// A run's JOB_DONE reaches the connection while a handler holds, and the
// caller disconnects, or reconnects, on another thread (its calls cancelled
// first, as the package's disconnect does): the run and the wait for its job
// end with that end while the handler still holds.
struct CloseAfterAnEndCase {
    const char* name;
    std::function<void(Connection&)> close;
};

class CloseAfterAnEnd : public testing::TestWithParam<CloseAfterAnEndCase> {};

TEST_P(CloseAfterAnEnd, EndsTheRunAndTheWaitWithThatEnd)
{
    CapturedStreams streams;
    Connection c;
    TestJob job;
    auto running = c.run(job);
    auto waiting = c.waitElsewhere(job);
    c.hold();
    c.s.transport().deliverText(jobDoneOf(c.startRequestId()));
    c.s.transport().settle();
    std::thread closing([&] { GetParam().close(c); });
    const auto runEnded = running.wait_for(2s);
    const auto waitEnded = waiting.wait_for(2s);
    c.release();
    closing.join();
    EXPECT_EQ(runEnded, std::future_status::ready) << "the run waited for the held handler";
    EXPECT_EQ(waitEnded, std::future_status::ready) << "the wait waited for the held handler";
    EXPECT_EQ(resultWithin(running, *c.s.session).code, ErrorCodeEnum::NONE);
    EXPECT_EQ(job.lastJobInfoCopy().status_detail, JobStatusDetailEnum::RUN_TO_COMPLETION);
    EXPECT_EQ(resultWithin(waiting, *c.s.session).code, ErrorCodeEnum::NONE);
    // The closed connection's transport may be gone; its delivery has ended.
    LinkJsonSessionTestAccess::awaitDeliveries(*c.s.session);
    EXPECT_EQ(LinkJsonSessionTestAccess::runsEndedBeforeTheirTurn(*c.s.session), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloseAfterAnEnd,
    testing::Values(CloseAfterAnEndCase{"a_disconnect",
                                        [](Connection& c) {
                                            c.s.session->cancelPendingOperations(Reason::DISCONNECTED_BY_CALLER);
                                            c.s.session->disconnect();
                                        }},
                    CloseAfterAnEndCase{"a_reconnect",
                                        [](Connection& c) {
                                            c.s.session->cancelPendingOperations(Reason::DISCONNECTED_BY_CALLER);
                                            c.s.session->disconnect();
                                            EXPECT_EQ(c.s.session->connect(), ErrorObject{});
                                        }}),
    CaseName());


// A run that a cancel ended with its noted JOB_DONE before that JOB_DONE's
// turn: the JOB_DONE handler, told in that turn, waits for the same job, which
// holds its end, and gets it at once; a new run of the job there is refused at
// once, its end coming behind the handler.
TEST(AHandlerAfterAnEarlyEnd, WaitsForTheSameJobAndGetsItsEnd)
{
    CapturedStreams streams;
    Connection c;
    TestJob job;
    auto running = c.run(job);
    std::promise<std::pair<ErrorObject, ErrorObject>> inHandler;
    c.onJobDone = [&] {
        const ErrorObject waited = c.s.session->waitForJobToFinish(job);
        TestJob again;
        inHandler.set_value({waited, c.s.session->doJob(again)});
    };
    c.s.replies.answer("/job/list", R"({"type":"REPLY","request_id":"","status":"SUCCESS",
                                       "jobs":[{"job_id":"job-12345","status":"FINISHED",
                                                "status_detail":"RUN_TO_COMPLETION"}]})");
    c.hold();
    c.s.transport().deliverText(jobDoneOf(c.startRequestId()));
    c.s.transport().settle();
    c.s.session->cancelPendingOperations(Reason::CANCELLED_BY_USER);
    const auto ended = running.wait_for(2s);
    c.release();
    ASSERT_EQ(ended, std::future_status::ready);
    EXPECT_EQ(running.get().code, ErrorCodeEnum::NONE);
    auto told = inHandler.get_future();
    ASSERT_EQ(told.wait_for(4s), std::future_status::ready) << "the handler's calls did not end";
    const auto [waited, rerun] = told.get();
    EXPECT_EQ(waited.code, ErrorCodeEnum::NONE) << waited.message;
    EXPECT_NE(rerun.code, ErrorCodeEnum::NONE);
    c.s.transport().drain();
    EXPECT_EQ(count(c.notedNow(), "JOB_DONE"), 1u);
    EXPECT_EQ(LinkJsonSessionTestAccess::runsEndedBeforeTheirTurn(*c.s.session), 0u);
}

} // namespace job_end_roads_test
