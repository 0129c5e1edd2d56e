// A seeded model of the connection's two threads (the transport's and the
// handlers'): each seed picks a road that tells a job's end or the
// connection's change, the state of the handlers as it comes, and a call that
// waits on another thread, then a follow-up of the caller's that may come
// right behind, with the pauses drawn from the seed. The roads: the run's
// JOB_DONE (or, its start reply withheld, a JOB_DONE that comes before that
// reply, naming the run's job or another); a job check's answer after a
// message that cannot be read; the job list telling the end to a wait while
// the run's JOB_DONE is still to come; a start reply that comes after the run
// was cancelled (the late start) and then that run's JOB_DONE; the start's
// time-out; the workstation's loss; the caller's disconnect; the caller's
// reconnect; a cancel; the run's interruption (Ctrl-C). The roads of the
// caller and the loss may come before the start reply. The handlers: idle, a
// log handler that holds, a backlog of log rows with a pause each, or both;
// the run's own live-data listener has rows before the end in every state.
// The waiting call: none, a wait for the job's end (whose job list may still
// be out when the job's end comes, and ends without it), or a status query made while the handlers
// are busy. The follow-up: none, a disconnect, a loss and a reconnect, a
// cancel, the run's interruption, or the start's time-out; behind a job's own
// end it comes once that end has reached the run and the wait (the rows where
// it comes before are a table of their own, below).
//
// After each seed:
// - every call ended within its bound: the run, a wait and a cancel at once
//   for a caller's end, the others once the handlers before their end ran; a
//   status query while the handlers are busy; a disconnect and a reconnect
//   within what the running handler still takes;
// - the run and the wait ended with the first end that happened (a loss:
//   CONNECTION_WAS_CLOSED; a caller's disconnect, reconnect, cancel or
//   interruption: STOPPED_MANUALLY; the start's time-out:
//   OPERATION_TIMED_OUT, the job's outcome unknown; the job's own end: its
//   own result, a JOB_DONE before its start reply being one only once that
//   reply shows it names the run's job), and the job holds that end and its
//   id, where a start reply gave it;
// - the JOB_DONE handlers were told a job's end at most once, and exactly once
//   where the workstation or a check told it and the connection stayed;
// - every handler, listener and status callback ran on one thread of each
//   connection, neither the transport's nor any caller's, and none of the
//   connection's handlers ran after a disconnect or a reconnect returned;
// - where nothing closed the connection, the run's listener had every row
//   sent before the end, and the handlers every event, by the time doJob
//   returned;
// - a JOB_DONE handler that waits for the run sees it ended.
//
// The suite runs seeds 0 to 119 once each (every road x handler state x
// waiting call); HANDLER_ROADS_MODEL_SEEDS=N runs N more from
// HANDLER_ROADS_MODEL_FIRST_SEED (default 1000) in one test, for a longer hunt
// (HANDLER_ROADS_MODEL_RACING=1: with the follow-ups that race a job's end):
//   HANDLER_ROADS_MODEL_SEEDS=500 build/test/tests/test_session --gtest_filter='HandlerRoadsModelSearch.*'
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <unistd.h>

#include "captured_streams.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "scripted_session.hpp"
#include "ostrel_link_json/call_interruption.hpp"
#include "support/error_object_print.hpp"
#include "support/interruptible_call.hpp"

namespace handler_roads_model_test {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using ::PrintTo;
using Reason = LinkJsonSession::CancellationReason;

enum class Road {
    JOB_DONE,
    JOB_CHECK,
    JOB_LIST,
    LATE_START,
    START_TIMEOUT,
    LOSS,
    DISCONNECT,
    RECONNECT,
    CANCEL,
    INTERRUPT
};
enum class Handlers { IDLE, HELD, BACKLOG, HELD_AND_BACKLOG };
enum class WaitingCall { NONE, JOB_WAIT, STATUS_QUERY };
enum class FollowUp { NONE, DISCONNECT, LOSS_AND_RECONNECT, CANCEL, INTERRUPT, START_TIMEOUT };

constexpr std::array roadNames{"JOB_DONE",   "job check", "job list",  "late start", "start time-out",
                               "loss",       "disconnect", "reconnect", "cancel",     "interruption"};
constexpr std::array handlerNames{"idle", "held", "backlog", "held and backlog"};
constexpr std::array callNames{"none", "job wait", "status query"};
constexpr std::array followUpNames{"none", "disconnect", "loss and reconnect", "cancel", "interruption",
                                   "start time-out"};
constexpr std::uint64_t combinations = roadNames.size() * handlerNames.size() * callNames.size();

// How long a call may take beyond what the handlers still had to run: a
// machine loaded to twice its cores stretches every step.
constexpr auto slack = 1500ms;

constexpr const char* jobId = "job-12345";
constexpr const char* otherJobId = "job-OTHER";
// A message that cannot be read: it may have been a JOB_DONE, and has the awaited jobs checked.
constexpr const char* unreadableMessage = R"({"type":"EVENT","event":{"note":"\ud800"}})";
constexpr const char* finishedAnswer = R"({"type":"REPLY","request_id":"","status":"SUCCESS",
    "job_info":{"job_id":"job-12345","status":"FINISHED","status_detail":"RUN_TO_COMPLETION"}})";
