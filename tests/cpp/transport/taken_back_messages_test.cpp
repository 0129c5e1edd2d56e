// A message taken back (withdraw) while it waits in the transport's send queue
// is never sent; one that has begun to leave cannot be taken back and leaves
// whole. A peer that reads nothing holds the writer on a large message, so
// that what is queued behind it waits.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "recording_transport.hpp"
#include "support/named_case.hpp"
#include "support/scripted_peer.hpp"

namespace {

using ::PrintTo;

// Far more than the socket buffers of the peer's small receive buffer and of the client take.
const std::string held(4 << 20, 'h');

struct TakenBackCase {
    const char* name;
    // The messages queued behind the one that holds the writer, in order.
    std::vector<std::string> queued;
    // Which of them are taken back (by index), and which of those are already leaving.
    std::vector<std::size_t> withdrawn;
    // What the peer reads after the held message, in order.
    std::vector<std::string> read;
};

class TakenBackMessages : public testing::TestWithParam<TakenBackCase> {};

TEST_P(TakenBackMessages, NeverLeaveAndLeaveTheOthersInOrder)
{
    const auto& c = GetParam();
    ScriptedPeer peer(16 << 10);
    RecordingTransport transport({.port = peer.portText(),
                                  .timings = {.keepAliveTick = 60s, .upgradeTimeout = 5s, .closeTimeout = 2s}});
    auto outcome = transport->start();
    ASSERT_TRUE(peer.upgrade(5s));
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(outcome.get(), ServiceStatus::SERVICE_RUNNING);

    const SendTicket holding = transport->send(held);
    ASSERT_NE(holding, 0u);
    ASSERT_TRUE(peer.awaitStalledClient(5s));
    std::vector<SendTicket> tickets;
    for (const auto& message : c.queued) {
        tickets.push_back(transport->send(message));
        ASSERT_NE(tickets.back(), 0u);
    }
    for (const std::size_t index : c.withdrawn) {
        EXPECT_TRUE(transport->withdraw(tickets[index])) << "message " << index;
        // Taken back once, it stays taken back.
        EXPECT_TRUE(transport->withdraw(tickets[index])) << "message " << index;
    }
    // The message that holds the writer has begun to leave.
    EXPECT_FALSE(transport->withdraw(holding));
    // A ticket never given takes nothing back.
    EXPECT_FALSE(transport->withdraw(tickets.empty() ? holding + 1 : tickets.back() + 1));

    const auto whole = peer.readText(10s);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), held.size());
    // A last message, so that the peer knows when nothing else comes.
    ASSERT_NE(transport->send("last"), 0u);
    std::vector<std::string> read;
    for (auto text = peer.readText(5s); text && *text != "last"; text = peer.readText(5s)) {
        read.push_back(*text);
    }
    EXPECT_EQ(read, c.read);
    // Written whole, it can no longer be taken back.
    for (std::size_t i = 0; i < tickets.size(); ++i) {
        EXPECT_FALSE(transport->withdraw(tickets[i])) << "message " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TakenBackMessages,
                         testing::Values(TakenBackCase{"none_taken_back", {"a", "b", "c"}, {}, {"a", "b", "c"}},
                                         TakenBackCase{"the_first", {"a", "b", "c"}, {0}, {"b", "c"}},
                                         TakenBackCase{"one_between", {"a", "b", "c"}, {1}, {"a", "c"}},
                                         TakenBackCase{"the_last", {"a", "b", "c"}, {2}, {"a", "b"}},
                                         TakenBackCase{"all", {"a", "b", "c"}, {2, 0, 1}, {}}),
                         CaseName());

} // namespace
