// Every time the session derives from its request time-out, at no limit (0),
// at the default and at a large value, over the fake transport and on the
// test's clock: no limit stays no limit on every road (nothing is timed, and
// nothing ends at once), and a limit gives each road its multiple of it,
// capped where the timers' milliseconds end. A download that ended before its
// bytes came then keeps its turn until they come.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "fake_transport.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "recorder.hpp"
#include "session_test_access.hpp"
#include "support/error_object_print.hpp"
#include "support/interruptible_call.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace request_time_limits_test {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

using ::PrintTo;

// A request time-out as set, and as the session then bounds a request's reply: none for no limit.
struct Setting {
    const char* name;
    // Set with setRequestTimeout; none: left at the default.
    std::optional<int> requestTimeoutMs;
    std::optional<std::int64_t> limitMs;
};

const std::vector<Setting> settings{
    {"no_limit", 0, std::nullopt},
    {"default", std::nullopt, 1000},
    {"large", 2'000'000'000, 2'000'000'000},
};

constexpr int downloadTimeoutMs = 120000;

// A connected session whose requests are recorded and never answered but by the test.
struct Bench {
    explicit Bench(const Setting& setting) : limited(setting.limitMs.has_value())
    {
        world->script.responder = [this](FakeTransport&, const json::object& request) { requests.add(request); };
        EXPECT_EQ(session->connect(), ErrorObject{});
        if (setting.requestTimeoutMs) {
            session->setRequestTimeout(*setting.requestTimeoutMs);
        }
    }
    ~Bench()
    {
        for (auto& running : calls) {
            while (running.valid() && running.wait_for(100ms) != std::future_status::ready) {
                session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
            }
        }
    }

    // Makes the call on a thread of its own; returns once its request has left
    // and the time-outs that go with it have started: the request's, when it
    // has one (`timedRequest`), and `more`.
    void start(std::function<void()> call, std::size_t more = 0, bool timedRequest = true)
    {
        const std::size_t sent = requests.size();
        const std::size_t running = world->clock.pending().size();
        calls.push_back(std::async(std::launch::async, std::move(call)));
        EXPECT_TRUE(requests.waitFor(sent + 1));
        EXPECT_TRUE(world->clock.waitForPending(running + (limited && timedRequest ? 1 : 0) + more));
        transport().drain();
    }

    // The time-outs started from here on are those the test looks at.
    void mark() { countedFrom = world->clock.pending().size(); }

    void reply(const json::object& request, json::object members)
    {
        members["type"] = "REPLY";
        members["request_id"] = request.at("request_id");
        if (!members.contains("status")) {
            members["status"] = "SUCCESS";
        }
        transport().deliverText(json::serialize(members));
        transport().drain();
    }

    void cancel()
    {
        session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
        transport().drain();
    }

    // Waits, for at most a few seconds, until every call has returned.
    void returned()
    {
        for (auto& running : calls) {
            EXPECT_EQ(running.wait_for(5s), std::future_status::ready);
        }
    }

    FakeTransport& transport() { return world->transport(); }

    const bool limited;
    std::size_t countedFrom = 0;
    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    std::unique_ptr<LinkJsonSession> session = makeFakeSession(world);
    Recorder<json::object> requests;
    std::list<std::future<void>> calls;
};

OcvJob ocvJob()
{
    return OcvJob(OcvParameters{1, 10}, {}, {});
}

Resource resourceOf(const char* id, std::uint64_t size)
{
    Resource resource = Resource::fromId(ResourceTypeEnum::WAVE, id);
    resource.size = size;
    return resource;
}

// A road from the request time-out to a time the session counts: what the
// test does there, marking where the times it counts begin, and the multiple
// of the time-out they are (the download's own time-out aside; 0: none).
struct Road {
    const char* name;
    std::function<void(Bench&)> take;
    int multiple;
};

// The job the roads run and wait for; it outlives the bench's calls.
OcvJob& sharedJob()
{
    static OcvJob job = ocvJob();
    return job;
}

// The download's reply and bytes have one clock, its own time-out of silence.
void download(Bench& b)
{
    b.start(
        [&b] {
            Resource resource = resourceOf("r-1", 5);
            std::string bytes;
            b.session->retrieveFullResource(resource, bytes, 0);
        },
        1, false);
}

void runJob(Bench& b)
{
    b.start([&b] { b.session->doJob(sharedJob()); });
}