constexpr const char* startReply = R"({"type":"REPLY","request_id":"","status":"SUCCESS",
    "job_info":{"job_id":"job-12345","status":"PENDING"}})";
constexpr const char* statusReply = R"({"type":"REPLY","request_id":"","status":"SUCCESS",
    "workstation_status":{"uptime":1,"busy":false,"last_dc_calibration":""}})";
constexpr const char* runningList = R"({"type":"REPLY","request_id":"","status":"SUCCESS",
    "jobs":[{"job_id":"job-12345","status":"RUNNING"}]})";
constexpr const char* finishedList = R"({"type":"REPLY","request_id":"","status":"SUCCESS",
    "jobs":[{"job_id":"job-12345","status":"FINISHED","status_detail":"RUN_TO_COMPLETION"}]})";
constexpr const char* liveRows = R"({"type":"EVENT","event":{"type":"LIVE_DATA_ROWS","data":[[1,2],[3,4]]}})";
constexpr std::size_t rowsPerEvent = 2;

std::string logEvent(const std::string& text)
{
    return json::serialize(json::object{
        {"type", "EVENT"},
        {"event", {{"type", "MESSAGE_FROM_SERVER"},
                   {"message", {{"severity", "MESSAGE"}, {"message", text}, {"date_time", "t"}}}}}});
}

std::string jobDoneOf(const json::value& requestId, const char* named = jobId)
{
    return json::serialize(json::object{
        {"type", "JOB_DONE"},
        {"request_id", requestId},
        {"error", ErrorFactory::makeJsonError<ErrorCodeEnum::NONE>()},
        {"job_info", {{"job_id", named}, {"status", "FINISHED"}, {"status_detail", "RUN_TO_COMPLETION"}}}});
}

std::string startReplyOf(const json::value& requestId)
{
    auto reply = json::parse(startReply).as_object();
    reply["request_id"] = requestId;
    return json::serialize(reply);
}

// An error as code and text, a job's state as its numbers, for the failure messages.
std::string told(const ErrorObject& error)
{
    return std::to_string(static_cast<std::int64_t>(error.code)) + " \"" + error.getMessageFormatted() + "\"";
}

std::string told(const JobInfo& info)
{
    return "status " + std::to_string(static_cast<int>(info.status)) + ", detail " +
           std::to_string(static_cast<int>(info.status_detail));
}

