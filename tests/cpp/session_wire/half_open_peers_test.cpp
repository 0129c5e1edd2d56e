// Peers that stop cooperating half way and keep TCP open, against every loop of
// the transport: the connection is reported lost within a bound, everything
// that waits on it fails with CONNECTION_WAS_CLOSED, and disconnect then
// returns at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/link_json_session.hpp"
#include "session/recorder.hpp"
#include "session/replies.hpp"
#include "session/session_test_access.hpp"
#include "session/waiting.hpp"
#include "session_wire/timed_transports.hpp"
#include "support/ends_within.hpp"
#include "support/error_object_print.hpp"
#include "support/named_case.hpp"
#include "support/scripted_peer.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace half_open_peers_test {

namespace json = boost::json;
using namespace std::chrono_literals;
using ConnectionStatus = OstrelLinkConnectionStatusEnum;
using Reason = LinkJsonSession::CancellationReason;
using Clock = std::chrono::steady_clock;

namespace {

// Table cases print by their names (support/named_case.hpp).
using ::PrintTo;

// How a peer stops half way. It keeps TCP open unless it says otherwise.
struct HalfOpenPeer {
    const char* name;
    // What it writes as it stops.
    std::string writes;
    // TCP half-closes: no more bytes to the client (FIN), none taken from it.
    bool shutsSending;
    bool shutsReceiving;
    // Whether it goes on reading (and dropping) what the client sends.
    bool readsOn;
    // Whether the client's reader finds the end by itself, without a ping.
    bool foundByTheReader;
};

const std::string closeFrame = serverFrame(0x8, std::string("\x03\xe8", 2));

const HalfOpenPeer halfOpenPeers[] = {
    {"CloseFrameThenNothing", closeFrame, false, false, false, true},
    {"CloseFrameThenReadsOn", closeFrame, false, false, true, true},
    // Frames the client refuses.
    {"ReservedOpcode", serverFrame(0x3, ""), false, false, false, true},
    {"DeclaredLengthOfTwoToThe62", serverFrameHeader(0x2, std::uint64_t{1} << 62), false, false, false, true},
    {"TextNotUtf8", serverFrame(0x1, "\xc3\x28"), false, false, false, true},
    {"ShutsItsSendingSide", "", true, false, true, true},
    {"ShutsItsReceivingSide", "", false, true, false, false},
    // The first fragment of a text message, never continued.
    {"FragmentNeverFinished", serverFrame(0x1, "{\"type\":", false), false, false, true, false},
    // 20 bytes of a binary frame that declares 200.
    {"FrameCutShort", serverFrameHeader(0x2, 200) + std::string(20, 'b'), false, false, true, false},
    {"PingNeverAnswered", "", false, false, true, false},
};

// The transport's loop at work as the peer stops.
enum class Loop {
    // Two requests wait for their replies.
    Reader,
    // A request larger than the socket buffers take is leaving.
    Writer,
    // The same, and it waits for the peer, which has stopped reading.
    StalledWriter,
    // The same, and the peer reads nothing more, whatever it does as it stops.
    StuckWriter,
    // The same, and the peer stops once a ping waits behind that write.
    PingBehindAWrite,
    // Two requests wait, and a ping is out.
    KeepAlive,
    // Two requests and a job's end wait; a message the session cannot read has
    // made it ask for the job's state, again every request time-out.
    Questions,
    // Two requests wait; the owner disconnects.
    Close,
    // The peer has sent half of its 101 answer.
    Upgrade,
    // A download waits for its bytes.
    Download,
};

const char* loopName(Loop loop)
{
    switch (loop) {
    case Loop::Reader: return "Reader";
    case Loop::Writer: return "Writer";
    case Loop::StalledWriter: return "StalledWriter";
    case Loop::StuckWriter: return "StuckWriter";
    case Loop::PingBehindAWrite: return "PingBehindAWrite";
    case Loop::KeepAlive: return "KeepAlive";
    case Loop::Questions: return "Questions";
    case Loop::Close: return "Close";
    case Loop::Upgrade: return "Upgrade";
    case Loop::Download: return "Download";
    }
    return "?";
}

void PrintTo(Loop loop, std::ostream* os)
{
    *os << loopName(loop);
}

using HalfOpenCase = std::tuple<HalfOpenPeer, Loop>;

std::string caseName(const testing::TestParamInfo<HalfOpenCase>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" + loopName(std::get<1>(info.param));
}

// Nothing here relies on the close time-out: a run that has ended stops at once.
constexpr LinkLlSessionTimings runningTimings{.keepAliveTick = 50ms, .upgradeTimeout = 2s, .closeTimeout = 30s};
// A write is out: a peer that takes nothing of it is lost at the close
// time-out, far later than the peer stops reading and the writer waits for it.
// One that takes it all and drops it is lost once its ping goes unanswered,
// awaited from when the slowest line awaited can have carried the 8 MB before
// it: here a loopback's gigabyte a second.
constexpr LinkLlSessionTimings writerTimings{
    .keepAliveTick = 250ms, .upgradeTimeout = 2s, .closeTimeout = 4s, .slowestLine = 1 << 30};
// Neither a ping nor a close time-out comes within the test: only the reader can find the end.
constexpr LinkLlSessionTimings quietTimings{.keepAliveTick = 60s, .upgradeTimeout = 2s, .closeTimeout = 30s};
constexpr LinkLlSessionTimings closingTimings{.keepAliveTick = 60s, .upgradeTimeout = 2s, .closeTimeout = 500ms};
constexpr LinkLlSessionTimings upgradeTimings{.keepAliveTick = 60s, .upgradeTimeout = 500ms, .closeTimeout = 30s};
// A ping goes out six ticks after the write began and its answer is due six
// later; the peer stops in between, nine ticks after the write began to wait,
// and the close time-out runs out only after that.
constexpr LinkLlSessionTimings pingBehindAWriteTimings{
    .keepAliveTick = 250ms, .upgradeTimeout = 2s, .closeTimeout = 4s};

// Far below the close time-out of the running and quiet timings, far above
// the twelve keep-alive ticks that a ping and its missing answer take.
constexpr auto lossBound = 10s;
// A question goes out every two such time-outs, four ticks of the running timings.
constexpr int questionTimeout = 100;
// What a step that needs no time-out takes at most on a loaded machine.
constexpr auto atOnce = 5s;
constexpr auto peerBound = 10s;

class HalfOpenPeers : public testing::TestWithParam<HalfOpenCase> {
protected:
    const HalfOpenPeer& halfOpen() const { return std::get<0>(GetParam()); }
    Loop loop() const { return std::get<1>(GetParam()); }

