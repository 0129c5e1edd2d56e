// A request that ends without its reply (its time-out, a cancellation, its
// call interrupted, the connection lost, the run it starts given up) is taken
// back from the transport's queue, so that nothing of it is sent once its call
// has been told it ended; one that gets its reply is not. Every road that ends
// a request is a row. A download taken back before it left holds the download
// turn no longer.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "scripted_session.hpp"
#include "support/interruptible_call.hpp"
#include "support/test_job.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace taken_back_requests_test {

namespace json = boost::json;
using namespace std::chrono_literals;
using Reason = LinkJsonSession::CancellationReason;

namespace {

using ::PrintTo;

// The call that makes the one request, on a thread with an interruption, and
// what ends that request once it has been sent.
struct EndedRequestCase {
    const char* name;
    // Path and reply text of the answers given.
    std::vector<std::pair<const char*, const char*>> answers;
    std::function<void(LinkJsonSession&, TestJob&)> call;
    std::function<void(ScriptedSession&, InterruptibleCall<bool>&)> end;
    // Whether the request ends without its reply.
    bool takenBack;
};

void requestStatus(LinkJsonSession& session, TestJob&)
{
    static_cast<void>(session.getWorkstationStatus());
}

void runJob(LinkJsonSession& session, TestJob& job)
{
    static_cast<void>(session.doJob(job));
}

// Downloads a resource of five bytes, whose size is known: its one request is the download's.
ErrorObject download(LinkJsonSession& session, const char* id, std::string& bytes)
{
    Resource resource = Resource::fromId(ResourceTypeEnum::WAVE, id);
    resource.size = 5;
    return session.retrieveFullResource(resource, bytes, 0);
}

void downloadResource(LinkJsonSession& session, TestJob&)
{
    std::string bytes;
    static_cast<void>(download(session, "first", bytes));
}

void nothing(ScriptedSession&, InterruptibleCall<bool>&) {}

void fireTimeOut(ScriptedSession& s, InterruptibleCall<bool>&)
{
    ASSERT_TRUE(s.world->clock.fire());
}

void cancel(ScriptedSession& s, InterruptibleCall<bool>&)
{
    s.session->cancelPendingOperations(Reason::CANCELLED_BY_USER);
}

void interrupt(ScriptedSession&, InterruptibleCall<bool>& call)
{
    call.interrupt();
}

void loseTheConnection(ScriptedSession& s, InterruptibleCall<bool>&)
{
    s.transport().loseConnection();
    s.transport().drain();
}

constexpr const char* statusReply = R"({"type":"REPLY","request_id":"","status":"SUCCESS",
    "workstation_status":{"uptime":1,"busy":false,"last_dc_calibration":""}})";

// The call of the first download, on a thread with an interruption.
bool downloadsOnce(LinkJsonSession& session)
{
    TestJob job;
    downloadResource(session, job);
    return true;
}

// Until the one request has left and the transport has handed on what it brought.
void awaitTheOneRequest(ScriptedSession& s)
{
    ASSERT_TRUE(becomesTrueWithin(5s, [&] { return s.replies.requests.size() == 1; }));
    s.transport().drain();
}

// The next download, once the first has ended, has the turn at once and gets its own bytes.
void expectTheNextDownloadAtOnce(ScriptedSession& s, InterruptibleCall<bool>& call)
{
    s.replies.answer("/WAVE/download", R"({"type":"REPLY","request_id":"","status":"SUCCESS"})", {"22222"});
    auto next = std::async(std::launch::async, [&] {
        std::string bytes;
        const ErrorObject error = download(*s.session, "second", bytes);
        return std::pair(error, bytes);
    });
    if (next.wait_for(2s) != std::future_status::ready) {
        ADD_FAILURE() << "the next download still waits for its turn";
        cancel(s, call);
    }
    const auto [error, bytes] = next.get();
    EXPECT_EQ(error, ErrorObject{});
    EXPECT_EQ(bytes, "22222");
}

} // namespace

class EndedRequest : public testing::TestWithParam<EndedRequestCase> {};

TEST_P(EndedRequest, IsTakenBackFromTheTransportsQueueUnlessItsReplyCame)
{
    const auto& c = GetParam();
    ScriptedSession s;
    for (const auto& [path, reply] : c.answers) {
        s.replies.answer(path, reply);
    }
    TestJob job;
    InterruptibleCall<bool> call([&] {
        c.call(*s.session, job);
        return true;
    });
    ASSERT_TRUE(becomesTrueWithin(5s, [&] { return s.replies.requests.size() == 1; }));
    s.transport().drain();
    c.end(s, call);
    EXPECT_TRUE(call.ended());
    // The one request went out as the first message of the transport.
    EXPECT_EQ(s.transport().withdrawnTickets(), c.takenBack ? std::vector<SendTicket>{1} : std::vector<SendTicket>{});
}

