// The session over the real transport, against the test workstation.
#include <gtest/gtest.h>

#include "json_common/protocol/base64.hpp"
#include "support/ends_within.hpp"
#include "support/loopback_port.hpp"
#include "support/named_case.hpp"
#include "support/workstation_simulator.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/events/delivery_mark.hpp"
#include "ostrel_link_json/link_ll_session_impl.hpp"
#include "ostrel_link_json/link_ll_session_timings.hpp"
#include "session/captured_streams.hpp"
#include "session/recorder.hpp"
#include "session/replies.hpp"
#include "session/session_test_access.hpp"
#include "session/waiting.hpp"
#include "session_wire/timed_transports.hpp"

namespace json = boost::json;
using namespace std::chrono_literals;
using Reason = LinkJsonSession::CancellationReason;
using ConnectionStatus = OstrelLinkConnectionStatusEnum;

namespace {

// Transports with a short close bound, and no ping within a test: a workstation
// that a test lets read nothing for a while is not lost meanwhile.
std::unique_ptr<TimedTransportFactory> quickTransports(const std::string& port,
                                                       std::chrono::milliseconds closeTimeout = 2s)
{
    // The 60 s keep-alive tick is far longer than any test here, so no ping is due while a test
    // runs. The 2 s upgrade bound and the given close bound keep a stuck handshake or close short.
    return std::make_unique<TimedTransportFactory>(
        port, LinkLlSessionTimings{.keepAliveTick = 60s, .upgradeTimeout = 2s, .closeTimeout = closeTimeout});
}

// A session connected to the test workstation. Every blocking request ends
// within the request time-out.
class WireSession : public testing::Test {
protected:
    // Runs before each WireSession test and leaves it a connected session with CONNECTED already
    // recorded as the first status, so later checks on statuses can expect exactly CONNECTED
    // followed by what the test caused.
    void SetUp() override
    {
        // The value is in milliseconds, as the 150 and 5000 of the time-out cases show; 5 s bounds
        // every blocking request in these tests.
        session->setRequestTimeout(5000);
        session->setConnectionStatusCallback([this](ConnectionStatus status) { statuses.add(status); });
        // An empty ErrorObject is connect's success value; any other outcome stops the test here.
        ASSERT_EQ(session->connect(), ErrorObject{});
        // The transport reports itself connected before the outcome; the callback runs on the delivery thread.
        ASSERT_TRUE(statuses.waitFor(1));
    }

    // Messages are handled one at a time in arrival order, so once this reply is
    // back everything the workstation sent before it has been handled.
    void roundTrip()
    {
        // The workstation answers unknown paths itself with ENDPOINT_NOT_FOUND, so this code
        // proves the reply came from it and not from the session.
        EXPECT_EQ(errorCodeOf(session->sendRequest(json::object{{"do", "/no/such/endpoint"}})), "ENDPOINT_NOT_FOUND");
    }

    // Sets "do" on the answer so the workstation applies the other keys (reply, no_reply, times,
    // before, after) to requests sent to that path.
    void script(std::string_view path, json::object answer)
    {
        answer["do"] = path;
        simulator.call("script", std::move(answer));
    }

    // Declared before session, whose initializer reads simulator.portText(); members are built in
    // declaration order and destroyed in reverse, so the session also ends before the workstation.
    WorkstationSimulator simulator;
    Recorder<ConnectionStatus> statuses;
    std::unique_ptr<LinkJsonSession> session =
        std::make_unique<LinkJsonSession>(quickTransports(simulator.portText()));
};

} // namespace

// The first request has a caller-supplied request_id in second place, and the second request has
// none; both must go out with new, distinct ids.
TEST_F(WireSession, RequestsCarryAFreshVersion4IdAsRequestIdAndGetTheirReply)
{
    // One script with times -1 is used for both /echo requests below, and each of them gets the
    // same answer 42.
    script("/echo", {{"reply", {{"answer", 42}}}, {"times", -1}});
    const json::object replaced =
        session->sendRequest(json::object{{"do", "/echo"}, {"request_id", "stale"}, {"x", 1}});
    const json::object added = session->sendRequest(json::object{{"do", "/echo"}, {"x", 2}});

    // Fetches the raw text frames the workstation got; each entry's "data" is parsed again to see
    // the exact member order on the wire.
    const auto received = simulator.call("received", {{"count", 2}}).at("messages").as_array();
    ASSERT_EQ(received.size(), 2u);
    // Lower-case hex with the version nibble 4 and a variant nibble of 8, 9, a or b.
    const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> ids;
    for (std::size_t i = 0; i < received.size(); ++i) {
        const json::object request = json::parse(received[i].at("data").as_string()).as_object();
        // An existing key keeps its place; a new one goes last.
        const auto& idMember = i == 0 ? *std::next(request.begin()) : *std::prev(request.end());
        ASSERT_EQ(idMember.key(), "request_id");
        const std::string id(idMember.value().as_string());
        EXPECT_TRUE(std::regex_match(id, uuid4)) << id;
        ids.insert(id);
        const json::object& reply = i == 0 ? replaced : added;
        EXPECT_EQ(reply, (json::object{{"type", "REPLY"}, {"request_id", id}, {"status", "SUCCESS"}, {"answer", 42}}));
    }
    // Two different ids show the session makes a new one per request rather than reusing one or
    // keeping the stale value.
    EXPECT_EQ(ids.size(), 2u);
}

