// What the transport shows of how its line carries a message (readLine), as
// the kernel's TCP tells it, over a real connection on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "recording_transport.hpp"
#include "support/named_case.hpp"
#include "support/workstation_simulator.hpp"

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

    // The reading of `ticket` once `holds` says so of it, within a few seconds
    // (a workstation's TCP may acknowledge late); the last one otherwise.
    std::optional<LineReading> readingOnce(SendTicket ticket, const std::function<bool(const LineReading&)>& holds)
    {
        const auto giveUp = std::chrono::steady_clock::now() + 5s;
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

TEST_P(LineReadings, TellAMessageDeliveredOnceTheWorkstationsTcpHasAcknowledgedIt)
{
    const SendTicket ticket = transport->send("hello");
    ASSERT_NE(ticket, 0u);
    receivedBySimulator(1);
    const auto reading = readingOnce(ticket, [](const LineReading& line) { return line.delivered; });
    ASSERT_TRUE(reading);
    EXPECT_TRUE(reading->delivered);
    EXPECT_EQ(reading->unacknowledged, 0u);
    EXPECT_FALSE(reading->arriving);
    // A message not yet taken is not delivered.
    const auto later = transport->readLine(ticket + 1);
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->delivered);
}

TEST_P(LineReadings, TellAMessageThatTheWorkstationDoesNotTakeUndeliveredUntilItDoes)
{
    ASSERT_NE(transport->send("warm-up"), 0u);
    receivedBySimulator(1);
    simulator.call("pause_reading");
    // Larger than what the socket buffers take.
    const SendTicket large = transport->send(std::string(16 << 20, 'x'));
    ASSERT_NE(large, 0u);
    const auto waiting = readingOnce(large, [](const LineReading& line) { return line.unacknowledged > 0; });
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(waiting->delivered);
    EXPECT_GT(waiting->unacknowledged, 0u);
    const std::uint64_t acknowledgedWhilePaused = waiting->acknowledged;

    simulator.call("resume_reading");
    const auto delivered = readingOnce(large, [](const LineReading& line) { return line.delivered; });
    ASSERT_TRUE(delivered);
    EXPECT_TRUE(delivered->delivered);
    EXPECT_GE(delivered->acknowledged, acknowledgedWhilePaused + (16u << 20) / 2);
}

TEST_P(LineReadings, TellAMessageArrivingWhileItsBytesWaitOrArePartlyRead)
{
    const SendTicket ticket = transport->send("hello");
    receivedBySimulator(1);
    simulator.call("stall_in_frame", {{"declared", 2000}, {"sent", 100}});
    const auto reading = readingOnce(ticket, [](const LineReading& line) { return line.arriving; });
    ASSERT_TRUE(reading);
    EXPECT_TRUE(reading->arriving);
    EXPECT_LT(reading->sinceReceived, 5s);
}

TEST_P(LineReadings, TellNothingArrivingOnceAPingFromTheWorkstationHasBeenRead)
{
    const SendTicket ticket = transport->send("hello");
    receivedBySimulator(1);
    // The upgrade's answer, the last bytes from the workstation, is old enough
    // that the ping's coming shows.
    ASSERT_TRUE(readingOnce(ticket, [](const LineReading& line) { return line.sinceReceived >= 200ms; }));
    // A ping frame ("hi"), which the transport answers by itself: no message.
    simulator.call("send_raw", {{"data", "iQJoaQ=="}});
    const auto pinged = readingOnce(ticket, [](const LineReading& line) { return line.sinceReceived < 200ms; });
    ASSERT_TRUE(pinged);
    ASSERT_LT(pinged->sinceReceived, 200ms);
    const auto reading = readingOnce(ticket, [](const LineReading& line) { return !line.arriving; });
    ASSERT_TRUE(reading);
    EXPECT_FALSE(reading->arriving);
}

TEST_P(LineReadings, TellNothingOnceTheConnectionHasEnded)
{
    const SendTicket ticket = transport->send("hello");
    receivedBySimulator(1);
    simulator.call("drop");
    ASSERT_TRUE(transport.waitForStatuses(2));
    EXPECT_FALSE(transport->readLine(ticket));
}

TEST(LineReading, TellsNothingArrivingOnceTheAnswerToAKeepAlivePingHasBeenRead)
{
    WorkstationSimulator simulator;
    // A ping after five ticks of silence, 0.5 s in.
    RecordingTransport transport(
        {.port = simulator.portText(), .timings = {.keepAliveTick = 100ms, .upgradeTimeout = 2s, .closeTimeout = 2s}});
    ASSERT_EQ(transport.connect(), ServiceStatus::SERVICE_RUNNING);
    const SendTicket ticket = transport->send("hello");
    ASSERT_NE(ticket, 0u);
    simulator.call("pings", {{"count", 1}, {"timeout", 5}});
    // The pong is the first thing the workstation has sent since the upgrade's answer.
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    std::optional<LineReading> reading;
    while ((reading = transport->readLine(ticket)) && reading->sinceReceived >= 200ms &&
           std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(reading);
    ASSERT_LT(reading->sinceReceived, 200ms);
    while ((reading = transport->readLine(ticket)) && reading->arriving && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(reading);
    EXPECT_FALSE(reading->arriving);
}

INSTANTIATE_TEST_SUITE_P(Transport, LineReadings, testing::Values(LineCase{"Plain", false}, LineCase{"Tls", true}),
                         CaseName{});

} // namespace
