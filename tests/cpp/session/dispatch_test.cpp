/*
 * Tests how a session built over a fake world handles what the workstation sends: JSON text
 * through dispatchIncommingJson or the fake transport, and binary downloads. Fixtures make a
 * session from a shared FakeWorld, register pending requests or download callbacks into Recorders,
 * and capture the standard streams. Each test then checks what the Recorders hold and the exact
 * lines printed. Download time-outs are driven by firing the fake clock, and the last test ends a
 * thread inside handleDroppingFailures to see how it unwinds.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <stdexcept>

#include <pthread.h>

#include <boost/json.hpp>

#include "captured_streams.hpp"
#include "fake_transport.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/jsoncodec.hpp"
#include "ostrel_link_json/message_failures.hpp"
#include "session_test_access.hpp"

namespace json = boost::json;

namespace {

// A session with one request pending under "pending-id"; no timer thread runs,
// so only a message can complete it.
struct PendingSession {
    PendingSession()
    {
        // Registered in the constructor body, after every member is built, so the callback's this
        // already has a usable replies; 60000 only keeps the time-out far from any test's reach.
        session->addPendingRequest("pending-id", [this](const json::object& reply) { replies.add(reply); }, 60000);
    }

    // world comes before session because members are built in declaration order and
    // makeFakeSession reads world; swapping the two would hand it an empty pointer.
    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    std::unique_ptr<LinkJsonSession> session = makeFakeSession(world);
    Recorder<json::object> replies;
};

} // namespace

// err and out are the exact whole texts each captured stream must hold after text is dispatched;
// an empty string means nothing was printed there.
struct DiagnosticCase {
    const char* name;
    std::string text;
    std::string err;
    std::string out;
};

class Diagnostics : public testing::TestWithParam<DiagnosticCase> {};

// Every case names "pending-id" where it can, so a zero reply count shows the rejected message did
// not complete the pending request.
TEST_P(Diagnostics, DropTheMessageWithOneLineOnTheRightStream)
{
    PendingSession pending;
    CapturedStreams streams;
    pending.session->dispatchIncommingJson(GetParam().text);
    EXPECT_EQ(streams.err.str(), GetParam().err);
    EXPECT_EQ(streams.out.str(), GetParam().out);
    EXPECT_EQ(pending.replies.size(), 0u);
}

// nested_too_deep opens 33 brackets, one level past the 32 named in the line. In invalid_utf8,
// 0xC3 sits at zero-based offset 21 and is followed by '(', which is not a UTF-8 continuation
// byte. A numeric type and an array root get the same line as a missing type. The unknown type is
// printed JSON-escaped, with no space before its quote.
INSTANTIATE_TEST_SUITE_P(
    Cases, Diagnostics,
    testing::Values(
        DiagnosticCase{"not_json", R"({"type":"REPLY","request_id":"pending-id")",
                       "dropped a message from the workstation: it is not valid JSON: the text ends before the JSON "
                       "does\n",
                       ""},
        DiagnosticCase{"nested_too_deep", std::string(33, '[') + std::string(33, ']'),
                       "dropped a message from the workstation: it is nested deeper than 32 levels\n", ""},
        DiagnosticCase{"lone_surrogate_escape", R"({"type":"REPLY","request_id":"pending-id","x":"\ud800"})",
                       "dropped a message from the workstation: it holds a UTF-16 escape of half a character (a lone "
                       "surrogate such as \\ud800), which stands for no text\n",
                       ""},
        DiagnosticCase{"invalid_utf8",
                       "{\"type\":\"REPLY\",\"x\":\"\xC3\x28\",\"request_id\":\"pending-id\"}",
                       "dropped a message from the workstation: it is not valid UTF-8 (byte 0xC3 at offset 21)\n", ""},
        DiagnosticCase{"no_type", R"({"request_id":"pending-id"})", "missing property 'type'\n", ""},
        DiagnosticCase{"type_is_a_number", R"({"type":5,"request_id":"pending-id"})", "missing property 'type'\n", ""},
        DiagnosticCase{"array_root", R"([{"type":"REPLY","request_id":"pending-id"}])", "missing property 'type'\n", ""},
        DiagnosticCase{"lower_case_reply", R"({"type":"reply","request_id":"pending-id"})",
                       "received unknown type\"reply\"\n", ""},
        DiagnosticCase{"type_needing_escapes", R"({"type":"RE\"PLY","request_id":"pending-id"})",
                       "received unknown type\"RE\\\"PLY\"\n", ""}),
    CaseName());

struct RoutingCase {
    const char* name;
    const char* text;
    bool completes;
};

class ReplyRouting : public testing::TestWithParam<RoutingCase> {};

// A completing case must receive the same object that parseIncomingJson makes of the text, and
// nothing may be printed on either stream.
TEST_P(ReplyRouting, CompletesOnlyTheEntryOfAStringRequestId)
{
    PendingSession pending;
    CapturedStreams streams;
    pending.session->dispatchIncommingJson(GetParam().text);
    ASSERT_EQ(pending.replies.size(), GetParam().completes ? 1u : 0u);
    if (GetParam().completes) {
        boost::system::error_code ec;
        EXPECT_EQ(pending.replies.snapshot()[0], parseIncomingJson(GetParam().text, ec));
    }
    EXPECT_EQ(streams.err.str(), "");
    EXPECT_EQ(streams.out.str(), "");
}

// The first case shows that a comment and a trailing comma are accepted; a numeric request_id or a
// JOB_DONE naming the id leaves the REPLY wait pending.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyRouting,
    testing::Values(
        RoutingCase{"comment_and_trailing_comma",
                    R"({"type":"REPLY", /* answer */ "request_id":"pending-id","status":"SUCCESS",})", true},
        RoutingCase{"unknown_id", R"({"type":"REPLY","request_id":"other-id","status":"SUCCESS"})", false},
        RoutingCase{"no_request_id", R"({"type":"REPLY","status":"SUCCESS"})", false},
        RoutingCase{"numeric_request_id", R"({"type":"REPLY","request_id":1,"status":"SUCCESS"})", false},
        RoutingCase{"job_done_is_no_reply", R"({"type":"JOB_DONE","request_id":"pending-id"})", false}),
    CaseName());

