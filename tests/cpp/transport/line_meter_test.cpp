// What the transport shows of how a message reaches the workstation
// (readLine): the workstation's answer to the ping a look sends behind it, and
// what the kernel's TCP tells, over a real connection on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "recording_transport.hpp"
#include "support/named_case.hpp"
#include "support/workstation_simulator.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace line_meter_test {

namespace {

// Table cases print by their names (support/named_case.hpp).
using ::PrintTo;

struct LineCase {
    const char* name;
    bool tls;
};

class LineReadings : public testing::TestWithParam<LineCase> {
protected:
    LineReadings()
        : simulator({.tls = GetParam().tls}),
          transport({.port = simulator.portText(),
                     .flags = GetParam().tls ? flagBits({Flags::USE_SSL, Flags::SKIP_SSL_CERT_VALIDATION,
                                                         Flags::SSL_DO_NOT_USE_SYSTEM_CAS})
                                             : 0})
    {
    }

    void SetUp() override { ASSERT_EQ(transport.connect(), ServiceStatus::SERVICE_RUNNING); }

    // The reading of `ticket` once `holds` says so of it, within half a
    // minute (a workstation's TCP may acknowledge late, and a loaded machine's
    // workstation reads 16 MiB slowly); the last one otherwise.
    std::optional<LineReading> readingOnce(SendTicket ticket, const std::function<bool(const LineReading&)>& holds)
    {
        const auto giveUp = std::chrono::steady_clock::now() + 30s;
        std::optional<LineReading> reading;
        while ((reading = transport->readLine(ticket)) && !holds(*reading) &&
               std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(5ms);
        }
        return reading;
    }

    void receivedBySimulator(std::size_t count)
    {
        simulator.call("received", {{"count", count}, {"timeout", 20}, {"digest", true}});
    }

    WorkstationSimulator simulator;
    RecordingTransport transport;
};

const auto answered = [](const LineReading& line) { return line.sinceAnswered.has_value(); };

TEST_P(LineReadings, TellAMessageReachedOnceTheWorkstationAnswersThePingSentBehindIt)
{
    const SendTicket ticket = transport->send("hello");
    ASSERT_NE(ticket, 0u);
    receivedBySimulator(1);
    const auto reading = readingOnce(ticket, answered);
    ASSERT_TRUE(reading);
    ASSERT_TRUE(reading->sinceAnswered);
    ASSERT_TRUE(reading->sincePingCarried);
    EXPECT_TRUE(reading->pingTaken);
    EXPECT_EQ(reading->unacknowledged, 0u);
    EXPECT_FALSE(reading->arriving);
    // One ping, named, for the looks at the message; the keep-alive's carries no number.
    const auto pings = simulator.call("pings", {{"count", 1}}).at("pings").as_array();
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].at("data").as_string(), "oping1");
    // A message not yet sent has no ping behind it.
    const auto later = transport->readLine(ticket + 1);
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->sinceAnswered);
    EXPECT_FALSE(later->sincePingCarried);
}

TEST_P(LineReadings, TellNoAnswerWhileTheWorkstationReadsNothing)
{
    ASSERT_NE(transport->send("warm-up"), 0u);
    receivedBySimulator(1);
    simulator.call("pause_reading");
    // Larger than what the socket buffers take.
    const SendTicket large = transport->send(std::string(16 << 20, 'x'));
    ASSERT_NE(large, 0u);
    const auto waiting = readingOnce(large, [](const LineReading& line) { return line.unacknowledged > 0; });
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(waiting->sinceAnswered);
    EXPECT_FALSE(waiting->pingTaken);
    EXPECT_GT(waiting->unacknowledged, 0u);
    const std::uint64_t acknowledgedWhilePaused = waiting->acknowledged;

    simulator.call("resume_reading");
    const auto reached = readingOnce(large, answered);
    ASSERT_TRUE(reached);
    EXPECT_TRUE(reached->sinceAnswered);
    EXPECT_TRUE(reached->pingTaken);
    EXPECT_GE(reached->acknowledged, acknowledgedWhilePaused + (16u << 20) / 2);
}

TEST_P(LineReadings, TellAMessageArrivingWhileItIsPartlyRead)
{
    const SendTicket ticket = transport->send("hello");
    receivedBySimulator(1);
    simulator.call("stall_in_frame", {{"declared", 2000}, {"sent", 100}});
    const auto reading = readingOnce(ticket, [](const LineReading& line) { return line.arriving; });
    ASSERT_TRUE(reading);
    EXPECT_TRUE(reading->arriving);
    EXPECT_LT(reading->sinceMessageBytes, 5s);
}