    void makeSession(const LinkLlSessionTimings& timings)
    {
        session = std::make_unique<LinkJsonSession>(std::make_unique<TimedTransportFactory>(peer.portText(), timings));
        if (loop() == Loop::Questions) {
            // The questions then leave more often than the ping would go out.
            session->setRequestTimeout(questionTimeout);
        }
        session->setConnectionStatusCallback([this](ConnectionStatus status) { statuses.add(status); });
    }

    // The peer, on a thread of its own: it answers the upgrade, waits until the
    // client does what `loop` says, and stops half way.
    void startPeer()
    {
        peerStopped = std::async(std::launch::async, [this] {
            if (loop() == Loop::Upgrade) {
                const std::string request = peer.accept(peerBound) ? peer.readUpgradeRequest(peerBound) : "";
                if (request.empty()) {
                    return false;
                }
                const std::string answer = ScriptedPeer::upgradeAnswer(request);
                peer.write(answer.substr(0, answer.size() / 2));
            } else if (!peer.upgrade(peerBound) || !awaitTheClient()) {
                return false;
            }
            stopHalfWay();
            return true;
        });
    }

    bool awaitTheClient()
    {
        if (loop() == Loop::Download) {
            const auto request = peer.readText(peerBound);
            if (!request) {
                return false;
            }
            const json::object reply{{"type", "REPLY"},
                                     {"request_id", json::parse(*request).at("request_id")},
                                     {"status", "SUCCESS"}};
            peer.write(serverFrame(0x1, json::serialize(reply)));
            return true;
        }
        if (!peer.readText(peerBound) || !peer.readText(peerBound)) {
            return false;
        }
        switch (loop()) {
        case Loop::Writer: return readFrameUntil([](int opcode) { return opcode < 0x8; });
        case Loop::StalledWriter:
        case Loop::StuckWriter:
            return readFrameUntil([](int opcode) { return opcode < 0x8; }) && peer.awaitStalledClient(peerBound);
        case Loop::PingBehindAWrite:
            if (!readFrameUntil([](int opcode) { return opcode < 0x8; }) || !peer.awaitStalledClient(peerBound)) {
                return false;
            }
            std::this_thread::sleep_for(9 * pingBehindAWriteTimings.keepAliveTick);
            return true;
        case Loop::KeepAlive: return readFrameUntil([](int opcode) { return opcode == 0x9; });
        case Loop::Questions: return awaitQuestions();
        default: return true;
        }
    }

