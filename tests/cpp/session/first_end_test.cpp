// A run's and a wait's end is the first that reaches it, whichever road
// brings the ones after it: a cancel, a disconnect or a loss as the run hands
// its job's end to the waits; the start's time-out after a loss; the wait's
// own job list failing after its job's end came; a JOB_DONE that comes
// before its start reply, which is no end until that reply shows whose it is;
// a start reply that comes as the start's time-out takes its run.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "captured_streams.hpp"
#include "held_handler_connection.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "session_test_access.hpp"
#include "support/error_object_print.hpp"
#include "support/interruptible_call.hpp"
#include "support/mutex_waiters.hpp"
#include "support/test_job.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace first_end_test {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

using ::PrintTo;
using Reason = LinkJsonSession::CancellationReason;
using Connection = HeldHandlerConnection;

std::string jobDoneNaming(const json::value& requestId, const std::string& jobId)
{
    return json::serialize(json::object{
        {"type", "JOB_DONE"},
        {"request_id", requestId},
        {"error", ErrorFactory::makeJsonError<ErrorCodeEnum::NONE>()},
        {"job_info", {{"job_id", jobId}, {"status", "FINISHED"}, {"status_detail", "RUN_TO_COMPLETION"}}}});
}

std::string startReplyNaming(const json::value& requestId, const std::string& jobId)
{
    return json::serialize(json::object{{"type", "REPLY"},
                                        {"request_id", requestId},
                                        {"status", "SUCCESS"},
                                        {"job_info", {{"job_id", jobId}, {"status", "PENDING"}}}});
}

void cancel(Connection& c)
{
    c.s.session->cancelPendingOperations(Reason::CANCELLED_BY_USER);
}

void disconnect(Connection& c)
{
    c.s.session->cancelPendingOperations(Reason::DISCONNECTED_BY_CALLER);
    c.s.session->disconnect();
}

// The caller's disconnect and a connect again, as the package's reconnect does.
void reconnect(Connection& c)
{
    disconnect(c);
    EXPECT_EQ(c.s.session->connect(), ErrorObject{});
}

// The workstation's loss, once its turn has come on the handlers' thread.
void loseAndDeliver(Connection& c)
{
    c.s.transport().loseConnection();
    c.s.transport().settle();
    LinkJsonSessionTestAccess::awaitDeliveries(*c.s.session);
}

// What comes after the end.
struct StopCase {
    const char* name;
    std::function<void(Connection&)> stop;
};

} // namespace

// The run's caller has its job hold the run's end and hands that end to the
// waits for the job (reading the job's information), when a cancel, a
// disconnect, a reconnect or a loss comes on another thread: the wait ends
// with the job's end, as the run does.
class AStopAsTheRunHandsItsEndToTheWaits : public testing::TestWithParam<StopCase> {};

TEST_P(AStopAsTheRunHandsItsEndToTheWaits, EndsTheWaitWithTheJobsEnd)
{
    CapturedStreams streams;
    Connection c;
    TestJob job;
    auto running = c.run(job);
    auto waiting = c.waitElsewhere(job);
    std::promise<void> handing;
    std::promise<void> goOn;
    std::once_flag handed;
    job.onResult = [&] {
        const auto runThread = std::this_thread::get_id();
        job.onSnapshot = [&, runThread] {
            if (std::this_thread::get_id() != runThread) {
                return;
            }
            std::call_once(handed, [&] {
                handing.set_value();
                goOn.get_future().wait_for(5s);
            });
        };
    };
    c.s.transport().deliverText(jobDoneNaming(c.startRequestId(), "job-12345"));
    ASSERT_EQ(handing.get_future().wait_for(5s), std::future_status::ready);
    GetParam().stop(c);
    goOn.set_value();
    EXPECT_EQ(resultWithin(running, *c.s.session), ErrorObject{});
    EXPECT_EQ(job.lastJobInfoCopy().status_detail, JobStatusDetailEnum::RUN_TO_COMPLETION);
    EXPECT_EQ(resultWithin(waiting, *c.s.session), ErrorObject{});
}