// sessionTimeoutMs goes to setRequestTimeout, and passedMs is the per-call time-out given to
// sendRequest.
struct WireTimeoutCase {
    const char* name;
    int sessionTimeoutMs;
    int passedMs;
};

class WireTimeout : public WireSession, public testing::WithParamInterface<WireTimeoutCase> {};

TEST_P(WireTimeout, TimesOutAfterThePassedTimeOutOrTheSessionsBelowOneMillisecond)
{
    const auto& c = GetParam();
    // /silent never replies, so only a time-out can complete the request.
    script("/silent", {{"no_reply", true}});
    session->setRequestTimeout(c.sessionTimeoutMs);
    const auto begin = std::chrono::steady_clock::now();
    const json::object reply = session->sendRequest(json::object{{"do", "/silent"}}, c.passedMs);
    const auto elapsed = std::chrono::steady_clock::now() - begin;

    EXPECT_EQ(reply,
              failedReply(reply.at("request_id"), ErrorFactory::makeJsonError<ErrorCodeEnum::OPERATION_TIMED_OUT>()));
    // With cases 150/0 and 150/-5, taking 0 or -5 literally would end before 150 ms. With
    // 5000/150, using the session's 5000 would exceed 2500 ms.
    EXPECT_GE(elapsed, 150ms);
    EXPECT_LT(elapsed, 2500ms);
    // Waits until the workstation reports one /silent request and returns what it received.
    const auto requests = simulator.call("requests", {{"do", "/silent"}, {"count", 1}}).at("requests").as_array();
    EXPECT_EQ(requests.at(0).at("request_id"), reply.at("request_id"));
}

// The session's own time-out, when used, would end the given case late and the others early.
INSTANTIATE_TEST_SUITE_P(Cases, WireTimeout,
                         testing::Values(WireTimeoutCase{"zero_means_the_session_time_out", 150, 0},
                                         WireTimeoutCase{"negative_means_the_session_time_out", 150, -5},
                                         WireTimeoutCase{"positive_is_used_as_given", 5000, 150}),
                         CaseName());

// expected builds the one reply the callback must get, from the id that reply carries.
struct WireDroppedReplyCase {
    const char* name;
    json::object answer;
    int timeoutMs;
    // The workstation answers again once the request was completed.
    bool answerAgainLater;
    json::object (*expected)(const json::value& requestId);
};

class WireDroppedReply : public WireSession, public testing::WithParamInterface<WireDroppedReplyCase> {};

// After the first completion, a second reply for the same id must not reach the callback again,
// whether it comes after a time-out or as a duplicate.
TEST_P(WireDroppedReply, LeavesTheFirstCompletionAlone)
{
    const auto& c = GetParam();
    script("/ask", c.answer);
    Recorder<json::object> replies;
    session->sendRequestAsync(
        json::object{{"do", "/ask"}}, [&](const json::object& reply) { replies.add(reply); }, c.timeoutMs);
    ASSERT_TRUE(replies.waitFor(1));
    // The id comes from the completion, so the late reply sent below targets exactly the request
    // that already ended.
    const json::value requestId = replies.snapshot().at(0).at("request_id");
    if (c.answerAgainLater) {
        const json::object late{{"type", "REPLY"}, {"request_id", requestId}, {"status", "SUCCESS"}, {"copy", 2}};
        // "send" pushes raw text, letting the test choose when the late reply arrives, after the
        // time-out has completed the request.
        simulator.call("send", {{"text", json::serialize(late)}});
    }
    // Everything sent above is handled before this reply returns, so a wrongly delivered second
    // completion would already be in replies.
    roundTrip();

    const auto received = replies.snapshot();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], c.expected(requestId));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WireDroppedReply,
    testing::Values(
        WireDroppedReplyCase{"late_after_the_time_out",
                             {{"no_reply", true}},
                             100,
                             true,
                             [](const json::value& id) {
                                 // With no reply and 100 ms, the time-out completes the request;
                                 // the late SUCCESS reply with copy 2 must be dropped.
                                 return failedReply(id,
                                                    ErrorFactory::makeJsonError<ErrorCodeEnum::OPERATION_TIMED_OUT>());
                             }},
        WireDroppedReplyCase{
            "duplicate",
            {{"reply", {{"copy", 1}}},
             {"after",
              {{{"json", {{"type", "REPLY"}, {"request_id", "$REQUEST_ID"}, {"status", "SUCCESS"}, {"copy", 2}}}}}}},
            5000,
            false,
            [](const json::value& id) {
                // The scripted reply with copy 1 arrives first, and the second REPLY sent after it
                // under the same id (copy 2) is the one dropped.
                return json::object{{"type", "REPLY"}, {"request_id", id}, {"status", "SUCCESS"}, {"copy", 1}};
            }}),
    CaseName());