long long msSince(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// What one seed runs, drawn from it.
struct Plan {
    Plan(std::uint64_t seed, bool racing) : seed(seed), racing(racing)
    {
        std::mt19937_64 random(seed);
        const auto pick = [&](int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); };
        const auto combination = seed % combinations;
        road = static_cast<Road>(combination % roadNames.size());
        handlers = static_cast<Handlers>(combination / roadNames.size() % handlerNames.size());
        call = static_cast<WaitingCall>(combination / roadNames.size() / handlerNames.size());
        // The list tells the end to a wait for the job: the road needs one.
        if (road == Road::JOB_LIST) {
            call = WaitingCall::JOB_WAIT;
        }
        followUp = static_cast<FollowUp>(pick(static_cast<int>(followUpNames.size())));
        holdMs = pick(120);
        backlog = handlers == Handlers::BACKLOG || handlers == Handlers::HELD_AND_BACKLOG ? 5 + pick(20) : 0;
        pauseMs = 1 + pick(6);
        rowEvents = pick(8);
        jobDoneHandlerWaitsForTheRun = pick(2) == 1;
        ownJobDoneAfterTheCheck = pick(2) == 1;
        // Drawn last, so that the draws above stay as they were for every seed.
        const bool mayComeBeforeTheStart = road == Road::JOB_DONE || road == Road::LOSS || road == Road::DISCONNECT ||
                                           road == Road::RECONNECT || road == Road::CANCEL || road == Road::INTERRUPT;
        startWithheld = road == Road::START_TIMEOUT || (mayComeBeforeTheStart && pick(3) == 0);
        earlyNamesAnother = pick(2) == 1;
        listOut = pick(2) == 1 && (road == Road::JOB_DONE || road == Road::JOB_CHECK);
        // No job to wait for before the start reply; the time-out only where a start awaits its reply.
        if (startWithheld && call == WaitingCall::JOB_WAIT) {
            call = WaitingCall::NONE;
        }
        listOut = listOut && call == WaitingCall::JOB_WAIT;
        if (followUp == FollowUp::START_TIMEOUT && !startWithheld) {
            followUp = FollowUp::NONE;
        }
    }

    bool held() const { return handlers == Handlers::HELD || handlers == Handlers::HELD_AND_BACKLOG; }
    // The road's end is the job's own, told by the workstation or a check.
    bool jobsOwnEnd() const { return road == Road::JOB_DONE || road == Road::JOB_CHECK || road == Road::JOB_LIST; }
    // A JOB_DONE that comes before its start reply, which then comes.
    bool earlyJobDone() const { return road == Road::JOB_DONE && startWithheld; }
    // The follow-up comes while an end that came first still waits behind the
    // handlers: a job's own, a loss's; an early JOB_DONE's start reply comes after it.
    bool followUpRaces() const
    {
        return racing && followUp != FollowUp::NONE &&
               (jobsOwnEnd() || road == Road::LATE_START || (road == Road::LOSS && held()));
    }
    // The follow-up comes before the early JOB_DONE's start reply, which alone shows whose it is: it ends the run.
    bool followUpBeforeTheJudge() const { return earlyJobDone() && followUpRaces(); }
    // The connection stayed open through the seed.
    bool stayed() const
    {
        return road != Road::RECONNECT && (followUp == FollowUp::NONE || followUp == FollowUp::CANCEL ||
                                           followUp == FollowUp::INTERRUPT || followUp == FollowUp::START_TIMEOUT);
    }

    std::string describe() const
    {
        std::ostringstream text;
        text << "seed " << seed << ": road " << roadNames[static_cast<int>(road)] << ", handlers "
             << handlerNames[static_cast<int>(handlers)] << ", waiting call " << callNames[static_cast<int>(call)]
             << ", follow-up " << followUpNames[static_cast<int>(followUp)] << "; hold " << holdMs
             << " ms, backlog " << backlog << " x " << pauseMs << " ms, " << rowEvents << " row events"
             << (jobDoneHandlerWaitsForTheRun ? ", JOB_DONE handler waits for the run" : "")
             << (road == Road::JOB_CHECK && ownJobDoneAfterTheCheck ? ", own JOB_DONE after the check" : "")
             << (startWithheld ? ", before the start reply" : "")
             << (earlyJobDone() && earlyNamesAnother ? ", the early JOB_DONE names another job" : "")
             << (listOut ? ", the wait's job list still out" : "")
             << (followUpRaces() ? ", the follow-up races the first end" : "");
        return text.str();
    }

    std::uint64_t seed;
    bool racing;
    Road road;
    Handlers handlers;
    WaitingCall call;
    FollowUp followUp;
    int holdMs;
    int backlog;
    int pauseMs;
    int rowEvents;
    bool jobDoneHandlerWaitsForTheRun;
    bool ownJobDoneAfterTheCheck;
    // The start reply has not come when the road comes (the late start's own road aside).
    bool startWithheld;
    bool earlyNamesAnother;
    // The wait's job list is answered only once the job's end reached the wait.
    bool listOut;
};

// The kernel's id of the calling thread: unlike a std::thread::id, not taken
// again by a thread that starts once another has ended.
using ThreadId = pid_t;

ThreadId currentThread()
{
    return gettid();
}

// One handler call as it was noted.
struct HandlerCall {
    std::string what;
    ThreadId thread;
    Clock::time_point at;
};

// A call on a thread of its own; its end is noted with its time.
template <class Result>
struct TimedCall {
    // Its thread has a CallInterruption that says stop once interrupt() was called.
    template <class Call>
    void start(Call call)
    {
        began = Clock::now();
        outcome = std::async(std::launch::async, [this, call = std::move(call)] {
            thread = currentThread();
            const CallInterruption interruption([this] { return stop.load(); });
            Result result = call();
            ended = Clock::now();
            return result;
        }).share();
    }
    void interrupt() { stop = true; }
    bool started() const { return outcome.valid(); }
    bool endedWithin(std::chrono::milliseconds bound) const
    {
        return outcome.wait_for(bound) == std::future_status::ready;
    }

    Clock::time_point began;
    Clock::time_point ended;
    std::atomic<bool> stop{false};
    std::atomic<ThreadId> thread{0};
    std::shared_future<Result> outcome;
};

