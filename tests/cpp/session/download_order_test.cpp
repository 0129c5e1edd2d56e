// Whole-resource downloads one after another over the fake transport: the
// bytes of a download that ended early never reach the next one, and a
// cancellation ends the downloads still waiting for their turn.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "fake_transport.hpp"
#include "recorder.hpp"
#include "session_test_access.hpp"

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

using Downloaded = std::pair<ErrorObject, std::string>;

// The reply time-out of a download at the session's default request time-out, and the download time-out.
constexpr int replyTimeoutMs = 3000;
constexpr int downloadTimeoutMs = 120000;

// A connected session whose download requests the test answers by hand.
struct Downloads {
    explicit Downloads(std::size_t binaryPiece = 7, int failingSend = 0)
    {
        world->script.binaryPiece = binaryPiece;
        world->script.failingSend = failingSend;
        world->script.responder = [this](FakeTransport&, const json::object& request) { requests.add(request); };
        EXPECT_EQ(session->connect(), ErrorObject{});
    }
    ~Downloads()
    {
        // A download still running is ended, so that the test fails instead of hanging.
        for (auto& running : downloads) {
            while (running.valid() && running.wait_for(100ms) != std::future_status::ready) {
                session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
            }
        }
    }

    // Downloads the resource of that id and size on a thread of its own.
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

    // Starts the download and waits until its request, the n-th, has left and
    // its two time-outs (of the reply and of the bytes) run.
    std::future<Downloaded>& started(const char* id, std::size_t n)
    {
        const std::size_t timeouts = world->clock.pending().size() + 2;
        auto& running = start(id);
        EXPECT_TRUE(requests.waitFor(n));
        EXPECT_TRUE(world->clock.waitForPending(timeouts));
        return running;
    }

    // The reply to the n-th request, counted from 1.
    void reply(std::size_t n, bool success)
    {
        json::object reply{{"type", "REPLY"}, {"request_id", requests.snapshot().at(n - 1).at("request_id")}};
        if (success) {
            reply["status"] = "SUCCESS";
        } else {
            reply["status"] = "FAILED";
            reply["error"] = json::value_from(ErrorObject(ErrorCodeEnum::ID_NOT_FOUND, "could not find {0} with {1} '{2}'",
                                                          "resource", "resource_id", "gone"));
        }
        transport().deliverText(json::serialize(reply));
        transport().drain();
    }

    void bytes(std::string text)
    {
        transport().deliverBinary(std::move(text));
        transport().drain();
    }

    // Expires the time-out of that length that was started first.
    void expire(int durationMs)
    {
        const auto pending = world->clock.pending();
        for (std::size_t index = 0; index < pending.size(); ++index) {
            if (pending[index] == durationMs) {
                world->clock.fire(index);
                return;
            }
        }
        ADD_FAILURE() << "no time-out of " << durationMs << " ms is running";
    }

    void cancel() { session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER); }

    FakeTransport& transport() { return world->transport(); }

    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    std::unique_ptr<LinkJsonSession> session = makeFakeSession(world);
    // Every request the session sent, in order.
    Recorder<json::object> requests;
    // Kept in place: the test holds references to them.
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

} // namespace

struct EndedEarlyCase {
    const char* name;
    // Ends the first download, whose request has left, before its bytes came.
    std::function<void(Downloads&)> end;
    ErrorCodeEnum ended;
    // What of the first download comes once the second one's request has left.
    std::function<void(Downloads&)> late;
    std::size_t binaryPiece = 7;
};

class EndedEarly : public testing::TestWithParam<EndedEarlyCase> {};

TEST_P(EndedEarly, TheNextDownloadGetsItsOwnBytes)
{
    const auto& c = GetParam();
    Downloads d(c.binaryPiece);
    auto& first = d.started("first", 1);
    c.end(d);
    const Downloaded firstGot = endedWithin(first, 2s);
    EXPECT_EQ(errorCodeName(firstGot.first.code), errorCodeName(c.ended));
    EXPECT_EQ(firstGot.second, "");

    auto& second = d.started("second", 2);
    c.late(d);
    d.reply(2, true);
    d.bytes("22222");
    const Downloaded secondGot = endedWithin(second, 2s);
    EXPECT_EQ(secondGot.first, ErrorObject{});
    EXPECT_EQ(secondGot.second, "22222");
}