    // Sends a message the session cannot read and waits for the question about
    // the job's state that it makes the session ask.
    bool awaitQuestions()
    {
        peer.write(serverFrame(0x1, "not a message"));
        for (;;) {
            const auto question = peer.readText(peerBound);
            if (!question) {
                return false;
            }
            if (json::parse(*question).at("do") == "/job/info") {
                return true;
            }
        }
    }

    // Reads the client's frames up to the first whose opcode `wanted` takes,
    // answering the pings before it.
    template <class Wanted>
    bool readFrameUntil(Wanted wanted)
    {
        for (;;) {
            const auto frame = peer.readFrame(peerBound);
            if (!frame) {
                return false;
            }
            if (wanted(frame->opcode)) {
                return true;
            }
            if (frame->opcode == 0x9) {
                peer.answer(*frame);
            }
        }
    }

    void stopHalfWay()
    {
        peer.write(halfOpen().writes);
        if (halfOpen().shutsSending) {
            peer.shutdownSending();
        }
        if (halfOpen().shutsReceiving) {
            peer.shutdownReceiving();
        }
        if (halfOpen().readsOn && loop() != Loop::StuckWriter && loop() != Loop::PingBehindAWrite) {
            peer.discardIncoming();
        }
    }

    void awaitThePeersStop()
    {
        ASSERT_EQ(peerStopped.wait_for(peerBound), std::future_status::ready) << "the peer did not get to stop";
        ASSERT_TRUE(peerStopped.get()) << "the client did not do what the peer waited for";
    }

    // The loss, reported once, and what follows it: a request fails at once and
    // disconnect returns at once.
    void expectReportedLost()
    {
        ASSERT_TRUE(statuses.waitFor(2, lossBound)) << "not reported lost";
        EXPECT_EQ(statuses.snapshot(), (std::vector{ConnectionStatus::CONNECTED, ConnectionStatus::DISCONNECTED}));
        EXPECT_EQ(session->getConnectionStatus(), ConnectionStatus::DISCONNECTED);
        const auto asked = Clock::now();
        EXPECT_EQ(errorCodeOf(session->sendRequest(json::object{{"do", "/status"}}, 60000)), "CONNECTION_BROKEN");
        EXPECT_LT(Clock::now() - asked, atOnce);
        expectDisconnectWithin(atOnce);
    }

    // A job whose start the workstation answered, so that its id is known, and whose end is awaited.
    void awaitRunningJob()
    {
        LinkJsonSessionTestAccess::addPendingJobDone(
            *session, "start-of-a-running-job",
            {[this](const json::object& jobDone, const auto&) { runningJobDone.add(jobDone); }, nullptr, "job-54321"});
    }

    // More than the socket buffers take: a peer that reads no more holds its write.
    void sendLargeRequest()
    {
        session->sendRequestAsync(
            json::object{{"do", "/upload"}, {"data", std::string(8 << 20, 'x')}},
            [this](const json::object& reply) { large.add(reply); }, 60000);
    }

    void expectDisconnectWithin(std::chrono::milliseconds bound)
    {
        const auto started = Clock::now();
        endsWithin(40s, "disconnect", [this] { session->disconnect(); });
        EXPECT_LT(Clock::now() - started, bound);
    }