TEST(JobDone, CompletesItsWaitOnceAndAlwaysReachesTheJobDoneHandlers)
{
    PendingSession pending;
    auto& session = *pending.session;
    Recorder<json::object> waits;
    // The second part of the pending entry is left null; only its first callback records the
    // message.
    LinkJsonSessionTestAccess::addPendingJobDone(
        session, "start-id", {[&](const json::object& m, const auto&) { waits.add(m); }, nullptr});
    Recorder<json::object> handled;
    auto handler = std::make_shared<LinkJsonSession::EventCallback>([&](const json::object& m) { handled.add(m); });
    // The same handler pointer is added twice, so the later single removal must still stop every
    // call to it.
    session.addEventHandler(EventTypeEnum::JOB_DONE, handler);
    session.addEventHandler(EventTypeEnum::JOB_DONE, handler);

    const std::string done =
        R"({"type":"JOB_DONE","request_id":"start-id","job_info":{"job_id":"j-1","status":"FINISHED"}})";
    session.dispatchIncommingJson(done);
    session.dispatchIncommingJson(done);
    session.dispatchIncommingJson(R"({"type":"JOB_DONE","job_info":{"job_id":"j-1","status":"FINISHED"}})");

    // The wait completes once, from the first message, though a second with the same request_id
    // follows; none of this touches the pending REPLY.
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits.snapshot()[0], json::parse(done));
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(handled.snapshot()[1], json::parse(done));
    EXPECT_EQ(pending.replies.size(), 0u);

    // One removal is enough: the dispatch after it adds no call, though the handler was added
    // twice.
    session.removeEventHandler(EventTypeEnum::JOB_DONE, handler);
    session.dispatchIncommingJson(done);
    EXPECT_EQ(handled.size(), 2u);
}

