/*
 * Tests the connection race at three levels. ConnectionRace is driven step by step as a pure state
 * machine: it is told begin, delayElapsed, failed and connected, and each answer is rendered as
 * text. alternateFamilies is checked for the order in which it tries resolved endpoints.
 * asyncConnectFirst is run over real loopback sockets, counting the process's socket descriptors
 * before and after, so that any attempt left open shows up. A last test makes each allocation fail
 * in turn and checks that the race completes exactly once or not at all, and never throws out of
 * the event loop's run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ostrel_link_json/connection_race.hpp"
#include "support/allocation_probe.hpp"
#include "support/closed_port.hpp"
#include "support/inherited_descriptors.hpp"
#include "support/named_case.hpp"
#include "support/silent_listener.hpp"

namespace {

using ::PrintTo;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Endpoint = asio::ip::tcp::endpoint;
using Step = ConnectionRace::Step;

// What the owner tells the race after it has begun.
struct Event {
    // Each kind stands for one call made after begin: DELAY for delayElapsed, FAILED for
    // failed(attempt), CONNECTED for connected(attempt); attempt is not read for DELAY.
    enum Kind { DELAY, FAILED, CONNECTED } kind;
    std::size_t attempt = 0;
};

// Aggregate initialisation leaves attempt at its default 0, which delayElapsed never sees.
Event delay()
{
    return {Event::DELAY};
}
Event failed(std::size_t attempt)
{
    return {Event::FAILED, attempt};
}
Event connected(std::size_t attempt)
{
    return {Event::CONNECTED, attempt};
}

// A step as the owner reads it: "start 1 +delay", "won 1", "lost", or "-" for nothing to do.
std::string told(const Step& step)
{
    // A decided race is read by its outcome alone, so start and armDelay are ignored once WON or
    // LOST; a step with outcome WON and winner 1 reads "won 1".
    switch (step.outcome) {
    case ConnectionRace::Outcome::WON: return "won " + std::to_string(step.winner);
    case ConnectionRace::Outcome::LOST: return "lost";
    case ConnectionRace::Outcome::RACING: break;
    }
    // Still RACING: a step with start 2 and armDelay false reads "start 2", and one with no start
    // and no delay reads "-".
    if (!step.start) {
        return step.armDelay ? "+delay" : "-";
    }
    return "start " + std::to_string(*step.start) + (step.armDelay ? " +delay" : "");
}

struct RaceCase {
    const char* name;
    // The count given to the ConnectionRace constructor; attempts are indices below it.
    std::size_t addresses;
    std::vector<Event> events;
    // What begin says, then what each event says.
    std::vector<std::string> steps;
};

class ConnectionRaceSteps : public testing::TestWithParam<RaceCase> {};

TEST_P(ConnectionRaceSteps, FollowWhatHappened)
{
    const auto& c = GetParam();
    ConnectionRace race(c.addresses);
    // The first entry is begin's answer, so each case lists one step more than it has events.
    std::vector<std::string> steps{told(race.begin())};
    for (const auto& event : c.events) {
        switch (event.kind) {
        case Event::DELAY: steps.push_back(told(race.delayElapsed())); break;
        case Event::FAILED: steps.push_back(told(race.failed(event.attempt))); break;
        case Event::CONNECTED: steps.push_back(told(race.connected(event.attempt))); break;
        }
    }
    // Whole vectors are compared, so a failure prints every step in order.
    EXPECT_EQ(steps, c.steps);
}

// A trace of OnlyAnAttemptThatTriesCanEnd: begin starts 0 and arms the delay. failed(2) and
// connected(1) come before those attempts have started and are ignored. failed(0) starts 1 and
// re-arms the delay. The repeated failed(0) and connected(0) concern an attempt that has already
// failed, and connected(7) is out of range, so all three read "-". connected(1) wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionRaceSteps,
    testing::Values(
        RaceCase{"NoAddressLosesAtOnce", 0, {delay()}, {"lost", "-"}},
        RaceCase{"OneAddressArmsNoDelay", 1, {connected(0)}, {"start 0", "won 0"}},
        RaceCase{"FirstConnectsBeforeTheDelay", 3, {connected(0), delay()}, {"start 0 +delay", "won 0", "-"}},
        RaceCase{"NextStartsAfterTheDelayWhileTheOnesBeforeTry",
                 3,
                 {delay(), delay(), connected(1)},
                 {"start 0 +delay", "start 1 +delay", "start 2", "won 1"}},
        RaceCase{"AFailureStartsTheNextAtOnce",
                 3,
                 {failed(0), failed(1), connected(2)},
                 {"start 0 +delay", "start 1 +delay", "start 2", "won 2"}},
        RaceCase{"AFailureWithNothingLeftWaitsForTheOthers",
                 2,
                 {delay(), failed(0), connected(1)},
                 {"start 0 +delay", "start 1", "-", "won 1"}},
        RaceCase{"EveryAttemptFailedLoses",
                 2,
                 {delay(), failed(1), failed(0)},
                 {"start 0 +delay", "start 1", "-", "lost"}},
        RaceCase{"ADelayWithNothingLeftDoesNothing",
                 2,
                 {delay(), delay(), connected(0)},
                 {"start 0 +delay", "start 1", "-", "won 0"}},
        RaceCase{"NothingCountsAfterTheWin",
                 3,
                 {delay(), connected(1), connected(0), failed(0), delay()},
                 {"start 0 +delay", "start 1 +delay", "won 1", "-", "-", "-"}},
        RaceCase{"NothingCountsAfterTheLoss", 1, {failed(0), connected(0), delay()}, {"start 0", "lost", "-", "-"}},
        RaceCase{"OnlyAnAttemptThatTriesCanEnd",
                 3,
                 {failed(2), connected(1), failed(0), failed(0), connected(0), connected(7), connected(1)},
                 {"start 0 +delay", "-", "-", "start 1 +delay", "-", "-", "-", "won 1"}}),
    CaseName());

// Every endpoint shares one port, so endpoints compare by address alone.
Endpoint at(const char* address)
{
    return {asio::ip::make_address(address), 1994};
}

struct OrderCase {
    const char* name;
    std::vector<Endpoint> resolved;
    std::vector<Endpoint> tried;
};

class AddressOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(AddressOrder, TakesTheFamiliesInTurnsFromTheFirstOnes)
{
    EXPECT_EQ(alternateFamilies(GetParam().resolved), GetParam().tried);
}

// The family of the first resolved address leads, and the families then alternate. In IPv6First
// that gives v6 1, v4 1, v6 2, v4 2, and the v4 3 left over keeps its place at the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddressOrder,
    testing::Values(
        OrderCase{"None", {}, {}},
        OrderCase{"OneFamilyKeepsItsOrder", {at("10.0.0.2"), at("10.0.0.1")}, {at("10.0.0.2"), at("10.0.0.1")}},
        OrderCase{"IPv6First",
                  {at("2001:db8::1"), at("2001:db8::2"), at("10.0.0.1"), at("10.0.0.2"), at("10.0.0.3")},
                  {at("2001:db8::1"), at("10.0.0.1"), at("2001:db8::2"), at("10.0.0.2"), at("10.0.0.3")}},
        OrderCase{"IPv4First",
                  {at("10.0.0.1"), at("10.0.0.2"), at("2001:db8::1")},
                  {at("10.0.0.1"), at("2001:db8::1"), at("10.0.0.2")}}),
    CaseName());

// A port on 127.0.0.1 of each kind a race meets.
enum class Peer { ACCEPTS, REFUSES, HANGS };

// How the race ends, besides by itself.
enum class Ending { BY_ITSELF, CANCELLED, EVENT_LOOP_GOES };

struct DriverCase {
    const char* name;
    std::vector<Peer> peers;
    std::chrono::milliseconds attemptDelay;
    Ending ending;
    // The index of the peer reached, or the error the race ends with.
    std::optional<std::size_t> reached;
    boost::system::error_code error;
};

class ConnectionRaceOnLoopback : public testing::TestWithParam<DriverCase> {};

// std::stoi throws on text that does not start with a number, so the port text must be decimal.
Endpoint loopback(const std::string& port)
{
    return {asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port))};
}

// Counts the entries from ownDescriptors whose target begins "socket:"; comparing this with a
// count taken earlier shows sockets the race left open.
std::size_t socketsOpen()
{
    std::size_t sockets = 0;
    for (const auto& [number, target] : ownDescriptors()) {
        sockets += target.starts_with("socket:") ? 1 : 0;
    }
    return sockets;
}

// A race over real sockets ends as its steps say, with every attempt but the
// winner's closed, however it ends.
TEST_P(ConnectionRaceOnLoopback, EndsWithEveryAttemptButTheWinnersClosed)
{
    const auto& c = GetParam();
    // The listeners exist before the baseline count, so their own sockets are part of it.
    SilentListener accepting;
    FullListener hanging;
    const std::string refusing = closedPort();
    std::vector<Endpoint> endpoints;
    for (const Peer peer : c.peers) {
        endpoints.push_back(loopback(peer == Peer::ACCEPTS ? accepting.portText()
                                     : peer == Peer::HANGS ? hanging.portText()
                                                           : refusing));
    }
    const std::size_t before = socketsOpen();

    // The context lives on the heap so that EVENT_LOOP_GOES can destroy it mid-race. The socket
    // sits in an optional so it can be destroyed before the context it was made on.
    auto context = std::make_unique<asio::io_context>(1);
    std::optional<asio::ip::tcp::socket> socket(std::in_place, *context);
    asio::cancellation_signal cancellation;
    std::optional<boost::system::error_code> ended;
    Endpoint reached;
    // Binding the handler to the cancellation slot is what lets emit reach the race; the handler
    // only records the error and the endpoint reached.
    asyncConnectFirst(*socket, endpoints, c.attemptDelay,
                      asio::bind_cancellation_slot(cancellation.slot(), [&](boost::system::error_code error,
                                                                            Endpoint endpoint) {
                          ended = error;
                          reached = endpoint;
                      }));
    if (c.ending == Ending::BY_ITSELF) {
        // run_for returns early once no work is left, so 5 s only bounds a race that never ends.
        context->run_for(5s);
        ASSERT_TRUE(ended) << "the race did not end";
    } else {
        // Every attempt has begun by then.
        context->run_for(c.attemptDelay * static_cast<int>(c.peers.size()) + 50ms);
        // Hanging peers neither accept nor refuse, so nothing may have ended the race yet.
        ASSERT_FALSE(ended);
        if (c.ending == Ending::CANCELLED) {
            cancellation.emit(asio::cancellation_type::terminal);
            context->run_for(5s);
            ASSERT_TRUE(ended) << "the cancelled race did not end";
        } else {
            // The socket goes before its context. Destroying the context destroys pending handlers
            // without calling them, which is why ended may still be empty below.
            socket.reset();
            context.reset();
        }
    }

    if (c.reached) {
        EXPECT_EQ(*ended, boost::system::error_code());
        EXPECT_EQ(reached, endpoints[*c.reached]);
        EXPECT_TRUE(socket->is_open());
        // Exactly one socket more than before, the winner's, so every losing attempt was closed.
        EXPECT_EQ(socketsOpen(), before + 1) << "the losers are closed";
    } else {
        if (ended) {
            EXPECT_EQ(*ended, c.error);
        }
        // After EVENT_LOOP_GOES the optional is empty, and in every other failing case the socket
        // must have been left closed.
        EXPECT_TRUE(!socket || !socket->is_open());
        EXPECT_EQ(socketsOpen(), before);
    }
}

// In HangingFirstGivesWayAfterTheDelay the hanging attempt 0 lets attempt 1 start after 10 ms, and
// attempt 1 wins. With no peers the race ends with not_found, with every peer refusing it ends
// with connection_refused, and when cancelled it ends with operation_aborted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionRaceOnLoopback,
    testing::Values(
        DriverCase{"HangingFirstGivesWayAfterTheDelay", {Peer::HANGS, Peer::ACCEPTS}, 10ms, Ending::BY_ITSELF, 1, {}},
        // With a delay never passed, only the failure can start the next.
        DriverCase{"RefusingFirstGivesWayAtOnce", {Peer::REFUSES, Peer::ACCEPTS}, 1h, Ending::BY_ITSELF, 1, {}},
        DriverCase{"FirstAcceptingWinsOverTheOthersUnderWay",
                   {Peer::HANGS, Peer::ACCEPTS, Peer::HANGS, Peer::ACCEPTS},
                   10ms,
                   Ending::BY_ITSELF,
                   1,
                   {}},
        DriverCase{"EveryAddressRefusingLoses",
                   {Peer::REFUSES, Peer::REFUSES},
                   1h,
                   Ending::BY_ITSELF,
                   std::nullopt,
                   asio::error::connection_refused},
        DriverCase{"NoAddressLoses", {}, 10ms, Ending::BY_ITSELF, std::nullopt, asio::error::not_found},
        DriverCase{"CancelledWhileEveryAttemptHangs",
                   {Peer::HANGS, Peer::HANGS, Peer::HANGS},
                   10ms,
                   Ending::CANCELLED,
                   std::nullopt,
                   asio::error::operation_aborted},
        DriverCase{"EventLoopGoingWhileEveryAttemptHangs",
                   {Peer::HANGS, Peer::HANGS},
                   10ms,
                   Ending::EVENT_LOOP_GOES,
                   std::nullopt,
                   {}}),
    CaseName());

// A race whose allocations fail, each in turn, ends once, or not at all where
// it could not begin, and nothing of it leaves the event loop's run or stays
// open: the refused first attempt, the second begun on its failure, the third
// and fourth after the delay while the second hangs, the win.
TEST(ConnectionRaceOnLoopback, EndsOnceWhereverMemoryRunsOut)
{
    SilentListener accepting;
    FullListener hanging;
    const std::vector<Endpoint> endpoints{loopback(closedPort()), loopback(hanging.portText()),
                                          loopback(hanging.portText()), loopback(accepting.portText())};
    const std::size_t before = socketsOpen();
    // Each pass arms AllocationFailure with the next count. The loop ends at the first pass in
    // which the guard reports no failure.
    for (std::size_t failing = 1;; ++failing) {
        std::size_t completions = 0;
        boost::system::error_code ended;
        bool begun = false;
        bool escaped = false;
        bool failed = false;
        {
            // The context and socket die inside this scope, before the socket count is compared.
            asio::io_context context(1);
            asio::ip::tcp::socket socket(context);
            {
                // The guard ends before the expectations below, so allocations made by the test
                // framework never fail.
                AllocationFailure failure(failing);
                try {
                    asyncConnectFirst(socket, endpoints, 1ms, [&](boost::system::error_code error, Endpoint) {
                        ++completions;
                        ended = error;
                    });
                    // begun is set only after asyncConnectFirst returns. A bad_alloc from before
                    // that means the race could not begin, which is allowed. One thrown out of
                    // run_for counts as escaped.
                    begun = true;
                    context.run_for(5s);
                } catch (const std::bad_alloc&) {
                    escaped = begun;
                }
                failed = failure.failed();
            }
        }
        EXPECT_FALSE(escaped) << "allocation " << failing;
        // A race that began completes exactly once, and one that could not begin never completes.
        EXPECT_EQ(completions, begun ? 1U : 0U) << "allocation " << failing;
        EXPECT_TRUE(!ended || ended == asio::error::no_memory) << "allocation " << failing << ": " << ended.message();
        EXPECT_EQ(socketsOpen(), before) << "allocation " << failing;
        if (!failed) {
            // Every pass before this one did fail an allocation, so requiring more than 3 means at
            // least three distinct failure points were exercised.
            EXPECT_GT(failing, 3U) << "too few allocations to tell";
            break;
        }
    }
}

} // namespace
