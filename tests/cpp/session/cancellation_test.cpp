// A cancellation ends every blocking call that began before it, also one that
// had not yet made its entry (its run, its wait, its download or its request),
// and nothing such a call sends leaves after the cancellation has returned.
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
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "fake_transport.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "recorder.hpp"
#include "scripted_session.hpp"
#include "support/error_object_print.hpp"
#include "support/interruptible_call.hpp"
#include "support/test_job.hpp"

namespace json = boost::json;
using namespace std::chrono_literals;
using Reason = LinkJsonSession::CancellationReason;

namespace {

// A connected session whose requests are recorded and never answered.
struct Quiet {
    Quiet()
    {
        world->script.responder = [this](FakeTransport&, const json::object& request) { requests.add(request); };
        EXPECT_EQ(session->connect(), ErrorObject{});
    }
    ~Quiet() { session->cancelPendingOperations(Reason::CANCELLED_BY_USER); }

    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    std::unique_ptr<LinkJsonSession> session = makeFakeSession(world);
    Recorder<json::object> requests;
};

ErrorObject errorOf(Reason reason)
{
    return reason == Reason::CANCELLED_BY_USER ? ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>()
                                               : ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>();
}

} // namespace

// A call cancelled as it reads the job it was given, before it has made any entry.
struct CancelledAtStartCase {
    const char* name;
    std::function<ErrorObject(LinkJsonSession&, TestJob&)> call;
    Reason reason;
    // The job's status afterwards: a run records its cancellation, the other calls leave the job as it was.
    JobStatusEnum jobStatus;
};

class CallCancelledAtItsStart : public testing::TestWithParam<CancelledAtStartCase> {};

TEST_P(CallCancelledAtItsStart, EndsWithTheCancellationAndSendsNothing)
{
    const auto& c = GetParam();
    Quiet quiet;
    TestJob job;
    job.setJobId("job-12345");
    std::once_flag once;
    job.onRead = [&] { std::call_once(once, [&] { quiet.session->cancelPendingOperations(c.reason); }); };

    auto calling = std::async(std::launch::async, [&] { return c.call(*quiet.session, job); });

    EXPECT_EQ(resultWithin(calling, *quiet.session), errorOf(c.reason));
    EXPECT_EQ(quiet.requests.size(), 0u);
    EXPECT_EQ(job.lastJobInfoCopy().status, c.jobStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallCancelledAtItsStart,
    testing::Values(
        CancelledAtStartCase{"job_run", [](LinkJsonSession& s, TestJob& j) { return s.doJob(j); },
                             Reason::CANCELLED_BY_USER, JobStatusEnum::FAILED},
        CancelledAtStartCase{"job_run_when_the_connection_closes",
                             [](LinkJsonSession& s, TestJob& j) { return s.doJob(j); }, Reason::CONNECTION_CLOSED,
                             JobStatusEnum::FAILED},
        CancelledAtStartCase{"job_wait", [](LinkJsonSession& s, TestJob& j) { return s.waitForJobToFinish(j); },
                             Reason::CANCELLED_BY_USER, JobStatusEnum::UNKNOWN},
        CancelledAtStartCase{"job_wait_when_the_connection_closes",
                             [](LinkJsonSession& s, TestJob& j) { return s.waitForJobToFinish(j); },
                             Reason::CONNECTION_CLOSED, JobStatusEnum::UNKNOWN},
        CancelledAtStartCase{"result_download",
                             [](LinkJsonSession& s, TestJob& j) {
                                 auto result = s.getJobResultData(j);
                                 return result ? ErrorObject{} : result.error();
                             },
                             Reason::CANCELLED_BY_USER, JobStatusEnum::UNKNOWN},
        CancelledAtStartCase{"job_information",
                             [](LinkJsonSession& s, TestJob& j) {
                                 auto info = s.getJobInfo(j);
                                 return info ? ErrorObject{} : info.error();
                             },
                             Reason::CANCELLED_BY_USER, JobStatusEnum::UNKNOWN},
        CancelledAtStartCase{"parameter_check",
                             [](LinkJsonSession& s, TestJob& j) { return s.checkJobParameters(j); },
                             Reason::CANCELLED_BY_USER, JobStatusEnum::UNKNOWN}),
    CaseName());

// A run adds its live-data listeners without waiting for a running handler,
// so that its start leaves at once; a cancellation then ends it as any run,
// and it takes its listeners out again once the handler has ended.
TEST(JobRunBesideARunningEventHandler, StartsAtOnceAndIsEndedByACancellation)
{
    Quiet quiet;
    // An event handler that runs until the test lets it end, holding the handler lock as handlers do.
    std::promise<void> handlerRunning;
    std::promise<void> handlerMayEnd;
    auto mayEnd = handlerMayEnd.get_future().share();
    quiet.session->addEventHandler(EventTypeEnum::MESSAGE_FROM_SERVER,
                                   // Its own copy of the future: the run, ended at once, lets the test end
                                   // while the handler still returns.
                                   std::make_shared<LinkJsonSession::EventCallback>([&, mayEnd](const json::object&) {
                                       handlerRunning.set_value();
                                       mayEnd.wait();
                                   }));
    quiet.world->transport().deliverText(R"({"type":"EVENT","event":{"type":"MESSAGE_FROM_SERVER","data":{}}})");
    handlerRunning.get_future().wait();

    TestJob job;
    job.subscribesRows = true;
    auto running = std::async(std::launch::async, [&] { return quiet.session->doJob(job); });
    const bool started = becomesTrueWithin(5s, [&] { return quiet.requests.size() == 1; });
    quiet.session->cancelPendingOperations(Reason::CANCELLED_BY_USER);
    handlerMayEnd.set_value();

    EXPECT_TRUE(started) << "the start waited for the handler";
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(running.get(), ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>());
    EXPECT_EQ(job.lastJobInfoCopy().status_detail, JobStatusDetailEnum::STOPPED_BY_USER);
    EXPECT_EQ(job.subscriptions, 0);
}

TEST(CallOfAnOwner, BeginsWhereTheOwnerOpensItsScope)
{
    Quiet quiet;
    Resource resource = Resource::fromId(ResourceTypeEnum::WAVE, "res-1");
    resource.size = 5;
    std::string bytes;

    const LinkJsonSession::BlockingCallScope call(*quiet.session);
    quiet.session->cancelPendingOperations(Reason::CANCELLED_BY_USER);

    EXPECT_EQ(quiet.session->retrieveFullResource(resource, bytes, 0),
              ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>());
    const auto status = quiet.session->getWorkstationStatus();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>());
    EXPECT_EQ(quiet.requests.size(), 0u);
}