class Model {
public:
    explicit Model(const Plan& plan) : plan(plan)
    {
        s.replies.answer("/job/start", plan.road == Road::LATE_START || plan.startWithheld ? "" : startReply);
        s.replies.answer("/status", statusReply);
        s.replies.answer("/job/info", finishedAnswer);
        s.replies.answer("/job/list", plan.listOut ? "" : plan.road == Road::JOB_LIST ? finishedList : runningList);
        s.transport().runOnIoThread([this] { transportThreads.push_back(currentThread()); });
        s.session->setEventHandler(OstrelLinkEventHandler::makeLogMessageEventHandler(
            [this](LogSeverityEnum, const std::string&, const std::string& message) {
                if (message == "hold") {
                    holding.set_value();
                    released.wait();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(this->plan.pauseMs));
                note(message);
            }));
        s.session->setEventHandler(OstrelLinkEventHandler::makeJobDoneEventHandler([this](const JobInfo& info) {
            // Another job's end is no end of the run's job.
            if (info.job_id != jobId) {
                note("JOB_DONE of another job");
                return;
            }
            note("JOB_DONE");
            if (this->plan.jobDoneHandlerWaitsForTheRun && run.started()) {
                runEndedBeforeJobDoneHandlerGaveUp = run.endedWithin(3s);
            }
        }));
        s.session->setConnectionStatusCallback([this](OstrelLinkConnectionStatusEnum status) {
            note(status == OstrelLinkConnectionStatusEnum::CONNECTED ? "CONNECTED" : "DISCONNECTED");
        });
    }

    // The session's threads end before what the handlers use goes.
    ~Model()
    {
        release();
        s.session->disconnect();
    }

    void play()
    {
        failuresBefore = failuresSoFar();
        run.start([this] {
            const ErrorObject error = s.session->doJob(job);
            rowsAtReturn = listenerRows();
            notedAtReturn = notedNow();
            return error;
        });
        if (plan.road == Road::LATE_START || plan.startWithheld) {
            ASSERT_TRUE(becomesTrueWithin(5s, [&] { return s.replies.requestsTo("/job/start").size() == 1; }));
        } else {
            ASSERT_TRUE(becomesTrueWithin(5s, [&] { return job.getLastJobId() == jobId; }));
            startWait();
        }
        busyTheHandlers();
        if (plan.call == WaitingCall::STATUS_QUERY) {
            statusQuery.start([this] { return s.session->getWorkstationStatus().has_value(); });
            EXPECT_TRUE(statusQuery.endedWithin(slack)) << "the status query waited for the handlers";
        }
        const auto roadBegan = Clock::now();
        std::thread releasing([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(plan.holdMs));
            release();
        });
        // What the handlers still had to run once the road began, the running handler's hold being over.
        const auto owed = std::chrono::milliseconds(plan.holdMs + plan.pauseMs * (plan.backlog + 1)) + slack;
        takeRoad();
        if ((plan.jobsOwnEnd() || plan.road == Road::LATE_START) && !plan.followUpRaces()) {
            // The job's end has reached the run and the wait before the caller's follow-up.
            EXPECT_TRUE(run.endedWithin(owed)) << "the run did not end within its bound";
            // Its job list, still out, tells it nothing more: the wait ends without it.
            EXPECT_TRUE(!wait.started() || wait.endedWithin(owed)) << "the wait did not end within its bound";
            answerTheList();
        }
        followUp();
        if (plan.followUpBeforeTheJudge()) {
            judgeTheEarlyJobDone();
        }
        answerTheList();
        releasing.join();
        const bool callersEnd = (!plan.jobsOwnEnd() && plan.road != Road::LOSS) || plan.followUpBeforeTheJudge();
        const bool runEnded = run.endedWithin(callersEnd ? slack : owed);
        EXPECT_TRUE(runEnded) << "the run did not end within its bound";
        if (!runEnded) {
            s.session->cancelPendingOperations(Reason::CANCELLED_BY_USER);
            endsOrExits(run.outcome);
        }
        if (wait.started() && !wait.endedWithin(owed)) {
            ADD_FAILURE() << "the wait for the job did not end within its bound";
            s.session->cancelPendingOperations(Reason::CANCELLED_BY_USER);
            endsOrExits(wait.outcome);
        }
        if (plan.road == Road::JOB_CHECK && plan.ownJobDoneAfterTheCheck && plan.stayed()) {
            s.transport().deliverText(jobDoneOf(startRequestId()));
        }
        release();
        if (connected()) {
            s.transport().drain();
        }
        LinkJsonSessionTestAccess::awaitDeliveries(*s.session);
        // What came has had its turn: no run ended before it is left noted.
        EXPECT_EQ(LinkJsonSessionTestAccess::runsEndedBeforeTheirTurn(*s.session), 0u)
            << "a run ended before its end's turn stays noted";
        check(roadBegan);
    }

