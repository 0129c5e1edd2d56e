/*
 * Exercises how the session sends requests and matches replies to them, over the fake transport,
 * whose clock keeps each started time-out as a duration that the test fires by hand. Most cases
 * build a connected session on a FakeWorld and send through sendRequest or sendRequestAsync. They
 * then inject replies with deliverText, let the session handle them with drain, and check what
 * each callback or blocking call got. The cases cover the ids given to requests, the single
 * failure made up for a request that cannot be answered, and how the time-out is chosen. They also
 * cover which replies are dropped, the reuse of timer slots on the steady clock, reading a reply's
 * status and error, the spinning a blocking request does before it sleeps, and that a large reply
 * is moved rather than copied.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "fake_transport.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/reply_spin.hpp"
#include "replies.hpp"
#include "session_test_access.hpp"
#include "support/allocation_probe.hpp"
#include "support/ends_within.hpp"
#include "support/forked_child.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace requests_test {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Owns a fake world and a session made on it, connected in the constructor; the script is stored
// before connect, so it governs the connection from its first step.
struct ConnectedSession {
    explicit ConnectedSession(FakeScript script = {})
    {
        world->script = std::move(script);
        EXPECT_EQ(session->connect(), ErrorObject{});
    }
    FakeTransport& transport() { return world->transport(); }

    // Declared before the session, so it is built first and destroyed last, after the session made
    // on it.
    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    std::unique_ptr<LinkJsonSession> session = makeFakeSession(world);
};

} // namespace

// One request carries an id of its own and twenty carry none; all 21 sent must carry distinct
// lower-case version 4 UUIDs, so even the given id is replaced.
TEST(RequestIds, AreFreshLowerCaseVersion4UuidsInPlaceOfAnyOldId)
{
    ConnectedSession connected;
    connected.session->setRequestTimeout(10000);
    // The third group must start with 4 and the fourth with 8, 9, a or b; only lower-case hex
    // digits match.
    const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

    // Here request_id is the first key, so its replacement must still be the first member of what
    // is sent.
    connected.session->sendRequestAsync(json::object{{"request_id", "old"}, {"do", "/id"}}, [](const json::object&) {});
    for (int i = 0; i < 20; ++i) {
        connected.session->sendRequestAsync(json::object{{"do", "/status"}}, [](const json::object&) {});
    }

    std::set<std::string> ids;
    const auto sent = connected.transport().sentMessages();
    ASSERT_EQ(sent.size(), 21u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const json::object request = json::parse(sent[i]).as_object();
        // Exactly two members each: do and request_id, so nothing else was added to the request.
        ASSERT_EQ(request.size(), 2u);
        // A new id goes last; an existing key keeps its place.
        const auto& idMember = i == 0 ? *request.begin() : *std::next(request.begin());
        ASSERT_EQ(idMember.key(), "request_id");
        const std::string id(idMember.value().as_string());
        EXPECT_TRUE(std::regex_match(id, uuid4)) << id;
        ids.insert(id);
    }
    // As many distinct ids as messages means no id was sent twice.
    EXPECT_EQ(ids.size(), sent.size());
}

// One way a request goes unanswered: connect and acceptSends set up the fake, loseConnectionFirst
// drops the link after connecting, expectedError builds the error member the failure must carry,
// and completedBeforeReturn says whether the callback ran before sendRequestAsync returned.
struct UnansweredCase {
    const char* name;
    bool connect;
    bool acceptSends;
    bool loseConnectionFirst;
    json::object (*expectedError)();
    bool completedBeforeReturn;
    // The durations of the time-outs left waiting after the call.
    std::vector<int> timeoutsLeft;
};

class UnansweredRequest : public testing::TestWithParam<UnansweredCase> {};

// Whatever path produced it, each case must end in exactly one failed reply, and disconnecting
// afterwards must not add a second.
TEST_P(UnansweredRequest, GetsExactlyOneSynthesisedFailure)
{
    const auto& c = GetParam();
    auto world = std::make_shared<FakeWorld>();
    world->script.acceptSends = c.acceptSends;
    auto session = makeFakeSession(world);
    // 20 ms is the duration the no_reply case expects to find pending after the send.
    session->setRequestTimeout(20);
    if (c.connect) {
        ASSERT_EQ(session->connect(), ErrorObject{});
        if (c.loseConnectionFirst) {
            // Draining lets the session notice the loss before the request is sent.
            world->transport().loseConnection();
            world->transport().drain();
        }
    }

    Recorder<json::object> replies;
    session->sendRequestAsync(json::object{{"do", "/status"}}, [&](const json::object& reply) { replies.add(reply); });
    // Failures known at send time complete before the call returns; only no_reply waits on its
    // time-out.
    EXPECT_EQ(replies.size(), c.completedBeforeReturn ? 1u : 0u);
    // A request that fails before it leaves holds no time-out.
    EXPECT_EQ(world->clock.pending(), c.timeoutsLeft);
    // This ends the no_reply case; in the other cases nothing is pending and the reply is already
    // there.
    world->clock.fireAll();
    ASSERT_TRUE(replies.waitFor(1));

    const json::object reply = replies.snapshot().front();
    // The id is taken from the reply itself, so the serialized comparison checks every other
    // member, and their order, against the shape failedReply builds.
    EXPECT_EQ(json::serialize(reply), json::serialize(failedReply(reply.at("request_id"), c.expectedError())));
    if (!c.connect) {
        EXPECT_TRUE(world->created.empty());
    }
    session->disconnect();
    // Still one: disconnect does not complete the already completed request again.
    EXPECT_EQ(replies.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnansweredRequest,
    testing::Values(
        UnansweredCase{"no_transport", false, true, false,
                       &ErrorFactory::makeJsonError<ErrorCodeEnum::CONNECTION_NOT_ESTABLISHED>, true, {}},
        UnansweredCase{"refused_send", true, false, false, &ErrorFactory::makeJsonError<ErrorCodeEnum::CONNECTION_BROKEN>,
                       true, {}},
        UnansweredCase{"after_lost_connection", true, true, true,
                       &ErrorFactory::makeJsonError<ErrorCodeEnum::CONNECTION_BROKEN>, true, {}},
        UnansweredCase{"no_reply", true, true, false, &ErrorFactory::makeJsonError<ErrorCodeEnum::OPERATION_TIMED_OUT>,
                       false, {20}}),
    CaseName());

// requestTimeoutMs is set on the session, passedMs is given to sendRequest, and usedMs is the one
// duration that must then be pending.
struct TimeoutCase {
    const char* name;
    int requestTimeoutMs;
    int passedMs;
    int usedMs;
};

class RequestTimeout : public testing::TestWithParam<TimeoutCase> {};

// A per-call value of 0 or -5 falls back to the session's 40; a positive 20 is used even though
// the session's is 60000.
TEST_P(RequestTimeout, BelowOneMillisecondMeansTheSessionDefault)
{
    const auto& c = GetParam();
    ConnectedSession connected;
    connected.session->setRequestTimeout(c.requestTimeoutMs);
    auto waiting = std::async(std::launch::async, [&] {
        return connected.session->sendRequest(json::object{{"do", "/status"}}, c.passedMs);
    });
    ASSERT_TRUE(connected.world->clock.waitForPending(1));
    EXPECT_EQ(connected.world->clock.pending(), std::vector{c.usedMs});
    // Firing the single pending time-out must end the blocking call with OPERATION_TIMED_OUT.
    connected.world->clock.fire();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(errorCodeOf(waiting.get()), "OPERATION_TIMED_OUT");
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestTimeout,
                         testing::Values(TimeoutCase{"zero", 40, 0, 40}, TimeoutCase{"negative", 40, -5, 40},
                                         TimeoutCase{"given", 60000, 20, 20}),
                         CaseName());

// A negative session time-out ("for ever", as poll() reads -1) starts no
// time-out, as NO_TIME_LIMIT does, where it would end the request at once.
TEST(RequestTimeout, NegativeSetsNoTimeLimit)
{
    ConnectedSession connected;
    connected.session->setRequestTimeout(-1);
    Recorder<json::object> replies;
    connected.session->sendRequestAsync(json::object{{"do", "/status"}},
                                        [&](const json::object& reply) { replies.add(reply); });

    // Nothing is pending and nothing has replied, so the request can only end through something
    // else.
    EXPECT_TRUE(connected.world->clock.pending().empty());
    EXPECT_EQ(replies.size(), 0u);
    // Cancelling completes it before returning, with STOPPED_MANUALLY as its code.
    connected.session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(errorCodeOf(replies.snapshot()[0]), "STOPPED_MANUALLY");
}

// One request gets answered and one times out; of the six replies delivered afterwards, only the
// first one for the answered id may reach a callback.
TEST(Replies, CompleteTheirRequestOnceAndLateOrForeignRepliesAreDropped)
{
    ConnectedSession connected;
    connected.session->setRequestTimeout(10000);
    Recorder<json::object> answered;
    Recorder<json::object> timedOut;
    connected.session->sendRequestAsync(json::object{{"do", "/id"}}, [&](const json::object& r) { answered.add(r); });
    connected.session->sendRequestAsync(
        json::object{{"do", "/status"}}, [&](const json::object& r) { timedOut.add(r); }, 20);
    // Pending durations are in start order: the session's 10000 for the first request, then the 20
    // passed with the second.
    ASSERT_EQ(connected.world->clock.pending(), (std::vector{10000, 20}));
    // Fires the time-out at index 1, the 20 ms one, so only the second request times out.
    connected.world->clock.fire(1);
    ASSERT_EQ(timedOut.size(), 1u);

    const auto sent = connected.transport().sentMessages();
    ASSERT_EQ(sent.size(), 2u);
    const json::value answeredId = json::parse(sent[0]).at("request_id");
    const json::value timedOutId = json::parse(sent[1]).at("request_id");
    const auto reply = [](const json::value& id, const char* payload) {
        return json::serialize(json::object{{"type", "REPLY"}, {"request_id", id}, {"status", "SUCCESS"}, {"n", payload}});
    };
    auto& transport = connected.transport();
    transport.deliverText(reply(answeredId, "first"));
    // After the first reply, each of these must be dropped: a second reply to the answered id, a
    // late one to the timed-out id, one to an id never sent, one without request_id, and one whose
    // id is a number.
    transport.deliverText(reply(answeredId, "duplicate"));
    transport.deliverText(reply(timedOutId, "late"));
    transport.deliverText(reply("00000000-0000-4000-8000-000000000000", "foreign"));
    transport.deliverText(R"({"type":"REPLY","status":"SUCCESS"})");
    transport.deliverText(R"({"type":"REPLY","request_id":7,"status":"SUCCESS"})");
    transport.drain();

    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered.snapshot().front().at("n"), "first");
    ASSERT_EQ(timedOut.size(), 1u);
    // The timed-out callback keeps only its made-up failure; the late SUCCESS never reaches it.
    EXPECT_EQ(errorCodeOf(timedOut.snapshot().front()), "OPERATION_TIMED_OUT");
}

// Four threads each send 25 blocking requests at once, with distinct n values of t*100+i;
// echoReplies answers each one, and a failed reply or a wrong echoed n counts as a mismatch.
TEST(Replies, ConcurrentSendersEachGetTheirOwnReply)
{
    FakeScript script;
    script.responder = echoReplies;
    ConnectedSession connected(script);
    connected.session->setRequestTimeout(10000);

    std::vector<std::thread> senders;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const json::object reply = connected.session->sendRequest(json::object{{"do", "/id"}, {"n", t * 100 + i}});
                if (!LinkJsonSession::wasSuccessful(reply) || reply.at("echo").at("n") != t * 100 + i) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(mismatches, 0);
}

// The session on the steady clock, with its timers within reach.
struct SteadyClockSession {
    explicit SteadyClockSession(bool acceptSends = true)
    {
        // Stored before connect, so a refusing transport refuses from the very first send.
        world->script.acceptSends = acceptSends;
        EXPECT_EQ(session->connect(), ErrorObject{});
    }

    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    std::unique_ptr<LinkJsonSessionTimers> ownedTimers = std::make_unique<LinkJsonSessionTimers>();
    // Bound before the pointer is moved into the session below, so it still reaches the timers the
    // session now owns; the order of these three members is what keeps it valid.
    LinkJsonSessionTimers& timers = *ownedTimers;
    std::unique_ptr<LinkJsonSession> session =
        std::make_unique<LinkJsonSession>(std::make_unique<FakeTransportFactory>(world), std::move(ownedTimers));
};

TEST(TimeoutSlots, GrowToTheLargestNumberAliveAtOnceAndAreReused)
{
    SteadyClockSession connected;
    // Each round sends six requests with a 5 ms time-out on the steady clock and waits until all
    // six have completed.
    constexpr std::size_t batch = 6;
    for (int round = 0; round < 3; ++round) {
        Recorder<json::object> replies;
        for (std::size_t i = 0; i < batch; ++i) {
            connected.session->sendRequestAsync(
                json::object{{"do", "/status"}}, [&](const json::object& r) { replies.add(r); }, 5);
        }
        ASSERT_TRUE(replies.waitFor(batch));
        const std::size_t slots = connected.timers.slotCount();
        // From the second round on, at least one slot per request of the batch must exist.
        EXPECT_GE(slots, round == 0 ? 1u : batch);
        // The last time-out of a round may still hold its slot when the next round begins.
        EXPECT_LE(slots, batch + 1);
    }
}

// Fifty sends refused by the transport and fifty more after disconnect must all complete, yet none
// of them may take a timer slot.
TEST(TimeoutSlots, AreNotTakenByRequestsThatFailBeforeTheyLeave)
{
    SteadyClockSession refusing(false);
    Recorder<json::object> replies;
    for (int i = 0; i < 50; ++i) {
        refusing.session->sendRequestAsync(json::object{{"do", "/status"}}, [&](const json::object& r) { replies.add(r); });
    }
    refusing.session->disconnect();
    for (int i = 0; i < 50; ++i) {
        refusing.session->sendRequestAsync(json::object{{"do", "/status"}}, [&](const json::object& r) { replies.add(r); });
    }

    EXPECT_EQ(replies.size(), 100u);
    EXPECT_EQ(refusing.timers.slotCount(), 0u);
}

struct SuccessCase {
    const char* name;
    const char* reply;
    bool successful;
};

class ReplyStatus : public testing::TestWithParam<SuccessCase> {};

TEST_P(ReplyStatus, IsSuccessfulOnlyForExactlySUCCESS)
{
    EXPECT_EQ(LinkJsonSession::wasSuccessful(json::parse(GetParam().reply).as_object()), GetParam().successful);
}

// Only the exact string SUCCESS counts; lower case, a trailing space, another status, a number or
// no status each give false.
INSTANTIATE_TEST_SUITE_P(Cases, ReplyStatus,
                         testing::Values(SuccessCase{"upper_case", R"({"status":"SUCCESS"})", true},
                                         SuccessCase{"lower_case", R"({"status":"success"})", false},
                                         SuccessCase{"trailing_space", R"({"status":"SUCCESS "})", false},
                                         SuccessCase{"failed", R"({"status":"FAILED"})", false},
                                         SuccessCase{"not_a_string", R"({"status":1})", false},
                                         SuccessCase{"missing", R"({})", false}),
                         CaseName());

struct ExtractErrorCase {
    const char* name;
    json::object reply;
    ErrorObject expected;
};

class ReplyError : public testing::TestWithParam<ExtractErrorCase> {};

TEST_P(ReplyError, IsReadFromTheErrorObject)
{
    EXPECT_EQ(LinkJsonSession::extractError(GetParam().reply), GetParam().expected);
}

// extractError returns the error member as an ErrorObject; when that member is missing or is not
// an object, UNKNOWN_ERR is returned instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyError,
    testing::Values(
        ExtractErrorCase{"error_object",
                         json::object{{"status", "FAILED"},
                                      {"error", ErrorFactory::makeJsonError<ErrorCodeEnum::ID_NOT_FOUND>("job", "job_id", "x")}},
                         ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("job", "job_id", "x")},
        ExtractErrorCase{"missing", json::object{{"status", "FAILED"}}, ErrorFactory::makeError<ErrorCodeEnum::UNKNOWN_ERR>()},
        ExtractErrorCase{"not_an_object", json::object{{"status", "FAILED"}, {"error", "broken"}},
                         ErrorFactory::makeError<ErrorCodeEnum::UNKNOWN_ERR>()}),
    CaseName());

// A blocking request may spin for its reply about twice the recent round trip
// before it sleeps, and not at all once round trips take long.
TEST(ReplySpin, FollowsTheRecentRoundTrips)
{
    ConnectedSession connected;
    auto& session = *connected.session;
    // A hundred equal samples let the recent-round-trip estimate settle on that one duration.
    const auto noteRoundTrips = [&](std::chrono::nanoseconds taken) {
        for (int i = 0; i < 100; ++i) {
            LinkJsonSessionTestAccess::noteRoundTrip(session, taken);
        }
    };
    noteRoundTrips(10us);
    // Round trips of 10 us give a budget of about twice that, 20 us, within a microsecond either
    // way.
    EXPECT_GE(LinkJsonSessionTestAccess::replySpinBudget(session), 19us);
    EXPECT_LE(LinkJsonSessionTestAccess::replySpinBudget(session), 21us);
    noteRoundTrips(1ms);
    // Round trips of 1 ms leave a budget of zero, so there is no spinning.
    EXPECT_EQ(LinkJsonSessionTestAccess::replySpinBudget(session), 0ns);
    noteRoundTrips(40us);
    // Back at 40 us, the budget returns to about 80 us, so it follows the recent samples rather
    // than the whole history.
    EXPECT_GE(LinkJsonSessionTestAccess::replySpinBudget(session), 79us);
    EXPECT_LE(LinkJsonSessionTestAccess::replySpinBudget(session), 81us);
    // A sample far beyond the others weighs no more than a long round trip.
    LinkJsonSessionTestAccess::noteRoundTrip(session, 10s);
    EXPECT_GT(LinkJsonSessionTestAccess::replySpinBudget(session), 0ns);

    // And a blocking request still gets its reply, whether it spun or slept.
    FakeScript script;
    script.responder = echoReplies;
    ConnectedSession answering(script);
    const auto reply = answering.session->sendRequest({{"do", "/status"}});
    EXPECT_EQ(reply.at("echo").at("do"), "/status");
}

TEST(ReplySpin, NoMoreThanAQuarterOfTheProcessorsSpinAtOnce)
{
    // A quarter of hardware_concurrency, but at least 1: with 8 processors the limit is 2, and
    // with 2 it is 1.
    const std::size_t limit = std::max(1u, std::thread::hardware_concurrency() / 4);
    std::vector<std::unique_ptr<ReplySpin::Slot>> slots;
    // One slot more than the limit is made, so exactly limit of them get a place and the last one
    // does not.
    while (slots.size() <= limit) {
        slots.push_back(std::make_unique<ReplySpin::Slot>());
    }
    EXPECT_EQ(std::count_if(slots.begin(), slots.end(), [](const auto& slot) { return bool(*slot); }), limit);
    EXPECT_FALSE(*slots.back());
    // A thread without a place does not spin: it finds its reply missing at once.
    EXPECT_FALSE(ReplySpin::until(100ms, [] { return false; }));
    // Destroying the first slot frees its place, so a newly made slot gets one.
    slots.erase(slots.begin());
    EXPECT_TRUE(ReplySpin::Slot());
}

// The places taken by threads of the parent are free in a child of fork(), which has none of them.
TEST(ReplySpin, ChildOfAForkFindsThePlacesOfTheParentsThreadsFree)
{
    const std::size_t limit = std::max(1u, std::thread::hardware_concurrency() / 4);
    std::promise<void> taken;
    std::promise<void> done;
    // Another thread takes every place and holds them until done is set, so this thread finds none
    // free.
    std::thread spinning([&] {
        std::vector<std::unique_ptr<ReplySpin::Slot>> slots;
        while (slots.size() < limit) {
            slots.push_back(std::make_unique<ReplySpin::Slot>());
        }
        taken.set_value();
        done.get_future().wait();
    });
    taken.get_future().wait();
    ASSERT_FALSE(ReplySpin::Slot());

    // The child exits with 0 only if it can take a place, which shows that the parent's taken
    // places do not count there.
    EXPECT_EQ(exitCodeOfChild(10s, [] { return ReplySpin::Slot() ? 0 : 1; }), 0);
    // Lets the holding thread end; its places are freed as its vector of slots is destroyed.
    done.set_value();
    spinning.join();
}

TEST(Timers, StopEvenWhileEachExpiryStartsTheNextTimeOut)
{
    LinkJsonSessionTimers timers;
    for (int round = 0; round < 20; ++round) {
        // Runs again after each previous round's stop, so the timers must also restart once
        // stopped.
        timers.start();
        std::atomic<int> expired{0};
        // Each expiry starts another 1 ms time-out from inside its own callback, so a time-out is
        // always pending when stop is called.
        std::function<void()> renew = [&] {
            ++expired;
            timers.startTimeout(1, renew);
        };
        timers.startTimeout(1, renew);
        // round % 4 sets how many expiries, 0 to 3, happen before stopping, so stop meets the
        // chain at different points.
        while (expired < round % 4) {
            std::this_thread::yield();
        }
        // stop must return within 5 s even though the chain keeps renewing; the label names the
        // round where it does not.
        endsWithin(std::chrono::seconds(5), "stopping the timers in round " + std::to_string(round),
                   [&] { timers.stop(); });
    }
}

// A reply of many entries reaches its caller as the tree the I/O thread
// parsed, moved rather than copied, so that a large reply is held once.
TEST(Replies, ReachTheirCallerWithoutACopy)
{
    constexpr std::size_t entries = 100'000;
    // Each entry is a JSON value of 16 bytes in the reply's tree.
    constexpr std::size_t treeBytes = 16 * entries;
    const auto replyTo = [&](const json::value& id) {
        return json::serialize(json::object{{"type", "REPLY"},
                                            {"request_id", id},
                                            {"status", "SUCCESS"},
                                            {"list", json::array(entries, json::object())}});
    };
    // Measures what parsing the same text alone allocates, the baseline the session is held to.
    std::size_t parsing = 0;
    {
        // A 36-character id, the same length as the session's ids, so this text is as long as the
        // real replies.
        const std::string text = replyTo("00000000-0000-4000-8000-000000000000");
        const AllocationProbe probe;
        boost::system::error_code ec;
        const json::value parsed = json::parse(text, ec);
        parsing = probe.bytes();
    }

    Recorder<json::object> sent;
    FakeScript script;
    script.responder = [&](FakeTransport&, const json::object& request) { sent.add(request); };
    ConnectedSession connected(script);
    connected.session->setRequestTimeout(10000);
    auto& transport = connected.transport();
    // Counts what the I/O thread allocates while it hands one reply on.
    const auto allocatedFor = [&](const std::string& text) {
        std::optional<AllocationProbe> probe;
        std::size_t allocated = 0;
        transport.runOnIoThread([&] { probe.emplace(); });
        transport.deliverText(text);
        transport.runOnIoThread([&] {
            allocated = probe->bytes();
            probe.reset();
        });
        return allocated;
    };

    json::object received;
    // The callback takes the reply as an rvalue and moves it out, so any copy would have to be
    // made before this call.
    connected.session->sendRequestAsync(json::object{{"do", "/status"}},
                                        [&](json::object&& reply) { received = std::move(reply); });
    ASSERT_TRUE(sent.waitFor(1));
    const std::size_t asynchronous = allocatedFor(replyTo(sent.snapshot().at(0).at("request_id")));
    EXPECT_EQ(received.at("list").as_array().size(), entries);
    // A copy of the tree would add about treeBytes, so staying below parsing plus a quarter of it
    // rules a copy out.
    EXPECT_LT(asynchronous, parsing + treeBytes / 4) << "parsing alone takes " << parsing << " bytes";

    // The same bound applies to a blocking sendRequest, whose reply passes from the I/O thread to
    // the caller waiting here.
    auto blocking = std::async(std::launch::async, [&] {
        return connected.session->sendRequest(json::object{{"do", "/status"}}, 10000);
    });
    ASSERT_TRUE(sent.waitFor(2));
    const std::size_t waiting = allocatedFor(replyTo(sent.snapshot().at(1).at("request_id")));
    ASSERT_EQ(blocking.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(blocking.get().at("list").as_array().size(), entries);
    EXPECT_LT(waiting, parsing + treeBytes / 4) << "parsing alone takes " << parsing << " bytes";
}

} // namespace requests_test