TEST(CallAfterACancellation, IsNotEndedByIt)
{
    auto world = std::make_shared<FakeWorld>();
    world->script.responder = echoReplies;
    auto session = makeFakeSession(world);
    ASSERT_EQ(session->connect(), ErrorObject{});
    session->cancelPendingOperations(Reason::CANCELLED_BY_USER);

    EXPECT_TRUE(LinkJsonSession::wasSuccessful(session->sendRequest(json::object{{"do", "/status"}})));
}

// A run that the cancellation's end of another starts (its job-done callback
// starts the next run, whose start leaves at once) began after the
// cancellation: it is not ended by it, as a start that failed, but waits for
// its reply and its JOB_DONE.
TEST(RunStartedAsACancellationEndsAnother, IsNotEndedByIt)
{
    Quiet quiet;
    LinkJsonSession& session = *quiet.session;
    std::promise<json::object> next;
    std::atomic<int> nextEnds{0};
    session.doControlJob(
        "ocv", {},
        [&](json::object&&) {
            session.doControlJob(
                "ocv", {},
                [&](json::object&& jobDone) {
                    if (nextEnds++ == 0) {
                        next.set_value(std::move(jobDone));
                    }
                },
                {}, {}, {}, nullptr);
        },
        {}, {}, {}, nullptr);
    ASSERT_TRUE(quiet.requests.waitFor(1));

    session.cancelPendingOperations(Reason::CANCELLED_BY_USER);

    ASSERT_TRUE(quiet.requests.waitFor(2)) << "the next run's start did not leave";
    quiet.world->transport().drain();
    EXPECT_EQ(nextEnds.load(), 0) << "the cancellation ended the run begun after it";
    const json::value requestId = quiet.requests.snapshot().at(1).at("request_id");
    quiet.world->transport().deliverText(json::serialize(json::object{
        {"type", "REPLY"}, {"request_id", requestId}, {"status", "SUCCESS"},
        {"job_info", {{"job_id", "job-0002"}, {"status", "RUNNING"}}}}));
    quiet.world->transport().deliverText(json::serialize(json::object{
        {"type", "JOB_DONE"}, {"request_id", requestId},
        {"job_info", {{"job_id", "job-0002"}, {"status", "FINISHED"}}}}));
    auto ended = next.get_future();
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(ended.get().at("job_info").at("status"), "FINISHED");
    EXPECT_EQ(nextEnds.load(), 1);
}

namespace {

// How many cancellations the canceller had begun when this thread's call began.
thread_local int cancellationsBegunAtCallStart = 0;

} // namespace

TEST(CancellationsWhileCallsAreMade, LetNoCallThatBeganBeforeOneSendAfterItReturned)
{
    constexpr int threads = 4;
    constexpr int callsPerThread = 2000;
    constexpr int cancellationsMade = 2000;
    auto world = std::make_shared<FakeWorld>();
    // Numbered from 1, each counted as begun before it is made and as returned after.
    std::atomic<int> begun{0};
    std::atomic<int> returned{0};
    std::atomic<int> late{0};
    world->script.responder = [&](FakeTransport& transport, const json::object& request) {
        if (returned.load() > cancellationsBegunAtCallStart) {
            ++late;
        }
        echoReplies(transport, request);
    };
    auto session = makeFakeSession(world);
    ASSERT_EQ(session->connect(), ErrorObject{});
    session->setRequestTimeout(60000);

    std::vector<std::future<void>> callers;
    for (int t = 0; t < threads; ++t) {
        callers.push_back(std::async(std::launch::async, [&] {
            TestJob job;
            job.setJobId("job-12345");
            // Read once the call has begun: the cancellations begun later must reach it.
            job.onRead = [&] { cancellationsBegunAtCallStart = begun.load(); };
            for (int n = 0; n < callsPerThread; ++n) {
                std::ignore = session->getJobInfo(job);
            }
        }));
    }
    for (int n = 1; n <= cancellationsMade; ++n) {
        begun.store(n);
        session->cancelPendingOperations(Reason::CANCELLED_BY_USER);
        returned.store(n);
    }
    for (auto& caller : callers) {
        EXPECT_EQ(caller.wait_for(30s), std::future_status::ready);
    }
    EXPECT_EQ(late.load(), 0) << "requests left after a cancellation, made after their call began, had returned";
    session->disconnect();
}
