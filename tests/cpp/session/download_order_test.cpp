// Whole-resource downloads one after another over the fake transport: the
// bytes of a download that ended early never reach the next one, the next
// ones get their own bytes within that download's bound also when its bytes
// or its failure never come, and a cancellation ends the downloads still
// waiting for their turn. A download has one clock, its silence: its reply,
// its first byte and its last each may come as late as the download time-out
// allows (counted from its request and again from each of its bytes),
// whatever the request time-out, and nothing else ends it.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json.hpp>

#include "fake_transport.hpp"
#include "recorder.hpp"
#include "session_test_access.hpp"
#include "support/ends_within.hpp"

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

using Downloaded = std::pair<ErrorObject, std::string>;

// The bound of a download that ended early at the session's default request
// time-out (three request time-outs), and the download time-out, its clock.
constexpr int holdMs = 3000;
constexpr int downloadTimeoutMs = 120000;

// The workstation's reply to a download request.
std::string replyText(const json::value& requestId, bool success)
{
    json::object reply{{"type", "REPLY"}, {"request_id", requestId}};
    if (success) {
        reply["status"] = "SUCCESS";
    } else {
        reply["status"] = "FAILED";
        reply["error"] = json::value_from(ErrorObject(ErrorCodeEnum::ID_NOT_FOUND, "could not find {0} with {1} '{2}'",
                                                      "resource", "resource_id", "gone"));
    }
    return json::serialize(reply);
}

// A connected session whose download requests the test answers by hand, or
// `answer` does.
struct Downloads {
    using Answer = std::function<void(FakeTransport&, const json::object&)>;