// A message read whole is still the workstation's answer on its way until the
// transport has handed it on (a reply is read for its request then; a sink
// finishes a download): a wait that looks meanwhile, on a loaded machine, must
// not take it for silence. Each road a message takes, held in its hand-over.
TEST_P(LineReadings, TellAMessageArrivingUntilItIsHandedOn)
{
    struct Road {
        const char* name;
        bool intoASink;
    };
    for (const Road road : {Road{"text to its callback", false}, Road{"binary into a sink", true}}) {
        SCOPED_TRACE(road.name);
        std::promise<void> inHand;
        std::promise<void> handOn;
        // Holds the hand-over until the test has looked, then records the message.
        const auto handOver = [&, handOnFuture = handOn.get_future().share()](std::string&& message) {
            inHand.set_value();
            handOnFuture.wait_for(10s);
            transport.recordText(std::move(message));
        };
        struct HeldSink final : BinaryMessageSink {
            explicit HeldSink(std::function<void(std::string&&)> finished) : finished(std::move(finished)) {}
            std::span<std::byte> prepare(std::size_t limit) override
            {
                bytes.resize(committed + limit);
                return {reinterpret_cast<std::byte*>(bytes.data()) + committed, limit};
            }
            void commit(std::size_t size) override { bytes.resize(committed += size); }
            void finish() override { finished(std::move(bytes)); }
            std::function<void(std::string&&)> finished;
            std::string bytes;
            std::size_t committed = 0;
        };
        if (road.intoASink) {
            transport->setBinarySinkProvider([&] { return std::make_shared<HeldSink>(handOver); });
        } else {
            transport.setTextCallback(handOver);
        }
        const std::size_t handedOnBefore = transport.receivedTexts().size();
        const SendTicket ticket = transport->send("hello");
        receivedBySimulator(handedOnBefore + 1);
        ASSERT_TRUE(readingOnce(ticket, answered));
        // "answer", as text or as binary.
        simulator.call("send", road.intoASink ? boost::json::object{{"binary", "YW5zd2Vy"}}
                                              : boost::json::object{{"text", "answer"}});
        ASSERT_EQ(inHand.get_future().wait_for(10s), std::future_status::ready);
        const auto held = transport->readLine(ticket);
        handOn.set_value();
        ASSERT_TRUE(held);
        EXPECT_TRUE(held->arriving);
        EXPECT_EQ(held->sinceMessageBytes, LineReading::Duration::zero());
        ASSERT_TRUE(transport.waitForTexts(handedOnBefore + 1));
        EXPECT_EQ(transport.receivedTexts().back(), "answer");
        // Handed on once the callback or the sink's finish has returned.
        const auto handedOn = readingOnce(ticket, [](const LineReading& line) { return !line.arriving; });
        ASSERT_TRUE(handedOn);
        EXPECT_FALSE(handedOn->arriving);
    }
}

TEST_P(LineReadings, TellNoMessageComingFromTheWorkstationsPingsAndAnswers)
{
    const SendTicket first = transport->send("hello");
    receivedBySimulator(1);
    ASSERT_TRUE(readingOnce(first, answered));
    // A ping frame ("hi"), which the transport answers by itself: no message.
    simulator.call("send_raw", {{"data", "iQJoaQ=="}});
    // The answer to the ping behind the next message comes after it.
    const SendTicket second = transport->send("again");
    receivedBySimulator(2);
    const auto reading = readingOnce(second, answered);
    ASSERT_TRUE(reading);
    ASSERT_TRUE(reading->sinceAnswered);
    EXPECT_FALSE(reading->arriving);
    EXPECT_EQ(reading->sinceMessageBytes, LineReading::Duration::max());
}

TEST_P(LineReadings, TellNothingOnceTheConnectionHasEnded)
{
    const SendTicket ticket = transport->send("hello");
    receivedBySimulator(1);
    simulator.call("drop");
    ASSERT_TRUE(transport.waitForStatuses(2));
    EXPECT_FALSE(transport->readLine(ticket));
}

TEST(LineReading, TellsNoMessageComingFromTheAnswerToAKeepAlivePing)
{
    WorkstationSimulator simulator;
    // A ping after five ticks of silence, 0.5 s in.
    RecordingTransport transport(
        {.port = simulator.portText(), .timings = {.keepAliveTick = 100ms, .upgradeTimeout = 2s, .closeTimeout = 2s}});
    ASSERT_EQ(transport.connect(), ServiceStatus::SERVICE_RUNNING);
    simulator.call("pings", {{"count", 1}, {"timeout", 5}});
    // The answer to the ping behind this message comes after the keep-alive's.
    const SendTicket ticket = transport->send("hello");
    ASSERT_NE(ticket, 0u);
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    std::optional<LineReading> reading;
    while ((reading = transport->readLine(ticket)) && !reading->sinceAnswered &&
           std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(reading);
    ASSERT_TRUE(reading->sinceAnswered);
    EXPECT_FALSE(reading->arriving);
    EXPECT_EQ(reading->sinceMessageBytes, LineReading::Duration::max());
    EXPECT_EQ(simulator.call("pings").at("pings").as_array()[0].at("data").as_string(), "oping");
}

INSTANTIATE_TEST_SUITE_P(Transport, LineReadings, testing::Values(LineCase{"Plain", false}, LineCase{"Tls", true}),
                         CaseName{});

} // namespace

} // namespace line_meter_test
