// A whole-resource download has one clock, its silence: its reply, its first
// byte and its last each may come as late as the workstation's silence allows
// (the download time-out, counted from its request and again from each of its
// bytes), whatever the request time-out, and nothing else ends it. Time passes
// on the test's clock, over the fake transport, at no request time-out, at the
// default and at a large one.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json.hpp>

#include "fake_transport.hpp"
#include "recorder.hpp"
#include "session_test_access.hpp"
#include "support/error_object_print.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace download_clock_test {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

using ::PrintTo;

constexpr int downloadTimeoutMs = 120000;
// Silences just short of the download time-out, and as long.
constexpr std::int64_t almostMs = downloadTimeoutMs - 1000;
constexpr std::int64_t wholeMs = downloadTimeoutMs;

struct Setting {
    const char* name;
    // Set with setRequestTimeout; none: left at the default.
    std::optional<int> requestTimeoutMs;
};

const std::vector<Setting> settings{{"no_limit", 0}, {"default", std::nullopt}, {"large", 2'000'000'000}};

using Downloaded = std::pair<ErrorObject, std::string>;

// A connected session whose download requests the test answers, as time passes on its clock.
struct Clocked {
    explicit Clocked(const Setting& setting)
    {
        world->script.responder = [this](FakeTransport&, const json::object& request) { requests.add(request); };
        EXPECT_EQ(session->connect(), ErrorObject{});
        if (setting.requestTimeoutMs) {
            session->setRequestTimeout(*setting.requestTimeoutMs);
        }
    }
    ~Clocked()
    {
        for (auto& running : downloads) {
            while (running.valid() && running.wait_for(100ms) != std::future_status::ready) {
                session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
            }
        }
    }

    // Downloads the resource of 5 bytes on a thread of its own.
    std::future<Downloaded>& start(const char* id)
    {
        downloads.push_back(std::async(std::launch::async, [this, id] {
            Resource resource = Resource::fromId(ResourceTypeEnum::WAVE, id);
            resource.size = 5;
            std::string bytes;
            ErrorObject error = session->retrieveFullResource(resource, bytes, 0);
            return Downloaded{std::move(error), std::move(bytes)};
        }));
        return downloads.back();
    }

    // The download's request, the n-th, has left, and its clock runs.
    bool asked(std::size_t n)
    {
        if (!requests.waitFor(n)) {
            return false;
        }
        const auto giveUp = std::chrono::steady_clock::now() + 5s;
        while (std::ranges::count(world->clock.pending(), downloadTimeoutMs) < 1) {
            if (std::chrono::steady_clock::now() > giveUp) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    void reply(std::size_t n)
    {
        json::object reply{{"type", "REPLY"}, {"status", "SUCCESS"}};
        reply["request_id"] = requests.snapshot().at(n - 1).at("request_id");
        transport().deliverText(json::serialize(reply));
        transport().drain();
    }

    FakeTransport& transport() { return world->transport(); }

    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    std::unique_ptr<LinkJsonSession> session = makeFakeSession(world);
    Recorder<json::object> requests;
    std::list<std::future<Downloaded>> downloads;
};

Downloaded endedWithin(std::future<Downloaded>& running, std::chrono::milliseconds bound)
{
    if (running.wait_for(bound) != std::future_status::ready) {
        ADD_FAILURE() << "the download did not end within " << bound.count() << " ms";
        return {ErrorObject(ErrorCodeEnum::UNKNOWN_ERR, "still running"), ""};
    }
    return running.get();
}

// What comes of the download, or a silence of that many milliseconds.
enum class Comes { REPLY, BYTES, FIRST_BYTES, MORE_BYTES, LAST_BYTES };
using Step = std::variant<Comes, std::int64_t>;

struct Road {
    const char* name;
    std::vector<Step> steps;
    // The download is whole; else it ends OPERATION_TIMED_OUT.
    bool whole;
};

const std::vector<Road> roads{
    {"reply_first", {Comes::REPLY, almostMs, Comes::BYTES}, true},
    {"bytes_first", {almostMs, Comes::BYTES, almostMs, Comes::REPLY}, true},
    {"reply_late", {almostMs, Comes::REPLY, Comes::BYTES}, true},
    {"first_byte_late_after_the_reply",
     {Comes::REPLY, almostMs, Comes::FIRST_BYTES, Comes::MORE_BYTES, Comes::LAST_BYTES}, true},
    {"cut_mid_way_reply_first",
     {Comes::REPLY, Comes::FIRST_BYTES, almostMs, Comes::MORE_BYTES, almostMs, Comes::LAST_BYTES}, true},
    {"cut_mid_way_bytes_first",
     {Comes::FIRST_BYTES, almostMs, Comes::MORE_BYTES, almostMs, Comes::LAST_BYTES, almostMs, Comes::REPLY}, true},
    {"silent_from_the_request", {wholeMs}, false},
    {"silent_after_the_reply", {Comes::REPLY, wholeMs}, false},
    {"silent_mid_way", {Comes::REPLY, Comes::FIRST_BYTES, wholeMs}, false},
    {"silent_after_its_bytes_before_the_reply", {Comes::BYTES, wholeMs}, false},
    {"silent_mid_way_before_the_reply", {Comes::FIRST_BYTES, almostMs, Comes::MORE_BYTES, wholeMs}, false},
};

struct RoadAtSetting {
    std::string name;
    const Road* road;
    const Setting* setting;
};

std::vector<RoadAtSetting> roadsAtEverySetting()
{
    std::vector<RoadAtSetting> cases;
    for (const Road& road : roads) {
        for (const Setting& setting : settings) {
            cases.push_back({std::string(road.name) + "_at_" + setting.name, &road, &setting});
        }
    }
    return cases;
}

class DownloadRoads : public testing::TestWithParam<RoadAtSetting> {};

TEST_P(DownloadRoads, EndOnlyByTheDownloadsSilence)
{
    const auto& c = GetParam();
    Clocked d(*c.setting);
    auto& running = d.start("r-1");
    ASSERT_TRUE(d.asked(1));
    for (const Step& step : c.road->steps) {
        if (const auto* silence = std::get_if<std::int64_t>(&step)) {
            d.world->clock.passTime(*silence);
            continue;
        }
        switch (std::get<Comes>(step)) {
        case Comes::REPLY:
            d.reply(1);
            break;
        case Comes::BYTES:
            d.transport().deliverBinary("01234");
            break;
        case Comes::FIRST_BYTES:
            d.transport().deliverBinaryStart("01");
            break;
        case Comes::MORE_BYTES:
            d.transport().deliverBinaryMore("2");
            break;
        case Comes::LAST_BYTES:
            d.transport().deliverBinaryRest("34");
            break;
        }
        d.transport().drain();
    }
    const Downloaded got = endedWithin(running, 5s);
    if (c.road->whole) {
        EXPECT_EQ(got, (Downloaded{ErrorObject{}, "01234"}));
    } else {
        EXPECT_EQ(errorCodeName(got.first.code), errorCodeName(ErrorCodeEnum::OPERATION_TIMED_OUT));
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, DownloadRoads, testing::ValuesIn(roadsAtEverySetting()), CaseName());

class DownloadBehindASilentOne : public testing::TestWithParam<Setting> {};

// A download waiting for its turn behind one whose reply and bytes never come
// leaves once that one's silence has ended it, also where requests have no time-out.
TEST_P(DownloadBehindASilentOne, LeavesWhenThatOnesSilenceEnds)
{
    Clocked d(GetParam());
    auto& first = d.start("first");
    ASSERT_TRUE(d.asked(1));
    auto& second = d.start("second");
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    while (LinkJsonSessionTestAccess::downloadsWaitingForTheirTurn(*d.session) == 0 &&
           std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(1ms);
    }
    d.world->clock.passTime(wholeMs);
    EXPECT_EQ(errorCodeName(endedWithin(first, 5s).first.code), errorCodeName(ErrorCodeEnum::OPERATION_TIMED_OUT));
    ASSERT_TRUE(d.requests.waitFor(2));
    d.reply(2);
    d.transport().deliverBinary("22222");
    d.transport().drain();
    EXPECT_EQ(endedWithin(second, 5s), (Downloaded{ErrorObject{}, "22222"}));
}

// A download cancelled before its bytes holds the turn for them no longer than its silence allows.
TEST_P(DownloadBehindASilentOne, LeavesWhenTheSilenceOfACancelledOneEnds)
{
    Clocked d(GetParam());
    auto& first = d.start("first");
    ASSERT_TRUE(d.asked(1));
    d.session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
    EXPECT_EQ(errorCodeName(endedWithin(first, 5s).first.code), errorCodeName(ErrorCodeEnum::STOPPED_MANUALLY));
    auto& second = d.start("second");
    d.world->clock.passTime(wholeMs);
    ASSERT_TRUE(d.requests.waitFor(2));
    d.reply(2);
    d.transport().deliverBinary("22222");
    d.transport().drain();
    EXPECT_EQ(endedWithin(second, 5s), (Downloaded{ErrorObject{}, "22222"}));
}

INSTANTIATE_TEST_SUITE_P(Settings, DownloadBehindASilentOne, testing::ValuesIn(settings), CaseName());

} // namespace

} // namespace download_clock_test