    explicit Downloads(std::size_t binaryPiece = 7, int failingSend = 0, Answer answer = {})
    {
        world->script.binaryPiece = binaryPiece;
        world->script.failingSend = failingSend;
        world->script.onWithdraw = [this](SendTicket) {
            if (withdrawing) {
                std::exchange(withdrawing, nullptr)();
            }
        };
        world->script.responder = [this, answer = std::move(answer)](FakeTransport& transport,
                                                                     const json::object& request) {
            requests.add(request);
            if (answer) {
                answer(transport, request);
            }
        };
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
    // its clock (of its reply and its bytes) runs.
    std::future<Downloaded>& started(const char* id, std::size_t n)
    {
        const std::size_t timeouts = world->clock.pending().size() + 1;
        auto& running = start(id);
        EXPECT_TRUE(requests.waitFor(n));
        EXPECT_TRUE(world->clock.waitForPending(timeouts));
        return running;
    }

    // The reply to the n-th request, counted from 1.
    void reply(std::size_t n, bool success)
    {
        transport().deliverText(replyText(requests.snapshot().at(n - 1).at("request_id"), success));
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

    // Lets the bound of a download that ended early run out: expires every
    // time-out of the bound's length waiting now, never the download time-out.
    void passBound()
    {
        const auto pending = world->clock.pending();
        EXPECT_NE(std::ranges::find(pending, holdMs), pending.end()) << "no bound is running";
        // The newest first, so that the index of each older one stays.
        for (std::size_t index = pending.size(); index-- > 0;) {
            if (pending[index] == holdMs) {
                world->clock.fire(index);
            }
        }
    }

    // Waits, for at most a few seconds, until that many downloads wait for their turn.
    bool waitingForTheirTurn(std::size_t n)
    {
        const auto giveUp = std::chrono::steady_clock::now() + 5s;
        while (LinkJsonSessionTestAccess::downloadsWaitingForTheirTurn(*session) < n) {
            if (std::chrono::steady_clock::now() > giveUp) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    void cancel() { session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER); }

    FakeTransport& transport() { return world->transport(); }

    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    std::unique_ptr<LinkJsonSession> session = makeFakeSession(world);
    // Every request the session sent, in order.
    Recorder<json::object> requests;
    // Runs once, as the session next takes a request back; test thread before that.
    std::function<void()> withdrawing;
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
    // What of the first download comes once the second one has started.
    std::function<void(Downloads&)> late;
    std::size_t binaryPiece = 7;
    // Whether the first download, ended, keeps the turn until what comes late.
    bool holdsTheTurn = true;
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

    auto& second = d.start("second");
    if (c.holdsTheTurn) {
        // Its request waits, so that what comes late cannot be taken for its own.
        EXPECT_TRUE(d.waitingForTheirTurn(1));
        EXPECT_EQ(d.requests.size(), 1u);
    }
    c.late(d);
    ASSERT_TRUE(d.requests.waitFor(2));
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

// A cancel that takes the download's request, and then ends it and the
// download, while the workstation's refusal of that request comes between.
void cancelledAsItsReplyFailed(Downloads& d)
{
    d.withdrawing = [&d] { d.reply(1, false); };
    d.cancel();
}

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
        // The refusal came: no bytes follow, nothing holds the turn.
        EndedEarlyCase{"cancelled_as_its_reply_failed", cancelledAsItsReplyFailed, ErrorCodeEnum::STOPPED_MANUALLY,
                       nothing, 7, false},
        // Its silence ends it, before its reply or after: it holds nothing up.
        EndedEarlyCase{"its_silence_ended_it_before_its_reply", [](Downloads& d) { d.expire(downloadTimeoutMs); },
                       ErrorCodeEnum::OPERATION_TIMED_OUT, nothing, 7, false},
        EndedEarlyCase{"its_silence_ended_it_before_its_reply_with_whole_messages",
                       [](Downloads& d) { d.expire(downloadTimeoutMs); }, ErrorCodeEnum::OPERATION_TIMED_OUT, nothing,
                       0, false},
        EndedEarlyCase{"its_silence_ended_it_then_its_reply_failed", [](Downloads& d) { d.expire(downloadTimeoutMs); },
                       ErrorCodeEnum::OPERATION_TIMED_OUT, itsFailedReply, 7, false},
        EndedEarlyCase{"its_silence_ended_it_after_its_reply",
                       [](Downloads& d) {
                           d.reply(1, true);
                           d.expire(downloadTimeoutMs);
                       },
                       ErrorCodeEnum::OPERATION_TIMED_OUT, nothing, 7, false},
        EndedEarlyCase{"its_reply_failed", itsFailedReply, ErrorCodeEnum::ID_NOT_FOUND, nothing, 7, false}),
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

struct LateOrNeverCase {
    const char* name;
    // Ends the first download, whose request has left, before its bytes came.
    std::function<void(Downloads&)> end;
    ErrorCodeEnum ended;
    // What of the first download comes while the second waits for its turn;
    // null: nothing, and the first one's bound runs out.
    std::function<void(Downloads&)> whileWaiting;
    // What of the first download comes after the second one's bytes.
    std::function<void(Downloads&)> afterwards;
    std::size_t binaryPiece = 7;
    // Whether the first download, ended, keeps the turn (and whileWaiting, or its bound, ends that).
    bool holdsTheTurn = true;
};

class LateOrNever : public testing::TestWithParam<LateOrNeverCase> {};

// Time passes only as far as the bound of the download that ended, never to
// the download time-out.
TEST_P(LateOrNever, LaterDownloadsGetTheirOwnBytesWithinTheBound)
{
    const auto& c = GetParam();
    Downloads d(c.binaryPiece);
    auto& first = d.started("first", 1);
    c.end(d);
    EXPECT_EQ(errorCodeName(endedWithin(first, 2s).first.code), errorCodeName(c.ended));

    auto& second = d.start("second");
    if (c.holdsTheTurn) {
        EXPECT_TRUE(d.waitingForTheirTurn(1));
        EXPECT_EQ(d.requests.size(), 1u);
        if (c.whileWaiting) {
            c.whileWaiting(d);
        } else {
            d.passBound();
        }
    }
    ASSERT_TRUE(d.requests.waitFor(2));
    d.reply(2, true);
    d.bytes("22222");
    EXPECT_EQ(endedWithin(second, 2s), (Downloaded{ErrorObject{}, "22222"}));
    c.afterwards(d);

    // The one after it goes at once.
    auto& third = d.start("third");
    ASSERT_TRUE(d.requests.waitFor(3));
    d.reply(3, true);
    d.bytes("33333");
    EXPECT_EQ(endedWithin(third, 2s), (Downloaded{ErrorObject{}, "33333"}));
}

namespace {

void itsSilenceEndedIt(Downloads& d)
{
    d.expire(downloadTimeoutMs);
}

void itsReplyThenCancelled(Downloads& d)
{
    d.reply(1, true);
    d.cancel();
}

void itsReplyThenItsBytesTimedOut(Downloads& d)
{
    d.reply(1, true);
    d.expire(downloadTimeoutMs);
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, LateOrNever,
    testing::Values(
        LateOrNeverCase{"its_request_never_answered", itsSilenceEndedIt, ErrorCodeEnum::OPERATION_TIMED_OUT, nullptr,
                        nothing, 7, false},
        LateOrNeverCase{"its_request_never_answered_with_whole_messages", itsSilenceEndedIt,
                        ErrorCodeEnum::OPERATION_TIMED_OUT, nullptr, nothing, 0, false},
        LateOrNeverCase{"its_silence_ended_it_and_its_reply_failed_after_the_next_bytes", itsSilenceEndedIt,
                        ErrorCodeEnum::OPERATION_TIMED_OUT, nullptr, itsFailedReply, 7, false},
        LateOrNeverCase{"cancelled_then_its_reply_failed", cancelled, ErrorCodeEnum::STOPPED_MANUALLY,
                        itsFailedReply, nothing},
        LateOrNeverCase{"cancelled_and_its_reply_failed_after_the_next_bytes", cancelled,
                        ErrorCodeEnum::STOPPED_MANUALLY, nullptr, itsFailedReply},
        LateOrNeverCase{"its_bytes_never_came_then_cancelled", itsReplyThenCancelled, ErrorCodeEnum::STOPPED_MANUALLY,
                        nullptr, nothing},
        LateOrNeverCase{"its_bytes_never_came_then_cancelled_with_whole_messages", itsReplyThenCancelled,
                        ErrorCodeEnum::STOPPED_MANUALLY, nullptr, nothing, 0},
        LateOrNeverCase{"its_bytes_timed_out_and_never_came", itsReplyThenItsBytesTimedOut,
                        ErrorCodeEnum::OPERATION_TIMED_OUT, nullptr, nothing, 7, false}),
    CaseName());

struct ConnectionLostCase {
    const char* name;
    // Ends the first download with the connection, or before it.
    std::function<void(Downloads&)> end;
    ErrorCodeEnum ended;
};

class ConnectionLost : public testing::TestWithParam<ConnectionLostCase> {};

// No bytes come on a lost connection: a download that ended early holds up no other then.
TEST_P(ConnectionLost, TheNextDownloadFailsAtOnce)
{
    const auto& c = GetParam();
    Downloads d;
    auto& first = d.started("first", 1);
    c.end(d);
    EXPECT_EQ(errorCodeName(endedWithin(first, 2s).first.code), errorCodeName(c.ended));

    auto& second = d.start("second");
    EXPECT_EQ(errorCodeName(endedWithin(second, 500ms).first.code), errorCodeName(ErrorCodeEnum::CONNECTION_BROKEN));
    EXPECT_EQ(d.requests.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionLost,
                         testing::Values(ConnectionLostCase{"with_the_connection",
                                                            [](Downloads& d) {
                                                                d.transport().loseConnection();
                                                                d.transport().drain();
                                                            },
                                                            ErrorCodeEnum::CONNECTION_WAS_CLOSED},
                                         ConnectionLostCase{"cancelled_before",
                                                            [](Downloads& d) {
                                                                d.cancel();
                                                                d.transport().loseConnection();
                                                                d.transport().drain();
                                                            },
                                                            ErrorCodeEnum::STOPPED_MANUALLY}),
                         CaseName());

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

namespace {

// Answers download requests by chance, as a faulty workstation might: its
// reply and bytes (the resource id's text), possibly the bytes first; a
// failure at once or late; a success whose bytes never come; nothing at all.
// What it sends waits in an outbox until the test delivers it, so that cancels
// and time-outs fall between any two messages. Its bytes come before the
// bound of their download runs out, or never; late failure replies come at any
// time.
class ChaosWorkstation {
public:
    explicit ChaosWorkstation(unsigned seed) : random(seed) {}

    // On the sending thread.
    void answer(FakeTransport& transport, const json::object& request)
    {
        const std::string bytes(request.at("resource_id").as_string());
        const json::value& requestId = request.at("request_id");
        std::lock_guard lock(mutex);
        if (behaving) {
            transport.deliverText(replyText(requestId, true));
            transport.deliverBinary(bytes);
            return;
        }
        const std::size_t fate = std::uniform_int_distribution<std::size_t>(0, 99)(random);
        if (fate < 40) {
            outbox.push_back({false, replyText(requestId, true)});
            outbox.push_back({true, bytes});
        } else if (fate < 50) {
            outbox.push_back({true, bytes});
            outbox.push_back({false, replyText(requestId, true)});
        } else if (fate < 60) {
            outbox.push_back({false, replyText(requestId, false)});
        } else if (fate < 75) {
            lateFailures.push_back(replyText(requestId, false));
        } else if (fate < 90) {
            outbox.push_back({false, replyText(requestId, true)});
        }
    }

    std::size_t pick(std::size_t below)
    {
        std::lock_guard lock(mutex);
        return std::uniform_int_distribution<std::size_t>(0, below - 1)(random);
    }

    void deliverNext(FakeTransport& transport)
    {
        std::lock_guard lock(mutex);
        if (!outbox.empty()) {
            deliver(transport, outbox.front());
            outbox.pop_front();
        }
    }

    void deliverLateFailure(FakeTransport& transport)
    {
        std::lock_guard lock(mutex);
        if (!lateFailures.empty()) {
            const auto chosen = std::uniform_int_distribution<std::size_t>(0, lateFailures.size() - 1)(random);
            transport.deliverText(lateFailures[chosen]);
            lateFailures.erase(lateFailures.begin() + static_cast<std::ptrdiff_t>(chosen));
        }
    }

    // Before a bound may run out: each message waiting is sent or never comes.
    void settle(FakeTransport& transport)
    {
        std::lock_guard lock(mutex);
        for (const auto& message : outbox) {
            if (std::bernoulli_distribution(0.5)(random)) {
                deliver(transport, message);
            }
        }
        outbox.clear();
    }

    // From now on every request gets its reply and its bytes at once; what
    // waits in the outbox never comes.
    void behave()
    {
        std::lock_guard lock(mutex);
        behaving = true;
        outbox.clear();
    }

private:
    struct Message {
        bool binary;
        std::string payload;
    };

    static void deliver(FakeTransport& transport, const Message& message)
    {
        if (message.binary) {
            transport.deliverBinary(message.payload);
        } else {
            transport.deliverText(message.payload);
        }
    }

    std::mutex mutex;
    // All guarded by mutex.
    std::mt19937 random;
    std::deque<Message> outbox;
    std::vector<std::string> lateFailures;
    bool behaving = false;
};

// Downloads the resource whose bytes are its id's text.
Downloaded downloadOwn(LinkJsonSession& session, const std::string& id)
{
    Resource resource = Resource::fromId(ResourceTypeEnum::WAVE, id);
    resource.size = id.size();
    std::string bytes;
    ErrorObject error = session.retrieveFullResource(resource, bytes, 0);
    return {std::move(error), std::move(bytes)};
}

} // namespace

struct ChaosCase {
    const char* name;
    unsigned seed;
    std::size_t binaryPiece = 7;
};

class Chaos : public testing::TestWithParam<ChaosCase> {};

// Several downloaders under random cancels, time-outs and late or missing
// answers, without a reconnect: no download gets another's bytes, and once the
// bounds have run out every download gets its own at once.
TEST_P(Chaos, DownloadsEndCleanAndNeverGetAnothersBytes)
{
    const auto& c = GetParam();
    ChaosWorkstation workstation(c.seed);
    Downloads d(c.binaryPiece, 0,
                [&](FakeTransport& transport, const json::object& request) { workstation.answer(transport, request); });
    std::atomic<bool> stop{false};
    std::atomic<int> nextId{0};
    std::mutex outcomesMutex;
    std::vector<std::pair<std::string, Downloaded>> outcomes;
    std::vector<std::future<void>> downloaders;
    for (int n = 0; n < 4; ++n) {
        downloaders.push_back(std::async(std::launch::async, [&] {
            while (!stop) {
                const std::string id = "resource-" + std::to_string(nextId++);
                Downloaded got = downloadOwn(*d.session, id);
                std::lock_guard lock(outcomesMutex);
                outcomes.emplace_back(id, std::move(got));
            }
        }));
    }

    for (int step = 0; step < 600; ++step) {
        const std::size_t action = workstation.pick(100);
        if (action < 50) {
            workstation.deliverNext(d.transport());
        } else if (action < 58) {
            workstation.deliverLateFailure(d.transport());
        } else if (action < 62) {
            d.cancel();
        } else if (action < 90) {
            const auto pending = d.world->clock.pending();
            if (!pending.empty()) {
                // Each time-out here may end a download or the turn an ended one
                // holds (its silence, its bound): it ends the wait for its bytes first.
                workstation.settle(d.transport());
                d.transport().drain();
                d.world->clock.fire(workstation.pick(pending.size()));
            }
        }
        d.transport().drain();
        std::this_thread::sleep_for(100us);
    }

    // The downloaders end with what they have begun; time passes as long as that takes.
    stop = true;
    workstation.behave();
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    for (auto& downloader : downloaders) {
        while (downloader.wait_for(1ms) != std::future_status::ready) {
            d.transport().drain();
            d.world->clock.passTime(downloadTimeoutMs);
            if (std::chrono::steady_clock::now() > giveUp) {
                d.cancel();
            }
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now(), giveUp) << "a downloader did not end";
    for (const auto& [id, got] : outcomes) {
        if (got.first.code == ErrorCodeEnum::NONE) {
            EXPECT_EQ(got.second, id) << id << " got the bytes of another download";
            continue;
        }
        EXPECT_EQ(got.second, "") << id;
        EXPECT_TRUE(got.first.code == ErrorCodeEnum::STOPPED_MANUALLY ||
                    got.first.code == ErrorCodeEnum::OPERATION_TIMED_OUT ||
                    got.first.code == ErrorCodeEnum::ID_NOT_FOUND)
            << id << ": " << errorCodeName(got.first.code);
    }

    // Time passes every bound; from then on each download gets its own bytes at once.
    d.transport().drain();
    d.world->clock.passTime(downloadTimeoutMs);
    for (const std::string id : {"clean-1", "clean-2", "clean-3"}) {
        auto clean = std::async(std::launch::async, [&] { return downloadOwn(*d.session, id); });
        if (clean.wait_for(2s) != std::future_status::ready) {
            ADD_FAILURE() << id << " did not end";
            while (clean.wait_for(100ms) != std::future_status::ready) {
                d.cancel();
            }
        }
        EXPECT_EQ(clean.get(), (Downloaded{ErrorObject{}, id}));
        workstation.deliverLateFailure(d.transport());
        d.transport().drain();
    }
    EXPECT_EQ(d.world->created.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Chaos,
                         testing::Values(ChaosCase{"seed_1", 1}, ChaosCase{"seed_2", 2}, ChaosCase{"seed_3", 3},
                                         ChaosCase{"seed_4_with_whole_messages", 4, 0},
                                         ChaosCase{"seed_5_with_whole_messages", 5, 0}),
                         CaseName());

namespace {

// A second reply to the request of a download that its SUCCESS answered
// already: FAILED, PENDING, without a status, or SUCCESS again.
std::string secondReplyText(const json::value& requestId, const char* status)
{
    json::object reply{{"type", "REPLY"}, {"request_id", requestId}};
    if (status != nullptr) {
        reply["status"] = status;
    }
    if (status != nullptr && std::string_view(status) == "FAILED") {
        reply["error"] = json::value_from(ErrorObject(ErrorCodeEnum::ID_NOT_FOUND, "could not find {0} with {1} '{2}'",
                                                      "resource", "resource_id", "gone"));
    }
    return json::serialize(reply);
}

} // namespace

enum class DownloadEnd { Bytes, TimeOut, Cancel, ConnectionLost };

struct SecondReplyCase {
    std::string name;
    const char* status;
    DownloadEnd end;
    ErrorCodeEnum expected;
};

namespace {

std::vector<SecondReplyCase> secondReplyCases()
{
    const std::pair<const char*, const char*> replies[] = {
        {"failed", "FAILED"}, {"pending", "PENDING"}, {"without_status", nullptr}, {"successful", "SUCCESS"}};
    const std::tuple<const char*, DownloadEnd, ErrorCodeEnum> ends[] = {
        {"then_its_bytes", DownloadEnd::Bytes, ErrorCodeEnum::NONE},
        {"then_its_time_out", DownloadEnd::TimeOut, ErrorCodeEnum::OPERATION_TIMED_OUT},
        {"then_a_cancel", DownloadEnd::Cancel, ErrorCodeEnum::STOPPED_MANUALLY},
        {"then_the_connection_lost", DownloadEnd::ConnectionLost, ErrorCodeEnum::CONNECTION_WAS_CLOSED}};
    std::vector<SecondReplyCase> cases;
    for (const auto& [replyName, status] : replies) {
        for (const auto& [endName, end, expected] : ends) {
            cases.push_back({std::string(replyName) + "_" + endName, status, end, expected});
        }
    }
    return cases;
}

} // namespace

class SecondReply : public testing::TestWithParam<SecondReplyCase> {};

// The first reply completed the request: the second ends nothing, and the
// download still ends by its bytes, its time-out, a cancel or the connection's end.
TEST_P(SecondReply, LeavesTheDownloadToItsOwnEnd)
{
    const auto& c = GetParam();
    Downloads d;
    auto& first = d.started("first", 1);
    d.reply(1, true);
    d.transport().deliverText(secondReplyText(d.requests.snapshot().at(0).at("request_id"), c.status));
    d.transport().drain();

    switch (c.end) {
    case DownloadEnd::Bytes:
        d.bytes("11111");
        break;
    case DownloadEnd::TimeOut:
        d.expire(downloadTimeoutMs);
        break;
    case DownloadEnd::Cancel:
        d.cancel();
        break;
    case DownloadEnd::ConnectionLost:
        d.transport().loseConnection();
        d.transport().drain();
        break;
    }
    const Downloaded got = endsWithin(2s, "the download", [&] { return first.get(); });
    EXPECT_EQ(errorCodeName(got.first.code), errorCodeName(c.expected));
    EXPECT_EQ(got.second, c.end == DownloadEnd::Bytes ? "11111" : "");

    // The connection stays usable: the next download, over a new connection after a lost one, gets its own bytes.
    if (c.end == DownloadEnd::ConnectionLost) {
        ASSERT_EQ(endsWithin(2s, "the reconnect", [&] { return d.session->connect(); }), ErrorObject{});
    }
    // The bound of a download that ended early passes.
    d.world->clock.fireAll();
    const std::size_t sent = d.requests.size();
    auto& second = d.started("second", sent + 1);
    d.reply(sent + 1, true);
    d.bytes("22222");
    EXPECT_EQ(endsWithin(2s, "the next download", [&] { return second.get(); }), (Downloaded{ErrorObject{}, "22222"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondReply, testing::ValuesIn(secondReplyCases()), CaseName());

namespace {

// The request time-out as set: none, the default, a large one.
struct RequestTimeoutSetting {
    const char* name;
    // Set with setRequestTimeout; none: left at the default.
    std::optional<int> requestTimeoutMs;
};

const std::vector<RequestTimeoutSetting> requestTimeoutSettings{
    {"no_limit", 0}, {"one_ms", 1}, {"default", std::nullopt}, {"large", 2'000'000'000}};

// A session at that setting, whose download requests the test answers.
struct DownloadsAt : Downloads {
    explicit DownloadsAt(const RequestTimeoutSetting& setting)
    {
        if (setting.requestTimeoutMs) {
            session->setRequestTimeout(*setting.requestTimeoutMs);
        }
    }
};

// Silences just short of the download time-out, and as long.
constexpr std::int64_t almostSilentMs = downloadTimeoutMs - 1000;
constexpr std::int64_t silentMs = downloadTimeoutMs;

// What comes of the download, or a silence of that many milliseconds.
enum class Comes { REPLY, FAILED_REPLY, BYTES, FIRST_BYTES, MORE_BYTES, LAST_BYTES };
using DownloadStep = std::variant<Comes, std::int64_t>;

struct DownloadRoad {
    const char* name;
    std::vector<DownloadStep> steps;
    // The download is whole (NONE), or how it ends.
    ErrorCodeEnum ended;
};

constexpr ErrorCodeEnum whole = ErrorCodeEnum::NONE;
constexpr ErrorCodeEnum timedOut = ErrorCodeEnum::OPERATION_TIMED_OUT;
constexpr ErrorCodeEnum refused = ErrorCodeEnum::ID_NOT_FOUND;

const std::vector<DownloadRoad> downloadRoads{
    {"reply_first", {Comes::REPLY, almostSilentMs, Comes::BYTES}, whole},
    {"bytes_first", {almostSilentMs, Comes::BYTES, almostSilentMs, Comes::REPLY}, whole},
    {"reply_late", {almostSilentMs, Comes::REPLY, Comes::BYTES}, whole},
    {"first_byte_late_after_the_reply",
     {Comes::REPLY, almostSilentMs, Comes::FIRST_BYTES, Comes::MORE_BYTES, Comes::LAST_BYTES}, whole},
    {"cut_mid_way_reply_first",
     {Comes::REPLY, Comes::FIRST_BYTES, almostSilentMs, Comes::MORE_BYTES, almostSilentMs, Comes::LAST_BYTES}, whole},
    {"cut_mid_way_bytes_first",
     {Comes::FIRST_BYTES, almostSilentMs, Comes::MORE_BYTES, almostSilentMs, Comes::LAST_BYTES, almostSilentMs,
      Comes::REPLY},
     whole},
    {"silent_from_the_request", {silentMs}, timedOut},
    {"silent_after_the_reply", {Comes::REPLY, silentMs}, timedOut},
    {"silent_mid_way", {Comes::REPLY, Comes::FIRST_BYTES, silentMs}, timedOut},
    {"silent_after_its_bytes_before_the_reply", {Comes::BYTES, silentMs}, timedOut},
    {"silent_mid_way_before_the_reply", {Comes::FIRST_BYTES, almostSilentMs, Comes::MORE_BYTES, silentMs}, timedOut},
    // A failure the workstation sends after the bytes, or late, is the download's end.
    {"failed_after_its_bytes", {Comes::BYTES, almostSilentMs, Comes::FAILED_REPLY}, refused},
    {"failed_late", {almostSilentMs, Comes::FAILED_REPLY}, refused},
};

struct DownloadRoadAtSetting {
    std::string name;
    const DownloadRoad* road;
    const RequestTimeoutSetting* setting;
};

std::vector<DownloadRoadAtSetting> downloadRoadsAtEverySetting()
{
    std::vector<DownloadRoadAtSetting> cases;
    for (const DownloadRoad& road : downloadRoads) {
        for (const RequestTimeoutSetting& setting : requestTimeoutSettings) {
            cases.push_back({std::string(road.name) + "_at_" + setting.name, &road, &setting});
        }
    }
    return cases;
}

} // namespace

class DownloadRoads : public testing::TestWithParam<DownloadRoadAtSetting> {};

// Time passes on the test's clock.
TEST_P(DownloadRoads, EndOnlyByTheDownloadsSilence)
{
    const auto& c = GetParam();
    DownloadsAt d(*c.setting);
    auto& running = d.started("r-1", 1);
    for (const DownloadStep& step : c.road->steps) {
        if (const auto* silence = std::get_if<std::int64_t>(&step)) {
            d.world->clock.passTime(*silence);
            continue;
        }
        switch (std::get<Comes>(step)) {
        case Comes::REPLY:
            d.reply(1, true);
            break;
        case Comes::FAILED_REPLY:
            d.reply(1, false);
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
    if (c.road->ended == whole) {
        EXPECT_EQ(got, (Downloaded{ErrorObject{}, "01234"}));
    } else {
        EXPECT_EQ(errorCodeName(got.first.code), errorCodeName(c.road->ended));
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, DownloadRoads, testing::ValuesIn(downloadRoadsAtEverySetting()), CaseName());

class DownloadBehindASilentOne : public testing::TestWithParam<RequestTimeoutSetting> {};

// A download waiting for its turn behind one whose reply and bytes never come
// leaves once that one's silence has ended it, also where requests have no time-out.
TEST_P(DownloadBehindASilentOne, LeavesWhenThatOnesSilenceEnds)
{
    DownloadsAt d(GetParam());
    auto& first = d.started("first", 1);
    auto& second = d.start("second");
    EXPECT_TRUE(d.waitingForTheirTurn(1));
    d.world->clock.passTime(silentMs);
    EXPECT_EQ(errorCodeName(endedWithin(first, 5s).first.code), errorCodeName(ErrorCodeEnum::OPERATION_TIMED_OUT));
    ASSERT_TRUE(d.requests.waitFor(2));
    d.reply(2, true);
    d.bytes("22222");
    EXPECT_EQ(endedWithin(second, 5s), (Downloaded{ErrorObject{}, "22222"}));
}

// A download cancelled before its bytes holds the turn for them no longer than its silence allows.
TEST_P(DownloadBehindASilentOne, LeavesWhenTheSilenceOfACancelledOneEnds)
{
    DownloadsAt d(GetParam());
    auto& first = d.started("first", 1);
    d.cancel();
    EXPECT_EQ(errorCodeName(endedWithin(first, 5s).first.code), errorCodeName(ErrorCodeEnum::STOPPED_MANUALLY));
    auto& second = d.start("second");
    d.world->clock.passTime(silentMs);
    ASSERT_TRUE(d.requests.waitFor(2));
    d.reply(2, true);
    d.bytes("22222");
    EXPECT_EQ(endedWithin(second, 5s), (Downloaded{ErrorObject{}, "22222"}));
}

// One whose bytes have all come holds the turn while it waits for its reply, no longer than its silence allows.
TEST_P(DownloadBehindASilentOne, LeavesWhenTheSilenceAfterThatOnesBytesEnds)
{
    DownloadsAt d(GetParam());
    auto& first = d.started("first", 1);
    d.bytes("11111");
    auto& second = d.start("second");
    EXPECT_TRUE(d.waitingForTheirTurn(1));
    d.world->clock.passTime(almostSilentMs);
    EXPECT_EQ(d.requests.size(), 1u);
    d.world->clock.passTime(silentMs - almostSilentMs);
    EXPECT_EQ(errorCodeName(endedWithin(first, 5s).first.code), errorCodeName(ErrorCodeEnum::OPERATION_TIMED_OUT));
    ASSERT_TRUE(d.requests.waitFor(2));
    d.reply(2, true);
    d.bytes("22222");
    EXPECT_EQ(endedWithin(second, 5s), (Downloaded{ErrorObject{}, "22222"}));
}

INSTANTIATE_TEST_SUITE_P(Settings, DownloadBehindASilentOne, testing::ValuesIn(requestTimeoutSettings), CaseName());
