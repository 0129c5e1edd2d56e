// The waits of a connection that are not for a reply, interrupted on their
// own thread (CallInterruption): a connection attempt, a connect waiting for
// another thread's, a disconnect whose peer does not answer the close, the
// identity query and a discovery end at once, each as it says, where they
// would otherwise wait for a time-out of 30 s or none; also where the peer
// keeps them busy (a flood of messages, or of datagrams).
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/autodiscovery.hpp"
#include "ostrel_link_json/ostrellink.hpp"
#include "support/auto_discovery_test_access.hpp"
#include "support/error_object_print.hpp"
#include "support/interruptible_call.hpp"
#include "support/loopback_port.hpp"
#include "support/silent_listener.hpp"
#include "support/workstation_simulator.hpp"

using namespace std::chrono_literals;

namespace {

using ::PrintTo;

// A UDP port on 127.0.0.1 that takes datagrams and never answers them; a
// busy one floods the sender of the first with datagrams that answer nothing.
class SilentUdpPort {
public:
    explicit SilentUdpPort(bool busy = false) : fd(socket(AF_INET, SOCK_DGRAM, 0)), port(bindToFreeLoopbackPort(fd))
    {
        if (busy) {
            flood = std::jthread([this](std::stop_token stop) { floodTheFirstSender(stop); });
        }
    }
    ~SilentUdpPort()
    {
        flood = {};
        close(fd);
    }
    SilentUdpPort(const SilentUdpPort&) = delete;
    SilentUdpPort& operator=(const SilentUdpPort&) = delete;