namespace {

void cancelled(Downloads& d)
{
    d.cancel();
}

void itsReplyAndBytes(Downloads& d)
{
    d.reply(1, true);
    d.bytes("11111");
}

void itsBytes(Downloads& d)
{
    d.bytes("11111");
}

void itsFailedReply(Downloads& d)
{
    d.reply(1, false);
}

void nothing(Downloads&) {}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, EndedEarly,
    testing::Values(
        EndedEarlyCase{"cancelled_before_its_reply", cancelled, ErrorCodeEnum::STOPPED_MANUALLY, itsReplyAndBytes},
        EndedEarlyCase{"cancelled_before_its_reply_with_whole_messages", cancelled, ErrorCodeEnum::STOPPED_MANUALLY,
                       itsReplyAndBytes, 0},
        EndedEarlyCase{"cancelled_after_its_reply",
                       [](Downloads& d) {
                           d.reply(1, true);
                           d.cancel();
                       },
                       ErrorCodeEnum::STOPPED_MANUALLY, itsBytes},
        EndedEarlyCase{"cancelled_while_its_bytes_arrive",
                       [](Downloads& d) {
                           d.reply(1, true);
                           d.transport().deliverBinaryStart("11");
                           d.transport().drain();
                           d.cancel();
                       },
                       ErrorCodeEnum::STOPPED_MANUALLY,
                       [](Downloads& d) {
                           d.transport().deliverBinaryRest("111");
                           d.transport().drain();
                       }},
        EndedEarlyCase{"cancelled_then_its_reply_failed", cancelled, ErrorCodeEnum::STOPPED_MANUALLY,
                       itsFailedReply},
        EndedEarlyCase{"its_reply_timed_out", [](Downloads& d) { d.expire(replyTimeoutMs); },
                       ErrorCodeEnum::OPERATION_TIMED_OUT, itsReplyAndBytes},
        EndedEarlyCase{"its_reply_timed_out_with_whole_messages", [](Downloads& d) { d.expire(replyTimeoutMs); },
                       ErrorCodeEnum::OPERATION_TIMED_OUT, itsReplyAndBytes, 0},
        EndedEarlyCase{"its_reply_timed_out_then_failed", [](Downloads& d) { d.expire(replyTimeoutMs); },
                       ErrorCodeEnum::OPERATION_TIMED_OUT, itsFailedReply},
        EndedEarlyCase{"its_bytes_timed_out",
                       [](Downloads& d) {
                           d.reply(1, true);
                           d.expire(downloadTimeoutMs);
                       },
                       ErrorCodeEnum::OPERATION_TIMED_OUT, itsBytes},
        EndedEarlyCase{"its_reply_failed", itsFailedReply, ErrorCodeEnum::ID_NOT_FOUND, nothing}),
    CaseName());

// A download whose request never left expects no bytes: the next one gets the next binary message.
TEST(EndedEarly, ADownloadWhoseRequestWasRefusedExpectsNoBytes)
{
    Downloads d(7, 1);
    auto& first = d.start("first");
    EXPECT_EQ(errorCodeName(endedWithin(first, 2s).first.code), errorCodeName(ErrorCodeEnum::CONNECTION_BROKEN));
    auto& second = d.started("second", 1);
    d.reply(1, true);
    d.bytes("22222");
    EXPECT_EQ(endedWithin(second, 2s), (Downloaded{ErrorObject{}, "22222"}));
}

struct QueuedCase {
    const char* name;
    std::function<void(Downloads&)> end;
    ErrorCodeEnum expected;
};

class Queued : public testing::TestWithParam<QueuedCase> {};

TEST_P(Queued, DownloadsWaitingForTheirTurnEndAtOnceWithTheCancellation)
{
    const auto& c = GetParam();
    Downloads d;
    auto& first = d.started("first", 1);
    auto& second = d.start("second");
    auto& third = d.start("third");
    const auto waiting = std::chrono::steady_clock::now() + 5s;
    while (LinkJsonSessionTestAccess::downloadsWaitingForTheirTurn(*d.session) < 2 &&
           std::chrono::steady_clock::now() < waiting) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(LinkJsonSessionTestAccess::downloadsWaitingForTheirTurn(*d.session), 2u);

    c.end(d);
    for (auto* running : {&first, &second, &third}) {
        const Downloaded got = endedWithin(*running, 500ms);
        EXPECT_EQ(errorCodeName(got.first.code), errorCodeName(c.expected));
    }
    EXPECT_EQ(d.requests.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Queued,
                         testing::Values(QueuedCase{"cancelled", cancelled, ErrorCodeEnum::STOPPED_MANUALLY},
                                         QueuedCase{"connection_lost",
                                                    [](Downloads& d) {
                                                        d.transport().loseConnection();
                                                        d.transport().drain();
                                                    },
                                                    ErrorCodeEnum::CONNECTION_WAS_CLOSED}),
                         CaseName());