const std::vector<Road> roads{
    {"request", [](Bench& b) { b.start([&b] { b.session->getWorkstationStatus(); }); }, 1},
    {"job_start", runJob, 1},
    {"late_start_of_a_cancelled_run",
     [](Bench& b) {
         runJob(b);
         b.mark();
         b.cancel();
     },
     1},
    {"download_reply", download, 0},
    {"hold_of_a_cancelled_download",
     [](Bench& b) {
         download(b);
         b.mark();
         b.cancel();
         b.returned();
     },
     3},
    {"piece_of_a_read",
     [](Bench& b) {
         b.start([&b] {
             std::vector<std::uint8_t> bytes;
             b.session->retrieveResource(resourceOf("r-1", 5), bytes, 0, 0);
         });
     },
     1},
    {"piece_of_an_append",
     [](Bench& b) {
         b.start([&b] { b.session->appendToResource(resourceOf("r-1", 0), std::vector<std::uint8_t>{1, 2, 3}); });
     },
     1},
    {"job_list_of_a_wait",
     [](Bench& b) {
         static OcvJob waitedFor = [] {
             OcvJob job = ocvJob();
             JobInfo info;
             info.job_id = "job-12345";
             job.setLastJobInfo(info);
             return job;
         }();
         b.start([&b] { b.session->waitForJobToFinish(waitedFor); });
     },
     1},
};

// A row of a table at one of the settings.
template <class Row>
struct AtSetting {
    std::string name;
    const Row* row;
    const Setting* setting;
};

// Every row of the table at every setting.
template <class Row>
std::vector<AtSetting<Row>> atEverySetting(const std::vector<Row>& rows)
{
    std::vector<AtSetting<Row>> cases;
    for (const Row& row : rows) {
        for (const Setting& setting : settings) {
            cases.push_back({std::string(row.name) + "_at_" + setting.name, &row, &setting});
        }
    }
    return cases;
}

class RequestTimeLimit : public testing::TestWithParam<AtSetting<Road>> {};

TEST_P(RequestTimeLimit, NoLimitStaysNoLimitAndALimitGivesItsMultiple)
{
    const auto& c = GetParam();
    Bench b(*c.setting);
    b.mark();
    c.row->take(b);
    b.transport().drain();

    std::vector<int> counted;
    const auto pending = b.world->clock.pending();
    for (std::size_t index = b.countedFrom; index < pending.size(); ++index) {
        if (pending[index] != downloadTimeoutMs) {
            counted.push_back(pending[index]);
        }
    }
    std::vector<int> expected;
    if (c.setting->limitMs && c.row->multiple > 0) {
        expected.push_back(
            static_cast<int>(std::min<std::int64_t>(c.row->multiple * *c.setting->limitMs, INT_MAX)));
    }
    EXPECT_EQ(counted, expected);
}

INSTANTIATE_TEST_SUITE_P(Roads, RequestTimeLimit, testing::ValuesIn(atEverySetting(roads)), CaseName());

// How a download ends before its bytes come.
struct EndCase {
    const char* name;
    std::function<void(Bench&, InterruptibleCall<ErrorObject>&)> end;
    ErrorCodeEnum ended;
};

const std::vector<EndCase> downloadEnds{
    {"cancelled", [](Bench& b, InterruptibleCall<ErrorObject>&) { b.cancel(); }, ErrorCodeEnum::STOPPED_MANUALLY},
    {"interrupted", [](Bench&, InterruptibleCall<ErrorObject>& call) { call.interrupt(); },
     ErrorCodeEnum::STOPPED_MANUALLY},
    {"cancelled_after_its_reply",
     [](Bench& b, InterruptibleCall<ErrorObject>&) {
         b.reply(b.requests.snapshot().at(0), {});
         b.cancel();
     },
     ErrorCodeEnum::STOPPED_MANUALLY},
};

class EndedDownloadHold : public testing::TestWithParam<AtSetting<EndCase>> {};

// What is due at once runs at once; the late bytes come before any time passes.
TEST_P(EndedDownloadHold, KeepsTheTurnUntilItsBytesCome)
{
    const auto& c = GetParam();
    Bench b(*c.setting);
    InterruptibleCall<ErrorObject> first([&] {
        Resource resource = resourceOf("first", 5);
        std::string bytes;
        return b.session->retrieveFullResource(resource, bytes, 0);
    });
    ASSERT_TRUE(b.requests.waitFor(1));
    c.row->end(b, first);
    EXPECT_EQ(errorCodeName(first.ended().code), errorCodeName(c.row->ended));
    b.world->clock.fireDue();

    std::string secondBytes;
    auto second = std::async(std::launch::async, [&] {
        Resource resource = resourceOf("second", 5);
        return b.session->retrieveFullResource(resource, secondBytes, 0);
    });
    // Its request waits for the turn, so that the first one's late bytes are not taken for its own.
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    while (LinkJsonSessionTestAccess::downloadsWaitingForTheirTurn(*b.session) == 0 && b.requests.size() < 2 &&
           std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(b.requests.size(), 1u);
    b.reply(b.requests.snapshot().at(0), {});
    b.transport().deliverBinary("11111");
    b.transport().drain();
    ASSERT_TRUE(b.requests.waitFor(2));
    b.reply(b.requests.snapshot().at(1), {});
    b.transport().deliverBinary("22222");
    b.transport().drain();
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(second.get(), ErrorObject{});
    EXPECT_EQ(secondBytes, "22222");
}

INSTANTIATE_TEST_SUITE_P(Ends, EndedDownloadHold, testing::ValuesIn(atEverySetting(downloadEnds)), CaseName());

} // namespace

} // namespace request_time_limits_test