    std::uint16_t number() const { return static_cast<std::uint16_t>(std::stoi(port)); }

private:
    void floodTheFirstSender(const std::stop_token& stop)
    {
        sockaddr_in sender{};
        socklen_t length = sizeof(sender);
        char probe[2048];
        pollfd polled{fd, POLLIN, 0};
        while (!stop.stop_requested()) {
            if (poll(&polled, 1, 10) > 0 &&
                recvfrom(fd, probe, sizeof(probe), 0, reinterpret_cast<sockaddr*>(&sender), &length) >= 0) {
                break;
            }
        }
        constexpr std::string_view noise = R"({"busy":true})";
        while (!stop.stop_requested()) {
            sendto(fd, noise.data(), noise.size(), 0, reinterpret_cast<const sockaddr*>(&sender), length);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    int fd;
    std::string port;
    std::jthread flood;
};

// The peers a case talks to; the test workstation only where a case needs it.
struct Peers {
    SilentListener silent;
    SilentUdpPort silentUdp;
    SilentUdpPort busyUdp{true};
    std::optional<WorkstationSimulator> workstation;
    // Another thread's connect of the same link, which goes on.
    std::future<ErrorObject> otherConnect;
};

struct InterruptedWaitCase {
    const char* name;
    // Makes the link, and what the call needs.
    std::function<std::unique_ptr<OstrelLink>(Peers&)> link;
    std::function<void(Peers&, OstrelLink&)> prepare;
    // The call; its outcome as text.
    std::function<std::string(Peers&, OstrelLink&)> call;
    // Whether the call has got to its wait.
    std::function<bool(Peers&, InterruptibleCall<std::string>&)> waits;
    std::string outcome;
    // What holds afterwards.
    std::function<void(Peers&, OstrelLink&)> after;
};

std::string codeOf(const ErrorObject& error)
{
    return std::string(error.code == ErrorCodeEnum::NONE ? "NONE" : errorCodeName(error.code));
}

std::unique_ptr<OstrelLink> toSilentPeer(Peers& peers)
{
    return std::make_unique<OstrelLink>("127.0.0.1", peers.silent.portText(), 0, "", "");
}

std::unique_ptr<OstrelLink> toWorkstation(Peers& peers)
{
    peers.workstation.emplace();
    auto link = std::make_unique<OstrelLink>("127.0.0.1", peers.workstation->portText(), 0, "", "");
    EXPECT_EQ(link->connect(), ErrorObject{});
    return link;
}

bool acceptedBySilentPeer(Peers& peers, InterruptibleCall<std::string>&)
{
    return peers.silent.accept(5s);
}

bool askedWhetherToStop(Peers&, InterruptibleCall<std::string>& call)
{
    return becomesTrueWithin(5s, [&] { return call.checks.load() > 0; });
}

void notConnected(Peers&, OstrelLink& link)
{
    EXPECT_FALSE(link.isConnected());
}

} // namespace

class InterruptedWait : public testing::TestWithParam<InterruptedWaitCase> {};

TEST_P(InterruptedWait, EndsAtOnce)
{
    const auto& c = GetParam();
    Peers peers;
    const auto link = c.link(peers);
    if (c.prepare) {
        c.prepare(peers, *link);
    }
    InterruptibleCall<std::string> call([&] { return c.call(peers, *link); });
    ASSERT_TRUE(c.waits(peers, call)) << "the call did not get to its wait";
    EXPECT_TRUE(call.running());
    const auto interrupted = std::chrono::steady_clock::now();
    call.interrupt();
    EXPECT_EQ(call.ended(), c.outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 2s);
    if (c.after) {
        c.after(peers, *link);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptedWait,
    testing::Values(
        InterruptedWaitCase{"connect_to_a_peer_that_never_answers_the_upgrade", toSilentPeer, nullptr,
                            [](Peers&, OstrelLink& link) { return codeOf(link.connect()); }, acceptedBySilentPeer,
                            "STOPPED_MANUALLY", notConnected},
        InterruptedWaitCase{"connect_waiting_for_another_threads_connect", toSilentPeer,
                            [](Peers& peers, OstrelLink& link) {
                                peers.otherConnect = std::async(std::launch::async, [&link] { return link.connect(); });
                                EXPECT_TRUE(peers.silent.accept(5s));
                            },
                            [](Peers&, OstrelLink& link) { return codeOf(link.connect()); }, askedWhetherToStop,
                            "STOPPED_MANUALLY",
                            [](Peers& peers, OstrelLink& link) {
                                // The other thread's connect goes on until it is cancelled.
                                EXPECT_EQ(peers.otherConnect.wait_for(0ms), std::future_status::timeout);
                                link.cancelPendingOperations();
                                EXPECT_EQ(peers.otherConnect.get(),
                                          ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>());
                            }},
        InterruptedWaitCase{"disconnect_from_a_peer_that_does_not_read_the_close", toWorkstation,
                            [](Peers& peers, OstrelLink&) { peers.workstation->call("pause_reading"); },
                            [](Peers&, OstrelLink& link) {
                                link.disconnect();
                                return std::string("disconnected");
                            },
                            askedWhetherToStop, "disconnected",
                            [](Peers& peers, OstrelLink& link) {
                                EXPECT_FALSE(link.isConnected());
                                peers.workstation->call("resume_reading");
                                EXPECT_EQ(link.connect(), ErrorObject{});
                                EXPECT_TRUE(link.getWorkstationStatus().has_value());
                            }},
        InterruptedWaitCase{"disconnect_from_a_busy_peer_that_does_not_read_the_close", toWorkstation,
                            [](Peers& peers, OstrelLink&) {
                                peers.workstation->call("busy");
                                peers.workstation->call("pause_reading");
                            },
                            [](Peers&, OstrelLink& link) {
                                link.disconnect();
                                return std::string("disconnected");
                            },
                            askedWhetherToStop, "disconnected",
                            [](Peers& peers, OstrelLink& link) {
                                EXPECT_FALSE(link.isConnected());
                                peers.workstation->call("resume_reading");
                                EXPECT_EQ(link.connect(), ErrorObject{});
                                EXPECT_TRUE(link.getWorkstationStatus().has_value());
                            }},
        InterruptedWaitCase{"identity_query_without_a_time_out", toSilentPeer, nullptr,
                            [](Peers&, OstrelLink& link) {
                                const auto identity = link.id(0);
                                return identity ? std::string("identity") : codeOf(identity.error());
                            },
                            acceptedBySilentPeer, "STOPPED_MANUALLY", nullptr},
        InterruptedWaitCase{"discovery", toSilentPeer, nullptr,
                            [](Peers& peers, OstrelLink&) {
                                AutoDiscovery discovery(30000);
                                AutoDiscoveryTestAccess::aim(discovery, {"127.0.0.1"}, "127.0.0.1",
                                                             peers.silentUdp.number());
                                return std::to_string(discovery.discover().size()) + " devices";
                            },
                            askedWhetherToStop, "0 devices", nullptr},
        InterruptedWaitCase{"discovery_flooded_with_datagrams", toSilentPeer, nullptr,
                            [](Peers& peers, OstrelLink&) {
                                AutoDiscovery discovery(30000);
                                AutoDiscoveryTestAccess::aim(discovery, {"127.0.0.1"}, "127.0.0.1",
                                                             peers.busyUdp.number());
                                return std::to_string(discovery.discover().size()) + " devices";
                            },
                            askedWhetherToStop, "0 devices", nullptr}),
    CaseName());

// A disconnect whose interruption says stop before it waits for anything (one
// whose clearing of the status callback was interrupted) still ends the
// session, on a thread of its own, and leaves the link to connect again.
TEST(InterruptedDisconnect, DueBeforeItWaitsLeavesTheLinkUnconnected)
{
    WorkstationSimulator workstation;
    OstrelLink link("127.0.0.1", workstation.portText(), 0, "", "");
    ASSERT_EQ(link.connect(), ErrorObject{});
    {
        const CallInterruption due([] { return true; });
        link.disconnect();
    }
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(link.connect(), ErrorObject{});
    EXPECT_TRUE(link.getWorkstationStatus().has_value());
}