private:
    void startWait()
    {
        if (plan.call != WaitingCall::JOB_WAIT) {
            return;
        }
        const auto asked = s.replies.requestsTo("/job/list").size();
        wait.start([this] { return s.session->waitForJobToFinish(job); });
        ASSERT_TRUE(becomesTrueWithin(5s, [&] { return s.replies.requestsTo("/job/list").size() > asked; }));
        s.transport().settle();
    }

    void busyTheHandlers()
    {
        if (plan.held()) {
            s.transport().deliverText(logEvent("hold"));
            ASSERT_EQ(holding.get_future().wait_for(5s), std::future_status::ready);
        }
        for (int i = 0; i < plan.rowEvents; ++i) {
            s.transport().deliverText(liveRows);
        }
        for (int i = 0; i < plan.backlog; ++i) {
            s.transport().deliverText(logEvent("row"));
        }
        s.transport().settle();
    }

    // Takes the seed's road up to the point where its end has reached the session.
    void takeRoad()
    {
        switch (plan.road) {
        case Road::JOB_DONE:
            if (plan.earlyJobDone()) {
                s.transport().deliverText(jobDoneOf(startRequestId(), plan.earlyNamesAnother ? otherJobId : jobId));
                s.transport().settle();
                if (!plan.followUpRaces()) {
                    judgeTheEarlyJobDone();
                }
                break;
            }
            [[fallthrough]];
        case Road::JOB_LIST:
            s.transport().deliverText(jobDoneOf(startRequestId()));
            s.transport().settle();
            break;
        case Road::JOB_CHECK:
            s.transport().deliverText(unreadableMessage);
            ASSERT_TRUE(becomesTrueWithin(5s, [&] { return s.replies.requestsTo("/job/info").size() == 1; }));
            s.transport().settle();
            break;
        case Road::LATE_START:
            cancel();
            ASSERT_TRUE(run.endedWithin(slack)) << "the cancelled run did not end while its start reply was awaited";
            s.transport().deliverText(startReplyOf(startRequestId()));
            // The start reply gives the job its id on the transport's thread, whatever the handlers do.
            EXPECT_TRUE(becomesTrueWithin(slack, [&] { return job.getLastJobId() == jobId; }))
                << "the late start reply did not give the job its id";
            startWait();
            s.transport().deliverText(jobDoneOf(startRequestId()));
            s.transport().settle();
            break;
        case Road::START_TIMEOUT:
            // Armed by the run's thread once its request has gone, which a loaded machine may run late.
            ASSERT_TRUE(s.world->clock.waitForPending(1)) << "the start's time-out was never started";
            timeTheStartOut();
            ASSERT_TRUE(run.endedWithin(slack)) << "the run did not end at its start's time-out";
            // A start reply that comes after the time-out gives the job its id.
            s.transport().deliverText(startReplyOf(startRequestId()));
            s.transport().settle();
            break;
        case Road::LOSS:
            loseConnection();
            break;
        case Road::DISCONNECT:
            disconnect();
            break;
        case Road::RECONNECT:
            reconnect();
            break;
        case Road::CANCEL:
            cancel();
            break;
        case Road::INTERRUPT:
            run.interrupt();
            ASSERT_TRUE(run.endedWithin(slack)) << "the interrupted run did not end";
            // The job ran on: its JOB_DONE ends the wait for it.
            s.transport().deliverText(jobDoneOf(startRequestId()));
            s.transport().settle();
            break;
        }
    }

    // The start reply of a run whose JOB_DONE came before it, and, where that
    // JOB_DONE named another job, the run's own JOB_DONE; on the run's own
    // connection, while it lasts.
    void judgeTheEarlyJobDone()
    {
        if (!stillTheRunsConnection()) {
            return;
        }
        s.transport().deliverText(startReplyOf(startRequestId()));
        if (plan.earlyNamesAnother) {
            s.transport().deliverText(jobDoneOf(startRequestId()));
        }
        s.transport().settle();
    }

    // The wait's job list, held back until its job's end reached it: the workstation lists the job running.
    void answerTheList()
    {
        if (!plan.listOut || listAnswered || !stillTheRunsConnection()) {
            return;
        }
        listAnswered = true;
        auto reply = json::parse(runningList).as_object();
        reply["request_id"] = s.replies.requestsTo("/job/list").at(0).at("request_id");
        s.transport().deliverText(json::serialize(reply));
        s.transport().settle();
    }

    // The start request's time-out, the first time-out the run started.
    void timeTheStartOut()
    {
        if (s.world->clock.pending().empty()) {
            return;
        }
        s.world->clock.fire(0);
    }

    void followUp()
    {
        switch (plan.followUp) {
        case FollowUp::NONE:
            break;
        case FollowUp::DISCONNECT:
            disconnect();
            break;
        case FollowUp::LOSS_AND_RECONNECT:
            if (connected()) {
                loseConnection();
            }
            reconnect();
            break;
        case FollowUp::CANCEL:
            cancel();
            break;
        case FollowUp::INTERRUPT:
            // Heard within the run's next look at its interruption, before anything comes after it.
            run.interrupt();
            EXPECT_TRUE(run.endedWithin(slack)) << "the interrupted run did not end";
            break;
        case FollowUp::START_TIMEOUT:
            timeTheStartOut();
            break;
        }
    }

    void cancel()
    {
        const auto began = Clock::now();
        s.session->cancelPendingOperations(Reason::CANCELLED_BY_USER);
        EXPECT_LT(Clock::now() - began, slack) << "the cancel waited";
    }

    void loseConnection()
    {
        s.transport().loseConnection();
        s.transport().settle();
    }

    // As the connection's owner ends it.
    void disconnect()
    {
        const auto began = Clock::now();
        s.session->cancelPendingOperations(Reason::DISCONNECTED_BY_CALLER);
        s.session->disconnect();
        closed(began);
    }

    // After a loss, or closing the connection that stays first.
    void reconnect()
    {
        const auto began = Clock::now();
        s.session->cancelPendingOperations(Reason::DISCONNECTED_BY_CALLER);
        if (connected()) {
            s.session->disconnect();
        }
        const ErrorObject connected = s.session->connect();
        EXPECT_TRUE(connected == ErrorObject{}) << "the reconnect: " << told(connected);
        closed(began);
        s.transport().runOnIoThread([this] { transportThreads.push_back(currentThread()); });
    }

    // A disconnect or a reconnect took its time from the running handler, not from the backlog.
    void closed(Clock::time_point began)
    {
        const auto now = Clock::now();
        closeTook = now - began;
        EXPECT_LT(closeTook, std::chrono::milliseconds(plan.holdMs) + slack) << "the close waited for the backlog";
        const std::lock_guard lock(mutex);
        notedAtClose = noted.size();
        everClosed = true;
    }

    bool connected() { return s.session->getConnectionStatus() == OstrelLinkConnectionStatusEnum::CONNECTED; }

    bool stillTheRunsConnection()
    {
        {
            const std::lock_guard lock(mutex);
            if (everClosed) {
                return false;
            }
        }
        return connected();
    }

    json::value startRequestId() { return s.replies.requestsTo("/job/start").at(0).at("request_id"); }

    void release()
    {
        std::call_once(releasedOnce, [this] { releasing.set_value(); });
    }

    void note(std::string what)
    {
        const std::lock_guard lock(mutex);
        noted.push_back({std::move(what), currentThread(), Clock::now()});
    }

    std::vector<HandlerCall> notedNow()
    {
        const std::lock_guard lock(mutex);
        return noted;
    }

    std::size_t listenerRows()
    {
        const std::lock_guard lock(mutex);
        return rowsHeard;
    }

    // The failures of the running test so far: a hunt runs many seeds in one test.
    static int failuresSoFar()
    {
        const auto* result = testing::UnitTest::GetInstance()->current_test_info()->result();
        int failures = 0;
        for (int i = 0; i < result->total_part_count(); ++i) {
            failures += result->GetTestPartResult(i).failed() ? 1 : 0;
        }
        return failures;
    }

    template <class Result>
    static void endsOrExits(const std::shared_future<Result>& outcome)
    {
        if (outcome.wait_for(5s) != std::future_status::ready) {
            std::fprintf(stderr, "FAILED: a call did not end after a cancel\n");
            std::fflush(stderr);
            std::_Exit(1);
        }
    }

    static std::size_t count(const std::vector<HandlerCall>& calls, const std::string& what)
    {
        return static_cast<std::size_t>(std::ranges::count(calls, what, &HandlerCall::what));
    }

    // What the run, the job and the wait end with: the first end that happened.
    struct Expected {
        ErrorObject run;
        ErrorObject wait;
        JobStatusEnum status = JobStatusEnum::FINISHED;
        JobStatusDetailEnum detail = JobStatusDetailEnum::RUN_TO_COMPLETION;
        std::string jobId = handler_roads_model_test::jobId;
        // Interrupted once its end had come, the run may end as interrupted, the job holding that end.
        bool runMayBeInterrupted = false;
    };

    Expected expected() const
    {
        const auto lost = ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>();
        const auto stopped = ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>();
        const auto timedOut = ErrorFactory::makeError<ErrorCodeEnum::OPERATION_TIMED_OUT>();
        Expected e;
        const auto endWith = [&](const ErrorObject& error, JobStatusEnum status, JobStatusDetailEnum detail) {
            e.run = e.wait = error;
            e.status = status;
            e.detail = detail;
        };
        const auto stop = [&] { endWith(stopped, JobStatusEnum::FAILED, JobStatusDetailEnum::STOPPED_BY_USER); };
        const auto lose = [&] { endWith(lost, JobStatusEnum::FAILED, JobStatusDetailEnum::CONNECTION_LOSS); };
        const auto timeOut = [&] { endWith(timedOut, JobStatusEnum::UNKNOWN, JobStatusDetailEnum::NOT_FINISHED); };
        // Before the start reply the job has no id, unless a reply comes once the run has ended.
        const std::string noId;
        if (plan.followUpBeforeTheJudge()) {
            switch (plan.followUp) {
            case FollowUp::DISCONNECT:
                stop();
                e.jobId = noId;
                break;
            case FollowUp::LOSS_AND_RECONNECT:
                lose();
                e.jobId = noId;
                break;
            case FollowUp::START_TIMEOUT:
                timeOut();
                break;
            default:
                stop();
                break;
            }
            return e;
        }
        switch (plan.road) {
        case Road::JOB_DONE:
        case Road::JOB_CHECK:
        case Road::JOB_LIST:
            break;
        case Road::LATE_START:
            stop();
            e.wait = ErrorObject{};
            break;
        case Road::START_TIMEOUT:
            timeOut();
            break;
        case Road::LOSS:
            lose();
            break;
        case Road::INTERRUPT:
            stop();
            // The job ran on, and its JOB_DONE ended the wait.
            e.wait = ErrorObject{};
            break;
        case Road::DISCONNECT:
        case Road::RECONNECT:
        case Road::CANCEL:
            stop();
            break;
        }
        // Ctrl-C after the first end: the run's call ends as interrupted, the job holding that end.
        e.runMayBeInterrupted = plan.followUp == FollowUp::INTERRUPT;
        if (plan.startWithheld && plan.road != Road::START_TIMEOUT && !plan.earlyJobDone()) {
            e.jobId = noId;
        }
        return e;
    }

    void check(Clock::time_point roadBegan)
    {
        const Expected e = expected();
        const auto runEnd = run.outcome.get();
        const bool interruptedAfterItsEnd =
            e.runMayBeInterrupted && runEnd == ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>();
        EXPECT_TRUE(runEnd == e.run || interruptedAfterItsEnd)
            << "the run ended " << told(runEnd) << ", not " << told(e.run);
        // A start reply that comes after the run's end gives the job its id once the run has taken that end.
        EXPECT_TRUE(becomesTrueWithin(slack, [&] { return job.getLastJobId() == e.jobId; }))
            << "the job holds the id '" << job.getLastJobId() << "', not '" << e.jobId << "'";
        const JobInfo info = job.getLastJobInfoSnapshot();
        EXPECT_TRUE(info.status == e.status && info.status_detail == e.detail)
            << "the job holds " << told(info) << ", not status " << static_cast<int>(e.status) << ", detail "
            << static_cast<int>(e.detail);
        if (wait.started()) {
            const auto waitEnd = wait.outcome.get();
            EXPECT_TRUE(waitEnd == e.wait) << "the wait ended " << told(waitEnd) << ", not " << told(e.wait);
        }
        if (statusQuery.started()) {
            EXPECT_TRUE(statusQuery.outcome.get()) << "the status query";
        }

        const auto calls = notedNow();
        const auto jobDones = count(calls, "JOB_DONE");
        EXPECT_LE(jobDones, 1u) << "the JOB_DONE handlers heard the job's end more than once";
        const bool told = plan.jobsOwnEnd() || plan.road == Road::LATE_START || plan.road == Road::INTERRUPT;
        if (told && plan.stayed()) {
            EXPECT_EQ(jobDones, 1u) << "the JOB_DONE handlers did not hear the job's end";
        }
        if (plan.jobDoneHandlerWaitsForTheRun && jobDones == 1) {
            EXPECT_TRUE(runEndedBeforeJobDoneHandlerGaveUp) << "the run waited for its JOB_DONE handler";
        }

        // Every handler on one thread of the connection's own, also the listener's.
        std::set<ThreadId> handlerThreads;
        for (const auto& call : calls) {
            handlerThreads.insert(call.thread);
        }
        const std::vector<ThreadId> callers{currentThread(), run.thread, wait.thread,
                                                   statusQuery.thread};
        for (const auto& thread : handlerThreads) {
            EXPECT_EQ(std::ranges::count(transportThreads, thread), 0) << "a handler ran on the transport's thread";
            EXPECT_EQ(std::ranges::count(callers, thread), 0) << "a handler ran on a caller's thread";
        }
        std::size_t connectionsHeard =
            everClosed && (plan.followUp == FollowUp::LOSS_AND_RECONNECT || plan.road == Road::RECONNECT) ? 2 : 1;
        EXPECT_LE(handlerThreads.size(), connectionsHeard) << "the handlers ran on more threads than connections";

        // After a close nothing of the closed connection reaches a handler; a reconnect's own CONNECTED may.
        if (everClosed) {
            for (std::size_t i = notedAtClose; i < calls.size(); ++i) {
                EXPECT_EQ(calls[i].what, "CONNECTED") << "a handler ran after the close returned";
            }
        }
        // Where nothing closed the connection, the handlers before the end ran before the run returned.
        if ((plan.jobsOwnEnd() || plan.road == Road::LOSS) && plan.followUp == FollowUp::NONE) {
            EXPECT_EQ(rowsAtReturn, rowsPerEvent * static_cast<std::size_t>(plan.rowEvents))
                << "the listener had not every row as the run returned";
            EXPECT_EQ(count(notedAtReturn, "row"), static_cast<std::size_t>(plan.backlog))
                << "the handlers had not every event as the run returned";
        }

        if (failuresSoFar() > failuresBefore) {
            std::ostringstream timeline;
            timeline << "run ended " << msSince(roadBegan, run.ended) << " ms after the road began";
            if (wait.started()) {
                timeline << ", the wait " << msSince(roadBegan, wait.ended) << " ms";
            }
            if (statusQuery.started()) {
                timeline << ", the status query took " << msSince(statusQuery.began, statusQuery.ended) << " ms";
            }
            if (everClosed) {
                timeline << ", the close took "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(closeTook).count() << " ms";
            }
            timeline << "; handlers:";
            for (const auto& call : calls) {
                timeline << " " << call.what << "@" << msSince(roadBegan, call.at);
            }
            ADD_FAILURE() << timeline.str();
        }
    }

    const Plan& plan;
    // Test thread only.
    int failuresBefore = 0;
    // Written and read under mutex by the handlers' thread and the test.
    std::mutex mutex;
    std::vector<HandlerCall> noted;
    std::size_t rowsHeard = 0;
    std::size_t notedAtClose = 0;
    bool everClosed = false;
    // Test thread only.
    std::vector<ThreadId> transportThreads;
    bool listAnswered = false;
    Clock::duration closeTook{};
    // Written by the run's thread before its outcome is ready.
    std::size_t rowsAtReturn = 0;
    std::vector<HandlerCall> notedAtReturn;
    // Handlers' thread only, read once it has ended.
    bool runEndedBeforeJobDoneHandlerGaveUp = false;
    std::promise<void> holding;
    std::promise<void> releasing;
    std::shared_future<void> released = releasing.get_future().share();
    std::once_flag releasedOnce;
    OcvJob job{OcvParameters{1, 10},
               {},
               {},
               {[this](const DcLiveDataEvent& event) {
                   const std::lock_guard lock(mutex);
                   noted.push_back({"rows", currentThread(), Clock::now()});
                   rowsHeard += event.kind == DcLiveDataEvent::ROWS ? event.rows->size() : 0;
               }}};
    TimedCall<ErrorObject> run;
    TimedCall<ErrorObject> wait;
    TimedCall<bool> statusQuery;
    // Last: its threads end first, before anything the handlers use goes.
    ScriptedSession s;
};

