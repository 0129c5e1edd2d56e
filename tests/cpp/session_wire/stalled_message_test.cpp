// A workstation that stops between the fragments of a message but still
// answers pings: a call waiting on it ends at its own time-out, counted on
// from the message's last byte; the pongs that come meanwhile do not hold it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "ostrel_link_json/link_json_session.hpp"
#include "session/replies.hpp"
#include "session/session_test_access.hpp"
#include "session_wire/timed_transports.hpp"
#include "support/error_object_print.hpp"
#include "support/named_case.hpp"
#include "support/scripted_peer.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace stalled_message_test {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Table cases print by their names (support/named_case.hpp).
using ::PrintTo;

// A ping every six ticks once nothing else came: several within the time-out.
constexpr LinkLlSessionTimings timings{.keepAliveTick = 20ms, .upgradeTimeout = 2s, .closeTimeout = 2s};
constexpr int timeoutMs = 400;
// Far above the time-out and what a loaded machine adds to it.
constexpr auto giveUp = 10s;
constexpr auto peerBound = 10s;

struct StalledCase {
    const char* name;
    // The call waits for a download's bytes, not for a reply.
    bool download;
};

class StalledMessage : public testing::TestWithParam<StalledCase> {
protected:
    // The peer: answers the upgrade, reads the request, writes the first
    // fragment of the message the call waits for (after a reply, for a
    // download), then answers every ping until the test ends.
    void startPeer()
    {
        peerDone = std::async(std::launch::async, [this] {
            if (!peer.upgrade(peerBound)) {
                return false;
            }
            const auto request = peer.readText(peerBound);
            if (!request) {
                return false;
            }
            const auto requestId = json::parse(*request).at("request_id");
            if (GetParam().download) {
                peer.write(serverFrame(
                    0x1, json::serialize(json::object{
                             {"type", "REPLY"}, {"request_id", requestId}, {"status", "SUCCESS"}})));
                peer.write(serverFrame(0x2, "first bytes", false));
            } else {
                peer.write(serverFrame(0x1, "{\"type\":\"REPLY\",\"request_id\":", false));
            }
            stalledAt = Clock::now();
            stalled = true;
            while (!ending) {
                if (const auto frame = peer.readFrame(50ms); frame && frame->opcode == 0x9) {
                    peer.answer(*frame);
                    ++pongs;
                }
            }
            // The connection ends for the client at once, not at its close time-out.
            peer.shutdownSending();
            return true;
        });
    }

    ScriptedPeer peer;
    std::future<bool> peerDone;
    std::atomic<bool> stalled{false};
    Clock::time_point stalledAt;
    std::atomic<bool> ending{false};
    std::atomic<int> pongs{0};
};

TEST_P(StalledMessage, EndsTheCallAtItsTimeOutFromTheMessagesLastByte)
{
    LinkJsonSession session(std::make_unique<TimedTransportFactory>(peer.portText(), timings));
    LinkJsonSessionTestAccess::setDownloadTimeout(session, timeoutMs);
    startPeer();
    ASSERT_EQ(session.connect(), ErrorObject{});
    auto call = std::async(std::launch::async, [&] {
        if (GetParam().download) {
            Resource resource = Resource::fromId(ResourceTypeEnum::WAVE, "wave-0001");
            resource.size = 200;
            std::string bytes;
            return session.retrieveFullResource(resource, bytes, 0).code;
        }
        return LinkJsonSession::extractError(session.sendRequest(json::object{{"do", "/status"}}, timeoutMs)).code;
    });

    const bool ended = call.wait_for(giveUp) == std::future_status::ready;
    const auto endedAt = Clock::now();
    if (!ended) {
        session.cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
    }
    ending = true;
    ASSERT_TRUE(peerDone.get()) << "the client did not send its request";
    ASSERT_TRUE(ended) << "still waiting " << giveUp.count() << " s later, " << pongs << " pings answered meanwhile";
    EXPECT_EQ(call.get(), ErrorCodeEnum::OPERATION_TIMED_OUT);
    EXPECT_GE(endedAt - stalledAt, std::chrono::milliseconds(timeoutMs) - 50ms);
    EXPECT_GT(pongs, 1) << "the pings that should not hold the call did not come";
    session.disconnect();
}

INSTANTIATE_TEST_SUITE_P(Stall, StalledMessage,
                         testing::Values(StalledCase{"Reply", false}, StalledCase{"Download", true}), CaseName{});

} // namespace

} // namespace stalled_message_test
