#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "ostrel_link_json/autodiscovery.hpp"
#include "support/auto_discovery_test_access.hpp"
#include "support/named_case.hpp"
#include "support/processor_waits.hpp"
#include "support/workstation_simulator.hpp"

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

using ::PrintTo;

// One datagram the responder sends for every probe: its bytes in hex, and the
// loopback address it is sent from (the responder's own when empty).
struct Reply {
    std::string hex;
    std::string from = {};
};

// The test workstation's discovery responder on 127.0.0.1, answering every probe with `replies`
// (and then with them again and again for `floodSeconds`).
class Responder {
public:
    explicit Responder(const std::vector<Reply>& replies, double floodSeconds = 0)
    {
        json::array scripted;
        for (const auto& reply : replies) {
            json::object datagram{{"hex", reply.hex}};
            if (!reply.from.empty()) {
                datagram["from"] = reply.from;
            }
            scripted.push_back(std::move(datagram));
        }
        port = static_cast<std::uint16_t>(
            simulator.call("discovery_listen", {{"replies", std::move(scripted)}, {"flood", floodSeconds}})
                .at("port")
                .to_number<int>());
    }

    // The probes received so far, after waiting for `count` of them.
    json::array probes(std::size_t count) const
    {
        return simulator.call("discovery_probes", {{"count", count}}).at("probes").as_array();
    }

    // A scan from these local addresses whose probes go to the responder.
    std::vector<DiscoveredDevice> discover(std::vector<std::string> localAddresses, std::int64_t timeoutMs) const
    {
        AutoDiscovery discovery(timeoutMs);
        AutoDiscoveryTestAccess::aim(discovery, std::move(localAddresses), "127.0.0.1", port);
        return discovery.discover();
    }

    mutable WorkstationSimulator simulator;
    std::uint16_t port = 0;
};

std::vector<std::string> texts(const std::vector<DiscoveredDevice>& devices)
{
    std::vector<std::string> result;
    for (const auto& device : devices) {
        result.push_back(device.ip_address + " " + device.port + (device.recovery_mode ? " recovery" : ""));
    }
    return result;
}

// Long enough for the responder's answers to arrive, short enough to wait for in every case.
constexpr std::int64_t answerWindowMs = 500;

struct ReplyCase {
    const char* name;
    std::vector<Reply> replies;
    std::vector<std::string> devices;
};

class DiscoveryReplies : public testing::TestWithParam<ReplyCase> {};

TEST_P(DiscoveryReplies, BecomeOneDevicePerAddressAndPortInTheOrderOfFirstAnswers)
{
    const auto& c = GetParam();
    const Responder responder(c.replies);

    EXPECT_EQ(texts(responder.discover({"127.0.0.1"}, answerWindowMs)), c.devices);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, DiscoveryReplies,
    testing::Values(
        ReplyCase{"PortOnly", {{"9407"}}, {"127.0.0.1 1940"}},
        ReplyCase{"RecoveryBit", {{"940701"}}, {"127.0.0.1 1940 recovery"}},
        ReplyCase{"RecoveryBitAmongOthers", {{"940703"}}, {"127.0.0.1 1940 recovery"}},
        ReplyCase{"OtherFlagOnly", {{"940702"}}, {"127.0.0.1 1940"}},
        ReplyCase{"PortZero", {{"0000"}}, {"127.0.0.1 0"}},
        ReplyCase{"HighestPort", {{"ffff"}}, {"127.0.0.1 65535"}},
        ReplyCase{"EmptyDatagramIgnored", {{""}, {"9407"}}, {"127.0.0.1 1940"}},
        ReplyCase{"OneByteIgnored", {{"94"}, {"9407"}}, {"127.0.0.1 1940"}},
        ReplyCase{"FourBytesIgnored", {{"94070100"}, {"9407"}}, {"127.0.0.1 1940"}},
        ReplyCase{"LongerThanTheBufferIgnored", {{std::string(4000, '0')}, {"9407"}}, {"127.0.0.1 1940"}},
        ReplyCase{"SameReplyTwice", {{"9407"}, {"9407"}}, {"127.0.0.1 1940"}},
        ReplyCase{"FirstAnswerWins", {{"9407"}, {"940701"}}, {"127.0.0.1 1940"}},
        ReplyCase{"TwoPortsFromOneAddress", {{"a207"}, {"9407"}}, {"127.0.0.1 1954", "127.0.0.1 1940"}},
        ReplyCase{"SamePortFromTwoAddresses",
                  {{"9407", "127.0.0.3"}, {"9407"}, {"9407", "127.0.0.3"}},
                  {"127.0.0.3 1940", "127.0.0.1 1940"}},
        ReplyCase{"Silence", {}, {}}),
    CaseName());