TEST(Events, ReachTheHandlersOfTheirExactTypeWithTheEventObject)
{
    PendingSession pending;
    auto& session = *pending.session;
    Recorder<json::object> rows;
    Recorder<json::object> unknown;
    auto rowsHandler = std::make_shared<LinkJsonSession::EventCallback>([&](const json::object& e) { rows.add(e); });
    session.addEventHandler(EventTypeEnum::LIVE_DATA_ROWS, rowsHandler);
    session.addEventHandler(EventTypeEnum::UNKNOWN,
                            std::make_shared<LinkJsonSession::EventCallback>([&](const json::object& e) { unknown.add(e); }));

    // Only the exact upper-case name reaches the rows handler, and it receives the inner event
    // object, not the whole message; a lower-case name, a numeric type or a string event do not
    // reach it.
    session.dispatchIncommingJson(R"({"type":"EVENT","event":{"type":"LIVE_DATA_ROWS","data":[[1.0,2.0]]}})");
    session.dispatchIncommingJson(R"({"type":"EVENT","event":{"type":"live_data_rows","data":[]}})");
    session.dispatchIncommingJson(R"({"type":"EVENT","event":{"type":"UNKNOWN"}})");
    session.dispatchIncommingJson(R"({"type":"EVENT","event":{"type":7}})");
    session.dispatchIncommingJson(R"({"type":"EVENT","event":"LIVE_DATA_ROWS"})");

    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.snapshot()[0], json::parse(R"({"type":"LIVE_DATA_ROWS","data":[[1.0,2.0]]})"));
    // Of the four other events, exactly one reaches the UNKNOWN handler.
    EXPECT_EQ(unknown.size(), 1u);

    session.removeEventHandler(EventTypeEnum::LIVE_DATA_ROWS, rowsHandler);
    session.dispatchIncommingJson(R"({"type":"EVENT","event":{"type":"LIVE_DATA_ROWS","data":[[3.0]]}})");
    EXPECT_EQ(rows.size(), 1u);
}

// Each failure costs only its own message: both thrown texts are printed in delivery order, the
// later "fine" reply still completes, and the session stays connected.
TEST(Dispatch, AThrowingCallbackCostsOnlyItsOwnMessage)
{
    auto world = std::make_shared<FakeWorld>();
    auto session = makeFakeSession(world);
    // The messages below go through the fake transport, then drain, rather than being dispatched
    // directly.
    ASSERT_EQ(session->connect(), ErrorObject{});
    session->addPendingRequest("throws", [](const json::object&) { throw std::runtime_error("callback broke"); }, 60000);
    Recorder<json::object> replies;
    session->addPendingRequest("fine", [&](const json::object& reply) { replies.add(reply); }, 60000);
    session->setDownloadCallback(std::make_shared<LinkJsonSession::DownloadCallback>(
        [](std::string&&, std::optional<ErrorObject>) { throw std::runtime_error("download broke"); }));

    CapturedStreams streams;
    auto& transport = world->transport();
    transport.deliverText(R"({"type":"REPLY","request_id":"throws"})");
    transport.deliverBinary("bytes");
    transport.deliverText(R"({"type":"REPLY","request_id":"fine"})");
    transport.drain();

    EXPECT_EQ(streams.err.str(), "issue handling incomming message callback broke\n"
                                 "issue handling incomming message download broke\n");
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_EQ(session->getConnectionStatus(), OstrelLinkConnectionStatusEnum::CONNECTED);
}

namespace {

// A connected session with a download time-out of its own length, so that a
// test can tell it from the others.
struct DownloadSession {
    DownloadSession()
    {
        // 30 is a length no other time-out in these tests uses, which lets
        // expireTheDownloadTimeouts check it fires only download time-outs.
        LinkJsonSessionTestAccess::setDownloadTimeout(*session, 30);
        EXPECT_EQ(session->connect(), ErrorObject{});
    }

    using Received = std::pair<std::string, std::optional<ErrorObject>>;

    std::shared_ptr<LinkJsonSession::DownloadCallback> recordInto(Recorder<Received>& recorder)
    {
        return std::make_shared<LinkJsonSession::DownloadCallback>(
            [&recorder](std::string&& bytes, std::optional<ErrorObject> error) {
                // recorder is captured by reference, so it must outlive every call the session
                // makes to this callback.
                recorder.add({std::move(bytes), std::move(error)});
            });
    }

    // Expires every download time-out started so far.
    void expireTheDownloadTimeouts()
    {
        // Every pending time-out on the fake clock must be a download time-out, and at least one
        // must fire, so a test also fails if no download time-out was ever started.
        for (const int duration : world->clock.pending()) {
            EXPECT_EQ(duration, 30);
        }
        EXPECT_GT(world->clock.fireAll(), 0u);
    }

    FakeTransport& transport() { return world->transport(); }

    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    std::unique_ptr<LinkJsonSession> session = makeFakeSession(world);
};

} // namespace