struct WireStatusCase {
    const char* name;
    const char* status;
    bool successful;
};

class WireReplyStatus : public WireSession, public testing::WithParamInterface<WireStatusCase> {};

// The reply's status must equal "SUCCESS" exactly: case and trailing spaces both count.
TEST_P(WireReplyStatus, IsSuccessfulOnlyWhenExactlySUCCESS)
{
    script("/status", {{"reply", {{"status", GetParam().status}}}});
    const json::object reply = session->sendRequest(json::object{{"do", "/status"}});
    // Confirms the status text reached the caller unchanged, so the outcome below depends only on
    // the session's comparison.
    ASSERT_EQ(reply.at("status"), GetParam().status);
    EXPECT_EQ(LinkJsonSession::wasSuccessful(reply), GetParam().successful);
    if (!GetParam().successful) {
        // The scripted reply carries no error fields, so the expected error is the bare
        // UNKNOWN_ERR.
        EXPECT_EQ(LinkJsonSession::extractError(reply), ErrorFactory::makeError<ErrorCodeEnum::UNKNOWN_ERR>());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WireReplyStatus,
                         testing::Values(WireStatusCase{"upper_case", "SUCCESS", true},
                                         WireStatusCase{"lower_case", "success", false},
                                         WireStatusCase{"trailing_space", "SUCCESS ", false}),
                         CaseName());

// jsonError and error are factory pointers, so each case builds its expected values fresh when the
// test compares them.
struct WireEndCase {
    const char* name;
    // "drop" or "close" on the workstation, "disconnect" or "cancel" on the session.
    const char* end;
    Reason reason;
    json::object (*jsonError)();
    ErrorObject (*error)();
    // The status detail text that Waiting::expectFailed checks.
    const char* statusDetail;
    // The error a request to an unknown endpoint gets afterwards: the
    // workstation's own while the connection lasts.
    const char* nextRequestCode;
};

class WireEnd : public WireSession, public testing::WithParamInterface<WireEndCase> {};

// Both waiting requests must fail with the case's error shape, and for the cases that disconnect,
// every completion Waiting counts must be in before DISCONNECTED is reported.
TEST_P(WireEnd, FailsEverythingThatWaitsWithItsShapeBeforeTheStatusCallback)
{
    const auto& c = GetParam();
    const std::string end = c.end;
    // times 2 covers both /status requests that Waiting sends; neither is answered, so both stay
    // pending until the end.
    script("/status", {{"no_reply", true}, {"times", 2}});
    Waiting waiting(*session);
    // Waits until the workstation has both requests, so they are pending in the session when the
    // end comes, and keeps their ids.
    const auto requests = simulator.call("requests", {{"do", "/status"}, {"count", 2}}).at("requests").as_array();
    ASSERT_EQ(requests.size(), 2u);
    Recorder<std::size_t> completionsAtStatus;
    // Replaces the fixture's callback to record how many completions had happened when each status
    // arrived.
    session->setConnectionStatusCallback([&](ConnectionStatus status) {
        completionsAtStatus.add(waiting.completions());
        statuses.add(status);
    });

    // Cancel and disconnect are done by the session itself, and the checks that follow rely on
    // both having run their completions when the call returns. Drop and close happen on the
    // workstation, so the test waits for DISCONNECTED.
    if (end == "cancel") {
        session->cancelPendingOperations(Reason::CANCELLED_BY_USER);
    } else if (end == "disconnect") {
        session->disconnect();
    } else {
        simulator.call(end, {});
        ASSERT_TRUE(statuses.waitFor(2));
    }

    const auto replies = waiting.replies.snapshot();
    ASSERT_EQ(replies.size(), 2u);
    // Each reply must erase one distinct sent id, so each request fails exactly once, with no
    // duplicate and no stray id.
    std::set<std::string> sentIds{std::string(requests[0].at("request_id").as_string()),
                                  std::string(requests[1].at("request_id").as_string())};
    for (const auto& reply : replies) {
        EXPECT_EQ(sentIds.erase(std::string(reply.at("request_id").as_string())), 1u);
        // Compares the serialized text, so member order must match failedReply's as well as the
        // values.
        EXPECT_EQ(json::serialize(reply), json::serialize(failedReply(reply.at("request_id"), c.jsonError())));
    }
    ASSERT_NO_FATAL_FAILURE(waiting.expectFailed(c.jsonError(), c.statusDetail, c.reason, c.error()));

    if (end == "cancel") {
        // Cancelling fails the waits but keeps the connection, so no further status is reported.
        EXPECT_EQ(statuses.snapshot(), std::vector{ConnectionStatus::CONNECTED});
        EXPECT_EQ(session->getConnectionStatus(), ConnectionStatus::CONNECTED);
    } else {
        EXPECT_EQ(statuses.snapshot(), (std::vector{ConnectionStatus::CONNECTED, ConnectionStatus::DISCONNECTED}));
        // 6 means all completions Waiting counts had run before the DISCONNECTED callback.
        EXPECT_EQ(completionsAtStatus.snapshot(), std::vector<std::size_t>{6});
        EXPECT_EQ(session->getConnectionStatus(), ConnectionStatus::DISCONNECTED);
    }
    // After drop or close the code is CONNECTION_BROKEN and after disconnect it is
    // CONNECTION_NOT_ESTABLISHED; after cancel the workstation itself answers ENDPOINT_NOT_FOUND.
    EXPECT_EQ(errorCodeOf(session->sendRequest(json::object{{"do", "/no/such/endpoint"}})), c.nextRequestCode);
    // One connection in total: no case reconnects on its own.
    EXPECT_EQ(simulator.call("connections").at("count"), 1);
    // No further completion came after the end: the count is still 6.
    EXPECT_EQ(waiting.completions(), 6u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WireEnd,
    testing::Values(WireEndCase{"workstation_drops_the_connection", "drop", Reason::CONNECTION_CLOSED,
                                &ErrorFactory::makeJsonError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>,
                                &ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>, "CONNECTION_LOSS",
                                "CONNECTION_BROKEN"},
                    WireEndCase{"workstation_closes", "close", Reason::CONNECTION_CLOSED,
                                &ErrorFactory::makeJsonError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>,
                                &ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>, "CONNECTION_LOSS",
                                "CONNECTION_BROKEN"},
                    // The caller's own disconnect: not a connection the workstation closed.
                    WireEndCase{"session_disconnects", "disconnect", Reason::DISCONNECTED_BY_CALLER,
                                &ErrorFactory::makeJsonError<ErrorCodeEnum::STOPPED_MANUALLY>,
                                &ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>, "STOPPED_BY_USER",
                                "CONNECTION_NOT_ESTABLISHED"},
                    WireEndCase{"cancelled_by_user", "cancel", Reason::CANCELLED_BY_USER,
                                &ErrorFactory::makeJsonError<ErrorCodeEnum::STOPPED_MANUALLY>,
                                &ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>, "STOPPED_BY_USER",
                                "ENDPOINT_NOT_FOUND"}),
    CaseName());

// Transports whose connection attempt ends with an exception, as one that runs
// out of memory or of threads does.
class FailingAttemptFactory final : public LinkLlSessionAbstractFactory {
public:
    // Each transport is created with new and freed only through destroySession.
    AbstractLinkLlSession* createSession() override { return new FailingAttempt; }
    void destroySession(AbstractLinkLlSession* transport) override { delete transport; }

private:
    class FailingAttempt final : public LinkLlSession<LinkLlPlainStream> {
    public:
        // The host and port given here are never used, since connectAndRun throws before any
        // connection.
        FailingAttempt() : LinkLlSession("127.0.0.1", "1", 0, "", "") {}
        LinkLlAwaitable<void> connectAndRun(std::promise<OstrelLinkServiceStatusEnum>&) override
        {
            // The co_return, never reached, is what makes this body a coroutine returning
            // LinkLlAwaitable.
            throw std::runtime_error("no thread for the resolver");
            co_return;
        }
    };
};

TEST(WireConnect, AnAttemptThatEndsWithAnExceptionIsAnUnexpectedException)
{
    LinkJsonSession session(std::make_unique<FailingAttemptFactory>());

    // The exception's message is carried into the UNEXPECTED_EXCEPTION error.
    EXPECT_EQ(session.connect(),
              ErrorFactory::makeError<ErrorCodeEnum::UNEXPECTED_EXCEPTION>("no thread for the resolver"));
    EXPECT_EQ(session.getConnectionStatus(), ConnectionStatus::DISCONNECTED);
    // Disconnect is called after a failed connect too, before the session is destroyed.
    session.disconnect();
}

// The connection's start is marked while connect still waits, as a message
// that comes during a wait is: the transport reports it before the outcome that
// ends the wait. The mark source (2 while connect waits, 3 once it has returned)
// takes its time on its first call, which the CONNECTED status's is.
TEST(WireConnect, TheConnectedStatusIsMarkedWhileConnectWaits)
{
    // Static because the noexcept lambda below captures nothing; both are reset on each run so a
    // repeated test starts again from phase 2 and a first call.
    static std::atomic<std::uint64_t> phase{2};
    static std::atomic<bool> firstCall{true};
    phase = 2;
    firstCall = true;
    // The 300 ms sleep on the first call delays reading the phase. If the CONNECTED mark were
    // taken independently of connect's wait, connect would return and set phase 3 first, and the
    // mark would read 3.
    DeliveryMark::setSource([]() noexcept {
        if (firstCall.exchange(false)) {
            std::this_thread::sleep_for(300ms);
        }
        return phase.load();
    });
    // Restores the default source when the test leaves by any path, including a failed ASSERT.
    struct SourceReset {
        ~SourceReset() { DeliveryMark::setSource(nullptr); }
    } const reset;
    WorkstationSimulator simulator;
    LinkJsonSession session(quickTransports(simulator.portText()));
    Recorder<std::uint64_t> marks;
    session.setConnectionStatusCallback([&](ConnectionStatus status) {
        if (status == ConnectionStatus::CONNECTED) {
            // Reads the mark of the delivery that is calling back.
            marks.add(DeliveryMark::current());
        }
    });

    ASSERT_EQ(session.connect(), ErrorObject{});
    phase = 3;
    ASSERT_TRUE(marks.waitFor(1));
    EXPECT_EQ(marks.snapshot(), std::vector<std::uint64_t>{2});
    session.disconnect();
}

TEST_F(WireSession, DisconnectFromAPeerThatStoppedReadingEndsWithinTheCloseTimeOut)
{
    roundTrip();
    // From here the workstation reads nothing, so the session's writes back up.
    simulator.call("pause_reading");
    // More than the socket buffers take, so that its write waits for the peer.
    Recorder<json::object> replies;
    // 64 << 20 is 67,108,864 bytes of 'x'. The 60 s time-out keeps the request itself from ending
    // while disconnect runs.
    session->sendRequestAsync(
        json::object{{"do", "/upload"}, {"data", std::string(64 << 20, 'x')}},
        [&](const json::object& reply) { replies.add(reply); }, 60000);

    const auto started = std::chrono::steady_clock::now();
    // endsWithin is only a guard against hanging. The 5 s bound below is the real check: the 2 s
    // close bound plus some margin.
    endsWithin(20s, "disconnect while the peer reads nothing", [&] { session->disconnect(); });
    // The transports here close within 2 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(statuses.snapshot(), (std::vector{ConnectionStatus::CONNECTED, ConnectionStatus::DISCONNECTED}));
    // Checked straight after disconnect returns, so the waiting upload was completed during
    // disconnect.
    ASSERT_EQ(replies.size(), 1u);
    // Ended by the disconnect, not by the workstation, which only stopped reading.
    EXPECT_EQ(errorCodeOf(replies.snapshot()[0]), "STOPPED_MANUALLY");
}

struct WireStallCase {
    const char* name;
    // Takes the owning pointer by reference so one case can destroy the session.
    void (*end)(std::unique_ptr<LinkJsonSession>& session);
    // A session being destroyed calls back no more.
    std::vector<ConnectionStatus> statuses;
};

// A workstation that answers a job start, then sends 20 of the 200 bytes of a
// text frame and stops; it answers the close frame and closes TCP.
class WireStalledPeer : public testing::TestWithParam<WireStallCase> {
protected:
    static constexpr auto closeTimeout = 300ms;

    WorkstationSimulator simulator;
    // Declared after the simulator, whose port it needs when it is built.
    std::unique_ptr<LinkJsonSession> session =
        std::make_unique<LinkJsonSession>(quickTransports(simulator.portText(), closeTimeout));
};

TEST_P(WireStalledPeer, EndingTheSessionReturnsWithinTheCloseTimeOut)
{
    Recorder<ConnectionStatus> statuses;
    session->setConnectionStatusCallback([&](ConnectionStatus status) { statuses.add(status); });
    ASSERT_EQ(session->connect(), ErrorObject{});
    // Heard before the end begins: the callback runs on the delivery thread,
    // and a session being destroyed drops what it has not yet called.
    ASSERT_TRUE(statuses.waitFor(1));
    // Scripted through simulator.call directly, since this fixture has no script helper.
    simulator.call("script", {{"do", "/job/start"}, {"reply", {{"job_info", {{"job_id", "job-0001"}}}}}});
    // A successful job start shows the connection works before the workstation stalls mid-frame.
    ASSERT_TRUE(LinkJsonSession::wasSuccessful(session->sendRequest(json::object{{"do", "/job/start"}})));
    simulator.call("stall_in_frame", {{"declared", 200}, {"sent", 20}});
    // A request that waits while the session ends.
    simulator.call("script", {{"do", "/silent"}, {"no_reply", true}});
    Recorder<json::object> replies;
    session->sendRequestAsync(
        json::object{{"do", "/silent"}}, [&](const json::object& reply) { replies.add(reply); }, 60000);
    // Blocks until the workstation has the /silent request, so it is pending when the session
    // ends.
    simulator.call("requests", {{"do", "/silent"}, {"count", 1}});

    const auto started = std::chrono::steady_clock::now();
    // end is the case's own way of ending the session: disconnect, or destruction via reset.
    endsWithin(20s, std::string("ending the session by ") + GetParam().name, [&] { GetParam().end(session); });
    EXPECT_LT(std::chrono::steady_clock::now() - started, closeTimeout + 3s);
    ASSERT_EQ(replies.size(), 1u);
    // Ended by the session's owner, not by the workstation, which stalled.
    EXPECT_EQ(errorCodeOf(replies.snapshot()[0]), "STOPPED_MANUALLY");
    // When the session is destroyed, DISCONNECTED is never reported; only the disconnect case adds
    // it.
    EXPECT_EQ(statuses.snapshot(), GetParam().statuses);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WireStalledPeer,
    testing::Values(WireStallCase{"disconnect", [](std::unique_ptr<LinkJsonSession>& s) { s->disconnect(); },
                                  {ConnectionStatus::CONNECTED, ConnectionStatus::DISCONNECTED}},
                    WireStallCase{"destruction", [](std::unique_ptr<LinkJsonSession>& s) { s.reset(); },
                                  {ConnectionStatus::CONNECTED}}),
    CaseName());

TEST_F(WireSession, JobDoneUnderTheStartRequestIdCompletesItsWaitAndReachesTheHandlers)
{
    const json::object jobDone{{"type", "JOB_DONE"},
                               {"request_id", "$REQUEST_ID"},
                               {"job_info", {{"job_id", "job-77777"}, {"status", "FINISHED"}}}};
    script("/job/start", {{"reply", {{"job_info", {{"job_id", "job-77777"}}}}}, {"after", {{{"json", jobDone}}}}});
    Recorder<json::object> waits;
    Recorder<json::object> handled;
    // Held in a shared_ptr that lives for the whole test, so the handler stays valid while
    // messages are delivered.
    auto handler = std::make_shared<LinkJsonSession::EventCallback>([&](const json::object& m) { handled.add(m); });
    session->addEventHandler(EventTypeEnum::JOB_DONE, handler);

    // What a job start does: the wait is registered under the start request's id before it is sent.
    const json::string requestId = "0f8c4b1e-5d2a-4c7e-9b3f-2a6d8e1c4f70";
    // The wait's second member is left null; only its message callback is used.
    LinkJsonSessionTestAccess::addPendingJobDone(*session, requestId,
                                                 {[&](const json::object& m, const auto&) { waits.add(m); }, nullptr});
    Recorder<json::object> replies;
    // Sends the text as given, under the given id, so the id in the body and the one the reply is
    // matched on are the same.
    session->sendRequestWithId(requestId,
                               json::serialize(json::object{{"do", "/job/start"}, {"request_id", requestId}}),
                               [&](const json::object& reply) { replies.add(reply); }, 5000);

    // The reply came before JOB_DONE and messages are handled in order, so once the wait has fired
    // the reply is already recorded.
    ASSERT_TRUE(waits.waitFor(1));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(LinkJsonSession::wasSuccessful(replies.snapshot()[0]));
    json::object expected = jobDone;
    expected["request_id"] = requestId;
    EXPECT_EQ(waits.snapshot()[0], expected);
    // The handler gets JOB_DONE too: completing the wait does not consume the message.
    ASSERT_TRUE(handled.waitFor(1));
    EXPECT_EQ(handled.snapshot()[0], expected);
}

struct WireDownloadCase {
    const char* name;
    // "before" or "after" the reply.
    const char* when;
};

class WireDownload : public WireSession, public testing::WithParamInterface<WireDownloadCase> {};

TEST_P(WireDownload, IsCompletedByABinaryMessageOnEitherSideOfTheReply)
{
    // The length argument is needed: without it the leading \x00 would end the string at 0 bytes.
    // 3 escape bytes plus "resource" make 11.
    const std::string bytes("\x00\xff\x01resource", 11);
    // Binary data travels through the JSON script as Base64. "when" puts the frame before or after
    // the reply.
    script("/download", {{GetParam().when, {{{"binary", Base64::encode(bytes)}}}}});
    Recorder<std::pair<std::string, std::optional<ErrorObject>>> downloads;
    session->setDownloadCallback(std::make_shared<LinkJsonSession::DownloadCallback>(
        [&](std::string&& received, std::optional<ErrorObject> error) {
            downloads.add({std::move(received), std::move(error)});
        }));

    EXPECT_TRUE(LinkJsonSession::wasSuccessful(session->sendRequest(json::object{{"do", "/download"}})));
    ASSERT_TRUE(downloads.waitFor(1));
    const auto received = downloads.snapshot();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, bytes);
    // An empty optional means the download ended without error.
    EXPECT_FALSE(received[0].second.has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, WireDownload,
                         testing::Values(WireDownloadCase{"binary_before_the_reply", "before"},
                                         WireDownloadCase{"binary_after_the_reply", "after"}),
                         CaseName());

struct WireDiagnosticCase {
    const char* name;
    std::string text;
    std::string err;
    std::string out;
};

class WireDiagnostics : public WireSession, public testing::WithParamInterface<WireDiagnosticCase> {};

TEST_P(WireDiagnostics, DropTheMessageWithOneLineOnTheRightStreamAndKeepTheConnection)
{
    // Sent in answer to the request, so that the capture is in place before it
    // arrives, and ahead of the real reply, which a misrouted one would replace.
    script("/ask", {{"before", {{{"text", GetParam().text}}}}, {"reply", {{"answer", "real"}}}});
    // Captures what the session writes to the error and output streams during the request.
    CapturedStreams streams;
    const json::object reply = session->sendRequest(json::object{{"do", "/ask"}});
    EXPECT_EQ(reply.at("answer"), "real");
    // A message that cannot be a reply is told of on the delivery thread, in its order.
    LinkJsonSessionTestAccess::awaitDeliveries(*session);
    EXPECT_EQ(streams.err.str(), GetParam().err);
    EXPECT_EQ(streams.out.str(), GetParam().out);
    // The dropped message did not end the connection.
    EXPECT_EQ(session->getConnectionStatus(), ConnectionStatus::CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WireDiagnostics,
    testing::Values(
        WireDiagnosticCase{"malformed_json", R"({"type":"REPLY","request_id":"$REQUEST_ID")",
                           "dropped a message from the workstation: it is not valid JSON: the text ends before the "
                           "JSON does\n",
                           ""},
        WireDiagnosticCase{"no_type", R"({"request_id":"$REQUEST_ID","status":"SUCCESS"})",
                           "missing property 'type'\n", ""},
        WireDiagnosticCase{"array_root", R"([{"type":"REPLY","request_id":"$REQUEST_ID"}])",
                           "missing property 'type'\n", ""},
        WireDiagnosticCase{"unknown_type", R"({"type":"reply","request_id":"$REQUEST_ID","status":"SUCCESS"})",
                           "received unknown type\"reply\"\n", ""}),
    CaseName());

namespace {

// A port bound on 127.0.0.1 but not listening: connecting to it is refused.
class RefusingPort {
public:
    // Binding without listen keeps the port reserved and refuses connections to it.
    RefusingPort() : fd(socket(AF_INET, SOCK_STREAM, 0)) { port = bindToFreeLoopbackPort(fd); }
    ~RefusingPort() { close(fd); }
    // Copying is deleted so the descriptor is closed exactly once.
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::string port;

private:
    int fd;
};

enum class Peer { Plain, Tls, NothingListening };

// Passed to the workstation's configure so that it requires these credentials. The cases give the
// session the right or a wrong password.
const json::object credentials{{"credentials", {{"user", "operator"}, {"password", "s3cr:et"}}}};
// The connection flags as int, the type the session constructor takes.
const int ignoreProtocolMismatch = static_cast<int>(OstrelLinkConnectionFlags::IGNORE_PROTOCOL_MISMATCH);
const int useSsl = static_cast<int>(OstrelLinkConnectionFlags::USE_SSL);

} // namespace

// settings configures the workstation, flags and user/password go to the session, and expected is
// what connect must return.
struct WireOutcomeCase {
    const char* name;
    Peer peer;
    json::object settings;
    int flags;
    const char* user;
    const char* password;
    // Trust the test certificates' CA.
    bool trustTestCa;
    // In place of the peer's port.
    const char* port;
    ErrorObject expected;
};

class WireConnectOutcome : public testing::TestWithParam<WireOutcomeCase> {};

// connect's result must be the ErrorObject matching the transport's outcome, and the session must
// be left in a matching state.
TEST_P(WireConnectOutcome, IsTheErrorObjectOfTheTransportsStatus)
{
    const auto& c = GetParam();
    // Empty when nothing listens. The refusing port is always reserved but used only in that case
    // and only without a port override.
    std::optional<WorkstationSimulator> simulator;
    RefusingPort refusing;
    if (c.peer != Peer::NothingListening) {
        simulator.emplace(WorkstationSimulator::Options{.tls = c.peer == Peer::Tls});
        simulator->call("configure", c.settings);
    }
    // Override first (unknown_service gives "no-such-service", which ends in
    // CONNECTION_DNS_ERROR), then the workstation's port, then the refusing port.
    const std::string port = c.port ? c.port : simulator ? simulator->portText() : refusing.port;
    LinkJsonSession session("127.0.0.1", port, c.flags, c.user, c.password);
    if (c.trustTestCa) {
        TlsConfiguration trust;
        // The CA file path comes from the workstation's test certificates. simulator is present
        // here because only Tls cases set trustTestCa.
        trust.trusted_ca_files.emplace_back(simulator->pki().at("ca").as_string());
        session.setTlsConfiguration(trust);
    }
    Recorder<ConnectionStatus> statuses;
    session.setConnectionStatusCallback([&](ConnectionStatus status) { statuses.add(status); });

    EXPECT_EQ(session.connect(), c.expected);
    if (c.expected == ErrorObject{}) {
        ASSERT_TRUE(statuses.waitFor(1));
        EXPECT_EQ(session.getConnectionStatus(), ConnectionStatus::CONNECTED);
    } else {
        EXPECT_EQ(session.getConnectionStatus(), ConnectionStatus::DISCONNECTED);
    }
    // Answered on a connected session; refused at once, with nothing queued, on any other.
    const json::object reply = endsWithin(2s, std::string("a request after the outcome of ") + c.name,
                                          [&] { return session.sendRequest(json::object{{"do", "/status"}}, 500); });
    if (c.expected == ErrorObject{}) {
        EXPECT_TRUE(LinkJsonSession::wasSuccessful(reply)) << json::serialize(reply);
    } else {
        EXPECT_EQ(errorCodeOf(reply), "CONNECTION_NOT_ESTABLISHED");
    }
    if (c.peer == Peer::Tls) {
        // The verification of this attempt, kept whatever its outcome.
        const auto& verification = session.getLastTlsVerificationResult();
        // True in tls_trusted, the one connected TLS case; false in tls_untrusted, where the
        // handshake failed.
        EXPECT_EQ(verification.trusted_by_system, c.expected == ErrorObject{});
        ASSERT_FALSE(verification.chain.empty());
        // The first certificate in the chain is the workstation's localhost certificate.
        EXPECT_EQ(verification.chain.front().sha256_fingerprint,
                  simulator->pki().at("certificates").at("localhost").at("sha256_fingerprint").as_string());
    }
    session.disconnect();
    // A successful connect reports CONNECTED and then DISCONNECTED on disconnect; a failed connect
    // reports no status at all.
    EXPECT_EQ(statuses.size(), c.expected == ErrorObject{} ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WireConnectOutcome,
    testing::Values(
        WireOutcomeCase{"accepted", Peer::Plain, {}, 0, "", "", false, nullptr, ErrorObject{}},
        WireOutcomeCase{"right_credentials", Peer::Plain, credentials, 0, "operator", "s3cr:et", false, nullptr,
                        ErrorObject{}},
        WireOutcomeCase{"wrong_password_401", Peer::Plain, credentials, 0, "operator", "secret", false, nullptr,
                        ErrorFactory::makeError<ErrorCodeEnum::UNAUTHORIZED>()},
        WireOutcomeCase{"version_not_sent_409", Peer::Plain, {{"require_version", true}}, ignoreProtocolMismatch,
                        "", "", false, nullptr, ErrorFactory::makeError<ErrorCodeEnum::PROTOCOL_VERSION_MISMATCH>()},
        WireOutcomeCase{"upgrade_refused_403", Peer::Plain, {{"upgrade_status", 403}}, 0, "", "", false, nullptr,
                        ErrorFactory::makeError<ErrorCodeEnum::FAILED_TO_ESTABLISH_WEBSOCKET_CONNECTION>()},
        WireOutcomeCase{"extension_not_offered", Peer::Plain,
                        {{"upgrade_headers", {{"Sec-WebSocket-Extensions", "permessage-deflate"}}}}, 0, "", "", false,
                        nullptr, ErrorFactory::makeError<ErrorCodeEnum::FAILED_TO_ESTABLISH_WEBSOCKET_CONNECTION>()},
        WireOutcomeCase{"subprotocol_not_offered", Peer::Plain,
                        {{"upgrade_headers", {{"Sec-WebSocket-Protocol", "chat"}}}}, 0, "", "", false, nullptr,
                        ErrorFactory::makeError<ErrorCodeEnum::FAILED_TO_ESTABLISH_WEBSOCKET_CONNECTION>()},
        WireOutcomeCase{"nothing_listening", Peer::NothingListening, {}, 0, "", "", false, nullptr,
                        ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_FAILED>()},
        WireOutcomeCase{"unknown_service", Peer::NothingListening, {}, 0, "", "", false, "no-such-service",
                        ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_DNS_ERROR>("127.0.0.1:no-such-service")},
        WireOutcomeCase{"tls_trusted", Peer::Tls, {}, useSsl, "", "", true, nullptr, ErrorObject{}},
        WireOutcomeCase{"tls_untrusted", Peer::Tls, {}, useSsl, "", "", false, nullptr,
                        ErrorFactory::makeError<ErrorCodeEnum::TLS_HANDSHAKE_FAILED>()}),
    CaseName());
