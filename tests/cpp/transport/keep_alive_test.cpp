#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "ostrel_link_json/keep_alive.hpp"
#include "ostrel_link_json/link_ll_session_timings.hpp"
#include "support/named_case.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

namespace {

// Table cases print by their names (support/named_case.hpp).
using ::PrintTo;

constexpr double tick = 5;
// The library's: 64 kbit/s.
constexpr std::uint64_t slowestLine = LinkLlSessionTimings{}.slowestLine;
constexpr double never = 1e9;
constexpr std::uint64_t pingBytes = 7;

// A line and a peer as the keep-alive sees them, with time as a value: the
// library writes `upload` bytes at 0, the line takes `rate` bytes a second until
// it is cut, and the peer answers a ping `answerAfter` seconds after it arrives.
// Through a relay, the library's TCP peer takes everything at once and carries
// it on as the line does.
// A cut line that is restored carries again once TCP tries again: its tries of
// the bytes that wait come `retryAfter` seconds after they began to wait, and
// each twice as long after the one before, each answered a round trip later
// once the line is back, and `answerLate` seconds later still where the line is
// slow to carry it again (a loaded machine, a radio waking). A zero
// `retryAfter` is a TCP that tells nothing of its tries, nor when the peer last
// sent anything.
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
    double restoredAt = 1e9;
    double retryAfter = 0;
    double answerLate = 0;
    // The keep-alive's first wake-up; the next ones a tick apart.
    double firstWake = tick;
    bool relay = false;
    // Whether the kernel tells TCP's state (TCP_INFO).
    bool kernelTells = true;
};

struct Outcome {
    std::optional<double> firstPing;
    std::optional<double> lost;
};

constexpr double roundTrip = 0.06;

// TCP's tries of the bytes that wait from `from` on: the k-th (from 1) at
// from + retryAfter * (2^k - 1).
double tryAt(const LineCase& line, double from, int k)
{
    return from + line.retryAfter * (std::pow(2.0, k) - 1);
}