TEST(Download, BinaryMessageCompletesItOnceAndItsTimeOutThenDoesNothing)
{
    DownloadSession d;
    Recorder<DownloadSession::Received> received;
    d.session->setDownloadCallback(d.recordInto(received));
    // The length 9 is given so that the string keeps its leading zero byte instead of stopping at
    // it.
    d.transport().deliverBinary(std::string("\x00\x01payload", 9));
    d.transport().deliverBinary("second");
    d.transport().drain();
    d.expireTheDownloadTimeouts();

    // One call with the first bytes and no error: the second binary message and the later time-out
    // both leave the callback alone.
    const auto calls = received.snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, std::string("\x00\x01payload", 9));
    EXPECT_FALSE(calls[0].second.has_value());
}

TEST(Download, NotAnsweredInTimeGetsOperationTimedOut)
{
    DownloadSession d;
    Recorder<DownloadSession::Received> received;
    d.session->setDownloadCallback(d.recordInto(received));
    EXPECT_EQ(received.size(), 0u);
    // With no bytes, the time-out completes the callback once, with empty bytes and
    // OPERATION_TIMED_OUT.
    d.expireTheDownloadTimeouts();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received.snapshot()[0].first, "");
    EXPECT_EQ(received.snapshot()[0].second, ErrorFactory::makeError<ErrorCodeEnum::OPERATION_TIMED_OUT>());
}

TEST(Download, ASecondCallbackReplacesTheFirstWhichIsNeverCalled)
{
    DownloadSession d;
    Recorder<DownloadSession::Received> first;
    Recorder<DownloadSession::Received> second;
    d.session->setDownloadCallback(d.recordInto(first));
    d.session->setDownloadCallback(d.recordInto(second));
    d.transport().deliverBinary("bytes");
    d.transport().drain();
    d.expireTheDownloadTimeouts();

    EXPECT_EQ(first.size(), 0u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second.snapshot()[0].first, "bytes");
}

TEST(Download, BytesWithoutACallbackAreDroppedAndAClearedOneIsNeverCalled)
{
    DownloadSession d;
    // These bytes arrive with no callback set and must not reach the one set afterwards.
    d.transport().deliverBinary("nobody asked");
    d.transport().drain();
    Recorder<DownloadSession::Received> cleared;
    d.session->setDownloadCallback(d.recordInto(cleared));
    d.session->clearDownloadCallback();
    d.transport().deliverBinary("bytes");
    d.transport().drain();
    d.expireTheDownloadTimeouts();
    EXPECT_EQ(cleared.size(), 0u);
}

struct UnsentDownloadCase {
    const char* name;
    bool connect;
    ErrorObject expected;
};

class UnsentDownload : public testing::TestWithParam<UnsentDownloadCase> {};

TEST_P(UnsentDownload, FailsAtOnceAndLeavesNoTimeOutBehind)
{
    const auto& c = GetParam();
    auto world = std::make_shared<FakeWorld>();
    // With sends refused, a connected session fails at the send; an unconnected one fails before
    // it.
    world->script.acceptSends = false;
    auto session = makeFakeSession(world);
    if (c.connect) {
        ASSERT_EQ(session->connect(), ErrorObject{});
    }
    Resource resource = Resource::fromId(ResourceTypeEnum::WAVE, "r1");
    resource.size = 10;
    std::string output = "old";

    // The result is checked along with two side effects: output keeps its old text, and no
    // time-out is left on the clock.
    EXPECT_EQ(session->retrieveFullResource(resource, output, 0), c.expected);

    EXPECT_EQ(output, "old");
    EXPECT_TRUE(world->clock.pending().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnsentDownload,
    testing::Values(UnsentDownloadCase{"not_connected", false,
                                       ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_NOT_ESTABLISHED>()},
                    UnsentDownloadCase{"send_refused", true, ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_BROKEN>()}),
    CaseName());

namespace {

void* endInsideAHandler(void* printed)
{
    // The line after this runs only if handleDroppingFailures returns, which a thread ended inside
    // it must not do.
    handleDroppingFailures([] { pthread_exit(nullptr); });
    *static_cast<bool*>(printed) = true;
    return nullptr;
}

} // namespace

// A thread ended while it handles a message (pthread_exit) unwinds to its
// end: the ending is neither swallowed, which would abort, nor reported.
TEST(HandleDroppingFailures, LetsAThreadBeingEndedUnwind)
{
    CapturedStreams streams;
    bool returned = false;
    pthread_t thread;
    // returned staying false shows the thread ended inside the handler, and empty err shows the
    // ending was not reported as a failure.
    ASSERT_EQ(pthread_create(&thread, nullptr, endInsideAHandler, &returned), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_FALSE(returned);
    EXPECT_EQ(streams.err.str(), "");
}
