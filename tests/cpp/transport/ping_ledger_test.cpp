// What the workstation's answers to pings tell of the messages written before
// them (PingLedger), with time as a value.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_link_json/ping_ledger.hpp"
#include "support/named_case.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Table cases print by their names (support/named_case.hpp).
using ::PrintTo;

const Clock::time_point zero{};

// Three pings, each asked for once one more message of 1000 bytes has been
// written (100 bytes written before the first, the upgrade) and written 1 s
// later with 10 bytes of its own: the keep-alive's second. Then the answers
// come, each `at` its second.
struct AnswerCase {
    const char* name;
    std::vector<std::string> answers;
    // When each ping's answer came (its second), or none.
    std::optional<int> firstAnswered;
    std::optional<int> secondAnswered;
    std::optional<int> thirdAnswered;
    std::uint64_t proven;
};

const AnswerCase answerCases[] = {
    {"EachAnswered", {"oping1", "oping", "oping3"}, 10, 11, 12, 3100},
    // A workstation may answer the latest ping alone: that answers those before it.
    {"OnlyTheLastAnswered", {"oping3"}, 10, 10, 10, 3100},
    {"TheKeepAlivesAnsweredAlone", {"oping"}, 10, 10, std::nullopt, 2100},
    {"AnswersThatNameNoPingAnswerNothing", {"oping9", "oping3x", "ping1", "OPING1", "oping-1"}, std::nullopt,
     std::nullopt, std::nullopt, 100},
};

class PingAnswers : public testing::TestWithParam<AnswerCase> {};

TEST_P(PingAnswers, AnswerThePingTheyNameAndEveryOneBefore)
{
    const AnswerCase& c = GetParam();
    PingLedger ledger(100);
    EXPECT_EQ(ledger.ask(1, 1100, false), "oping1");
    ledger.written(zero + 1s, 1110);
    EXPECT_EQ(ledger.ask(2, 2100, true), "oping");
    ledger.written(zero + 2s, 2110);
    EXPECT_EQ(ledger.ask(3, 3100, false), "oping3");
    ledger.written(zero + 3s, 3110);
    int second = 10;
    for (const std::string& answer : c.answers) {
        ledger.answered(answer, zero + std::chrono::seconds(second++));
    }
    const std::optional<int> expected[] = {c.firstAnswered, c.secondAnswered, c.thirdAnswered};
    for (std::uint64_t message = 1; message <= 3; ++message) {
        const auto behind = ledger.behind(message);
        ASSERT_TRUE(behind) << message;
        if (expected[message - 1]) {
            ASSERT_TRUE(behind->answeredAt) << message;
            EXPECT_EQ(*behind->answeredAt, zero + std::chrono::seconds(*expected[message - 1])) << message;
        } else {
            EXPECT_FALSE(behind->answeredAt) << message;
        }
    }
    EXPECT_EQ(ledger.provenBytes(), c.proven);
    EXPECT_EQ(ledger.allAnswered(), c.thirdAnswered.has_value());
}

INSTANTIATE_TEST_SUITE_P(Ledger, PingAnswers, testing::ValuesIn(answerCases), CaseName{});

TEST(PingLedger, TellsThePingBehindAMessageAndTheBytesBeforeItNotYetRead)
{
    PingLedger ledger(100);
    // Nothing asked for behind the first message yet.
    EXPECT_FALSE(ledger.behind(1));
    ledger.ask(2, 5000, false);
    // Asked for, not yet written: what it ends is not known.
    const auto asked = ledger.behind(1);
    ASSERT_TRUE(asked);
    EXPECT_FALSE(asked->writtenAt);
    ledger.written(zero + 1s, 5012);
    const auto behindFirst = ledger.behind(1);
    const auto behindSecond = ledger.behind(2);
    ASSERT_TRUE(behindFirst && behindSecond);
    EXPECT_EQ(behindFirst->writtenAt, zero + 1s);
    EXPECT_EQ(behindFirst->end, 5012u);
    // The upgrade's 100 bytes were read: the workstation accepted the connection.
    EXPECT_EQ(behindFirst->unproven, 4900u);
    EXPECT_FALSE(ledger.behind(3));
    ledger.answered("oping1", zero + 2s);
    EXPECT_EQ(ledger.provenBytes(), 5000u);
    // Written after the answer: only what came after the first ping is unread.
    ledger.ask(3, 6000, false);
    ledger.written(zero + 3s, 6012);
    EXPECT_EQ(ledger.behind(3)->unproven, 1000u);
}

TEST(PingLedger, ForgetsTheOldestPingsAndJudgesTheirMessagesByLaterOnes)
{
    PingLedger ledger;
    for (std::uint64_t ping = 1; ping <= 65; ++ping) {
        ledger.ask(ping, 100 * ping, false);
        ledger.written(zero + std::chrono::seconds(ping), 100 * ping + 10);
    }
    // The first ping is forgotten: its answer answers nothing, and its message goes by the second.
    ledger.answered("oping1", zero + 100s);
    EXPECT_EQ(ledger.provenBytes(), 0u);
    EXPECT_EQ(ledger.behind(1)->writtenAt, zero + 2s);
    ledger.answered("oping2", zero + 101s);
    EXPECT_EQ(ledger.behind(1)->answeredAt, zero + 101s);
    EXPECT_FALSE(ledger.allAnswered());
}

TEST(PingLedger, TheKeepAlivesAnswerToAForgottenPingAnswersNoLaterOne)
{
    PingLedger ledger;
    ledger.ask(0, 100, true);
    ledger.written(zero + 1s, 110);
    for (std::uint64_t ping = 1; ping <= 63; ++ping) {
        ledger.ask(ping, 100 + 100 * ping, false);
        ledger.written(zero + 1s, 110 + 100 * ping);
    }
    // The 65th ping, the keep-alive's again: the first is forgotten, unanswered.
    ledger.ask(64, 6500, true);
    ledger.written(zero + 2s, 6510);
    ledger.answered("oping", zero + 10s);
    EXPECT_FALSE(ledger.behind(64)->answeredAt) << "the first ping's answer taken for the last's";
    EXPECT_EQ(ledger.provenBytes(), 0u);
    ledger.answered("oping", zero + 11s);
    EXPECT_EQ(ledger.behind(64)->answeredAt, zero + 11s);
    EXPECT_EQ(ledger.provenBytes(), 6500u);
}

TEST(LatestArrival, IsWhenTheSlowestLineAwaitedHasCarriedTheBytesBeforeWithTheirHeaders)
{
    EXPECT_EQ(latestArrival(zero + 1s, 0, 8000), zero + 1s);
    // 434 segments of at most 1200 bytes, 152 bytes of headers each: 585,968 bytes.
    EXPECT_EQ(latestArrival(zero + 1s, 520000, 8000), zero + 74246ms);
}

} // namespace
