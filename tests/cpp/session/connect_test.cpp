/*
 * Tests how a LinkJsonSession connects, disconnects, cancels what waits, calls its status callback
 * and waiters, and tears down, all against a fake transport. Every test makes a FakeWorld, sets in
 * its script what the fake transport reports or holds, builds a session over that world, and
 * drives the session. It then checks what the session returns and what the world recorded: how
 * many transports were created, stopped and destroyed, and what they were handed before start.
 * Parameterised suites cover the mapping from start status to error, the DNS error text, the time
 * bound at start and the two kinds of cancellation.
 */
#include <gtest/gtest.h>

#include "support/ends_within.hpp"
#include "support/named_case.hpp"

#include <chrono>
#include <future>

#include <boost/json.hpp>

#include "fake_transport.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "replies.hpp"
#include "session_test_access.hpp"
#include "waiting.hpp"

namespace json = boost::json;
using namespace std::chrono_literals;
using Reason = LinkJsonSession::CancellationReason;

// One start status that the fake transport's start reports, and the exact error connect must
// return for it; an empty ErrorObject means success.
struct OutcomeCase {
    const char* name;
    OstrelLinkServiceStatusEnum status;
    ErrorObject expected;
};

class ConnectOutcome : public testing::TestWithParam<OutcomeCase> {};

// Only SERVICE_RUNNING may leave the session CONNECTED. Every other status, including values cast
// from plain numbers, must leave it DISCONNECTED.
TEST_P(ConnectOutcome, MapsTheTransportStatusToAnError)
{
    auto world = std::make_shared<FakeWorld>();
    world->script.startStatus = GetParam().status;
    auto session = makeFakeSession(world);
    EXPECT_EQ(session->connect(), GetParam().expected);
    const bool connected = GetParam().status == OstrelLinkServiceStatusEnum::SERVICE_RUNNING;
    EXPECT_EQ(session->getConnectionStatus(), connected ? OstrelLinkConnectionStatusEnum::CONNECTED
                                                        : OstrelLinkConnectionStatusEnum::DISCONNECTED);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectOutcome,
    testing::Values(
        OutcomeCase{"running", OstrelLinkServiceStatusEnum::SERVICE_RUNNING, ErrorObject{}},
        OutcomeCase{"already_started", OstrelLinkServiceStatusEnum::SERVICE_ALREADY_STARTED,
                    ErrorFactory::makeError<ErrorCodeEnum::UNKNOWN_ERR>()},
        OutcomeCase{"resolve_failed", OstrelLinkServiceStatusEnum::SERVICE_RESOLVE_FAILED,
                    ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_DNS_ERROR>("127.0.0.1:1994")},
        OutcomeCase{"connect_failed", OstrelLinkServiceStatusEnum::SERVICE_CONNECT_FAILED,
                    ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_FAILED>()},
        OutcomeCase{"unnamed_four", static_cast<OstrelLinkServiceStatusEnum>(4),
                    ErrorFactory::makeError<ErrorCodeEnum::UNKNOWN_ERR>()},
        OutcomeCase{"tls_setup_failed", OstrelLinkServiceStatusEnum::SERVICE_TLS_SETUP_FAILED,
                    ErrorFactory::makeError<ErrorCodeEnum::TLS_SETUP_FAILED>()},
        OutcomeCase{"tls_handshake_failed", OstrelLinkServiceStatusEnum::SERVICE_TLS_HANDSHAKE_FAILED,
                    ErrorFactory::makeError<ErrorCodeEnum::TLS_HANDSHAKE_FAILED>()},
        OutcomeCase{"upgrade_failed", OstrelLinkServiceStatusEnum::SERVICE_UPGRADE_FAILED,
                    ErrorFactory::makeError<ErrorCodeEnum::FAILED_TO_ESTABLISH_WEBSOCKET_CONNECTION>()},
        OutcomeCase{"unauthorized", OstrelLinkServiceStatusEnum::SERVICE_UNAUTHORIZED,
                    ErrorFactory::makeError<ErrorCodeEnum::UNAUTHORIZED>()},
        OutcomeCase{"protocol_mismatch", OstrelLinkServiceStatusEnum::SERVICE_PROTOCOL_MISMATCH,
                    ErrorFactory::makeError<ErrorCodeEnum::PROTOCOL_VERSION_MISMATCH>()},
        OutcomeCase{"out_of_range", static_cast<OstrelLinkServiceStatusEnum>(42),
                    ErrorFactory::makeError<ErrorCodeEnum::UNKNOWN_ERR>()}),
    CaseName());