void runSeed(std::uint64_t seed, bool racing = false)
{
    const Plan plan(seed, racing);
    SCOPED_TRACE(plan.describe());
    CapturedStreams streams;
    Model model(plan);
    model.play();
}

std::uint64_t environmentNumber(const char* name, std::uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtoull(text, nullptr, 10) : fallback;
}

class HandlerRoadsModel : public testing::TestWithParam<std::uint64_t> {};

TEST_P(HandlerRoadsModel, EveryRoadBesideBusyHandlersAndAWaitingCall)
{
    runSeed(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Seeds, HandlerRoadsModel, testing::Range<std::uint64_t>(0, combinations));

TEST(HandlerRoadsModelSearch, SeedsFromTheEnvironment)
{
    const auto seeds = environmentNumber("HANDLER_ROADS_MODEL_SEEDS", 0);
    if (seeds == 0) {
        GTEST_SKIP() << "HANDLER_ROADS_MODEL_SEEDS is not set";
    }
    const auto first = environmentNumber("HANDLER_ROADS_MODEL_FIRST_SEED", 1000);
    const bool racing = environmentNumber("HANDLER_ROADS_MODEL_RACING", 0) != 0;
    for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
        runSeed(seed, racing);
    }
}

// An end that has come (its JOB_DONE, a check's answer, a late run's
// JOB_DONE, a loss) and waits behind the handlers goes before the caller's
// cancel, disconnect, reconnect or interruption, a loss, or the start's
// time-out, that comes after it: the run and the wait end with that end, which
// the job holds, and the JOB_DONE handlers hear a job's end once; a JOB_DONE
// that comes before its start reply is no end until that reply comes, and the
// follow-up before it ends the run. The seeds of the suite that draw such a
// follow-up, each a row.
class JobsEndBeforeTheCallersFollowUp : public testing::TestWithParam<std::uint64_t> {};

TEST_P(JobsEndBeforeTheCallersFollowUp, EndsTheRunAndTheWait)
{
    runSeed(GetParam(), true);
}

std::vector<std::uint64_t> seedsWhoseFollowUpRaces()
{
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t seed = 0; seed < combinations; ++seed) {
        if (Plan(seed, true).followUpRaces()) {
            seeds.push_back(seed);
        }
    }
    return seeds;
}

INSTANTIATE_TEST_SUITE_P(Seeds, JobsEndBeforeTheCallersFollowUp, testing::ValuesIn(seedsWhoseFollowUpRaces()));

} // namespace

} // namespace handler_roads_model_test
