#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "ostrel_link_json/keep_alive.hpp"
#include "support/named_case.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

namespace {

// Table cases print by their names (support/named_case.hpp).
using ::PrintTo;

constexpr double tick = 5;
constexpr double never = 1e9;
constexpr std::uint64_t pingBytes = 7;

// A line and a peer as the keep-alive sees them, with time as a value: the
// library writes `upload` bytes at 0, the line takes `rate` bytes a second until
// it is cut, and the peer answers a ping `answerAfter` seconds after it arrives.
struct LineCase {
    const char* name;
    double upload;
    double rate;
    double cutAt;
    double answerAfter;
    // A message from the peer at that time, whose handler holds the thread until `handlerEnds`.
    double messageAt;
    double handlerEnds;
    // When the peer is found lost: within [lostFrom, lostBy]; never within five minutes when lostFrom is never.
    double lostFrom;
    double lostBy;
};

struct Outcome {
    std::optional<double> firstPing;
    std::optional<double> lost;
};

Outcome run(const LineCase& line)
{
    const Clock::time_point zero{};
    const auto at = [&](double seconds) { return zero + std::chrono::duration_cast<Clock::duration>(Seconds(seconds)); };
    KeepAlive keepAlive(25s, 30s, 30s);
    auto written = static_cast<std::uint64_t>(line.upload);
    // What was written before the cut can arrive; nothing written after it does.
    std::uint64_t carried = written;
    const auto acknowledged = [&](double t) {
        return std::min<std::uint64_t>(carried, static_cast<std::uint64_t>(line.rate * std::min(t, line.cutAt)));
    };
    std::uint64_t heard = 0;
    std::optional<double> pingArrives;
    std::uint64_t pingEnd = 0;
    const auto view = [&](double t) {
        if (pingArrives && t >= *pingArrives + line.answerAfter) {
            ++heard;
            pingArrives.reset();
        }
        return KeepAliveView{at(t), heard, written, written - acknowledged(t)};
    };
    keepAlive.start(view(0));
    Outcome outcome;
    bool messageRead = false;
    for (double t = tick; t < 300; t += tick) {
        double wakeAt = t;
        if (!messageRead && t > line.messageAt) {
            // The message's read is no wake-up; its handler holds the next one back.
            ++heard;
            keepAlive.messageRead(at(line.messageAt));
            messageRead = true;
            wakeAt = std::max(t, line.handlerEnds);
            t = wakeAt;
        }
        // The ping's arrival is seen once its last byte is acknowledged.
        if (pingEnd != 0 && !pingArrives && acknowledged(wakeAt) >= pingEnd && line.answerAfter < never) {
            const double reached = pingEnd / line.rate;
            if (reached <= line.cutAt) {
                pingArrives = std::max(reached, *outcome.firstPing);
            }
            pingEnd = 0;
        }
        switch (keepAlive.wake(view(wakeAt))) {
        case KeepAlive::Action::lost: outcome.lost = wakeAt; return outcome;
        case KeepAlive::Action::ping:
            if (!outcome.firstPing) {
                outcome.firstPing = wakeAt;
            }
            written += pingBytes;
            if (wakeAt < line.cutAt) {
                carried += pingBytes;
            }
            pingEnd = written;
            keepAlive.pingWritten(written);
            break;
        case KeepAlive::Action::none: break;
        }
    }
    return outcome;
}

// At 8000 bytes a second, the 512 KB of one piece of an upload take 65 s.
constexpr double piece = 520000;

const LineCase lineCases[] = {
    {"IdlePeerThatAnswers", 0, 1e6, never, 0.1, never, 0, never, never},
    {"IdlePeerThatDropsWhatItReads", 0, 1e6, never, never, never, 0, 55, 60},
    {"SlowUploadToAPeerThatAnswers", piece, 8000, never, 0.5, never, 0, never, never},
    {"SlowUploadWhosePingAnswerComesLateButInTime", piece, 8000, never, 20, never, 0, never, never},
    {"SlowUploadToAPeerThatDropsWhatItReads", piece, 8000, never, never, never, 0, 90, 100},
    {"UploadToAPeerThatReadsNothing", piece, 0, never, 0.1, never, 0, 30, 35},
    {"UploadOverALineCutAfterTenSeconds", piece, 8000, 10, 0.1, never, 0, 40, 45},
    {"LineCutAsAHandlerHoldsTheThreadTwentySeconds", 0, 1e6, 12.3, 0.1, 12, 32, 12 + 50, 12 + 60},
    {"LineCutWithoutAHandler", 0, 1e6, 12.3, 0.1, 12, 12, 12 + 50, 12 + 60},
};

class KeepAliveOnALine : public testing::TestWithParam<LineCase> {};

TEST_P(KeepAliveOnALine, FindsThePeerLostWithinItsBoundAndNeverWhileItTakesWhatIsSent)
{
    const LineCase& line = GetParam();
    const Outcome outcome = run(line);
    if (line.lostFrom == never) {
        EXPECT_FALSE(outcome.lost) << "lost at " << *outcome.lost << " s";
    } else {
        ASSERT_TRUE(outcome.lost) << "never found lost";
        EXPECT_GE(*outcome.lost, line.lostFrom);
        EXPECT_LE(*outcome.lost, line.lostBy);
    }
}

INSTANTIATE_TEST_SUITE_P(Line, KeepAliveOnALine, testing::ValuesIn(lineCases), CaseName{});

TEST(KeepAliveClock, PingsTwentyFiveToThirtySecondsAfterTheLastMessageAndThirtyAfterTheLastPing)
{
    const Clock::time_point zero{};
    KeepAlive keepAlive(25s, 30s, 30s);
    keepAlive.start({zero, 0, 0, 0});
    // The first ping comes six ticks after the start.
    for (int wake = 1; wake < 6; ++wake) {
        EXPECT_EQ(keepAlive.wake({zero + wake * 5s, 0, 0, 0}), KeepAlive::Action::none) << wake;
    }
    EXPECT_EQ(keepAlive.wake({zero + 30s, 0, 0, 0}), KeepAlive::Action::ping);
    keepAlive.pingWritten(7);
    // Answered, then a message at 32 s: the next ping at the first wake 25 s past it.
    EXPECT_EQ(keepAlive.wake({zero + 35s, 1, 7, 0}), KeepAlive::Action::none);
    keepAlive.messageRead(zero + 32s);
    for (int wake = 8; wake < 12; ++wake) {
        EXPECT_EQ(keepAlive.wake({zero + wake * 5s, 2, 7, 0}), KeepAlive::Action::none) << wake;
    }
    EXPECT_EQ(keepAlive.wake({zero + 60s, 2, 7, 0}), KeepAlive::Action::ping);
}

TEST(KeepAliveClock, TakesAnAnswerThatWaitsUnreadBehindAHandlerForOne)
{
    const Clock::time_point zero{};
    KeepAlive keepAlive(25s, 30s, 30s);
    keepAlive.start({zero, 0, 0, 0, 0});
    EXPECT_EQ(keepAlive.wake({zero + 30s, 0, 0, 0, 0}), KeepAlive::Action::ping);
    keepAlive.pingWritten(7);
    // A handler held the thread for 40 s: the answer came, but waits to be read.
    EXPECT_NE(keepAlive.wake({zero + 70s, 0, 7, 0, 2}), KeepAlive::Action::lost);
    EXPECT_NE(keepAlive.wake({zero + 95s, 0, 7, 0, 2}), KeepAlive::Action::lost);
}

TEST(KeepAliveClock, AsksForNoPingWhileTheLastOneWaitsToBeWrittenEvenWhenAnswered)
{
    const Clock::time_point zero{};
    KeepAlive keepAlive(25s, 30s, 30s);
    keepAlive.start({zero, 0, 0, 0});
    EXPECT_EQ(keepAlive.wake({zero + 30s, 0, 0, 0}), KeepAlive::Action::ping);
    // The peer speaks while the ping waits behind a write that takes a minute.
    EXPECT_EQ(keepAlive.wake({zero + 35s, 1, 100, 50}), KeepAlive::Action::none);
    EXPECT_EQ(keepAlive.wake({zero + 65s, 2, 200, 50}), KeepAlive::Action::none);
    keepAlive.pingWritten(300);
    EXPECT_EQ(keepAlive.wake({zero + 70s, 2, 300, 0}), KeepAlive::Action::ping);
}

TEST(KeepAliveClock, AsksForAnotherPingWhenOneFailed)
{
    const Clock::time_point zero{};
    KeepAlive keepAlive(25s, 30s, 30s);
    keepAlive.start({zero, 0, 0, 0});
    EXPECT_EQ(keepAlive.wake({zero + 30s, 0, 0, 0}), KeepAlive::Action::ping);
    keepAlive.pingFailed();
    EXPECT_EQ(keepAlive.wake({zero + 60s, 0, 0, 0}), KeepAlive::Action::ping);
}

} // namespace
