#include <gtest/gtest.h>

#include <algorithm>

#include <boost/json.hpp>

#include "recording_transport.hpp"
#include "json_common/protocol/base64.hpp"
#include "support/ends_within.hpp"
#include "support/named_case.hpp"
#include "support/process_memory.hpp"
#include "support/scripted_peer.hpp"
#include "support/workstation_simulator.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace messages_test {

namespace json = boost::json;

namespace {

// Table cases print by their names (support/named_case.hpp).
using ::PrintTo;

std::string pattern(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    return text;
}

// What the simulator received on its latest connection, in order, from the
// message with index `first` on: (type, data).
std::vector<std::pair<std::string, std::string>> received(WorkstationSimulator& simulator, std::size_t count,
                                                          std::size_t first = 0)
{
    const auto reply = simulator.call("received", {{"count", count}, {"first", first}, {"timeout", 20}});
    std::vector<std::pair<std::string, std::string>> messages;
    for (const auto& message : reply.at("messages").as_array()) {
        messages.emplace_back(message.at("type").as_string(), message.at("data").as_string());
    }
    return messages;
}

// A simulator and a transport connected to it.
class Connected : public testing::Test {
protected:
    explicit Connected(LinkLlSessionTimings timings = shortTimings())
        : transport({.port = simulator.portText(), .timings = timings})
    {
    }

    void SetUp() override { ASSERT_EQ(transport.connect(), ServiceStatus::SERVICE_RUNNING); }

