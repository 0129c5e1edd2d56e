// What one round trip costs in work that does not depend on the machine's
// speed: how often the library's other threads (transport, timers) are woken.
// A call's own request and reply wake the transport; anything that wakes
// another thread on every call (calling a time-out off, arming one) adds a
// thread hop to every call, and these tests count it over a few thousand calls.
// On a machine as busy as it has cores (a test run on two cores, each running
// a test) a thread preempted while it holds a lock adds a sleep to the thread
// that waits for it in most calls; the process's threads run at a real-time
// priority while they are counted, so that only the library's own work counts.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "link_fixture.hpp"

namespace {

using ::PrintTo;

constexpr int WARM_UP_CALLS = 200;
// Counted in blocks, of which the quietest is judged: a fault wakes a thread
// in every block, a busy machine only in some.
constexpr int BLOCKS = 3;
constexpr int COUNTED_CALLS = 1000;
// Under a sanitizer's runtime the caller and the transport's thread, each far
// slower, meet more often on the locks they share, and the transport's thread
// sleeps on them now and then; the other threads' bound holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double TRANSPORT_WAKES = 4.0;
#else
constexpr double TRANSPORT_WAKES = 2.5;
#endif

// The voluntary context switches (sleeps) of each thread of the process but
// the calling one, by thread id.
std::map<std::string, std::uint64_t> otherThreadsSleeps()
{
    const std::string self = std::to_string(gettid());
    std::map<std::string, std::uint64_t> sleeps;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string id = task.path().filename().string();
        if (id == self) {
            continue;
        }
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            constexpr std::string_view key = "voluntary_ctxt_switches:";
            if (line.starts_with(key)) {
                sleeps[id] = std::stoull(line.substr(key.size()));
            }
        }
    }
    return sleeps;
}

// The wake-ups of each other thread between two counts, the most first; a
// thread that ended meanwhile counts for what it had before.
std::vector<std::uint64_t> wakeUpsBetween(const std::map<std::string, std::uint64_t>& before,
                                          const std::map<std::string, std::uint64_t>& after)
{
    std::vector<std::uint64_t> wakeUps;
    for (const auto& [id, count] : after) {
        const auto earlier = before.find(id);
        wakeUps.push_back(count - (earlier == before.end() ? 0 : earlier->second));
    }
    std::ranges::sort(wakeUps, std::greater<>());
    return wakeUps;
}

// Every thread of the process at the lowest real-time priority while it lives,
// then back at its own; where the process may not (no CAP_SYS_NICE) the
// threads keep theirs and the counts hold on a machine that is not busy.
class RealTimeThreads {
public:
    RealTimeThreads()
    {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            const pid_t id = std::stoi(task.path().filename().string());
            const int policy = ::sched_getscheduler(id);
            sched_param own{};
            if (policy < 0 || ::sched_getparam(id, &own) != 0) {
                continue;
            }
            sched_param realTime{};
            realTime.sched_priority = 1;
            if (::sched_setscheduler(id, SCHED_FIFO, &realTime) == 0) {
                raised_.push_back({id, policy, own});
            }
        }
    }
    ~RealTimeThreads()
    {
        for (const auto& thread : raised_) {
            ::sched_setscheduler(thread.id, thread.policy, &thread.param);
        }
    }
    RealTimeThreads(const RealTimeThreads&) = delete;
    RealTimeThreads& operator=(const RealTimeThreads&) = delete;

private:
    struct Raised {
        pid_t id;
        int policy;
        sched_param param;
    };
    std::vector<Raised> raised_;
};

struct RoundTripCase {
    const char* name;
    // One call; false when it failed.
    std::function<bool(OstrelLink&)> call;
};

class RoundTripWork : public ::testing::TestWithParam<RoundTripCase> {};

// The transport's thread wakes up to twice a call, to write the request and
// to read the reply; every other thread of the library (the timers') sleeps
// through the calls, but for the odd wake. The bounds leave room for an extra
// wake under load, not for a thread hop on every call.
TEST_P(RoundTripWork, WakesNoThreadButTheTransports)
{
    WorkstationSimulator simulator;
    OstrelLink link("127.0.0.1", simulator.portText(), 0, "", "");
    ASSERT_EQ(link.connect(), ErrorObject{});
    const auto& call = GetParam().call;
    for (int i = 0; i < WARM_UP_CALLS; ++i) {
        ASSERT_TRUE(call(link));
    }
    double busiest = std::numeric_limits<double>::infinity();
    double others = std::numeric_limits<double>::infinity();
    const RealTimeThreads realTime;
    for (int block = 0; block < BLOCKS; ++block) {
        const auto before = otherThreadsSleeps();
        for (int i = 0; i < COUNTED_CALLS; ++i) {
            ASSERT_TRUE(call(link));
        }
        const auto wakeUps = wakeUpsBetween(before, otherThreadsSleeps());
        ASSERT_FALSE(wakeUps.empty());
        busiest = std::min(busiest, static_cast<double>(wakeUps.front()) / COUNTED_CALLS);
        others = std::min(others, static_cast<double>(std::accumulate(wakeUps.begin() + 1, wakeUps.end(),
                                                                      std::uint64_t{0})) /
                                      COUNTED_CALLS);
    }
    link.disconnect();
    EXPECT_LE(busiest, TRANSPORT_WAKES) << "the transport's thread woke " << busiest << " times a call";
    EXPECT_LE(others, 0.1) << "the library's other threads woke " << others << " times a call";
}

INSTANTIATE_TEST_SUITE_P(
    Calls, RoundTripWork,
    ::testing::Values(RoundTripCase{"workstation_status",
                                    [](OstrelLink& link) { return link.getWorkstationStatus().has_value(); }},
                      RoundTripCase{"settings", [](OstrelLink& link) { return link.getSettings().has_value(); }},
                      RoundTripCase{"own_connection",
                                    [](OstrelLink& link) { return link.getOwnConnectionInfo().has_value(); }}),
    CaseName());

} // namespace
