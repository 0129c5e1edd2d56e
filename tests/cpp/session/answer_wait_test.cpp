#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "fake_transport.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/answer_wait.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "ostrel_link_json/link_ll_session_timings.hpp"
#include "ostrel_link_json/ping_ledger.hpp"
#include "session_test_access.hpp"
#include "support/interruptible_call.hpp"
#include "support/named_case.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

namespace {

// Table cases print by their names (support/named_case.hpp).
using ::PrintTo;

constexpr double never = 1e9;

// A question and its answer on a line, with time as a value: the question's
// `asked` bytes leave at 0 and cross the line at `rate` bytes a second, each
// reaching the workstation `delay` seconds after it left and acknowledged
// `delay` later; the workstation answers `thinks` seconds after the whole
// question came, with `answer` bytes, which cross the line the same way but
// stop after `answerStopsAfter` of them. Besides, the workstation sends a
// small message of its own every `eventsEvery` seconds. The wait's first look
// sends a ping behind the question, which crosses the line behind it; the
// workstation answers it as it comes (unless it answers no pings), its answer
// coming back `delay` later. Through a relay the library's TCP peer takes
// everything at once and carries it on as the line does. Where the
// workstation floods control frames of `floodBytes` bytes a second from 0 on,
// faster than the library reads, at `readBytes` a second, the library reads
// all it sends that much behind: what it sent at x, it reads at x times the
// flood's rate over the reading's. The wait looks first at its first look
// after 0, then when each look says.
struct LineCase {
    const char* name;
    double asked;
    double answer;
    double rate;
    double delay;
    double thinks;
    double timeout;
    // The wait ends answered, or timed out within [endsFrom, endsBy].
    bool answered;
    double endsFrom = 0;
    double endsBy = 0;
    double answerStopsAfter = never;
    double eventsEvery = never;
    // The line tells nothing (no connection), or the question never leaves the library.
    bool lineTells = true;
    bool questionLeaves = true;
    // The line is cut at that time: nothing crosses it from then on.
    double cutAt = never;
    // The answer's own bytes are seen as they come (a download's).
    bool answerBytesSeen = false;
    bool relay = false;
    bool answersPings = true;
    // The kernel tells TCP's state (TCP_INFO); its smoothed round trip, where
    // not the line's (one from before the line's delay grew).
    bool kernelTells = true;
    double roundTrip = -1;
    double floodBytes = 0;
    double readBytes = never;
};

struct Outcome {
    bool answered = false;
    double endedAt = 0;
};

constexpr double pingBytes = 12;

Outcome run(const LineCase& c)
{
    const Clock::time_point zero{};
    const auto at = [&](double s) { return zero + std::chrono::duration_cast<Clock::duration>(Seconds(s)); };
    const auto seconds = [](double s) { return std::chrono::duration_cast<Clock::duration>(Seconds(s)); };
    // Bytes that left by t and crossed the line (before any cut).
    const auto crossed = [&](double bytes, double leftAt, double t) {
        return std::clamp(c.rate * (std::min(t, c.cutAt) - leftAt), 0.0, bytes);
    };
    const double questionArrives = c.asked / c.rate + c.delay;
    const double answerLeaves = c.thinks < never ? questionArrives + c.thinks : never;
    const double answerBegins = answerLeaves + c.delay;
    const double answerBytes = std::min(c.answer, c.answerStopsAfter);
    const double answerEnds = answerBegins + c.answer / c.rate;
    const bool answerWhole = answerBytes == c.answer && answerEnds < c.cutAt;
    const double firstLook = Seconds(AnswerWait::firstLook(seconds(c.timeout))).count();
    // The ping behind the question, written at the first look: it leaves once the question has.
    const double pingWritten = firstLook;
    const double pingLeaves = std::max(pingWritten, c.asked / c.rate);
    const double pingArrives = pingLeaves + pingBytes / c.rate + c.delay;
    const bool pingCrosses = c.questionLeaves && pingArrives - c.delay < c.cutAt;
    const double pingAnswered = pingCrosses && c.answersPings && pingArrives + c.delay < c.cutAt
                                    ? pingArrives + c.delay
                                    : never;
    const double sent = c.questionLeaves ? c.asked + (pingWritten < never ? pingBytes : 0) : 0;
    // When the library reads what came at x, and what it has read by t came by when.
    const double behind = c.floodBytes > c.readBytes ? c.floodBytes / c.readBytes : 1;
    const auto readAt = [&](double x) { return x * behind; };
    const auto cameBy = [&](double t) { return t / behind; };
    const auto reading = [&](double t) -> std::optional<LineReading> {
        if (!c.lineTells) {
            return std::nullopt;
        }
        LineReading line;
        const double written = c.questionLeaves ? c.asked + (t >= pingWritten ? pingBytes : 0) : 0;
        // The library's TCP peer acknowledges the bytes as they cross the line,
        // a round trip after they left, until the last or the cut; a relay at once.
        const double acknowledged = c.relay ? written : std::min(written, crossed(sent, c.delay, t - c.delay));
        line.acknowledged = static_cast<std::uint64_t>(acknowledged);
        line.unacknowledged = static_cast<std::uint64_t>(written - acknowledged);
        if (c.questionLeaves && t >= pingWritten) {
            line.sincePingCarried = at(t) - latestArrival(at(pingWritten), static_cast<std::uint64_t>(c.asked),
                                                          LinkLlSessionTimings{}.slowestLine);
            line.pingTaken = acknowledged >= written;
        }
        if (t >= readAt(pingAnswered)) {
            line.sinceAnswered = seconds(t - readAt(pingAnswered));
        }
        if (c.floodBytes > 0) {
            line.read = static_cast<std::uint64_t>(c.floodBytes * cameBy(t));
            line.unread = static_cast<std::uint64_t>(c.floodBytes * t) - line.read;
            line.sinceReceived = 0s;
        }
        if (c.kernelTells) {
            const double acknowledgedFrom = c.relay ? 0 : 2 * c.delay;
            const double acknowledgedUntil =
                c.relay ? t : std::min(sent / c.rate + 2 * c.delay, c.cutAt + c.delay);
            const bool acknowledging =
                c.questionLeaves && t >= acknowledgedFrom && acknowledgedUntil >= acknowledgedFrom;
            line.sinceAcknowledged = seconds(acknowledging ? t - std::min(t, acknowledgedUntil) : never);
            line.roundTrip = seconds(c.roundTrip >= 0 ? c.roundTrip : 2 * c.delay);
        }
        // The last message bytes that came: of the answer as it arrives, or of the last event.
        double lastCame = -never;
        const double answerCame = crossed(answerBytes, answerBegins, cameBy(t));
        if (answerCame > 0) {
            lastCame = answerBegins + answerCame / c.rate;
            line.arriving = answerCame < answerBytes || answerBytes < c.answer;
        }
        if (c.eventsEvery < never) {
            lastCame = std::max(lastCame, std::floor(cameBy(t) / c.eventsEvery) * c.eventsEvery);
        }
        if (lastCame > -never) {
            line.sinceMessageBytes = seconds(t - readAt(lastCame));
        }
        return line;
    };
    AnswerWait wait(seconds(c.timeout), AnswerWait::firstLook(seconds(c.timeout)));
    Clock::time_point now = at(firstLook);
    for (int look = 0; look < 100000; ++look) {
        const double t = Seconds(now - zero).count();
        if (answerWhole && t >= readAt(answerEnds)) {
            return {true, readAt(answerEnds)};
        }
        std::optional<Clock::time_point> bytesAt;
        if (c.answerBytesSeen && cameBy(t) > answerBegins) {
            bytesAt = at(readAt(std::min(cameBy(t), answerBegins + crossed(answerBytes, answerBegins, cameBy(t)) / c.rate)));
        }
        const auto next = wait.look(now, reading(t), bytesAt);
        if (!next) {
            return {false, t};
        }
        EXPECT_GT(*next, now);
        now = *next;
    }
    ADD_FAILURE() << "the wait looks on for good";
    return {};
}

// 2 Mbit/s, and 1 Mbit/s, in bytes a second.
constexpr double home = 250000;
constexpr double vpn = 125000;
constexpr double piece = 524300;
// What the slowest line awaited takes to carry a piece, with its headers.
const double pieceAtTheSlowest =
    Seconds(latestArrival(Clock::time_point{}, static_cast<std::uint64_t>(piece), LinkLlSessionTimings{}.slowestLine) -
            Clock::time_point{})
        .count();
// The bytes a second that a line of 64 kbit/s carries of what TCP sends, segments of 1500 bytes: over IPv4
// (52 bytes of headers with TCP's timestamps each), over IPv6 (72), and through a tunnel over IPv6 (152).
constexpr double ipv4At64k = 8000.0 * 1448 / 1500;
constexpr double ipv6At64k = 8000.0 * 1428 / 1500;
constexpr double tunnelAt64k = 8000.0 * 1348 / 1500;

const LineCase lineCases[] = {
    {"AnswerInTimeOnAFastLine", 200, 500, 1e8, 0.0001, 0.5, 1, true},
    // The workstation answers the ping at 0.05 s.
    {"NoAnswerOnAFastLineEndsATimeOutAfterThePingsAnswer", 200, 0, 1e8, 0.0001, never, 1, false, 1.05, 1.051},
    {"QuestionThatTheLineTakesLongerToCarryThanTheTimeOut", piece, 100, home, 0.02, 0.05, 1, true},
    {"NoAnswerToAQuestionThatTookLongToCarry", piece, 0, home, 0.02, never, 1, false, 3.13, 3.15},
    {"AnswerThatTheLineTakesLongerToBringThanTheTimeOut", 100, 220000, vpn, 0.025, 0.1, 1, true},
    {"AnswerOnAFarLineAfterMoreThanTheTimeOut", 100, 100, 1e6, 0.7, 0.2, 1, true},
    {"NoAnswerOnAFarLineEndsATimeOutAfterThePingsAnswer", 100, 0, 1e6, 0.7, never, 1, false, 2.45, 2.5},
    {"AnswerWhoseBytesStopEndsATimeOutAfterTheLast", 100, 1e6, vpn, 0.025, 0.1, 1, false, 5.15, 5.21, 5e5},
    {"MessagesThatComeOneByOneHoldNoWait", 100, 0, 1e8, 0.0001, never, 1, false, 1.05, 1.16, never, 0.02},
    {"NoConnectionEndsAtTheTimeOutFromTheSending", piece, 100, home, 0.02, 0.05, 1, false, 1.0, 1.0, never, never,
     false},
    {"QuestionThatNeverLeavesTheLibraryEndsAtTheTimeOut", 100, 0, 1e6, 0.01, never, 1, false, 1.0, 1.001, never,
     never, true, false},
    {"QuestionOnALineCutOnItsWayEndsATimeOutAfterTheLastByteAcknowledged", piece, 100, home, 0.02, 0.05, 1, false,
     2.5, 2.6, never, never, true, true, 1.5},
    {"QuestionOnALineCutBeforeItLeftEndsAtTheTimeOut", 100, 100, 1e6, 0.01, 0.05, 1, false, 1.0, 1.07, never,
     never, true, true, 0},
    {"DownloadWhoseBytesKeepComingBeyondItsTimeOut", 100, 4e6, 32000, 0.1, 0.5, 120, true, 0, 0, never, never, true,
     true, never, true},
    {"DownloadWhoseBytesStopEndsItsTimeOutAfterTheLast", 100, 4e6, 32000, 0.1, 0.5, 120, false, 183.2, 183.21, 2e6,
     never, true, true, never, true},
    // Through a relay, which acknowledges everything at once: only the workstation's answer to the ping tells.
    {"QuestionThatARelayTookButTheLineTakesLongerToCarryThanTheTimeOut", piece, 100, home, 0.02, 0.05, 1, true, 0, 0,
     never, never, true, true, never, false, true},
    {"NoAnswerToAQuestionThatARelayTookAndTheLineCarriedLong", piece, 0, home, 0.02, never, 1, false, 3.13, 3.15,
     never, never, true, true, never, false, true},
    // A workstation that answers no ping (stopped, or reading and dropping everything): taken to have the question
    // once the slowest line awaited can have carried it.
    {"NoAnswerFromAWorkstationThatAnswersNoPingsBehindARelay", 200, 0, 1e8, 0.0001, never, 1, false, 1.05, 1.1, never,
     never, true, true, never, false, true, false},
    {"NoAnswerToAPieceFromAWorkstationThatAnswersNoPingsBehindARelay", piece, 0, home, 0.02, never, 1, false,
     0.05 + pieceAtTheSlowest + 0.999, 0.05 + pieceAtTheSlowest + 1.06, never, never, true, true, never, false, true,
     false},
    {"NoAnswerToAPieceFromAWorkstationThatAnswersNoPings", piece, 0, home, 0.02, never, 1, false,
     0.05 + pieceAtTheSlowest + 0.999, 0.05 + pieceAtTheSlowest + 1.06, never, never, true, true, never, false, false,
     false},
    // Through a relay onto a line of 64 kbit/s, the slowest awaited, that carries the headers of each segment:
    // the workstation answers the ping behind the piece as it comes.
    {"AnswerToAPieceThroughARelayOntoA64kbitLineOverIpv4", piece, 100, ipv4At64k, 0.02, 0.05, 1, true, 0, 0, never,
     never, true, true, never, false, true},
    {"AnswerToAPieceThroughARelayOntoA64kbitLineOverIpv6", piece, 100, ipv6At64k, 0.02, 0.05, 1, true, 0, 0, never,
     never, true, true, never, false, true},
    {"AnswerToAPieceThroughARelayOntoA64kbitLineThroughATunnel", piece, 100, tunnelAt64k, 0.02, 0.05, 1, true, 0, 0,
     never, never, true, true, never, false, true},
    // Connected on a clean line that has grown to 400 ms each way since: TCP's smoothed round trip is the old one.
    {"AnswerOnALineWhoseRoundTripGrewSinceConnecting", 100, 100, 1e6, 0.4, 0.5, 1, true, 0, 0, never, never, true,
     true, never, false, false, true, true, 0.0002},
    // Where the kernel tells nothing of TCP's state (TCP_INFO refused).
    {"QuestionThatTheLineTakesLongerToCarryThanTheTimeOutWhereTheKernelTellsNothing", piece, 100, home, 0.02, 0.05, 1,
     true, 0, 0, never, never, true, true, never, false, false, true, false},
    {"NoAnswerOnAFastLineWhereTheKernelTellsNothing", 200, 0, 1e8, 0.0001, never, 1, false, 1.05, 1.051, never, never,
     true, true, never, false, false, true, false},
    // The answer stops between its fragments; the workstation's answers to the keep-alive's pings, every 30 s,
    // bring no bytes of it (the transport's line meter tests that): a time-out of 40 s ends the wait a time-out
    // after the answer's last byte.
    {"AnswerThatStopsBetweenFragmentsWhileTheWorkstationAnswersPings", 100, 1e6, vpn, 0.025, 0.1, 40, false, 44.15,
     44.21, 5e5},
    // The workstation floods pings (60 kB/s) that the library reads at two thirds of their pace, so that bytes
    // always wait unread; its answer to the ping behind the question is read at 0.075 s. What had come by the
    // time-out, at 1.075 s, may hold an answer sent in time: it is read by 1.613 s. What came later holds nothing.
    {"NoAnswerWhileTheLibraryReadsBehindAFloodOfPingsEndsOnceItHasReadWhatCameByTheTimeOut", 200, 0, 1e8, 0.0001,
     never, 1, false, 1.61, 1.63, never, never, true, true, never, false, false, true, true, -1, 60000, 40000},
    {"AnswerInTimeThatTheLibraryReadsBehindAFloodOfPingsPastTheTimeOut", 200, 500, 1e8, 0.0001, 0.9, 1, true, 0, 0,
     never, never, true, true, never, false, false, true, true, -1, 60000, 40000},
};

class AnswerWaitOnALine : public testing::TestWithParam<LineCase> {};

TEST_P(AnswerWaitOnALine, CountsTheWorkstationsSilenceNotTheLinesSlowness)
{
    const LineCase& c = GetParam();
    const Outcome outcome = run(c);
    EXPECT_EQ(outcome.answered, c.answered) << "ended at " << outcome.endedAt << " s";
    if (!c.answered) {
        EXPECT_GE(outcome.endedAt, c.endsFrom);
        EXPECT_LE(outcome.endedAt, c.endsBy);
    }
}

INSTANTIATE_TEST_SUITE_P(Line, AnswerWaitOnALine, testing::ValuesIn(lineCases), CaseName{});

// The session's time-outs on a line whose readings the test sets, on the
// clock of its time-outs (ManualClock), which moves only as they are fired.
struct SessionOnALine {
    SessionOnALine()
    {
        world->script.line = [this](SendTicket) -> std::optional<LineReading> {
            std::lock_guard lock(mutex);
            if (!line) {
                return std::nullopt;
            }
            return line(world->clock.nowMs());
        };
        world->script.responder = [this](FakeTransport&, const boost::json::object& request) {
            std::lock_guard lock(mutex);
            requestIds.push_back(std::string(request.at("request_id").as_string()));
        };
        EXPECT_EQ(session->connect(), ErrorObject{});
    }