INSTANTIATE_TEST_SUITE_P(Cases, AStopAsTheRunHandsItsEndToTheWaits,
                         testing::Values(StopCase{"a_cancel", cancel}, StopCase{"a_disconnect", disconnect},
                                         StopCase{"a_reconnect", reconnect}, StopCase{"a_loss", loseAndDeliver}),
                         CaseName());

namespace {

// A job whose run gets a late start (its id from a start reply that comes after the run ended), or none.
struct StartTimeoutCase {
    const char* name;
    bool takesALateId;
};

} // namespace

// The start reply has not come when the connection is lost, behind a held
// handler, and then the start's time-out comes: the run ends with the loss,
// which came first, at once; a job whose outcome the time-out alone would have
// left unknown keeps no late start for a reply that cannot come.
class TheStartsTimeOutAfterALoss : public testing::TestWithParam<StartTimeoutCase> {};

TEST_P(TheStartsTimeOutAfterALoss, EndsTheRunWithTheLoss)
{
    CapturedStreams streams;
    Connection c;
    c.s.replies.answer("/job/start", "");
    TestJob testJob;
    OcvJob ocvJob(OcvParameters{1, 10}, {}, {});
    AbstractMeasurementJob& job = GetParam().takesALateId ? static_cast<AbstractMeasurementJob&>(ocvJob) : testJob;
    auto running = std::async(std::launch::async, [&] { return c.s.session->doJob(job); });
    ASSERT_TRUE(becomesTrueWithin(5s, [&] { return c.s.replies.requestsTo("/job/start").size() == 1; }));
    ASSERT_TRUE(c.s.world->clock.waitForPending(1));
    c.hold();
    c.s.transport().loseConnection();
    c.s.transport().settle();
    ASSERT_TRUE(c.s.world->clock.fire());
    const auto ended = running.wait_for(2s);
    const JobInfo held = job.getLastJobInfoSnapshot();
    c.release();
    ASSERT_EQ(ended, std::future_status::ready) << "the run waited for the held handler";
    EXPECT_EQ(errorCodeName(running.get().code), errorCodeName(ErrorCodeEnum::CONNECTION_WAS_CLOSED));
    EXPECT_EQ(held.status, JobStatusEnum::FAILED);
    EXPECT_EQ(held.status_detail, JobStatusDetailEnum::CONNECTION_LOSS);
}

INSTANTIATE_TEST_SUITE_P(Cases, TheStartsTimeOutAfterALoss,
                         testing::Values(StartTimeoutCase{"a_job_that_takes_a_late_id", true},
                                         StartTimeoutCase{"a_job_that_takes_none", false}),
                         CaseName());

namespace {

// The job waited for, and the JOB_DONE that ends it.
struct ListOutCase {
    const char* name;
    // A run of this connection runs the job; else a run given up earlier did.
    bool runHere;
    bool held;
    std::function<void(Connection&)> stop;
    // The wait ends before the held handler lets go: else once the job holds
    // its end, which its run takes in the JOB_DONE's turn, as a loss leaves it.
    bool endsWhileHeld = true;
};

// The list's own time-out: the first time-out started, the list having left before the job's end came.
void listTimesOut(Connection& c)
{
    ASSERT_TRUE(c.s.world->clock.fire(0));
}

void lose(Connection& c)
{
    c.s.transport().loseConnection();
    c.s.transport().settle();
}

// The list stays out, as from a workstation slow to list, or with no time limit.
void nothing(Connection&) {}

} // namespace

// The job's JOB_DONE reaches the connection, and with idle handlers the wait,
// while the wait's own job list request is out; then a cancel, a loss or the
// list's time-out fails that request, or nothing comes: the wait ends with the
// job's end, without waiting for the list.
class TheWaitsListFailingAfterItsJobsEnd : public testing::TestWithParam<ListOutCase> {};

