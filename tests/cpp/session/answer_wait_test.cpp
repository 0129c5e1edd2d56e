#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "fake_transport.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/answer_wait.hpp"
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
// small message of its own every `eventsEvery` seconds. The wait looks first
// at its time-out after 0, then when each look says.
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
    // The line tells nothing, or the question never leaves the library.
    bool lineTells = true;
    bool questionLeaves = true;
    // The line is cut at that time: nothing crosses it from then on.
    double cutAt = never;
    // The answer's own bytes are seen as they come (a download's).
    bool answerBytesSeen = false;
};

struct Outcome {
    bool answered = false;
    double endedAt = 0;
};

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
    const auto reading = [&](double t) -> std::optional<LineReading> {
        if (!c.lineTells) {
            return std::nullopt;
        }
        LineReading line;
        const double acknowledged = c.questionLeaves ? crossed(c.asked, c.delay, t - c.delay) : 0;
        line.acknowledged = static_cast<std::uint64_t>(acknowledged);
        line.unacknowledged = c.questionLeaves ? static_cast<std::uint64_t>(c.asked - acknowledged) : 0;
        line.delivered = c.questionLeaves && acknowledged >= c.asked;
        // The workstation's TCP acknowledges the question's bytes as they cross,
        // from a round trip after they began to leave until the last or the cut.
        const double acknowledgedFrom = 2 * c.delay;
        const double acknowledgedUntil = std::min(c.asked / c.rate + 2 * c.delay, c.cutAt + c.delay);
        const bool acknowledging = c.questionLeaves && t >= acknowledgedFrom && acknowledgedUntil >= acknowledgedFrom;
        line.sinceAcknowledged = seconds(acknowledging ? t - std::min(t, acknowledgedUntil) : never);
        // The last bytes that came: of the answer as it arrives, or of the last event.
        double lastCame = -never;
        const double answerCame = crossed(answerBytes, answerBegins, t);
        if (answerCame > 0) {
            lastCame = answerBegins + answerCame / c.rate;
            line.arriving = answerCame < answerBytes || answerBytes < c.answer;
        }
        if (c.eventsEvery < never) {
            lastCame = std::max(lastCame, std::floor(t / c.eventsEvery) * c.eventsEvery);
        }
        line.sinceReceived = seconds(t - lastCame);
        line.roundTrip = seconds(2 * c.delay);
        return line;
    };
    AnswerWait wait(seconds(c.timeout));
    Clock::time_point now = at(c.timeout);
    for (int look = 0; look < 100000; ++look) {
        const double t = Seconds(now - zero).count();
        if (answerWhole && t >= answerEnds) {
            return {true, answerEnds};
        }
        std::optional<Clock::time_point> bytesAt;
        if (c.answerBytesSeen && t > answerBegins) {
            bytesAt = at(std::min(t, answerBegins + crossed(answerBytes, answerBegins, t) / c.rate));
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

const LineCase lineCases[] = {
    {"AnswerInTimeOnAFastLine", 200, 500, 1e8, 0.0001, 0.5, 1, true},
    {"NoAnswerOnAFastLineEndsAtTheTimeOut", 200, 0, 1e8, 0.0001, never, 1, false, 1.0, 1.001},
    {"QuestionThatTheLineTakesLongerToCarryThanTheTimeOut", piece, 100, home, 0.02, 0.05, 1, true},
    {"NoAnswerToAQuestionThatTookLongToCarry", piece, 0, home, 0.02, never, 1, false, 3.1, 3.15},
    {"AnswerThatTheLineTakesLongerToBringThanTheTimeOut", 100, 220000, vpn, 0.025, 0.1, 1, true},
    {"AnswerOnAFarLineAfterMoreThanTheTimeOut", 100, 100, 1e6, 0.7, 0.2, 1, true},
    {"NoAnswerOnAFarLineEndsATimeOutAfterTheQuestionCame", 100, 0, 1e6, 0.7, never, 1, false, 2.4, 2.45},
    {"AnswerWhoseBytesStopEndsATimeOutAfterTheLast", 100, 1e6, vpn, 0.025, 0.1, 1, false, 5.1, 5.2, 5e5},
    {"MessagesThatComeOneByOneHoldNoWait", 100, 0, 1e8, 0.0001, never, 1, false, 1.0, 1.11, never, 0.02},
    {"LineThatTellsNothingEndsAtTheTimeOut", piece, 100, home, 0.02, 0.05, 1, false, 1.0, 1.0, never, never,
     false},
    {"QuestionThatNeverLeavesTheLibraryEndsAtTheTimeOut", 100, 0, 1e6, 0.01, never, 1, false, 1.0, 1.0, never,
     never, true, false},
    {"QuestionOnALineCutOnItsWayEndsATimeOutAfterTheLastByteAcknowledged", piece, 100, home, 0.02, 0.05, 1, false,
     2.5, 2.55, never, never, true, true, 1.5},
    {"QuestionOnALineCutBeforeItLeftEndsAtTheTimeOut", 100, 100, 1e6, 0.01, 0.05, 1, false, 1.0, 1.06, never,
     never, true, true, 0},
    {"DownloadWhoseBytesKeepComingBeyondItsTimeOut", 100, 4e6, 32000, 0.1, 0.5, 120, true, 0, 0, never, never, true,
     true, never, true},
    {"DownloadWhoseBytesStopEndsItsTimeOutAfterTheLast", 100, 4e6, 32000, 0.1, 0.5, 120, false, 183.2, 183.21, 2e6,
     never, true, true, never, true},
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
        world->script.line = [this](SendTicket) {
            std::lock_guard lock(mutex);
            return line;
        };
        world->script.responder = [this](FakeTransport&, const boost::json::object& request) {
            std::lock_guard lock(mutex);
            requestIds.push_back(std::string(request.at("request_id").as_string()));
        };
        EXPECT_EQ(session->connect(), ErrorObject{});
    }

    void set(LineReading reading)
    {
        std::lock_guard lock(mutex);
        line = reading;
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
    std::optional<LineReading> line;
    std::vector<std::string> requestIds;
};

LineReading onItsWay(std::uint64_t acknowledged)
{
    return {.delivered = false, .acknowledged = acknowledged, .unacknowledged = 1000};
}

const LineReading arrived{.delivered = true, .acknowledged = 5000, .sinceReceived = std::chrono::hours(1)};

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

TEST(RequestTimeOutOnALine, CountsFromTheRequestsArrivalAndWaitsWhileTheLineMovesIt)
{
    SessionOnALine connected;
    connected.set(onItsWay(0));
    auto reply = requestOnTheLine(connected);
    ManualClock& clock = connected.world->clock;
    // Still on its way at 1 s: looked at again while the line acknowledges its bytes.
    EXPECT_EQ(fireNext(clock), 1000);
    connected.set(onItsWay(1000));
    EXPECT_EQ(fireNext(clock), 50);
    connected.set(arrived);
    EXPECT_EQ(fireNext(clock), 50);
    EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
    // Found there at 1.1 s, it has 1 s from then.
    EXPECT_EQ(fireNext(clock), 1000);
    ASSERT_EQ(reply.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(clock.nowMs(), 2100);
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
    EXPECT_EQ(clock.nowMs(), 2000);
    EXPECT_EQ(reply.get().at("error").at("code"), "OPERATION_TIMED_OUT");
}

TEST(RequestTimeOutOnALine, EndsNothingOnceTheReplyHasCome)
{
    SessionOnALine connected;
    connected.set(onItsWay(0));
    auto reply = requestOnTheLine(connected);
    ManualClock& clock = connected.world->clock;
    EXPECT_EQ(fireNext(clock), 1000);
    connected.world->transport().deliverText(boost::json::serialize(
        boost::json::object{{"type", "REPLY"}, {"request_id", connected.requestId(0)}, {"status", "SUCCESS"}}));
    connected.world->transport().drain();
    EXPECT_EQ(reply.get().at("status"), "SUCCESS");
    fireNext(clock);
    EXPECT_TRUE(clock.pending().empty());
}

TEST(JobStartTimeOutOnALine, CountsFromTheStartsArrival)
{
    SessionOnALine connected;
    connected.session->setRequestTimeout(1000);
    std::promise<boost::json::object> ended;
    auto jobDone = ended.get_future();
    connected.set(onItsWay(0));
    connected.session->doControlJob("sleep", {}, [&](boost::json::object&& message) { ended.set_value(message); }, {},
                                    {}, JobOptions{}, nullptr);
    ManualClock& clock = connected.world->clock;
    EXPECT_EQ(fireNext(clock), 1000);
    connected.set(arrived);
    EXPECT_EQ(fireNext(clock), 50);
    EXPECT_EQ(jobDone.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(fireNext(clock), 1000);
    ASSERT_EQ(jobDone.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(jobDone.get().at("error").at("code"), "OPERATION_TIMED_OUT");
}

// A download whose bytes come at 0 and at 3 s, and then, or not, the rest.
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
    // The reply time-out (3 s) and the download time-out (120 s).
    ASSERT_TRUE(clock.waitForPending(2));
    FakeTransport& transport = connected.world->transport();
    transport.deliverText(boost::json::serialize(
        boost::json::object{{"type", "REPLY"}, {"request_id", connected.requestId(0)}, {"status", "SUCCESS"}}));
    transport.deliverBinaryStart("ab");
    transport.drain();
    EXPECT_EQ(fireNext(clock), 3000);
    transport.deliverBinaryMore("c");
    transport.drain();
    // At 120 s its bytes came 117 s ago: it waits until 123 s.
    EXPECT_EQ(fireNext(clock), 117000);
    EXPECT_EQ(download.wait_for(0s), std::future_status::timeout);
    if (c.restComes) {
        transport.deliverBinaryRest("de");
        transport.drain();
    }
    EXPECT_EQ(fireNext(clock), 3000);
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
                                                      ErrorCodeEnum::NONE, 123000},
                                         DownloadCase{"WhoseBytesStop", false, ErrorCodeEnum::OPERATION_TIMED_OUT,
                                                      123000}),
                         CaseName{});

} // namespace