TEST(Discovery, ProbesFromEveryAddressAndReportsAWorkstationHeardTwiceOnce)
{
    const Responder responder({{"9407"}});

    const auto devices = responder.discover({"127.0.0.1", "127.0.0.2"}, answerWindowMs);

    EXPECT_EQ(texts(devices), std::vector<std::string>{"127.0.0.1 1940"});
    const auto probes = responder.probes(2);
    ASSERT_EQ(probes.size(), 2u);
    std::vector<std::string> senders;
    for (const auto& probe : probes) {
        EXPECT_EQ(probe.at("hex"), "caffee");
        EXPECT_EQ(probe.at("local_port"), responder.port);
        senders.emplace_back(probe.at("address").as_string());
    }
    std::sort(senders.begin(), senders.end());
    EXPECT_EQ(senders, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
}

TEST(Discovery, AScanWithoutAnswersEndsAfterOneTimeOutHoweverManyAddresses)
{
    const Responder responder({});

    const NetSpan scan;
    const auto devices = responder.discover({"127.0.0.1", "127.0.0.2", "127.0.0.3"}, 400);

    EXPECT_TRUE(devices.empty());
    EXPECT_GE(scan.wall(), 400ms);
    // Probed one after the other, three addresses would take 1200 ms, which
    // processor waits would not make up.
    EXPECT_LT(scan.net(), 1000ms);
    EXPECT_EQ(responder.probes(3).size(), 3u);
}

TEST(Discovery, AScanEndsAtItsTimeOutWhileAnswersKeepArriving)
{
    const Responder responder({{"9407"}}, 5.0);

    const auto started = std::chrono::steady_clock::now();
    const auto devices = responder.discover({"127.0.0.1"}, 300);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(texts(devices), std::vector<std::string>{"127.0.0.1 1940"});
    EXPECT_GE(elapsed, 300ms);
    // The answers would keep coming for five seconds.
    EXPECT_LT(elapsed, 2s);
}

TEST(Discovery, UnusableAddressesContributeNothingAndReportNothing)
{
    const Responder responder({{"9407"}});

    testing::internal::CaptureStderr();
    // Not an address, IPv6, and an address of no interface here (binding fails, nothing is sent).
    const auto devices = responder.discover({"not an address", "::1", "192.0.2.1", "127.0.0.1"}, answerWindowMs);
    const auto diagnostics = testing::internal::GetCapturedStderr();

    EXPECT_EQ(texts(devices), std::vector<std::string>{"127.0.0.1 1940"});
    EXPECT_EQ(diagnostics, "");
    EXPECT_EQ(responder.probes(1).size(), 1u);
}

struct AtOnceCase {
    const char* name;
    std::vector<std::string> localAddresses;
    std::int64_t timeoutMs;
};

class DiscoveryAtOnce : public testing::TestWithParam<AtOnceCase> {};

TEST_P(DiscoveryAtOnce, ReturnsAnEmptyList)
{
    const auto& c = GetParam();
    const Responder responder({});

    const auto started = std::chrono::steady_clock::now();
    const auto devices = responder.discover(c.localAddresses, c.timeoutMs);

    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(devices.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Scan, DiscoveryAtOnce,
    testing::Values(AtOnceCase{"NoLocalAddress", {}, 10'000},
                    // In nanoseconds this overflows and would wrap to a deadline centuries ahead;
                    // it is clamped to the clock's earliest time instead.
                    AtOnceCase{"NegativeTimeOutBeyondTheClock", {"127.0.0.1"}, -9'223'372'036'855}),
    CaseName());

TEST(Discovery, ConcurrentScansOfOneObjectEachGetTheirAnswers)
{
    const Responder responder({{"9407"}});
    AutoDiscovery discovery(answerWindowMs);
    AutoDiscoveryTestAccess::aim(discovery, {"127.0.0.1"}, "127.0.0.1", responder.port);

    std::vector<DiscoveredDevice> first;
    std::vector<DiscoveredDevice> second;
    std::thread other([&] { second = discovery.discover(); });
    first = discovery.discover();
    other.join();

    EXPECT_EQ(texts(first), std::vector<std::string>{"127.0.0.1 1940"});
    EXPECT_EQ(texts(second), std::vector<std::string>{"127.0.0.1 1940"});
}

} // namespace