    void expectFailedWithConnectionClosed() const
    {
        const auto replies = waiting->replies.snapshot();
        ASSERT_EQ(replies.size(), 2u);
        for (const auto& reply : replies) {
            EXPECT_EQ(errorCodeOf(reply), "CONNECTION_WAS_CLOSED");
        }
        waiting->expectFailed(ErrorFactory::makeJsonError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>(), "CONNECTION_LOSS",
                             Reason::CONNECTION_CLOSED,
                             ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>());
    }

    // Ended as the owner disconnects: by the loss the transport found first,
    // or else by the disconnect itself, the caller's own doing.
    void expectFailedAsTheConnectionEnded() const
    {
        const auto replies = waiting->replies.snapshot();
        ASSERT_EQ(replies.size(), 2u);
        if (errorCodeOf(replies[0]) == "CONNECTION_WAS_CLOSED") {
            expectFailedWithConnectionClosed();
            return;
        }
        for (const auto& reply : replies) {
            EXPECT_EQ(errorCodeOf(reply), "STOPPED_MANUALLY");
        }
        waiting->expectFailed(ErrorFactory::makeJsonError<ErrorCodeEnum::STOPPED_MANUALLY>(), "STOPPED_BY_USER",
                             Reason::DISCONNECTED_BY_CALLER, ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>());
    }