INSTANTIATE_TEST_SUITE_P(
    Roads, EndedRequest,
    testing::Values(EndedRequestCase{"answered", {{"/status", statusReply}}, requestStatus, nothing, false},
                    EndedRequestCase{"timed_out", {}, requestStatus, fireTimeOut, true},
                    EndedRequestCase{"cancelled", {}, requestStatus, cancel, true},
                    EndedRequestCase{"its_call_interrupted", {}, requestStatus, interrupt, true},
                    EndedRequestCase{"the_connection_lost", {}, requestStatus, loseTheConnection, true},
                    EndedRequestCase{"job_start_timed_out", {}, runJob, fireTimeOut, true},
                    EndedRequestCase{"job_start_of_a_cancelled_run", {}, runJob, cancel, true},
                    EndedRequestCase{"job_start_of_an_interrupted_run", {}, runJob, interrupt, true},
                    EndedRequestCase{"job_start_when_the_connection_is_lost", {}, runJob, loseTheConnection, true},
                    EndedRequestCase{"download_timed_out", {}, downloadResource, fireTimeOut, true},
                    EndedRequestCase{"download_cancelled", {}, downloadResource, cancel, true},
                    EndedRequestCase{"download_of_an_interrupted_call", {}, downloadResource, interrupt, true},
                    EndedRequestCase{"download_when_the_connection_is_lost", {}, downloadResource, loseTheConnection,
                                     true}),
    CaseName());

namespace {

// A download ended by `end` while its request still waits in the transport's
// queue, at that request time-out (0: no limit).
struct TakenBackDownloadCase {
    const char* name;
    int requestTimeoutMs;
    std::function<void(ScriptedSession&, InterruptibleCall<bool>&)> end;
};

} // namespace

class TakenBackDownload : public testing::TestWithParam<TakenBackDownloadCase> {};

// Its request never leaves, so neither its bytes nor its failure can come:
// the next download has the turn at once, where it waited for the ended
// one's bound, or for ever without one.
TEST_P(TakenBackDownload, HoldsNoDownloadTurn)
{
    const auto& c = GetParam();
    FakeScript script;
    script.unansweredWaitInQueue = true;
    ScriptedSession s(std::move(script));
    s.session->setRequestTimeout(c.requestTimeoutMs);
    InterruptibleCall<bool> call([&] { return downloadsOnce(*s.session); });
    ASSERT_NO_FATAL_FAILURE(awaitTheOneRequest(s));
    c.end(s, call);
    EXPECT_TRUE(call.ended());
    EXPECT_EQ(s.transport().withdrawnTickets(), std::vector<SendTicket>{1});

    expectTheNextDownloadAtOnce(s, call);
}

INSTANTIATE_TEST_SUITE_P(Roads, TakenBackDownload,
                         testing::Values(TakenBackDownloadCase{"cancelled_without_a_time_out", 0, cancel},
                                         TakenBackDownloadCase{"interrupted_without_a_time_out", 0, interrupt},
                                         TakenBackDownloadCase{"cancelled", 1000, cancel},
                                         TakenBackDownloadCase{"interrupted", 1000, interrupt},
                                         TakenBackDownloadCase{"timed_out", 1000, fireTimeOut}),
                         CaseName());

// The download's call is interrupted, and the workstation's refusal of its
// request comes as the interruption takes that request back, before the
// download ends: no bytes follow a refusal, and the next download has the
// turn at once, where it waited for the ended one's bound.
TEST(ARefusalAsTheDownloadIsInterrupted, HoldsNoDownloadTurn)
{
    FakeScript script;
    std::function<void()> withdrawing;
    script.onWithdraw = [&withdrawing](SendTicket) {
        if (withdrawing) {
            std::exchange(withdrawing, nullptr)();
        }
    };
    ScriptedSession s(std::move(script));
    InterruptibleCall<bool> call([&] { return downloadsOnce(*s.session); });
    ASSERT_NO_FATAL_FAILURE(awaitTheOneRequest(s));
    const json::value requestId = s.replies.requestsTo("/WAVE/download").at(0).at("request_id");
    withdrawing = [&] {
        s.transport().deliverText(json::serialize(json::object{{"type", "REPLY"},
                                                               {"request_id", requestId},
                                                               {"status", "FAILED"},
                                                               {"error", ErrorFactory::makeJsonError<ErrorCodeEnum::ID_NOT_FOUND>(
                                                                             "resource", "resource_id", "first")}}));
        s.transport().drain();
    };
    call.interrupt();
    EXPECT_TRUE(call.ended());

    expectTheNextDownloadAtOnce(s, call);
}

// The job's end reaches the wait as the wait's job list is handed to the
// transport, before the list's ticket is noted: the wait ends with that end,
// and the list, which nothing reads any more, is taken back as well.
TEST(AWaitsListAsItsJobEnds, IsTakenBack)
{
    FakeScript script;
    script.unansweredWaitInQueue = true;
    ScriptedSession s(std::move(script));
    s.session->setRequestTimeout(LinkJsonSession::NO_TIME_LIMIT);
    TestJob job;
    job.setJobId("job-12345");
    auto& responder = s.transport().script.responder;
    responder = [&s, record = responder](FakeTransport& transport, const json::object& request) {
        record(transport, request);
        if (request.at("do") == "/job/list") {
            transport.deliverText(json::serialize(json::object{
                {"type", "JOB_DONE"},
                {"request_id", "start-given-up"},
                {"error", ErrorFactory::makeJsonError<ErrorCodeEnum::NONE>()},
                {"job_info", {{"job_id", "job-12345"}, {"status", "FINISHED"}, {"status_detail", "RUN_TO_COMPLETION"}}}}));
            transport.drain();
            LinkJsonSessionTestAccess::awaitDeliveries(*s.session);
        }
    };
    auto waiting = std::async(std::launch::async, [&] { return s.session->waitForJobToFinish(job); });
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), ErrorObject{});
    EXPECT_EQ(s.replies.requestsTo("/job/list").size(), 1u);
    EXPECT_EQ(s.transport().withdrawnTickets(), std::vector<SendTicket>{1});
}

} // namespace taken_back_requests_test