Outcome run(const LineCase& line)
{
    const Clock::time_point zero{};
    const auto at = [&](double seconds) { return zero + std::chrono::duration_cast<Clock::duration>(Seconds(seconds)); };
    KeepAlive keepAlive(25s, 30s, 30s, 60s, slowestLine);
    auto written = static_cast<std::uint64_t>(line.upload);
    // What was written before the cut can arrive; nothing written after it does, unless the line comes back.
    std::uint64_t carried = written;
    // From when bytes wait on the cut line, and when TCP's first try after the line is back is answered.
    std::optional<double> waitingFrom;
    std::optional<double> resumedAt;
    const auto acknowledged = [&](double t) {
        if (line.relay) {
            return written;
        }
        double moved = line.rate * std::min(t, line.cutAt);
        if (resumedAt && t > *resumedAt) {
            moved += line.rate * (t - *resumedAt);
        }
        return std::min<std::uint64_t>(carried, static_cast<std::uint64_t>(moved));
    };
    std::uint64_t heard = 0;
    std::optional<double> pingArrives;
    std::uint64_t pingEnd = 0;
    // The bytes the peer's answers have shown it read, and those the ping awaiting its answer ends.
    std::uint64_t proven = 0;
    std::uint64_t answering = 0;
    // When the peer last sent anything but the upload's acknowledgements: a message, a ping's acknowledgement or
    // its answer.
    double spokeAt = 0;
    // When the upload's last acknowledgement came, as the kernel dates it.
    const auto lastAcknowledgedAt = [&](double t) {
        if (line.upload <= 0 || line.rate <= 0) {
            return 0.0;
        }
        const double beforeCut = line.rate * line.cutAt;
        if (line.upload <= beforeCut) {
            return std::min(t, line.upload / line.rate);
        }
        if (!resumedAt || t <= *resumedAt) {
            return std::min(t, line.cutAt);
        }
        return std::min(t, *resumedAt + (line.upload - beforeCut) / line.rate);
    };
    const auto view = [&](double t) {
        if (pingArrives && t >= *pingArrives + line.answerAfter) {
            ++heard;
            spokeAt = std::max(spokeAt, *pingArrives + line.answerAfter);
            pingArrives.reset();
            proven = answering;
        }
        if (t >= line.messageAt) {
            spokeAt = std::max(spokeAt, line.messageAt);
        }
        const std::uint64_t unacknowledged = written - acknowledged(t);
        if (t >= line.cutAt && unacknowledged > 0 && !waitingFrom) {
            waitingFrom = std::max(line.cutAt, t - tick);
        }
        if (waitingFrom && line.retryAfter > 0 && !resumedAt) {
            int k = 1;
            while (tryAt(line, *waitingFrom, k) < line.restoredAt) {
                ++k;
            }
            if (line.restoredAt < never) {
                resumedAt = tryAt(line, *waitingFrom, k) + roundTrip + line.answerLate;
                carried = written;
            }
        }
        // TCP tells its segments on their way until the line carries them again.
        std::optional<std::uint32_t> inFlight;
        if (line.kernelTells) {
            inFlight = waitingFrom && line.retryAfter > 0 && (!resumedAt || t < *resumedAt) ? 1 : 0;
        }
        // A TCP that tells its tries dates the peer's last packet too.
        std::optional<Clock::duration> sinceHeard;
        if (line.retryAfter > 0 && line.kernelTells) {
            sinceHeard = std::chrono::duration_cast<Clock::duration>(
                Seconds(t - std::max(spokeAt, lastAcknowledgedAt(t))));
        }
        return KeepAliveView{at(t), heard, written, written - acknowledged(t), 0, inFlight, sinceHeard};
    };
    keepAlive.start(view(0));
    Outcome outcome;
    bool messageRead = false;
    for (double t = line.firstWake; t < 300;) {
        double wakeAt = t;
        if (!messageRead && t > line.messageAt) {
            // The message's read is no wake-up; its handler holds the next one back.
            ++heard;
            keepAlive.messageRead(at(line.messageAt));
            messageRead = true;
            wakeAt = std::max(t, line.handlerEnds);
        }
        // The ping's arrival is seen once its last byte is acknowledged (through
        // a relay, once the line has carried it).
        if (pingEnd != 0 && !pingArrives && acknowledged(wakeAt) >= pingEnd && line.answerAfter < never) {
            const double reached = line.relay ? std::max(*outcome.firstPing, pingEnd / line.rate) : pingEnd / line.rate;
            if (reached <= line.cutAt || resumedAt) {
                pingArrives = std::max(resumedAt && reached > line.cutAt ? *resumedAt : reached, *outcome.firstPing);
                spokeAt = std::max(spokeAt, *pingArrives);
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
            if (wakeAt < line.cutAt || line.restoredAt < never) {
                carried += pingBytes;
            }
            keepAlive.pingWritten(written, written - pingBytes - proven);
            pingEnd = answering = written;
            break;
        case KeepAlive::Action::none: break;
        }
        // As the transport's keep-alive: a tick later, or sooner where a try's answer is due.
        // A look due at once still comes a moment later, as the clock goes on.
        t = std::max(std::min(wakeAt + tick, Seconds(keepAlive.lookBy() - zero).count()), wakeAt + 0.001);
    }
    return outcome;
}

// At 8000 bytes a second, the 512 KB of one piece of an upload take 65 s.
constexpr double piece = 520000;
// 12 MiB over a line of 10 Mbit/s, and TCP's first try a little over a round trip after the loss.
constexpr double largeUpload = 12.6e6;
constexpr double wifi = 1.25e6;
constexpr double firstTry = 0.27;

const LineCase lineCases[] = {
    {"IdlePeerThatAnswers", 0, 1e6, never, 0.1, never, 0, never, never},
    {"IdlePeerThatDropsWhatItReads", 0, 1e6, never, never, never, 0, 55, 60},
    {"SlowUploadToAPeerThatAnswers", piece, 8000, never, 0.5, never, 0, never, never},
    {"SlowUploadWhosePingAnswerComesLateButInTime", piece, 8000, never, 20, never, 0, never, never},
    // The ping, written at 30 s behind the piece, can reach the peer 73 s later at the slowest line awaited, which
    // carries the headers of its segments too.
    {"SlowUploadToAPeerThatDropsWhatItReads", piece, 8000, never, never, never, 0, 130, 140},
    {"UploadToAPeerThatReadsNothing", piece, 0, never, 0.1, never, 0, 30, 35},
    {"UploadOverALineCutAfterTenSeconds", piece, 8000, 10, 0.1, never, 0, 40, 45},
    {"LineCutAsAHandlerHoldsTheThreadTwentySeconds", 0, 1e6, 12.3, 0.1, 12, 32, 12 + 50, 12 + 60},
    {"LineCutWithoutAHandler", 0, 1e6, 12.3, 0.1, 12, 12, 12 + 50, 12 + 60},
    // TCP's tries after 0.27, 0.8, 1.9, 4.1, 8.4, 17.1 and 34.4 s: the one at 34.4 s reaches the peer.
    {"UploadOverALineCutEighteenSecondsThatComesBack", largeUpload, wifi, 3, 0.1, never, 0, never, never, 3 + 18,
     firstTry},
    {"UploadOverALineCutTwentySecondsThatComesBack", largeUpload, wifi, 3, 0.1, never, 0, never, never, 3 + 20,
     firstTry},
    {"UploadOverALineCutThirtyFourSecondsThatComesBack", largeUpload, wifi, 3, 0.1, never, 0, never, never, 3 + 34,
     firstTry},
    // The answer to the try at 34.4 s comes 4 s late, or later than the loss bound: awaited up to it.
    {"UploadOverALineCutTwentySecondsThatComesBackSlowly", largeUpload, wifi, 3, 0.1, never, 0, never, never, 3 + 20,
     firstTry, 4},
    {"UploadOverALineCutTwentySecondsThatComesBackTooSlowly", largeUpload, wifi, 3, 0.1, never, 0, 3 + 59, 3 + 60,
     3 + 20, firstTry, 30},
    // Back after TCP's last try within the loss bound: as a line that stays cut, lost at the bound.
    {"UploadOverALineCutThirtyFiveSecondsThatComesBack", largeUpload, wifi, 3, 0.1, never, 0, 3 + 59, 3 + 60, 3 + 35,
     firstTry},
    {"UploadOverALineThatStaysCut", largeUpload, wifi, 3, 0.1, never, 0, 3 + 59, 3 + 60, never, firstTry},
    // A try goes out (at 34.98 s) just before the stall limit is reached at 35 s and is answered a round trip
    // later, or 2 s later still on a loaded machine: kept.
    {"UploadOverALineCutTwentySecondsWhoseTryGoesOutJustBeforeTheStallLimit", largeUpload, wifi, 3, 0.1, never, 0,
     never, never, 3 + 20, 0.2518},
    {"UploadOverALineCutTwentySecondsWhoseTryJustBeforeTheStallLimitIsAnsweredLate", largeUpload, wifi, 3, 0.1, never,
     0, never, never, 3 + 20, 0.2505, 2},
    // TCP's tries after 4, 12, 28 and 60 s: an outage of 25 s, the README's, is survived.
    {"UploadOverALineCutTwentyFiveSecondsWhoseTcpTriesAfterFourSeconds", largeUpload, wifi, 3, 0.1, never, 0, never,
     never, 3 + 25, 4.0},
    // TCP's next try after the stall limit comes after the loss bound: lost at the bound.
    {"UploadOverALineCutWhoseNextTryComesTooLate", largeUpload, wifi, 3, 0.1, never, 0, 3 + 59, 3 + 60, 3 + 40, 1.0},
    {"IdleLineCutFortySecondsThatComesBack", 0, 1e6, 12.3, 0.1, 12, 12, never, never, 12.3 + 40, firstTry},
    {"IdleLineThatStaysCut", 0, 1e6, 12.3, 0.1, 12, 12, 12 + 50, 12 + 60, never, firstTry},
    // TCP's tries of the ping come within 60 s of the wake after the handler, but not of the message.
    {"LineCutAsAHandlerHoldsTheThreadTwentySecondsWhileTcpTries", 0, 1e6, 12.3, 0.1, 12, 32, 12 + 50, 12 + 60,
     never, 0.2},
    // The last byte is acknowledged at 4.9 s, just before a wake-up, and TCP's tries come 0.45, 1.35, ... 28.35
    // and 57.15 s later: the line, back at 34.9 s, answers at 62.1 s, within 60 s of that byte. A plain
    // transfer goes on; so must the connection, whatever the phase of the keep-alive's wake-ups.
    {"UploadOverALineThatComesBackWithinSixtySecondsOfTheLastAcknowledgedByteJustBeforeAWake", largeUpload, wifi,
     4.9, 0.1, never, 0, never, never, 4.9 + 30, 0.45},
    {"UploadOverALineThatComesBackWithinSixtySecondsOfTheLastAcknowledgedByteJustAfterAWake", largeUpload, wifi,
     5.1, 0.1, never, 0, never, never, 5.1 + 30, 0.45},
    // Stays cut: lost 60 s after the last acknowledged byte, whatever the phase of the wake-ups.
    {"UploadOverALineThatStaysCutJustBeforeAWake", largeUpload, wifi, 4.9, 0.1, never, 0, 4.9 + 59, 4.9 + 60.5, never,
     firstTry},
    {"UploadOverALineThatStaysCutJustAfterAWake", largeUpload, wifi, 5.1, 0.1, never, 0, 5.1 + 59, 5.1 + 60.5, never,
     firstTry},
    // Through a relay, which takes everything at once: the ping's answer is awaited from when the line can have
    // carried it on.
    {"IdlePeerThroughARelayThatAnswers", 0, 1e6, never, 0.1, never, 0, never, never, 1e9, 0, 0, tick, true},
    {"IdlePeerThroughARelayThatDropsWhatItReads", 0, 1e6, never, never, never, 0, 55, 60, 1e9, 0, 0, tick, true},
    {"SlowUploadThroughARelayToAPeerThatAnswers", piece, 8000, never, 0.5, never, 0, never, never, 1e9, 0, 0, tick,
     true},
    {"SlowUploadThroughARelayToAPeerThatDropsWhatItReads", piece, 8000, never, never, never, 0, 130, 140, 1e9, 0, 0,
     tick, true},
    // Where the kernel tells nothing of TCP's state, bytes that wait may be on their way: lost 60 s after the last
    // sign of life, as the wake-ups date it.
    {"UploadOverALineCutEighteenSecondsThatComesBackWhereTheKernelTellsNothing", largeUpload, wifi, 3, 0.1, never, 0,
     never, never, 3 + 18, firstTry, 0, tick, false, false},
    {"UploadToAPeerThatReadsNothingWhereTheKernelTellsNothing", piece, 0, never, 0.1, never, 0, 60, 65, 1e9, 0, 0,
     tick, false, false},
    // A message at 1 s whose handler holds the thread until 40 s, while the kernel sends what was written; the
    // line is cut at 3 s and stays cut. The handler returned long before the bound: lost within 60 s of the last
    // byte acknowledged (3 s), not 30 s after the handler's return.
    {"UploadOverALineCutAsAHandlerHoldsTheThreadUntilFortySeconds", largeUpload, wifi, 3, 0.1, 1, 40, 3 + 55, 3 + 60,
     never, firstTry},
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
    KeepAlive keepAlive(25s, 30s, 30s, 60s, slowestLine);
    keepAlive.start({zero, 0, 0, 0});
    // The first ping comes six ticks after the start.
    for (int wake = 1; wake < 6; ++wake) {
        EXPECT_EQ(keepAlive.wake({zero + wake * 5s, 0, 0, 0}), KeepAlive::Action::none) << wake;
    }
    EXPECT_EQ(keepAlive.wake({zero + 30s, 0, 0, 0}), KeepAlive::Action::ping);
    keepAlive.pingWritten(7, 0);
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
    KeepAlive keepAlive(25s, 30s, 30s, 60s, slowestLine);
    keepAlive.start({zero, 0, 0, 0, 0});
    EXPECT_EQ(keepAlive.wake({zero + 30s, 0, 0, 0, 0}), KeepAlive::Action::ping);
    keepAlive.pingWritten(7, 0);
    // A handler held the thread for 40 s: the answer came, but waits to be read.
    EXPECT_NE(keepAlive.wake({zero + 70s, 0, 7, 0, 2}), KeepAlive::Action::lost);
    EXPECT_NE(keepAlive.wake({zero + 95s, 0, 7, 0, 2}), KeepAlive::Action::lost);
}

TEST(KeepAliveClock, AsksForNoPingWhileTheLastOneWaitsToBeWrittenEvenWhenAnswered)
{
    const Clock::time_point zero{};
    KeepAlive keepAlive(25s, 30s, 30s, 60s, slowestLine);
    keepAlive.start({zero, 0, 0, 0});
    EXPECT_EQ(keepAlive.wake({zero + 30s, 0, 0, 0}), KeepAlive::Action::ping);
    // The peer speaks while the ping waits behind a write that takes a minute.
    EXPECT_EQ(keepAlive.wake({zero + 35s, 1, 100, 50}), KeepAlive::Action::none);
    EXPECT_EQ(keepAlive.wake({zero + 65s, 2, 200, 50}), KeepAlive::Action::none);
    keepAlive.pingWritten(300, 200);
    EXPECT_EQ(keepAlive.wake({zero + 70s, 2, 300, 0}), KeepAlive::Action::ping);
}

TEST(KeepAliveClock, AwaitsALineThatHoldsWhatWasSentUpToTheLossBound)
{
    const Clock::time_point zero{};
    KeepAlive keepAlive(25s, 30s, 30s, 60s, slowestLine);
    keepAlive.start({zero, 0, 100, 0});
    EXPECT_EQ(keepAlive.lookBy(), Clock::time_point::max());
    // 100 bytes wait from 1 s on, on their way: looked at again at 60 s of the last sign, and lost then.
    EXPECT_EQ(keepAlive.wake({zero + 1s, 0, 200, 100, 0, 2}), KeepAlive::Action::none);
    EXPECT_NE(keepAlive.wake({zero + 31s, 0, 200, 100, 0, 2}), KeepAlive::Action::lost);
    EXPECT_EQ(keepAlive.lookBy(), zero + 60s);
    EXPECT_EQ(keepAlive.wake({zero + 59s, 0, 200, 100, 0, 2}), KeepAlive::Action::none);
    EXPECT_EQ(keepAlive.wake({zero + 60s, 0, 200, 100, 0, 2}), KeepAlive::Action::lost);
    // Held back by the peer's window, nothing on its way: a peer that reads nothing, lost at the stall limit.
    KeepAlive reading(25s, 30s, 30s, 60s, slowestLine);
    reading.start({zero, 0, 100, 0});
    EXPECT_EQ(reading.wake({zero + 1s, 0, 200, 100, 0, 0}), KeepAlive::Action::none);
    EXPECT_EQ(reading.wake({zero + 31s, 0, 200, 100, 0, 0}), KeepAlive::Action::lost);
}

TEST(KeepAliveClock, AwaitsALineThatCameBackAndAcknowledgedOnlyASegment)
{
    // As a slow line showed under load: the line came back, TCP's try was answered for one segment (which set
    // its count of tries back to none), and its next try, a backed-off time-out later, came 13 s after the
    // stall limit.
    const Clock::time_point zero{};
    KeepAlive keepAlive(25s, 30s, 30s, 60s, slowestLine);
    keepAlive.start({zero, 0, 100000, 0});
    EXPECT_EQ(keepAlive.wake({zero + 5s, 0, 200000, 100000, 0, 60}), KeepAlive::Action::none);
    EXPECT_NE(keepAlive.wake({zero + 35s, 0, 200000, 100000, 0, 60}), KeepAlive::Action::lost);
    // One segment is acknowledged at 38.2 s, the rest waits for TCP's try at 81 s.
    for (int wake = 0; wake < 8; ++wake) {
        EXPECT_NE(keepAlive.wake({zero + 38200ms + wake * 5s, 0, 200000, 98552, 0, 59}), KeepAlive::Action::lost)
            << wake;
    }
    // Answered at 81.1 s.
    EXPECT_NE(keepAlive.wake({zero + 81100ms, 0, 200000, 50000, 0, 30}), KeepAlive::Action::lost);
}

TEST(KeepAliveClock, CountsAMessageThatWaitedBehindAHandlerFromBeforeTheHandler)
{
    // As a slow line showed: a message at 0 s whose handler holds the thread 30 s; a second message arrives at
    // 0.2 s and waits unread behind it; the line is cut at 0.5 s and stays cut. The handler returned long before
    // the bound: lost within 35 s of its return, not 60 s after the second message was read.
    const Clock::time_point zero{};
    KeepAlive keepAlive(25s, 30s, 30s, 60s, slowestLine);
    keepAlive.start({zero, 0, 0, 0});
    keepAlive.messageRead(zero);
    keepAlive.messageRead(zero + 30s);
    std::uint64_t written = 0;
    std::optional<double> lost;
    for (double t = 30; t < 200 && !lost;) {
        const bool pinged = written > 0;
        // The kernel dates the second message's arrival.
        const KeepAliveView view{zero + std::chrono::duration_cast<Clock::duration>(Seconds(t)), 2, written,
                                 written, 0, pinged ? 1u : 0u,
                                 std::chrono::duration_cast<Clock::duration>(Seconds(t - 0.2))};
        switch (keepAlive.wake(view)) {
        case KeepAlive::Action::lost: lost = t; break;
        case KeepAlive::Action::ping:
            keepAlive.pingWritten(written + pingBytes, written);
            written += pingBytes;
            break;
        case KeepAlive::Action::none: break;
        }
        t = std::min(t + tick, Seconds(keepAlive.lookBy() - zero).count());
    }
    ASSERT_TRUE(lost) << "never found lost";
    EXPECT_LE(*lost, 30 + 35);
}

TEST(KeepAliveClock, TakesNoAcknowledgementThatTakesNothingForASignOfLife)
{
    // A peer short of memory drops what is on its way and answers each of TCP's tries with a zero window: its
    // acknowledgements come, but take nothing. Bytes last taken at 4.9 s: lost at 64.9 s.
    const Clock::time_point zero{};
    KeepAlive keepAlive(25s, 30s, 30s, 60s, slowestLine);
    keepAlive.start({zero, 0, 100, 0});
    EXPECT_EQ(keepAlive.wake({zero + 5s, 0, 300, 100, 0, 1, 100ms}), KeepAlive::Action::none);
    std::optional<Clock::time_point> lost;
    for (auto now = zero + 10s; now < zero + 200s && !lost; now = std::min(now + 5s, keepAlive.lookBy())) {
        if (keepAlive.wake({now, 0, 300, 100, 0, 1, 100ms}) == KeepAlive::Action::lost) {
            lost = now;
        }
    }
    ASSERT_TRUE(lost) << "never found lost";
    EXPECT_EQ(*lost, zero + 64900ms);
}

TEST(KeepAliveClock, AsksForAnotherPingWhenOneFailed)
{
    const Clock::time_point zero{};
    KeepAlive keepAlive(25s, 30s, 30s, 60s, slowestLine);
    keepAlive.start({zero, 0, 0, 0});
    EXPECT_EQ(keepAlive.wake({zero + 30s, 0, 0, 0}), KeepAlive::Action::ping);
    keepAlive.pingFailed();
    EXPECT_EQ(keepAlive.wake({zero + 60s, 0, 0, 0}), KeepAlive::Action::ping);
}

} // namespace
