// A workstation that never replies to a request, whatever it does with the
// ping sent behind it (leaves it unanswered, answers with another payload) or
// sends besides (a flood of pongs, some naming pings, or of pings): the call
// ends at its time-out; no control frame holds it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "ostrel_link_json/link_json_session.hpp"
#include "session/session_test_access.hpp"
#include "session_wire/timed_transports.hpp"
#include "support/error_object_print.hpp"
#include "support/named_case.hpp"
#include "support/scripted_peer.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace ping_answers_test {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Table cases print by their names (support/named_case.hpp).
using ::PrintTo;

// The keep-alive's own: it asks nothing within the time-out.
constexpr LinkLlSessionTimings timings{.upgradeTimeout = 2s, .closeTimeout = 2s};
constexpr int timeoutMs = 400;
// Far above the time-out and what a loaded machine adds to it; a flood goes on until then.
constexpr auto heldBound = 3s;
constexpr auto giveUp = 10s;
constexpr auto peerBound = 10s;

enum class Pings { unanswered, otherPayload, pongFlood, pingFlood };

struct PingCase {
    const char* name;
    Pings pings;
};

class PingAnswers : public testing::TestWithParam<PingCase> {
protected:
    void startPeer()
    {
        peerDone = std::async(std::launch::async, [this] {
            if (!peer.upgrade(peerBound) || !peer.readText(peerBound)) {
                return false;
            }
            requestReadAt = Clock::now();
            std::uint64_t sent = 0;
            while (!ending) {
                // A frame of the flood every millisecond.
                const auto frame = peer.readFrame(1ms);
                if (frame && frame->opcode == 0x9) {
                    ++pings;
                    if (GetParam().pings == Pings::otherPayload) {
                        peer.write(serverFrame(0xA, "other"));
                    } else if (GetParam().pings != Pings::unanswered) {
                        peer.answer(*frame);
                    }
                }
                if (GetParam().pings == Pings::pongFlood) {
                    // Unasked, the keep-alive's payload and numbered ones alike.
                    peer.write(serverFrame(0xA, ++sent % 2 ? "oping" : "oping" + std::to_string(sent % 7)));
                }
                if (GetParam().pings == Pings::pingFlood) {
                    peer.write(serverFrame(0x9, "flood"));
                }
            }
            peer.shutdownSending();
            return true;
        });
    }

    ScriptedPeer peer;
    std::future<bool> peerDone;
    Clock::time_point requestReadAt;
    std::atomic<bool> ending{false};
    std::atomic<int> pings{0};
};

TEST_P(PingAnswers, EndTheUnansweredRequestAtItsTimeOut)
{
    LinkJsonSession session(std::make_unique<TimedTransportFactory>(peer.portText(), timings));
    startPeer();
    ASSERT_EQ(session.connect(), ErrorObject{});
    auto call = std::async(std::launch::async, [&] {
        return LinkJsonSession::extractError(session.sendRequest(json::object{{"do", "/status"}}, timeoutMs)).code;
    });
    const bool ended = call.wait_for(giveUp) == std::future_status::ready;
    const auto endedAt = Clock::now();
    if (!ended) {
        session.cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
    }
    ending = true;
    ASSERT_TRUE(peerDone.get()) << "the client did not send its request";
    ASSERT_TRUE(ended) << "still waiting " << giveUp.count() << " s later";
    EXPECT_EQ(call.get(), ErrorCodeEnum::OPERATION_TIMED_OUT);
    EXPECT_GE(endedAt - requestReadAt, std::chrono::milliseconds(timeoutMs) - 50ms);
    EXPECT_LT(endedAt - requestReadAt, heldBound);
    EXPECT_GT(pings, 0) << "no ping went behind the request";
    session.disconnect();
}

INSTANTIATE_TEST_SUITE_P(Peer, PingAnswers,
                         testing::Values(PingCase{"Unanswered", Pings::unanswered},
                                         PingCase{"OtherPayload", Pings::otherPayload},
                                         PingCase{"PongFlood", Pings::pongFlood}, PingCase{"PingFlood", Pings::pingFlood}),
                         CaseName{});

} // namespace

} // namespace ping_answers_test