    ScriptedPeer peer{16384};
    Recorder<ConnectionStatus> statuses;
    // Before the session, so that what it still fails as it goes finds them.
    std::optional<Waiting> waiting;
    Recorder<json::object> large;
    Recorder<json::object> runningJobDone;
    std::unique_ptr<LinkJsonSession> session;
    std::future<bool> peerStopped;
};

std::vector<HalfOpenCase> casesFor(std::vector<Loop> loops, bool onlyFoundByTheReader = false)
{
    std::vector<HalfOpenCase> cases;
    for (const auto& halfOpen : halfOpenPeers) {
        for (const Loop loop : loops) {
            if (halfOpen.foundByTheReader || !onlyFoundByTheReader) {
                cases.emplace_back(halfOpen, loop);
            }
        }
    }
    return cases;
}

class HalfOpenPeerWhileRunning : public HalfOpenPeers {};

TEST_P(HalfOpenPeerWhileRunning, IsReportedLostAndFailsEverythingThatWaits)
{
    makeSession(loop() == Loop::Writer || loop() == Loop::StalledWriter ? writerTimings : runningTimings);
    startPeer();
    ASSERT_EQ(session->connect(), ErrorObject{});
    waiting.emplace(*session);
    if (loop() == Loop::Writer || loop() == Loop::StalledWriter) {
        sendLargeRequest();
    }
    if (loop() == Loop::Questions) {
        awaitRunningJob();
    }
    ASSERT_NO_FATAL_FAILURE(awaitThePeersStop());

    ASSERT_NO_FATAL_FAILURE(expectReportedLost());
    ASSERT_NO_FATAL_FAILURE(expectFailedWithConnectionClosed());
    if (loop() == Loop::Writer || loop() == Loop::StalledWriter) {
        ASSERT_EQ(large.size(), 1u);
        EXPECT_EQ(errorCodeOf(large.snapshot()[0]), "CONNECTION_WAS_CLOSED");
    }
    if (loop() == Loop::Questions) {
        ASSERT_EQ(runningJobDone.size(), 1u);
        EXPECT_EQ(errorCodeOf(runningJobDone.snapshot()[0]), "CONNECTION_WAS_CLOSED");
    }
}

INSTANTIATE_TEST_SUITE_P(Peer, HalfOpenPeerWhileRunning,
                         testing::ValuesIn(
                             casesFor({Loop::Reader, Loop::Writer, Loop::StalledWriter, Loop::KeepAlive,
                                       Loop::Questions})),
                         caseName);

// A peer that closes while a write waits for it to read: the reader's answer
// waits behind that write, and the keep-alive finds the end at its next tick,
// long before a ping could go unanswered.
class HalfOpenPeerBehindAWrite : public HalfOpenPeers {};

TEST_P(HalfOpenPeerBehindAWrite, IsReportedLostAtTheNextTick)
{
    // A ping would go out six ticks after the write began, its answer be due six later.
    const LinkLlSessionTimings timings{.keepAliveTick = 1s, .upgradeTimeout = 2s, .closeTimeout = 30s};
    makeSession(timings);
    startPeer();
    ASSERT_EQ(session->connect(), ErrorObject{});
    waiting.emplace(*session);
    sendLargeRequest();
    ASSERT_NO_FATAL_FAILURE(awaitThePeersStop());
    const auto stopped = Clock::now();

    ASSERT_TRUE(statuses.waitFor(2, lossBound)) << "not reported lost";
    EXPECT_LT(Clock::now() - stopped, atOnce);
    ASSERT_NO_FATAL_FAILURE(expectFailedWithConnectionClosed());
    ASSERT_EQ(large.size(), 1u);
    EXPECT_EQ(errorCodeOf(large.snapshot()[0]), "CONNECTION_WAS_CLOSED");
    ASSERT_NO_FATAL_FAILURE(expectReportedLost());
}

INSTANTIATE_TEST_SUITE_P(Peer, HalfOpenPeerBehindAWrite,
                         testing::Values(HalfOpenCase{halfOpenPeers[0], Loop::StalledWriter}), caseName);

// A peer that stops while a write waits for it, and reads nothing more: a
// frame the reader refuses, like a close frame, leaves the reader's answer
// behind that write, and neither the peer nor the write moves again. The run
// ends within the close time-out and a tick, long before a ping could go
// unanswered.
class HalfOpenPeerBehindAStuckWrite : public HalfOpenPeers {
protected:
    void expectLostWithinTheCloseTimeOut(const LinkLlSessionTimings& timings);
};

void HalfOpenPeerBehindAStuckWrite::expectLostWithinTheCloseTimeOut(const LinkLlSessionTimings& timings)
{
    makeSession(timings);
    startPeer();
    ASSERT_EQ(session->connect(), ErrorObject{});
    waiting.emplace(*session);
    sendLargeRequest();
    ASSERT_NO_FATAL_FAILURE(awaitThePeersStop());
    const auto stopped = Clock::now();

    ASSERT_TRUE(statuses.waitFor(2, lossBound)) << "not reported lost";
    EXPECT_LT(Clock::now() - stopped, timings.closeTimeout + timings.keepAliveTick + atOnce);
    ASSERT_NO_FATAL_FAILURE(expectFailedWithConnectionClosed());
    ASSERT_EQ(large.size(), 1u);
    EXPECT_EQ(errorCodeOf(large.snapshot()[0]), "CONNECTION_WAS_CLOSED");
    ASSERT_NO_FATAL_FAILURE(expectReportedLost());
}

TEST_P(HalfOpenPeerBehindAStuckWrite, IsReportedLostWithinTheCloseTimeOut)
{
    // A ping would go out six ticks after the write began, its answer be due six later.
    expectLostWithinTheCloseTimeOut({.keepAliveTick = 1s, .upgradeTimeout = 2s, .closeTimeout = 2s});
}

INSTANTIATE_TEST_SUITE_P(Peer, HalfOpenPeerBehindAStuckWrite, testing::ValuesIn(casesFor({Loop::StuckWriter})),
                         caseName);

// The same once a ping waits behind that write: the keep-alive goes on ticking,
// so that a peer heard from after the ping (its close frame, the start of a
// message it never finishes) is found lost all the same.
class HalfOpenPeerBehindAPing : public HalfOpenPeerBehindAStuckWrite {};

TEST_P(HalfOpenPeerBehindAPing, IsReportedLostWithinTheCloseTimeOut)
{
    expectLostWithinTheCloseTimeOut(pingBehindAWriteTimings);
}

INSTANTIATE_TEST_SUITE_P(Peer, HalfOpenPeerBehindAPing, testing::ValuesIn(casesFor({Loop::PingBehindAWrite})),
                         caseName);

class HalfOpenPeerWhileDownloading : public HalfOpenPeers {};

TEST_P(HalfOpenPeerWhileDownloading, EndsTheDownloadWithConnectionClosed)
{
    makeSession(runningTimings);
    startPeer();
    ASSERT_EQ(session->connect(), ErrorObject{});
    auto download = std::async(std::launch::async, [this] {
        Resource resource = Resource::fromId(ResourceTypeEnum::WAVE, "wave-0001");
        resource.size = 200;
        std::string bytes;
        return session->retrieveFullResource(resource, bytes, 0);
    });
    ASSERT_NO_FATAL_FAILURE(awaitThePeersStop());

    const bool ended = download.wait_for(lossBound) == std::future_status::ready;
    if (!ended) {
        session->cancelPendingOperations(Reason::CANCELLED_BY_USER);
    }
    ASSERT_TRUE(ended) << "the download still waits";
    EXPECT_EQ(download.get(), ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>());
    ASSERT_NO_FATAL_FAILURE(expectReportedLost());
}

INSTANTIATE_TEST_SUITE_P(Peer, HalfOpenPeerWhileDownloading, testing::ValuesIn(casesFor({Loop::Download})),
                         caseName);

class HalfOpenPeerOnAQuietLine : public HalfOpenPeers {};

TEST_P(HalfOpenPeerOnAQuietLine, IsReportedLostAtOnce)
{
    makeSession(quietTimings);
    startPeer();
    ASSERT_EQ(session->connect(), ErrorObject{});
    waiting.emplace(*session);
    ASSERT_NO_FATAL_FAILURE(awaitThePeersStop());
    const auto stopped = Clock::now();

    ASSERT_TRUE(statuses.waitFor(2, lossBound)) << "not reported lost";
    EXPECT_LT(Clock::now() - stopped, atOnce);
    ASSERT_NO_FATAL_FAILURE(expectFailedWithConnectionClosed());
    ASSERT_NO_FATAL_FAILURE(expectReportedLost());
}

INSTANTIATE_TEST_SUITE_P(Peer, HalfOpenPeerOnAQuietLine, testing::ValuesIn(casesFor({Loop::Reader}, true)),
                         caseName);

class HalfOpenPeerWhileDisconnecting : public HalfOpenPeers {};

TEST_P(HalfOpenPeerWhileDisconnecting, EndsWithinTheCloseTimeOut)
{
    makeSession(closingTimings);
    startPeer();
    ASSERT_EQ(session->connect(), ErrorObject{});
    waiting.emplace(*session);
    ASSERT_NO_FATAL_FAILURE(awaitThePeersStop());

    expectDisconnectWithin(closingTimings.closeTimeout + atOnce);
    EXPECT_EQ(statuses.snapshot(), (std::vector{ConnectionStatus::CONNECTED, ConnectionStatus::DISCONNECTED}));
    ASSERT_NO_FATAL_FAILURE(expectFailedAsTheConnectionEnded());
}

INSTANTIATE_TEST_SUITE_P(Peer, HalfOpenPeerWhileDisconnecting, testing::ValuesIn(casesFor({Loop::Close})),
                         caseName);

class HalfOpenPeerWhileUpgrading : public HalfOpenPeers {};

TEST_P(HalfOpenPeerWhileUpgrading, FailsTheAttemptWithinTheUpgradeTimeOut)
{
    makeSession(upgradeTimings);
    startPeer();
    const auto started = Clock::now();
    const ErrorObject outcome = endsWithin(40s, "connect", [this] { return session->connect(); });

    EXPECT_LT(Clock::now() - started, upgradeTimings.upgradeTimeout + atOnce);
    EXPECT_EQ(outcome, ErrorFactory::makeError<ErrorCodeEnum::FAILED_TO_ESTABLISH_WEBSOCKET_CONNECTION>());
    EXPECT_EQ(statuses.size(), 0u);
    ASSERT_NO_FATAL_FAILURE(awaitThePeersStop());
    expectDisconnectWithin(atOnce);
}

INSTANTIATE_TEST_SUITE_P(Peer, HalfOpenPeerWhileUpgrading, testing::ValuesIn(casesFor({Loop::Upgrade})),
                         caseName);

} // namespace

} // namespace half_open_peers_test