TEST_P(TheWaitsListFailingAfterItsJobsEnd, EndsTheWaitWithTheJobsEnd)
{
    const auto& p = GetParam();
    CapturedStreams streams;
    Connection c;
    TestJob job;
    std::future<ErrorObject> running;
    json::value endsUnder = "start-given-up";
    if (p.runHere) {
        running = c.run(job);
        endsUnder = c.startRequestId();
    } else {
        job.setJobId("job-12345");
    }
    c.s.replies.answer("/job/list", "");
    auto waiting = std::async(std::launch::async, [&] { return c.s.session->waitForJobToFinish(job); });
    ASSERT_TRUE(becomesTrueWithin(5s, [&] { return c.s.replies.requestsTo("/job/list").size() == 1; }));
    c.s.transport().drain();
    if (p.held) {
        c.hold();
    }
    c.s.transport().deliverText(jobDoneNaming(endsUnder, "job-12345"));
    c.s.transport().settle();
    if (!p.held) {
        LinkJsonSessionTestAccess::awaitDeliveries(*c.s.session);
    }
    p.stop(c);
    const auto ended = waiting.wait_for(p.endsWhileHeld ? 2s : 0s);
    c.release();
    if (p.endsWhileHeld) {
        ASSERT_EQ(ended, std::future_status::ready) << "the wait waited for the held handler";
    }
    EXPECT_EQ(errorCodeName(resultWithin(waiting, *c.s.session).code), errorCodeName(ErrorCodeEnum::NONE));
    if (running.valid()) {
        EXPECT_EQ(resultWithin(running, *c.s.session), ErrorObject{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TheWaitsListFailingAfterItsJobsEnd,
    testing::Values(ListOutCase{"a_cancel_after_it_reached_the_wait", false, false, cancel},
                    ListOutCase{"a_loss_after_it_reached_the_wait", false, false, lose},
                    ListOutCase{"the_lists_time_out_after_it_reached_the_wait", false, false, listTimesOut},
                    ListOutCase{"nothing_after_it_reached_the_wait", false, false, nothing},
                    ListOutCase{"nothing_after_it_reached_the_wait_with_its_run_here", true, false, nothing},
                    ListOutCase{"a_cancel_behind_a_held_handler", false, true, cancel},
                    ListOutCase{"a_loss_behind_a_held_handler", false, true, lose},
                    ListOutCase{"the_lists_time_out_behind_a_held_handler", false, true, listTimesOut},
                    ListOutCase{"a_cancel_with_its_run_here", true, true, cancel},
                    ListOutCase{"a_loss_with_its_run_here", true, true, lose, false}),
    CaseName());

namespace {

// A run whose start reply the test gives; its job takes a late id.
struct EarlyJobDone {
    EarlyJobDone()
    {
        c.s.replies.answer("/job/start", "");
        EXPECT_TRUE(becomesTrueWithin(5s, [&] { return c.s.replies.requestsTo("/job/start").size() == 1; }));
        startId = c.startRequestId();
    }

    void reply(const std::string& jobId) { c.s.transport().deliverText(startReplyNaming(startId, jobId)); }

    Connection c;
    OcvJob job{OcvParameters{1, 10}, {}, {}};
    InterruptibleCall<ErrorObject> running{[this] { return c.s.session->doJob(job); }};
    json::value startId;
};

struct EarlyStopCase {
    const char* name;
    // Stops the run before its start reply, the JOB_DONE waiting behind a held handler.
    std::function<void(EarlyJobDone&)> stop;
};

} // namespace

// A JOB_DONE under the run's start request that names another job than the
// start reply then gives comes before that reply, behind a held handler, and
// the run is stopped before the reply: the run ends with its stop, and the job
// holds its own id and no other job's end.
class AnEarlyJobDoneOfAnotherJobBeforeAStop : public testing::TestWithParam<EarlyStopCase> {};

TEST_P(AnEarlyJobDoneOfAnotherJobBeforeAStop, EndsTheRunWithTheStop)
{
    CapturedStreams streams;
    EarlyJobDone e;
    e.c.hold();
    e.c.s.transport().deliverText(jobDoneNaming(e.startId, "job-OTHER"));
    e.c.s.transport().settle();
    GetParam().stop(e);
    const ErrorObject runError = e.running.ended(2s);
    e.reply("job-MINE");
    e.c.s.transport().settle();
    EXPECT_TRUE(becomesTrueWithin(2s, [&] { return e.job.getLastJobId() == "job-MINE"; }));
    e.c.release();
    EXPECT_EQ(errorCodeName(runError.code), errorCodeName(ErrorCodeEnum::STOPPED_MANUALLY));
    const JobInfo held = e.job.getLastJobInfoSnapshot();
    EXPECT_EQ(held.status, JobStatusEnum::FAILED);
    EXPECT_EQ(held.status_detail, JobStatusDetailEnum::STOPPED_BY_USER);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnEarlyJobDoneOfAnotherJobBeforeAStop,
    testing::Values(EarlyStopCase{"a_cancel", [](EarlyJobDone& e) { cancel(e.c); }},
                    EarlyStopCase{"the_runs_interruption", [](EarlyJobDone& e) { e.running.interrupt(); }}),
    CaseName());

namespace {

struct EarlyTurnCase {
    const char* name;
    // What the early JOB_DONE names; the start reply gives "job-MINE".
    std::string named;
};

} // namespace

// A JOB_DONE under the run's start request comes before that reply and has
// its turn, the handlers idle, before the reply comes: it ends the run only
// once the reply shows it names the run's job; one naming another job ends
// nothing, and the run's own JOB_DONE ends it.
class AnEarlyJobDonesTurnBeforeItsStartReply : public testing::TestWithParam<EarlyTurnCase> {};

TEST_P(AnEarlyJobDonesTurnBeforeItsStartReply, EndsTheRunOnlyWithItsOwnJobsEnd)
{
    CapturedStreams streams;
    EarlyJobDone e;
    e.c.s.transport().deliverText(jobDoneNaming(e.startId, GetParam().named));
    e.c.s.transport().settle();
    LinkJsonSessionTestAccess::awaitDeliveries(*e.c.s.session);
    e.reply("job-MINE");
    e.c.s.transport().settle();
    if (GetParam().named != "job-MINE") {
        EXPECT_TRUE(e.running.running()) << "the run ended with another job's end";
        e.c.s.transport().deliverText(jobDoneNaming(e.startId, "job-MINE"));
    }
    EXPECT_EQ(e.running.ended(), ErrorObject{});
    const JobInfo held = e.job.getLastJobInfoSnapshot();
    EXPECT_EQ(held.job_id, "job-MINE");
    EXPECT_EQ(held.status, JobStatusEnum::FINISHED);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnEarlyJobDonesTurnBeforeItsStartReply,
                         testing::Values(EarlyTurnCase{"naming_its_job", "job-MINE"},
                                         EarlyTurnCase{"naming_another_job", "job-OTHER"}),
                         CaseName());

namespace {

// Whether at least `n` threads come to wait for `mutex` within a few seconds.
bool blockedWithin(const std::mutex& mutex, std::size_t n)
{
    return becomesTrueWithin(5s, [&] { return threadsBlockedOn(mutex).value_or(0) >= n; });
}

} // namespace

// The start's time-out falls as its start reply comes: the time-out finds the
// runs' lock held and waits for it, the reply comes and waits for it too, and
// the reply is let through first. The reply finds the start request, or the
// late start that the time-out kept in the step that took the request: the
// job holds the id it gives.
TEST(AStartReplyAsItsTimeOutFalls, GivesTheJobItsId)
{
    if (!threadsBlockedOn(std::mutex{})) {
        GTEST_SKIP() << "the kernel does not tell where threads wait";
    }
    constexpr int rows = 20;
    int withoutItsId = 0;
    for (int row = 0; row < rows; ++row) {
        CapturedStreams streams;
        EarlyJobDone e;
        ASSERT_TRUE(e.c.s.world->clock.waitForPending(1));
        std::mutex& runs = LinkJsonSessionTestAccess::runsMutex(*e.c.s.session);
        std::atomic<bool> timedOut{false};
        // Joined once the lock is let go, also where an assertion ends the row.
        std::jthread timingOut;
        std::unique_lock held(runs);
        timingOut = std::jthread([&] {
            e.c.s.world->clock.fire();
            timedOut = true;
        });
        ASSERT_TRUE(blockedWithin(runs, 1)) << "the time-out did not come to the runs' lock";
        e.reply("job-MINE");
        ASSERT_TRUE(blockedWithin(runs, 2)) << "the reply did not come to the runs' lock";
        // Let go and taken back at once: the time-out, woken first, waits again
        // behind the reply, unless it took the lock first and has ended.
        held.unlock();
        if (held.try_lock()) {
            ASSERT_TRUE(becomesTrueWithin(5s, [&] { return timedOut || threadsBlockedOn(runs).value_or(0) >= 2; }));
            held.unlock();
        }
        timingOut.join();
        e.c.s.transport().settle();
        LinkJsonSessionTestAccess::awaitDeliveries(*e.c.s.session);
        withoutItsId += e.job.getLastJobId() != "job-MINE";
        // A run that the reply reached first goes on to its job's end.
        if (e.running.running()) {
            e.c.s.transport().deliverText(jobDoneNaming(e.startId, "job-MINE"));
        }
        e.running.ended(2s);
    }
    EXPECT_EQ(withoutItsId, 0) << "of " << rows << " jobs";
}

namespace {

struct TwoEarlyCase {
    const char* name;
    // The JOB_DONEs' turns come before the start reply; else they wait behind a held handler.
    bool turnsBeforeTheReply;
    // Comes once the reply has come, before the handler lets go: none, or a cancel.
    bool cancelAfterTheReply = false;
};

} // namespace

// Two JOB_DONEs under the run's start request come before its start reply:
// the first names another job, the second the job the reply then gives. The
// run ends with the second, its own, as it would have without the first,
// also when a cancel comes once the reply has shown it to be the run's.
class TwoEarlyJobDonesTheOtherJobsFirst : public testing::TestWithParam<TwoEarlyCase> {};

TEST_P(TwoEarlyJobDonesTheOtherJobsFirst, EndTheRunWithItsOwn)
{
    const auto& p = GetParam();
    CapturedStreams streams;
    EarlyJobDone e;
    if (!p.turnsBeforeTheReply) {
        e.c.hold();
    }
    e.c.s.transport().deliverText(jobDoneNaming(e.startId, "job-OTHER"));
    e.c.s.transport().deliverText(jobDoneNaming(e.startId, "job-MINE"));
    e.c.s.transport().settle();
    if (p.turnsBeforeTheReply) {
        LinkJsonSessionTestAccess::awaitDeliveries(*e.c.s.session);
    }
    e.reply("job-MINE");
    e.c.s.transport().settle();
    if (p.cancelAfterTheReply) {
        cancel(e.c);
        EXPECT_TRUE(becomesTrueWithin(2s, [&] { return !e.running.running(); })) << "the run waited for the handler";
    }
    e.c.release();
    EXPECT_EQ(e.running.ended(2s), ErrorObject{});
    const JobInfo held = e.job.getLastJobInfoSnapshot();
    EXPECT_EQ(held.job_id, "job-MINE");
    EXPECT_EQ(held.status, JobStatusEnum::FINISHED);
}

INSTANTIATE_TEST_SUITE_P(Cases, TwoEarlyJobDonesTheOtherJobsFirst,
                         testing::Values(TwoEarlyCase{"their_turns_before_the_reply", true},
                                         TwoEarlyCase{"behind_a_held_handler", false},
                                         TwoEarlyCase{"a_cancel_after_the_reply_behind_a_held_handler", false, true}),
                         CaseName());

} // namespace first_end_test