    WorkstationSimulator simulator;
    RecordingTransport transport;
};

class IncomingMessages : public Connected {};

TEST_F(IncomingMessages, ReachTheirCallbacksWholeAndInOrder)
{
    const std::string largeText = pattern(100'000);
    const std::string largeBinary = std::string("\x00\xff", 2) + pattern(70'000);
    simulator.call("send", {{"text", "first"}});
    simulator.call("send", {{"binary", Base64::encode(std::string("\x00\x01\xfe", 3))}});
    simulator.call("send", {{"text", ""}});
    simulator.call("send", {{"binary", ""}});
    simulator.call("send", {{"text", largeText}});
    simulator.call("send", {{"binary", Base64::encode(largeBinary)}});
    simulator.call("send", {{"text", "last"}});

    ASSERT_TRUE(transport.waitForTexts(4));
    ASSERT_TRUE(transport.waitForBinaries(3));
    EXPECT_EQ(transport.receivedTexts(), (std::vector<std::string>{"first", "", largeText, "last"}));
    EXPECT_EQ(transport.receivedBinaries(),
              (std::vector<std::string>{std::string("\x00\x01\xfe", 3), "", largeBinary}));
}

TEST_F(IncomingMessages, LargerThanSixteenMebibytesArriveWhole)
{
    // A resource download may well exceed the WebSocket library's default limit.
    const std::string unit = "0123456789abcdef";
    simulator.call("send", {{"binary", Base64::encode(unit)}, {"repeat", (17 << 20) / unit.size()}});
    ASSERT_TRUE(transport.waitForBinaries(1, 20s));
    const auto message = transport.receivedBinaries().front();
    EXPECT_EQ(message.size(), std::size_t{17} << 20);
    EXPECT_EQ(message.substr(message.size() - unit.size()), unit);
    EXPECT_EQ(transport->getConnectionStatus(), ConnectionStatus::CONNECTED);
}

TEST_F(IncomingMessages, ThrowingOrMissingCallbackCostsOnlyThatMessage)
{
    transport->stop();
    transport.setTextCallback([&](std::string&& message) {
        if (message == "poison") {
            throw std::runtime_error("cannot digest");
        }
        transport.recordText(std::move(message));
    });
    transport->setBinaryMessageCallback({});
    ASSERT_EQ(transport.connect(), ServiceStatus::SERVICE_RUNNING);
    simulator.call("connections", {{"count", 2}});

    testing::internal::CaptureStderr();
    simulator.call("send", {{"text", "before"}});
    simulator.call("send", {{"text", "poison"}});
    simulator.call("send", {{"binary", Base64::encode("nobody listens")}});
    simulator.call("send", {{"text", "after"}});
    const bool arrived = transport.waitForTexts(2);
    const std::string diagnostics = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(arrived);
    EXPECT_EQ(transport.receivedTexts(), (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 1) << diagnostics;
    EXPECT_NE(diagnostics.find("cannot digest"), std::string::npos) << diagnostics;
    EXPECT_EQ(transport->getConnectionStatus(), ConnectionStatus::CONNECTED);
}

TEST_F(IncomingMessages, AHugeDeclaredLengthCostsOnlyTheBytesThatArrive)
{
    // The largest length the read limit allows, then 1 KiB of it, then the peer goes.
    resetPeakMemory();
    const std::size_t before = processMemory("VmRSS");
    simulator.call("send_raw", {{"data", Base64::encode(serverFrameHeader(0x2, 0x7fffffff) + pattern(1024))}});
    simulator.call("drop");
    ASSERT_TRUE(transport.waitForStatuses(2));

    const std::size_t peak = processMemory("VmHWM");
    EXPECT_LT(peak, before + (16 << 20)) << "peak " << (peak >> 20) << " MiB, before " << (before >> 20) << " MiB";
    EXPECT_TRUE(transport.receivedBinaries().empty());
    EXPECT_EQ(transport->getConnectionStatus(), ConnectionStatus::DISCONNECTED);
}

TEST_F(IncomingMessages, BinaryMessagesThatSinksTakeGoIntoThemPieceByPiece)
{
    transport->stop();
    // Every second binary message goes into a sink, in pieces of at most 1,000 bytes.
    transport.sinkBinaries(1000, [](std::size_t n) { return n % 2 == 0; });
    ASSERT_EQ(transport.connect(), ServiceStatus::SERVICE_RUNNING);
    simulator.call("connections", {{"count", 2}});
    const std::string large = std::string("\x00\xff", 2) + pattern(70'000);
    const std::string alsoLarge = pattern(80'000);
    const std::string huge = pattern(3 << 20);
    simulator.call("send", {{"binary", Base64::encode(large)}});
    simulator.call("send", {{"binary", Base64::encode(alsoLarge)}});
    simulator.call("send", {{"text", "between"}});
    simulator.call("send", {{"binary", ""}});
    simulator.call("send", {{"binary", Base64::encode("to the callback")}});
    simulator.call("send", {{"binary", Base64::encode(huge)}});
    simulator.call("send", {{"binary", Base64::encode(std::string("\x01", 1))}});

    ASSERT_TRUE(transport.waitForSunk(3, 20s));
    ASSERT_TRUE(transport.waitForBinaries(3));
    ASSERT_TRUE(transport.waitForTexts(1));
    EXPECT_EQ(transport.sunkBinaries(), (std::vector<std::string>{large, "", huge}));
    EXPECT_EQ(transport.receivedBinaries(),
              (std::vector<std::string>{alsoLarge, "to the callback", std::string("\x01", 1)}));
    EXPECT_EQ(transport.receivedTexts(), std::vector<std::string>{"between"});
    EXPECT_EQ(transport->getConnectionStatus(), ConnectionStatus::CONNECTED);
}

TEST_F(IncomingMessages, ASinkWhoseMessageThePeerCutsShortIsNeverFinished)
{
    transport->stop();
    transport.sinkBinaries(1000, [](std::size_t) { return true; });
    ASSERT_EQ(transport.connect(), ServiceStatus::SERVICE_RUNNING);
    simulator.call("connections", {{"count", 2}});
    simulator.call("send_raw", {{"data", Base64::encode(serverFrameHeader(0x2, 10'000) + pattern(4096))}});
    simulator.call("drop");
    // Connected, stopped, connected again, dropped.
    ASSERT_TRUE(transport.waitForStatuses(4));

    EXPECT_TRUE(transport.sunkBinaries().empty());
    EXPECT_TRUE(pattern(4096).starts_with(transport.lastSinkBytes()));
    EXPECT_TRUE(transport.receivedBinaries().empty());
    EXPECT_EQ(transport->getConnectionStatus(), ConnectionStatus::DISCONNECTED);
}

class OutgoingMessages : public Connected {};

TEST_F(OutgoingMessages, LeaveWholeAsTextInOrder)
{
    const std::string large = pattern(300'000);
    const std::vector<std::string> sent{"first", "", large, "{\"do\":\"/id\"}"};
    for (const auto& message : sent) {
        ASSERT_TRUE(transport->send(message));
    }
    const auto messages = received(simulator, sent.size());
    ASSERT_EQ(messages.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(messages[i].first, "text");
        EXPECT_TRUE(messages[i].second == sent[i]) << "message " << i << " differs";
    }
}

TEST_F(OutgoingMessages, QueueTakesAThousandTwentyFourWhileTheWriterIsBusy)
{
    // The writer waits for its first message once a message has gone through.
    ASSERT_TRUE(transport->send("warm-up"));
    received(simulator, 1);
    simulator.call("pause_reading");
    // Larger than what the socket buffers take, so its write cannot finish.
    const std::string blocking = pattern(48 << 20);
    ASSERT_TRUE(transport->send(blocking));

    int accepted = 0;
    while (accepted < 2000 && transport->send("queued " + std::to_string(accepted))) {
        ++accepted;
    }
    EXPECT_EQ(accepted, 1024);

    simulator.call("resume_reading");
    const auto reply =
        simulator.call("received", {{"count", 2 + 1024}, {"first", 1}, {"digest", true}, {"timeout", 20}});
    EXPECT_EQ(reply.at("messages").as_array().at(0).at("length").to_number<std::size_t>(), blocking.size());
    const auto queued = received(simulator, 2 + 1024, 2);
    ASSERT_EQ(queued.size(), 1024u);
    for (std::size_t i = 0; i < queued.size(); ++i) {
        EXPECT_EQ(queued[i].second, "queued " + std::to_string(i));
    }
    ASSERT_TRUE(transport->send("after the queue drained"));
    EXPECT_EQ(received(simulator, 2 + 1024 + 1, 2 + 1024).at(0).second, "after the queue drained");
}

struct PeerEndCase {
    const char* name;
    const char* command;
    json::object arguments;
};

const PeerEndCase peerEndCases[] = {
    {"ClosesNormally", "close", {{"code", 1000}}},
    {"ClosesGoingAway", "close", {{"code", 1001}, {"reason", "bye"}}},
    {"DropsTheConnection", "drop", {}},
    // A frame with the reserved opcode 3 breaks the protocol.
    {"BreaksTheProtocol", "send_raw", {{"data", Base64::encode(std::string("\x83\x00", 2))}}},
};

class PeerEnds : public Connected, public testing::WithParamInterface<PeerEndCase> {};

TEST_P(PeerEnds, DisconnectedIsReportedExactlyOnce)
{
    simulator.call(GetParam().command, GetParam().arguments);
    ASSERT_TRUE(transport.waitForStatuses(2));
    EXPECT_EQ(transport->getConnectionStatus(), ConnectionStatus::DISCONNECTED);
    EXPECT_FALSE(transport->send("too late"));

    transport->stop();
    EXPECT_EQ(transport.reportedStatuses(),
              (std::vector{ConnectionStatus::CONNECTED, ConnectionStatus::DISCONNECTED}));
}

INSTANTIATE_TEST_SUITE_P(Peer, PeerEnds, testing::ValuesIn(peerEndCases), CaseName());

// A keep-alive tick far longer than any wait below, so that only the end of the
// reader can report the loss.
class PeerEndsOnAQuietLine : public Connected, public testing::WithParamInterface<PeerEndCase> {
protected:
    PeerEndsOnAQuietLine() : Connected({.keepAliveTick = 60s, .upgradeTimeout = 2s, .closeTimeout = 2s}) {}
};

TEST_P(PeerEndsOnAQuietLine, IsReportedAtOnce)
{
    simulator.call(GetParam().command, GetParam().arguments);
    ASSERT_TRUE(transport.waitForStatuses(2, 2s));
    EXPECT_EQ(transport->getConnectionStatus(), ConnectionStatus::DISCONNECTED);
    EXPECT_EQ(transport.reportedStatuses(),
              (std::vector{ConnectionStatus::CONNECTED, ConnectionStatus::DISCONNECTED}));
}

INSTANTIATE_TEST_SUITE_P(Peer, PeerEndsOnAQuietLine, testing::ValuesIn(peerEndCases), CaseName());

class Stopping : public Connected {};

TEST_F(Stopping, WritesTheQueueThenClosesNormally)
{
    const std::string chunk = pattern(20'000);
    constexpr int count = 200;
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(transport->send(std::to_string(i) + chunk));
    }
    transport->stop();

    EXPECT_FALSE(transport->send("after stop"));
    const auto reply = simulator.call("received", {{"count", count}, {"digest", true}});
    EXPECT_EQ(reply.at("messages").as_array().size(), static_cast<std::size_t>(count));
    const auto closed = simulator.call("closed");
    EXPECT_EQ(closed.at("code").to_number<int>(), 1000);

    EXPECT_EQ(transport.reportedStatuses(),
              (std::vector{ConnectionStatus::CONNECTED, ConnectionStatus::DISCONNECTED}));
    const auto threads = transport.statusCallbackThreads();
    EXPECT_NE(threads.back(), std::this_thread::get_id());
}

class StoppingWithSilentPeer : public Connected {
protected:
    StoppingWithSilentPeer() : Connected({.keepAliveTick = 60s, .upgradeTimeout = 2s, .closeTimeout = 300ms}) {}
};

TEST_F(StoppingWithSilentPeer, EndsWhenTheCloseHandshakeTimesOut)
{
    simulator.call("pause_reading");
    const auto started = std::chrono::steady_clock::now();
    transport->stop();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(transport.reportedStatuses(),
              (std::vector{ConnectionStatus::CONNECTED, ConnectionStatus::DISCONNECTED}));
}

TEST_F(StoppingWithSilentPeer, EndsWithinTheCloseTimeOutWhileAWriteWaitsForThePeer)
{
    ASSERT_TRUE(transport->send("warm-up"));
    received(simulator, 1);
    simulator.call("pause_reading");
    // Larger than what the socket buffers take, so its write cannot finish.
    ASSERT_TRUE(transport->send(pattern(64 << 20)));
    ASSERT_TRUE(transport->send("queued behind it"));

    const auto started = std::chrono::steady_clock::now();
    endsWithin(20s, "stop while the peer reads nothing", [&] { transport->stop(); });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms + 3s);
    EXPECT_EQ(transport.reportedStatuses(),
              (std::vector{ConnectionStatus::CONNECTED, ConnectionStatus::DISCONNECTED}));
}

struct StalledFrameCase {
    const char* name;
    bool binary;
};

// A peer that sends part of a frame and then stops, but answers the close frame
// with its own and closes TCP. Inside a text frame its close frame reads as
// text that is not UTF-8, which the stream would answer with a close of its own
// while its own close waits for the read to end.
const StalledFrameCase stalledFrameCases[] = {
    {"Text", false},
    {"Binary", true},
};

class StoppingWhileThePeerStallsInsideAFrame : public StoppingWithSilentPeer,
                                               public testing::WithParamInterface<StalledFrameCase> {};

TEST_P(StoppingWhileThePeerStallsInsideAFrame, EndsWithinTheCloseTimeOut)
{
    simulator.call("stall_in_frame", {{"declared", 200}, {"sent", 20}, {"binary", GetParam().binary}});
    ASSERT_TRUE(transport->send("after the stall"));
    received(simulator, 1);

    const auto started = std::chrono::steady_clock::now();
    endsWithin(20s, "stop while the peer stalls inside a frame", [&] { transport->stop(); });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms + 3s);
    EXPECT_TRUE(transport.receivedTexts().empty());
    EXPECT_TRUE(transport.receivedBinaries().empty());
    EXPECT_EQ(transport.reportedStatuses(),
              (std::vector{ConnectionStatus::CONNECTED, ConnectionStatus::DISCONNECTED}));
}

INSTANTIATE_TEST_SUITE_P(Peer, StoppingWhileThePeerStallsInsideAFrame, testing::ValuesIn(stalledFrameCases),
                         CaseName());

// A close time-out far longer than any wait below, and no ping whose missing
// answer could end the connection meanwhile.
class StoppingWithALongCloseTimeOut : public Connected {
protected:
    StoppingWithALongCloseTimeOut() : Connected({.keepAliveTick = 60s, .upgradeTimeout = 2s, .closeTimeout = 30s}) {}
};

TEST_F(StoppingWithALongCloseTimeOut, EndsAtOnceWhenThePeerGoesDuringTheClose)
{
    // The close frame goes out, but no answer comes; then the peer goes.
    simulator.call("pause_reading");
    auto stopping = std::async(std::launch::async, [&] { transport->stop(); });
    EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);
    simulator.call("drop");

    const auto started = std::chrono::steady_clock::now();
    endsWithin(40s, "stop after the peer went", [&] { stopping.get(); });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(transport.reportedStatuses(),
              (std::vector{ConnectionStatus::CONNECTED, ConnectionStatus::DISCONNECTED}));
}

TEST_F(Stopping, StartAfterStopMakesAFreshConnection)
{
    ASSERT_TRUE(transport->send("on the first"));
    received(simulator, 1);
    transport->stop();

    ASSERT_EQ(transport.connect(), ServiceStatus::SERVICE_RUNNING);
    simulator.call("connections", {{"count", 2}});
    ASSERT_TRUE(transport->send("on the second"));
    EXPECT_EQ(received(simulator, 1).back().second, "on the second");
    simulator.call("send", {{"text", "back"}});
    ASSERT_TRUE(transport.waitForTexts(1));
    transport->stop();

    EXPECT_EQ(transport.reportedStatuses(),
              (std::vector{ConnectionStatus::CONNECTED, ConnectionStatus::DISCONNECTED, ConnectionStatus::CONNECTED,
                           ConnectionStatus::DISCONNECTED}));
}

constexpr auto tick = 50ms;

class KeepAlive : public Connected {
protected:
    KeepAlive() : Connected({.keepAliveTick = tick, .upgradeTimeout = 2s, .closeTimeout = 2s}) {}
};

TEST_F(KeepAlive, IdleLinePingsOnTheSixthTick)
{
    const auto reply = simulator.call("pings", {{"count", 2}});
    const auto& pings = reply.at("pings").as_array();
    ASSERT_GE(pings.size(), 2u);
    const double ticks = std::chrono::duration<double>(tick).count();
    for (const auto& ping : pings) {
        EXPECT_EQ(ping.at("data").as_string(), "oping");
    }
    EXPECT_GE(pings[0].at("after").to_number<double>(), 5.5 * ticks);
    EXPECT_GE(pings[1].at("after").to_number<double>() - pings[0].at("after").to_number<double>(), 5.5 * ticks);
}

struct MessagesPassingCase {
    const char* name;
    // Which way the messages go.
    bool fromThePeer;
    bool pingsGoOut;
};

// The library's own messages tell nothing of the peer: only what comes from it
// postpones the ping, so that a peer that reads everything and says nothing is
// asked however much the library writes.
const MessagesPassingCase messagesPassingCases[] = {
    {"FromThePeer", true, false},
    {"ToThePeer", false, true},
};

class KeepAliveWhileMessagesPass : public KeepAlive, public testing::WithParamInterface<MessagesPassingCase> {};

TEST_P(KeepAliveWhileMessagesPass, PingsOnlyWhenNothingCameForSixTicks)
{
    // One message every two ticks for fourteen ticks.
    for (int i = 0; i < 7; ++i) {
        if (GetParam().fromThePeer) {
            simulator.call("send", {{"text", "incoming"}});
        } else {
            ASSERT_TRUE(transport->send("outgoing"));
        }
        std::this_thread::sleep_for(2 * tick);
    }
    EXPECT_EQ(simulator.call("pings").at("pings").as_array().empty(), !GetParam().pingsGoOut);
    EXPECT_EQ(transport->getConnectionStatus(), ConnectionStatus::CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(Messages, KeepAliveWhileMessagesPass, testing::ValuesIn(messagesPassingCases), CaseName());

TEST_F(KeepAlive, AnsweredPingsKeepTheConnection)
{
    // The third ping comes after the answers to the first two were due.
    simulator.call("pings", {{"count", 3}});
    EXPECT_EQ(transport->getConnectionStatus(), ConnectionStatus::CONNECTED);
    EXPECT_EQ(transport.reportedStatuses(), std::vector{ConnectionStatus::CONNECTED});
}

// A transport with the short tick, connected to a peer that writes only what the test says.
class KeepAliveWithAScriptedPeer : public testing::Test {
protected:
    void SetUp() override
    {
        auto upgraded = std::async(std::launch::async, [this] { return peer.upgrade(5s); });
        ASSERT_EQ(transport.connect(), ServiceStatus::SERVICE_RUNNING);
        ASSERT_TRUE(upgraded.get());
    }

    ScriptedPeer peer;
    RecordingTransport transport{
        {.port = peer.portText(), .timings = {.keepAliveTick = tick, .upgradeTimeout = 2s, .closeTimeout = 2s}}};
};

TEST_F(KeepAliveWithAScriptedPeer, APingNotAnsweredEndsTheConnectionTicksLater)
{
    std::optional<ScriptedPeer::Frame> frame;
    do {
        frame = peer.readFrame(5s);
    } while (frame && frame->opcode != 0x9);
    ASSERT_TRUE(frame) << "no ping came";
    const auto pinged = std::chrono::steady_clock::now();
    peer.discardIncoming();

    ASSERT_TRUE(transport.waitForStatuses(2, 10s));
    // Six ticks are due; a few less leave room for the way of the ping to the peer.
    EXPECT_GE(std::chrono::steady_clock::now() - pinged, 3 * tick);
    EXPECT_EQ(transport.reportedStatuses(),
              (std::vector{ConnectionStatus::CONNECTED, ConnectionStatus::DISCONNECTED}));
    EXPECT_FALSE(transport->send("too late"));
}

TEST_F(KeepAliveWithAScriptedPeer, APeerThatReadsEverythingAndSaysNothingIsLostWhileMessagesLeave)
{
    // A message every tick, as the session's questions leave every request time-out.
    peer.discardIncoming();
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < 10s && transport->send("any news?") &&
           !transport.waitForStatuses(2, tick)) {
    }

    ASSERT_TRUE(transport.waitForStatuses(2)) << "not lost within 10 s";
    // The ping goes out on the sixth tick, its answer is due six ticks later.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 11 * tick);
    EXPECT_EQ(transport.reportedStatuses(),
              (std::vector{ConnectionStatus::CONNECTED, ConnectionStatus::DISCONNECTED}));
}

TEST_F(KeepAliveWithAScriptedPeer, APeerStillSendingAMessageAnswersThePing)
{
    // One byte every fifth of a tick, for some twenty ticks: pings go out, and
    // the peer, inside its frame, cannot answer them but by the bytes.
    const std::string message = pattern(100);
    peer.write(serverFrameHeader(0x2, message.size()));
    for (const char byte : message) {
        std::this_thread::sleep_for(tick / 5);
        peer.write(std::string(1, byte));
    }

    ASSERT_TRUE(transport.waitForBinaries(1));
    EXPECT_EQ(transport.receivedBinaries(), std::vector{message});
    EXPECT_EQ(transport.reportedStatuses(), std::vector{ConnectionStatus::CONNECTED});
}

} // namespace

} // namespace messages_test