    void set(LineReading reading) { set([reading](std::int64_t) { return reading; }); }

    // A reading by the time of the look, in milliseconds on the session's clock.
    void set(std::function<LineReading(std::int64_t)> reading)
    {
        std::lock_guard lock(mutex);
        line = std::move(reading);
    }

    std::string requestId(std::size_t index)
    {
        std::lock_guard lock(mutex);
        return requestIds.at(index);
    }

    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    std::unique_ptr<LinkJsonSession> session = makeFakeSession(world);
    std::mutex mutex;
    // Guarded by mutex.
    std::function<LineReading(std::int64_t)> line;
    std::vector<std::string> requestIds;
};

LineReading onItsWay(std::uint64_t acknowledged)
{
    LineReading line;
    line.acknowledged = acknowledged;
    line.unacknowledged = 1000;
    line.sinceAcknowledged = 0s;
    return line;
}

// The ping behind the request, taken by the library's TCP peer; the slowest
// line awaited would have carried it on `sinceCarried` ago.
LineReading pingTaken(LineReading::Duration sinceCarried)
{
    LineReading line;
    line.sincePingCarried = sinceCarried;
    line.pingTaken = true;
    line.acknowledged = 5000;
    return line;
}

// The workstation answered the ping behind the request `since` ago.
LineReading answered(LineReading::Duration since)
{
    LineReading line = pingTaken(since);
    line.sinceAnswered = since;
    return line;
}

// Moves the clock to the next time-out due and fires it; its duration.
int fireNext(ManualClock& clock)
{
    const auto pending = clock.pending();
    EXPECT_FALSE(pending.empty()) << "no time-out waits";
    const std::int64_t before = clock.nowMs();
    EXPECT_TRUE(clock.fireNext());
    return static_cast<int>(clock.nowMs() - before);
}

// A request with a time-out of 1 s; its reply comes through the future.
std::future<boost::json::object> requestOnTheLine(SessionOnALine& connected)
{
    auto replied = std::make_shared<std::promise<boost::json::object>>();
    auto reply = replied->get_future();
    connected.session->sendRequestAsync(
        boost::json::object{{"do", "/WAVE/append"}},
        [replied](boost::json::object&& r) { replied->set_value(std::move(r)); }, 1000);
    return reply;
}

TEST(RequestTimeOutOnALine, CountsFromTheWorkstationsAnswerToThePingBehindTheRequest)
{
    SessionOnALine connected;
    connected.set(onItsWay(0));
    auto reply = requestOnTheLine(connected);
    ManualClock& clock = connected.world->clock;
    // Looked at soon, and again while the line acknowledges its bytes.
    EXPECT_EQ(fireNext(clock), 50);
    connected.set(onItsWay(1000));
    EXPECT_EQ(fireNext(clock), 50);
    connected.set(answered(0ms));
    EXPECT_EQ(fireNext(clock), 50);
    EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
    // Answered at 0.15 s, it has 1 s from then.
    EXPECT_EQ(fireNext(clock), 1000);
    ASSERT_EQ(reply.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(clock.nowMs(), 1150);
    EXPECT_EQ(reply.get().at("error").at("code"), "OPERATION_TIMED_OUT");
    EXPECT_TRUE(clock.pending().empty());
}

TEST(RequestTimeOutOnALine, EndsWhenTheLineMovesNothingOfTheRequestForTheTimeOut)
{
    SessionOnALine connected;
    connected.set(onItsWay(0));
    auto reply = requestOnTheLine(connected);
    ManualClock& clock = connected.world->clock;
    while (reply.wait_for(0s) != std::future_status::ready && clock.nowMs() < 5000) {
        fireNext(clock);
    }
    ASSERT_EQ(reply.wait_for(0s), std::future_status::ready);
    // Last acknowledged as the first look came.
    EXPECT_EQ(clock.nowMs(), 1050);
    EXPECT_EQ(reply.get().at("error").at("code"), "OPERATION_TIMED_OUT");
}

TEST(RequestTimeOutOnALine, CountsFromWhenTheSlowestLineCanHaveCarriedItWhereTheWorkstationAnswersNoPing)
{
    SessionOnALine connected;
    ManualClock& clock = connected.world->clock;
    // Written at 0.05 s and taken by the library's TCP peer, a relay perhaps, behind a second's worth of the
    // slowest line awaited.
    connected.set([](std::int64_t nowMs) { return pingTaken(std::chrono::milliseconds(nowMs - 1050)); });
    auto reply = requestOnTheLine(connected);
    while (reply.wait_for(0s) != std::future_status::ready && clock.nowMs() < 5000) {
        fireNext(clock);
    }
    ASSERT_EQ(reply.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(clock.nowMs(), 2050);
    EXPECT_EQ(reply.get().at("error").at("code"), "OPERATION_TIMED_OUT");
}

TEST(RequestTimeOutOnALine, EndsNothingOnceTheReplyHasCome)
{
    SessionOnALine connected;
    connected.set(onItsWay(0));
    auto reply = requestOnTheLine(connected);
    ManualClock& clock = connected.world->clock;
    EXPECT_EQ(fireNext(clock), 50);
    connected.world->transport().deliverText(boost::json::serialize(
        boost::json::object{{"type", "REPLY"}, {"request_id", connected.requestId(0)}, {"status", "SUCCESS"}}));
    connected.world->transport().drain();
    EXPECT_EQ(reply.get().at("status"), "SUCCESS");
    fireNext(clock);
    EXPECT_TRUE(clock.pending().empty());
}

TEST(JobStartTimeOutOnALine, CountsFromTheWorkstationsAnswerToThePingBehindTheStart)
{
    SessionOnALine connected;
    connected.session->setRequestTimeout(1000);
    std::promise<boost::json::object> ended;
    auto jobDone = ended.get_future();
    connected.set(onItsWay(0));
    connected.session->doControlJob("sleep", {}, [&](boost::json::object&& message) { ended.set_value(message); }, {},
                                    {}, JobOptions{}, nullptr);
    ManualClock& clock = connected.world->clock;
    EXPECT_EQ(fireNext(clock), 50);
    connected.set(answered(0ms));
    EXPECT_EQ(fireNext(clock), 50);
    EXPECT_EQ(jobDone.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(fireNext(clock), 1000);
    ASSERT_EQ(jobDone.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(jobDone.get().at("error").at("code"), "OPERATION_TIMED_OUT");
}

// A download whose bytes come at once and 50 ms later, and then, or not, the rest.
struct DownloadCase {
    const char* name;
    bool restComes;
    ErrorCodeEnum ended;
    // On the clock of the time-outs.
    std::int64_t endedAtMs;
};

class DownloadTimeOutOnALine : public testing::TestWithParam<DownloadCase> {};

TEST_P(DownloadTimeOutOnALine, CountsTheSilenceOfItsBytes)
{
    const DownloadCase& c = GetParam();
    SessionOnALine connected;
    connected.world->script.binaryPiece = 1;
    auto download = std::async(std::launch::async, [&] {
        Resource resource = Resource::fromId(ResourceTypeEnum::WAVE, "r-1");
        resource.size = 5;
        std::string bytes;
        ErrorObject error = connected.session->retrieveFullResource(resource, bytes, 0);
        return std::pair(error, bytes);
    });
    ManualClock& clock = connected.world->clock;
    // The first look of the download's clock (120 s), which also bounds its reply.
    ASSERT_TRUE(clock.waitForPending(1));
    FakeTransport& transport = connected.world->transport();
    transport.deliverText(boost::json::serialize(
        boost::json::object{{"type", "REPLY"}, {"request_id", connected.requestId(0)}, {"status", "SUCCESS"}}));
    transport.deliverBinaryStart("ab");
    transport.drain();
    EXPECT_EQ(fireNext(clock), 50);
    transport.deliverBinaryMore("c");
    transport.drain();
    // At 120 s its bytes came 119.95 s ago: it waits until 120.05 s.
    EXPECT_EQ(fireNext(clock), 119950);
    EXPECT_EQ(download.wait_for(0s), std::future_status::timeout);
    if (c.restComes) {
        transport.deliverBinaryRest("de");
        transport.drain();
    }
    EXPECT_EQ(fireNext(clock), 50);
    ASSERT_EQ(download.wait_for(5s), std::future_status::ready);
    const auto [error, bytes] = download.get();
    EXPECT_EQ(error.code, c.ended);
    EXPECT_EQ(clock.nowMs(), c.endedAtMs);
    if (c.restComes) {
        EXPECT_EQ(bytes, "abcde");
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, DownloadTimeOutOnALine,
                         testing::Values(DownloadCase{"WhoseRestComesBeforeItsBytesAreSilentForTheTimeOut", true,
                                                      ErrorCodeEnum::NONE, 120050},
                                         DownloadCase{"WhoseBytesStop", false, ErrorCodeEnum::OPERATION_TIMED_OUT,
                                                      120050}),
                         CaseName{});

// What a call ended before its answer came keeps, for as long as its request
// would have waited for that answer, and no less than that from its end: the
// late start of a run given up (a request time-out), or the download turn of
// a download ended before its bytes (three, within its own silence).
enum class Kept { lateStart, downloadTurn };
enum class Ending { timedOut, cancelled, interrupted };

// Whether the session still keeps what the call ended left behind.
bool stillKept(LinkJsonSession& session, Kept kept)
{
    return kept == Kept::lateStart ? LinkJsonSessionTestAccess::lateStartCount(session) > 0
                                   : LinkJsonSessionTestAccess::endedDownloadHoldsTheTurn(session);
}

// The call that leaves the keep once it ends before its answer: the start of
// the job's run, or the download of a resource of 5 bytes.
ErrorObject keptCall(LinkJsonSession& session, OcvJob& job, Kept kept)
{
    if (kept == Kept::lateStart) {
        return session.doJob(job);
    }
    Resource resource = Resource::fromId(ResourceTypeEnum::WAVE, "r-1");
    resource.size = 5;
    std::string bytes;
    return session.retrieveFullResource(resource, bytes, 0);
}

// The line moves the request (its bytes acknowledged as they cross) until
// `answeredAtMs`, when the workstation answers the ping behind it; `stuck`:
// it takes nothing at all. The call ends at `endsAtMs`, by its time-out or
// by the test. The
// keep is still there at `keptAtMs` and gone within [goneFromMs, goneByMs];
// where `bytesAtMs` is given, the ended download's bytes come then.
struct KeepCase {
    const char* name;
    Kept kept;
    Ending ending;
    int timeoutMs;
    std::int64_t answeredAtMs;
    std::int64_t endsAtMs;
    std::int64_t keptAtMs;
    std::int64_t goneFromMs;
    std::int64_t goneByMs;
    std::optional<std::int64_t> bytesAtMs = std::nullopt;
    bool stuck = false;
    // A relay takes the ping at `answeredAtMs` and the workstation answers none.
    bool relay = false;
};

class KeepOnALine : public testing::TestWithParam<KeepCase> {};

TEST_P(KeepOnALine, LastsAsTheRequestsOwnWaitAndNoLessFromTheCallsEnd)
{
    const KeepCase& c = GetParam();
    SessionOnALine connected;
    connected.session->setRequestTimeout(c.timeoutMs);
    connected.set([&c](std::int64_t nowMs) {
        if (c.stuck) {
            LineReading line = onItsWay(0);
            line.sinceAcknowledged = std::chrono::milliseconds(nowMs);
            return line;
        }
        if (nowMs < c.answeredAtMs) {
            return onItsWay(static_cast<std::uint64_t>(nowMs));
        }
        const auto since = std::chrono::milliseconds(nowMs - c.answeredAtMs);
        return c.relay ? pingTaken(since) : answered(since);
    });
    ManualClock& clock = connected.world->clock;
    const auto keeps = [&] { return stillKept(*connected.session, c.kept); };
    OcvJob job(OcvParameters{1, 10}, {}, {});
    InterruptibleCall<ErrorObject> call([&] { return keptCall(*connected.session, job, c.kept); });
    ASSERT_TRUE(clock.waitForPending(1));
    // The test's own moments, on the session's clock.
    const auto marks = clock.timers();
    std::optional<ErrorObject> ended;
    if (c.ending != Ending::timedOut) {
        marks->startTimeout(static_cast<int>(c.endsAtMs), [&] {
            if (c.ending == Ending::cancelled) {
                connected.session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
            } else {
                call.interrupt();
            }
            ended = call.ended();
        });
    }
    std::optional<bool> keptThen;
    marks->startTimeout(static_cast<int>(c.keptAtMs), [&] { keptThen = keeps(); });
    if (c.bytesAtMs) {
        marks->startTimeout(static_cast<int>(*c.bytesAtMs), [&] {
            connected.world->transport().deliverBinary("abcde");
            connected.world->transport().drain();
        });
    }
    while (!ended && clock.nowMs() < c.endsAtMs) {
        fireNext(clock);
    }
    if (c.ending == Ending::timedOut) {
        // Its time-out is due now: the call returns on its own thread before the clock moves on.
        clock.fireDue();
        ended = call.ended();
    }
    ASSERT_TRUE(ended) << "the call did not end";
    EXPECT_EQ(clock.nowMs(), c.endsAtMs);
    EXPECT_NE(ended->code, ErrorCodeEnum::NONE);
    EXPECT_EQ(ended->code == ErrorCodeEnum::OPERATION_TIMED_OUT, c.ending == Ending::timedOut);
    std::optional<std::int64_t> goneAtMs;
    while ((!goneAtMs || !keptThen) && !clock.pending().empty() && clock.nowMs() < 20000) {
        fireNext(clock);
        if (!goneAtMs && !keeps()) {
            goneAtMs = clock.nowMs();
        }
    }
    ASSERT_TRUE(goneAtMs) << "still kept at " << clock.nowMs() << " ms";
    EXPECT_TRUE(keptThen.value_or(false)) << "gone at " << *goneAtMs << " ms";
    EXPECT_GE(*goneAtMs, c.goneFromMs);
    EXPECT_LE(*goneAtMs, c.goneByMs);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, KeepOnALine,
    testing::Values(
        // The start's own wait ended a time-out after the workstation had it: the late start has one from then.
        KeepCase{"LateStartOfAStartThatTimedOut", Kept::lateStart, Ending::timedOut, 1000, 0, 1000, 1950, 2000, 2050},
        KeepCase{"LateStartOfARunCancelledOnceTheWorkstationHadItsStart", Kept::lateStart, Ending::cancelled, 1000,
                 0, 600, 1550, 1600, 1650},
        KeepCase{"LateStartOfARunCancelledWhileTheLineCarriesItsStart", Kept::lateStart, Ending::cancelled, 1000,
                 5000, 600, 5950, 6000, 6050},
        KeepCase{"LateStartOfARunInterruptedWhileTheLineCarriesItsStart", Kept::lateStart, Ending::interrupted, 1000,
                 5000, 600, 5950, 6000, 6050},
        // A line that takes nothing of the start for a time-out ends the start's wait, and so the keep.
        KeepCase{"LateStartOfARunCancelledOnALineThatTakesNothing", Kept::lateStart, Ending::cancelled, 1000, 0, 600,
                 1550, 1600, 1650, std::nullopt, true},
        // Its silence, not its request time-out, ends a download (DownloadRoads): one cancelled holds the turn.
        KeepCase{"HoldOfADownloadCancelledOnceTheWorkstationHadItsRequest", Kept::downloadTurn, Ending::cancelled,
                 600, 0, 600, 2350, 2400, 2450},
        KeepCase{"HoldOfADownloadCancelledOnceTheWorkstationHadItsRequestWhoseBytesCome1500msAfterIt",
                 Kept::downloadTurn, Ending::cancelled, 600, 0, 600, 1450, 1500, 1500, 1500},
        KeepCase{"HoldOfADownloadCancelledWhileTheLineCarriesItsRequest", Kept::downloadTurn, Ending::cancelled,
                 1000, 5000, 600, 7950, 8000, 8050},
        KeepCase{"HoldOfADownloadInterruptedWhileTheLineCarriesItsRequest", Kept::downloadTurn, Ending::interrupted,
                 1000, 5000, 600, 7950, 8000, 8050},
        KeepCase{"HoldOfADownloadCancelledWhileTheLineCarriesItsRequestThenItsBytes", Kept::downloadTurn,
                 Ending::cancelled, 1000, 5000, 600, 3950, 4000, 4000, 4000},
        // A line that takes nothing of the request for the hold's three time-outs gives up the turn.
        KeepCase{"HoldOfADownloadCancelledOnALineThatTakesNothing", Kept::downloadTurn, Ending::cancelled, 1000, 0,
                 600, 3550, 3600, 3650, std::nullopt, true},
        // Through a relay, from when the slowest line awaited can have carried the request on.
        KeepCase{"LateStartOfARunCancelledWhileARelayCarriesItsStart", Kept::lateStart, Ending::cancelled, 1000,
                 5000, 600, 5950, 6000, 6050, std::nullopt, false, true},
        KeepCase{"HoldOfADownloadCancelledWhileARelayCarriesItsRequest", Kept::downloadTurn, Ending::cancelled, 1000,
                 5000, 600, 7950, 8000, 8050, std::nullopt, false, true}),
    CaseName());

// A keep still running while the line carries the request (until 5000 ms) ends
// with the connection: lost at 1000 ms, nothing is kept past the next look.
struct KeepLostCase {
    const char* name;
    Kept kept;
};

class KeepWhenTheConnectionIsLost : public testing::TestWithParam<KeepLostCase> {};

TEST_P(KeepWhenTheConnectionIsLost, EndsWithIt)
{
    const KeepLostCase& c = GetParam();
    SessionOnALine connected;
    connected.session->setRequestTimeout(1000);
    connected.set([](std::int64_t nowMs) {
        return nowMs < 5000 ? onItsWay(static_cast<std::uint64_t>(nowMs))
                            : answered(std::chrono::milliseconds(nowMs - 5000));
    });
    ManualClock& clock = connected.world->clock;
    const auto keeps = [&] { return stillKept(*connected.session, c.kept); };
    OcvJob job(OcvParameters{1, 10}, {}, {});
    InterruptibleCall<ErrorObject> call([&] { return keptCall(*connected.session, job, c.kept); });
    ASSERT_TRUE(clock.waitForPending(1));
    const auto marks = clock.timers();
    std::optional<ErrorObject> ended;
    std::optional<bool> keptBeforeTheLoss;
    marks->startTimeout(600, [&] {
        connected.session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
        ended = call.ended();
    });
    marks->startTimeout(950, [&] { keptBeforeTheLoss = keeps(); });
    marks->startTimeout(1000, [&] {
        connected.world->transport().loseConnection();
        connected.world->transport().drain();
    });
    std::optional<std::int64_t> goneAtMs;
    while (!goneAtMs && !clock.pending().empty() && clock.nowMs() < 20000) {
        fireNext(clock);
        if (clock.nowMs() >= 1000 && !keeps()) {
            goneAtMs = clock.nowMs();
        }
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(keptBeforeTheLoss.value_or(false));
    ASSERT_TRUE(goneAtMs) << "still kept at " << clock.nowMs() << " ms";
    EXPECT_LE(*goneAtMs, 1050);
}

INSTANTIATE_TEST_SUITE_P(Kept, KeepWhenTheConnectionIsLost,
                         testing::Values(KeepLostCase{"LateStart", Kept::lateStart},
                                         KeepLostCase{"DownloadHold", Kept::downloadTurn}),
                         CaseName());

} // namespace

namespace {

// The late start of a run cancelled at 600 ms, the workstation having had its
// start at once, is kept until 1600 ms: its reply at `replyAtMs` gives the job
// its id only while it is kept.
struct LateReplyCase {
    const char* name;
    std::int64_t replyAtMs;
    bool givesTheId;
};

class LateStartReply : public testing::TestWithParam<LateReplyCase> {};

TEST_P(LateStartReply, GivesTheIdOnlyWhileKept)
{
    const LateReplyCase& c = GetParam();
    SessionOnALine connected;
    connected.session->setRequestTimeout(1000);
    connected.set(answered(0s));
    ManualClock& clock = connected.world->clock;
    OcvJob job(OcvParameters{1, 10}, {}, {});
    InterruptibleCall<ErrorObject> call([&] { return connected.session->doJob(job); });
    ASSERT_TRUE(clock.waitForPending(1));
    const auto marks = clock.timers();
    std::optional<ErrorObject> ended;
    marks->startTimeout(600, [&] {
        connected.session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
        ended = call.ended();
    });
    bool replied = false;
    marks->startTimeout(static_cast<int>(c.replyAtMs), [&] {
        connected.world->transport().deliverText(boost::json::serialize(boost::json::object{
            {"type", "REPLY"},
            {"request_id", connected.requestId(0)},
            {"status", "SUCCESS"},
            {"job_info", {{"job_id", "job-7"}, {"status", "PENDING"}}}}));
        connected.world->transport().drain();
        replied = true;
    });
    while (!replied && !clock.pending().empty()) {
        fireNext(clock);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(replied);
    EXPECT_EQ(job.getLastJobId() == "job-7", c.givesTheId) << "id '" << job.getLastJobId() << "'";
    EXPECT_EQ(LinkJsonSessionTestAccess::lateStartCount(*connected.session), 0u);
}

INSTANTIATE_TEST_SUITE_P(Reply, LateStartReply,
                         testing::Values(LateReplyCase{"WhileKept", 1500, true},
                                         LateReplyCase{"AfterTheKeepEnded", 1700, false}),
                         CaseName());

} // namespace

namespace {

// A wait of a 1 s time-out on a line that loses a segment, TCP recovering it
// until `recoveredAt`: each row gives the line at each look, and the wait
// ends at a time within [endsFrom, endsBy], or goes on past `holdsUntil`.
struct RecoveryCase {
    const char* name;
    std::function<LineReading(double)> line;
    double endsFrom = 0;
    double endsBy = 0;
    double holdsUntil = 0;
};

constexpr double recoveredAt = 2.0;

Clock::duration since(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

// A question of 2000 bytes whose segment at byte 300 is lost at 0.3 s: the
// cumulative count stays there until the retransmission comes through at
// `recoveredAt` (it waited behind the line's buffer), while the segments
// behind the lost one are selectively acknowledged as they come (`sacked`)
// or nothing more crosses the line. The ping behind it is answered just after.
LineReading questionRecovered(double t, bool sacked)
{
    LineReading line;
    const double lost = 0.3;
    const bool whole = t >= recoveredAt && sacked;
    line.acknowledged = whole ? 2012 : static_cast<std::uint64_t>(std::min(t, lost) * 1000);
    line.unacknowledged = 2012 - line.acknowledged;
    line.delivered = static_cast<std::uint64_t>((sacked ? std::min(t, recoveredAt) : std::min(t, lost)) * 20);
    line.sinceAcknowledged = since(whole ? 0 : t - std::min(t, sacked ? t : lost));
    line.roundTrip = since(0.04);
    if (whole) {
        line.sincePingCarried = since(t - 0.05);
        line.pingTaken = true;
        if (t >= recoveredAt + 0.05) {
            line.sinceAnswered = since(t - recoveredAt - 0.05);
        }
    }
    return line;
}

// A question answered at once (its ping at 0.1 s), whose answer begins at
// 0.2 s and loses a segment at 0.3 s: what comes after it waits in TCP,
// out of order, until the retransmission fills the hole at `recoveredAt`
// (`recovers`), or nothing more comes from 0.5 s on.
LineReading answerBehindAHole(double t, bool recovers)
{
    LineReading line;
    line.acknowledged = 112;
    line.sincePingCarried = since(t - 0.05);
    line.pingTaken = true;
    line.sinceAnswered = since(t - 0.1);
    line.roundTrip = since(0.04);
    const bool filled = recovers && t >= recoveredAt;
    line.arriving = t >= 0.2;
    line.sinceMessageBytes = t < 0.2 ? Clock::duration::max() : since(filled ? 0 : t - std::min(t, 0.3));
    if (t >= 0.3 && !filled) {
        line.sinceOutOfOrderData = since(recovers ? 0 : t - std::min(t, 0.5));
    }
    return line;
}

// A question whose acknowledgement, and the ping's, wait behind its answer in
// a line back that queues a second of it: nothing more is acknowledged from
// 0.1 s until `acknowledgedAt`, while the answer arrives back to back until
// `answerUntil`.
LineReading acknowledgedBehindTheAnswer(double t, double answerUntil, double acknowledgedAt = recoveredAt)
{
    LineReading line;
    const bool acknowledged = t >= acknowledgedAt;
    line.acknowledged = acknowledged ? 170 : 158;
    line.unacknowledged = acknowledged ? 0 : 12;
    line.delivered = acknowledged ? 2 : 1;
    line.sinceAcknowledged = since(acknowledged ? 0 : t - std::min(t, 0.1));
    line.roundTrip = since(0.6);
    if (acknowledged) {
        line.sincePingCarried = since(t - 0.05);
        line.pingTaken = true;
    }
    line.arriving = t >= 0.1 && t < answerUntil;
    if (t >= 0.1) {
        line.sinceMessageBytes = since(t - std::min(t, answerUntil));
    }
    return line;
}

} // namespace

class RecoveryOnALine : public testing::TestWithParam<RecoveryCase> {};

// TCP's own progress moves the line while it recovers a lost segment, as its
// cumulative count does not: only a line that carries nothing for the
// time-out ends the wait.
TEST_P(RecoveryOnALine, HoldsTheWaitWhileTcpRecovers)
{
    const RecoveryCase& c = GetParam();
    AnswerWait wait(1s, AnswerWait::firstLook(1s));
    const Clock::time_point zero{};
    Clock::time_point now = zero + AnswerWait::firstLook(1s);
    for (;;) {
        const double t = Seconds(now - zero).count();
        if (c.holdsUntil > 0 && t >= c.holdsUntil) {
            return;
        }
        // A wait that never ends fails the row, not the run.
        ASSERT_LT(t, 60) << "still waiting";
        const auto next = wait.look(now, c.line(t));
        if (!next) {
            EXPECT_EQ(c.holdsUntil, 0) << "ended at " << t << " s";
            EXPECT_GE(t, c.endsFrom);
            EXPECT_LE(t, c.endsBy);
            return;
        }
        ASSERT_GT(*next, now);
        now = *next;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Losses, RecoveryOnALine,
    testing::Values(
        RecoveryCase{"QuestionWhoseLaterSegmentsAreSelectivelyAcknowledged",
                     [](double t) { return questionRecovered(t, true); }, 0, 0, recoveredAt + 0.5},
        RecoveryCase{"QuestionOnALineThatTakesNothingMore", [](double t) { return questionRecovered(t, false); }, 1.3,
                     1.36},
        RecoveryCase{"AnswerWhoseLaterSegmentsComeOutOfOrder", [](double t) { return answerBehindAHole(t, true); }, 0,
                     0, recoveredAt + 0.5},
        RecoveryCase{"AnswerBehindAHoleThatNothingMoreComesBehind",
                     [](double t) { return answerBehindAHole(t, false); }, 1.5, 1.56},
        RecoveryCase{"QuestionWhoseAcknowledgementsWaitBehindItsAnswer",
                     [](double t) { return acknowledgedBehindTheAnswer(t, never); }, 0, 0, recoveredAt + 0.5},
        RecoveryCase{"QuestionWhoseAcknowledgementsWaitBehindAnAnswerThatStops",
                     [](double t) { return acknowledgedBehindTheAnswer(t, 0.5); }, 1.6, 1.66},
        // A workstation that takes nothing (or a line cut on the way there)
        // while messages keep coming back to back: its acknowledgements wait
        // behind nothing, and the question ends one time-out after the
        // latest they could have come behind a message.
        RecoveryCase{"QuestionThatNothingTakesWhileMessagesKeepComing",
                     [](double t) { return acknowledgedBehindTheAnswer(t, never, never); }, 2.6, 2.66},
        // Nor while the library reads behind a flood of pings (60 kB/s, read at 50 kB/s): once it has read what
        // came by the time the line had stood still for the time-out (at 1.6 s, what came by 1.92 s), it ends.
        RecoveryCase{"QuestionThatNothingTakesWhileTheLibraryReadsBehindAFloodOfPings",
                     [](double t) {
                         LineReading line = acknowledgedBehindTheAnswer(t, 0.1, never);
                         line.read = static_cast<std::uint64_t>(50000 * t);
                         line.unread = static_cast<std::uint64_t>(10000 * t);
                         line.sinceReceived = 0s;
                         return line;
                     },
                     1.92, 1.96}),
    CaseName());