// Host and port put into the fake script, and the full formatted DNS error message expected for
// them.
struct DnsErrorTextCase {
    const char* name;
    std::string host;
    std::string port;
    std::string text;
};

class DnsErrorText : public testing::TestWithParam<DnsErrorTextCase> {};

// The caller's host and port as the error names them: filled in whatever their
// length, with control characters shown, never as line breaks of their own.
TEST_P(DnsErrorText, NamesTheHostAndPortReadably)
{
    const auto& c = GetParam();
    auto world = std::make_shared<FakeWorld>();
    world->script.startStatus = OstrelLinkServiceStatusEnum::SERVICE_RESOLVE_FAILED;
    world->script.host = c.host;
    world->script.port = c.port;
    auto session = makeFakeSession(world);

    const ErrorObject error = session->connect();

    EXPECT_EQ(error.code, ErrorCodeEnum::CONNECTION_DNS_ERROR);
    EXPECT_EQ(error.getMessageFormatted(), c.text);
}

// Worked lengths: a 70000-byte host plus ":1994" is 70005 bytes, shown as its first 1024 bytes.
// "localhost:" is 10 bytes plus 1014 nines, also 1024, of 70010 bytes. In the umlaut case, 1023
// bytes of h plus two 2-byte characters plus ":1" is 1029 bytes. The 1024-byte cut would split the
// first umlaut, so only the 1023 h are kept. CR, LF and tab appear as \x escapes.
INSTANTIATE_TEST_SUITE_P(
    Cases, DnsErrorText,
    testing::Values(
        DnsErrorTextCase{"name", "workstation.test", "1994", "dns error: workstation.test:1994"},
        DnsErrorTextCase{"line_break_in_host", "localhost\r\nX: y", "1994", "dns error: localhost\\x0D\\x0AX: y:1994"},
        DnsErrorTextCase{"tab_in_port", "localhost", "19\t94", "dns error: localhost:19\\x0994"},
        DnsErrorTextCase{"long_host", std::string(70'000, 'h'), "1994",
                         "dns error: " + std::string(1'024, 'h') + "... (70005 bytes)"},
        DnsErrorTextCase{"long_port", "localhost", std::string(70'000, '9'),
                         "dns error: localhost:" + std::string(1'014, '9') + "... (70010 bytes)"},
        // Cut before a character, not inside it.
        DnsErrorTextCase{"long_host_of_umlauts", std::string(1'023, 'h') + "\xC3\xA4\xC3\xA4", "1",
                         "dns error: " + std::string(1'023, 'h') + "... (1029 bytes)"}),
    CaseName());

// A second connect while connected returns ALREADY_CONNECTED without creating a second transport
// or stopping the running one.
TEST(Connect, WhenConnectedAnswersAlreadyConnectedAndTouchesNothing)
{
    auto world = std::make_shared<FakeWorld>();
    auto session = makeFakeSession(world);
    ASSERT_EQ(session->connect(), ErrorObject{});
    EXPECT_EQ(session->connect(), ErrorFactory::makeError<ErrorCodeEnum::ALREADY_CONNECTED>());
    EXPECT_EQ(world->created.size(), 1u);
    EXPECT_EQ(world->transport().stopCalls, 0);
    EXPECT_EQ(session->getConnectionStatus(), OstrelLinkConnectionStatusEnum::CONNECTED);
}

// After a failed start, the next connect must stop the old transport before destroying it and
// create a second one. The transport checked must have been started exactly once.
TEST(Connect, AfterAFailedAttemptStopsAndDestroysTheOldTransportAndUsesAFreshOne)
{
    auto world = std::make_shared<FakeWorld>();
    world->script.startStatus = OstrelLinkServiceStatusEnum::SERVICE_CONNECT_FAILED;
    auto session = makeFakeSession(world);
    ASSERT_EQ(session->connect().code, ErrorCodeEnum::CONNECTION_FAILED);

    world->script.startStatus = OstrelLinkServiceStatusEnum::SERVICE_RUNNING;
    EXPECT_EQ(session->connect(), ErrorObject{});
    EXPECT_EQ(world->created.size(), 2u);
    EXPECT_EQ(world->destroyed, 1);
    EXPECT_EQ(world->stoppedBeforeDestroy, 1);
    EXPECT_EQ(world->transport().startCalls, 1);
    EXPECT_EQ(session->getConnectionStatus(), OstrelLinkConnectionStatusEnum::CONNECTED);
}

// createNothing makes the world's factory yield no transport. Connect turns that into
// UNEXPECTED_EXCEPTION with this message, not a crash, and stays DISCONNECTED.
TEST(Connect, WithoutATransportFromTheFactoryIsAnUnexpectedException)
{
    auto world = std::make_shared<FakeWorld>();
    world->createNothing = true;
    auto session = makeFakeSession(world);
    EXPECT_EQ(session->connect(),
              ErrorFactory::makeError<ErrorCodeEnum::UNEXPECTED_EXCEPTION>("Unable to create connection object"));
    EXPECT_EQ(session->getConnectionStatus(), OstrelLinkConnectionStatusEnum::DISCONNECTED);
}

// Timeout and TLS settings must reach the transport before its start: timeoutAtStart and
// tlsBeforeStart are what it held when started. The request time-out of 100 is shorter than 250,
// so 250 is the bound. The verification result the script gives is kept even though the handshake
// fails.
TEST(Connect, HandsTimeoutAndTlsConfigurationOverBeforeStartAndKeepsTheVerificationResult)
{
    auto world = std::make_shared<FakeWorld>();
    world->script.withTls = true;
    world->script.startStatus = OstrelLinkServiceStatusEnum::SERVICE_TLS_HANDSHAKE_FAILED;
    world->script.verification.trusted_by_system = false;
    world->script.verification.error_message = "self-signed certificate";
    auto session = makeFakeSession(world);
    session->setLowLevelTimeout(250);
    session->setRequestTimeout(100);
    TlsConfiguration tls;
    tls.certificate_hostname = "station.local";
    session->setTlsConfiguration(tls);

    EXPECT_EQ(session->connect(), ErrorFactory::makeError<ErrorCodeEnum::TLS_HANDSHAKE_FAILED>());
    auto& transport = world->transport();
    EXPECT_EQ(transport.timeoutAtStart, std::chrono::milliseconds(250));
    ASSERT_TRUE(transport.tlsBeforeStart.has_value());
    EXPECT_EQ(transport.tlsBeforeStart->certificate_hostname, "station.local");
    EXPECT_FALSE(session->getLastTlsVerificationResult().trusted_by_system);
    EXPECT_EQ(session->getLastTlsVerificationResult().error_message, "self-signed certificate");
}

// A request time-out in milliseconds, and the bound the transport must receive at start.
struct ConnectBoundCase {
    const char* name;
    int requestTimeoutMs;
    std::chrono::milliseconds expected;
};

class ConnectBound : public testing::TestWithParam<ConnectBoundCase> {};

// The bound is the larger of the two time-outs when the request time-out is positive: 1000 against
// 1500 gives 1500, and 5000 gives 5000. NO_TIME_LIMIT and -5 both give the transport's
// noTimeLimit.
TEST_P(ConnectBound, IsTheLowLevelTimeOutOrTheLongerRequestTimeOut)
{
    auto world = std::make_shared<FakeWorld>();
    auto session = makeFakeSession(world);
    session->setLowLevelTimeout(1500);
    session->setRequestTimeout(GetParam().requestTimeoutMs);

    EXPECT_EQ(session->connect(), ErrorObject{});
    EXPECT_EQ(world->transport().timeoutAtStart, GetParam().expected);
    session->disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    Connect, ConnectBound,
    testing::Values(ConnectBoundCase{"ShorterRequestTimeOut", 1000, 1500ms},
                    ConnectBoundCase{"LongerRequestTimeOut", 5000, 5000ms},
                    ConnectBoundCase{"NoRequestTimeOut", LinkJsonSession::NO_TIME_LIMIT,
                                     AbstractLinkLlSession::noTimeLimit},
                    // A negative request time-out sets no time limit, as 0 does.
                    ConnectBoundCase{"NegativeRequestTimeOut", -5, AbstractLinkLlSession::noTimeLimit}),
    CaseName{});

// Disconnect before any connect creates nothing and can be repeated. After a connect, two
// disconnects stop and destroy the transport once. They report DISCONNECTED to the status callback
// exactly once; the earlier disconnects reported nothing.
TEST(Disconnect, StopsAndDestroysTheTransportOnceAndIsHarmlessOtherwise)
{
    auto world = std::make_shared<FakeWorld>();
    auto session = makeFakeSession(world);
    Recorder<OstrelLinkConnectionStatusEnum> statuses;
    session->setConnectionStatusCallback([&](OstrelLinkConnectionStatusEnum s) { statuses.add(s); });
    session->disconnect();
    session->disconnect();
    EXPECT_TRUE(world->created.empty());

    ASSERT_EQ(session->connect(), ErrorObject{});
    session->disconnect();
    session->disconnect();
    EXPECT_EQ(world->destroyed, 1);
    EXPECT_EQ(world->stoppedBeforeDestroy, 1);
    EXPECT_EQ(statuses.snapshot(), std::vector{OstrelLinkConnectionStatusEnum::DISCONNECTED});
    EXPECT_EQ(session->getConnectionStatus(), OstrelLinkConnectionStatusEnum::DISCONNECTED);
}

// connectionLost chooses how pending work ends: a lost transport or an explicit
// cancelPendingOperations with reason. jsonError and error build the expected failure in its JSON
// and ErrorObject forms. statusDetail is the detail expected in the failed run.
struct CancellationCase {
    const char* name;
    bool connectionLost;
    Reason reason;
    json::object (*jsonError)();
    ErrorObject (*error)();
    const char* statusDetail;
};

class Cancellation : public testing::TestWithParam<CancellationCase> {};

// The transport must have seen exactly two requests. Each of the two replies must answer a
// different one of them with failedReply built from the case's JSON error.
TEST_P(Cancellation, FailsEverythingThatWaitsWithItsShape)
{
    const auto& c = GetParam();
    auto world = std::make_shared<FakeWorld>();
    auto session = makeFakeSession(world);
    ASSERT_EQ(session->connect(), ErrorObject{});

    Waiting waiting(*session);
    // Records how many completions had happened at each status callback call, so the test can
    // check that every failure came before the status change.
    std::vector<std::size_t> completionsWhenStatusArrived;
    session->setConnectionStatusCallback(
        [&](OstrelLinkConnectionStatusEnum) { completionsWhenStatusArrived.push_back(waiting.completions()); });

    if (c.connectionLost) {
        world->transport().loseConnection();
        world->transport().drain();
    } else {
        session->cancelPendingOperations(c.reason);
    }

    const auto sent = world->transport().sentMessages();
    ASSERT_EQ(sent.size(), 2u);
    const auto replies = waiting.replies.snapshot();
    ASSERT_EQ(replies.size(), 2u);
    for (const auto& reply : replies) {
        const json::value requestId = reply.at("request_id");
        EXPECT_TRUE(requestId == json::parse(sent[0]).at("request_id") || requestId == json::parse(sent[1]).at("request_id"));
        EXPECT_EQ(json::serialize(reply), json::serialize(failedReply(requestId, c.jsonError())));
    }
    EXPECT_NE(replies[0].at("request_id"), replies[1].at("request_id"));
    ASSERT_NO_FATAL_FAILURE(waiting.expectFailed(c.jsonError(), c.statusDetail, c.reason, c.error()));

    // Six is the full count of completions, so a loss notifies the status callback once and only
    // after all of them.
    if (c.connectionLost) {
        // Everything was failed before the status callback heard of the loss.
        EXPECT_EQ(completionsWhenStatusArrived, std::vector<std::size_t>{6});
        EXPECT_EQ(session->getConnectionStatus(), OstrelLinkConnectionStatusEnum::DISCONNECTED);
    } else {
        EXPECT_TRUE(completionsWhenStatusArrived.empty());
        EXPECT_EQ(session->getConnectionStatus(), OstrelLinkConnectionStatusEnum::CONNECTED);
        // Cancelling again finds nothing, and the connection still carries requests.
        session->cancelPendingOperations(c.reason);
        EXPECT_EQ(waiting.completions(), 6u);
        world->transport().script.responder = echoReplies;
        EXPECT_TRUE(LinkJsonSession::wasSuccessful(session->sendRequest(json::object{{"do", "/id"}})));
    }
}

// Loss maps to CONNECTION_WAS_CLOSED and CONNECTION_LOSS; user cancellation maps to
// STOPPED_MANUALLY and STOPPED_BY_USER.
INSTANTIATE_TEST_SUITE_P(
    Cases, Cancellation,
    testing::Values(CancellationCase{"connection_lost", true, Reason::CONNECTION_CLOSED,
                                     &ErrorFactory::makeJsonError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>,
                                     &ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>, "CONNECTION_LOSS"},
                    CancellationCase{"cancelled_by_user", false, Reason::CANCELLED_BY_USER,
                                     &ErrorFactory::makeJsonError<ErrorCodeEnum::STOPPED_MANUALLY>,
                                     &ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>, "STOPPED_BY_USER"}),
    CaseName());

// The callback clears itself from inside its own call. endsWithin bounds both the drain and the
// later disconnect at 5 s, so if either blocks on the self-clearing callback, the test fails
// instead of hanging.
TEST(StatusCallback, MayReplaceItselfWhileItRuns)
{
    auto world = std::make_shared<FakeWorld>();
    auto session = makeFakeSession(world);
    ASSERT_EQ(session->connect(), ErrorObject{});
    Recorder<OstrelLinkConnectionStatusEnum> heard;
    session->setConnectionStatusCallback([&](OstrelLinkConnectionStatusEnum status) {
        heard.add(status);
        session->setConnectionStatusCallback({});
    });

    world->transport().loseConnection();
    endsWithin(5s, "a status callback that clears itself", [&] { world->transport().drain(); });
    endsWithin(5s, "disconnect after it", [&] { session->disconnect(); });
    EXPECT_EQ(heard.snapshot(), std::vector{OstrelLinkConnectionStatusEnum::DISCONNECTED});
}

// The callback blocks until released. Clearing it from another thread must not return while it
// runs: after 50 ms it is still pending. Once released, clearing finishes and no call is still
// running.
TEST(StatusCallback, ClearedFromAnotherThreadFirstWaitsForTheCallInProgress)
{
    auto world = std::make_shared<FakeWorld>();
    auto session = makeFakeSession(world);
    ASSERT_EQ(session->connect(), ErrorObject{});
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0};
    session->setConnectionStatusCallback([&](OstrelLinkConnectionStatusEnum) {
        ++running;
        entered.set_value();
        released.wait();
        --running;
    });
    world->transport().loseConnection();
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

    auto clearing = std::async(std::launch::async, [&] { session->setConnectionStatusCallback({}); });
    EXPECT_EQ(clearing.wait_for(50ms), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(clearing.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(running, 0);
}

// Adding the same waiter twice still calls it once, and a removed waiter is not called. Cancelling
// works here without any connect.
TEST(Waiters, AreCalledOnceEachAndNotAfterRemoval)
{
    auto world = std::make_shared<FakeWorld>();
    auto session = makeFakeSession(world);
    Recorder<std::string> calls;
    auto kept = std::make_shared<LinkJsonSession::Waiter>([&](Reason) { calls.add("kept"); });
    auto removed = std::make_shared<LinkJsonSession::Waiter>([&](Reason) { calls.add("removed"); });
    session->addWaiter(kept);
    session->addWaiter(kept);
    session->addWaiter(removed);
    session->removeWaiter(removed);
    session->cancelPendingOperations(Reason::CANCELLED_BY_USER);
    EXPECT_EQ(calls.snapshot(), std::vector<std::string>{"kept"});
}

// The 60000 ms time-out keeps the request from timing out during the test. Destroying the session
// must fail it and destroy the transport once, yet send nothing to the status callback.
TEST(Destruction, WhileConnectedFailsWhatWaitsButNeverCallsTheStatusCallback)
{
    auto world = std::make_shared<FakeWorld>();
    auto session = makeFakeSession(world);
    ASSERT_EQ(session->connect(), ErrorObject{});
    Recorder<OstrelLinkConnectionStatusEnum> statuses;
    session->setConnectionStatusCallback([&](OstrelLinkConnectionStatusEnum s) { statuses.add(s); });
    Recorder<json::object> replies;
    session->sendRequestAsync(
        json::object{{"do", "/status"}}, [&](const json::object& reply) { replies.add(reply); }, 60000);

    session.reset();
    EXPECT_EQ(statuses.size(), 0u);
    ASSERT_EQ(replies.size(), 1u);
    // Ended by its owner, as a disconnect ends what waits.
    EXPECT_EQ(replies.snapshot()[0].at("error").at("code"), "STOPPED_MANUALLY");
    EXPECT_EQ(world->destroyed, 1);
}

// After a loss has been processed and the session is DISCONNECTED, destroying it must still return
// and destroy the transport exactly once.
TEST(Destruction, AfterALostConnectionJoinsTheTimerThread)
{
    auto world = std::make_shared<FakeWorld>();
    auto session = makeFakeSession(world);
    ASSERT_EQ(session->connect(), ErrorObject{});
    world->transport().loseConnection();
    world->transport().drain();
    EXPECT_EQ(session->getConnectionStatus(), OstrelLinkConnectionStatusEnum::DISCONNECTED);
    session.reset();
    EXPECT_EQ(world->destroyed, 1);
}
