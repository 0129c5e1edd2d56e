#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "recording_transport.hpp"
#include "ostrel_link_json/autodiscovery.hpp"
#include "ostrel_link_json/http_get.hpp"
#include "ostrel_link_json/link_json_session.hpp"
#include "ostrel_link_json/name_resolution.hpp"
#include "support/auto_discovery_test_access.hpp"
#include "support/closed_port.hpp"
#include "support/interruptible_call.hpp"
#include "support/named_case.hpp"
#include "support/silent_name_server.hpp"

namespace {

using ::PrintTo;
using Clock = std::chrono::steady_clock;

// A door that resolves a name, called with a time-out of 20 ms: `call(i)`
// resolves the name of the i-th call and tells whether it failed as a
// resolution fails. `prepare` readies the child process once.
struct ResolvingCall {
    const char* name;
    std::function<bool(int)> call;
    std::function<std::string()> prepare = [] { return std::string(); };
};

class ResolutionsLeftRunning : public testing::TestWithParam<ResolvingCall> {};

// Every door of the library that asks the system's resolver, called again and
// again under a name server that never answers (2 s for one try): each call
// ends at its time-out, the resolutions left running stay few (those of one
// name are shared, those of many bounded), and all end on their own.
TEST_P(ResolutionsLeftRunning, StayBoundedAndEndOnTheirOwn)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a resolv.conf of its own takes root";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto& door = GetParam();
    EXPECT_EXIT(
        {
            auto why = useSilentNameServer(2);
            if (why.empty()) {
                why = door.prepare();
            }
            if (!why.empty()) {
                std::fprintf(stderr, "%s\n", why.c_str());
                std::_Exit(2);
            }
            const std::size_t threads = threadCount();
            constexpr int calls = 3 * static_cast<int>(NameResolution::MAX_LEFT_RUNNING);
            std::chrono::milliseconds longest{};
            bool allFailed = true;
            for (int i = 0; i < calls; ++i) {
                const auto started = Clock::now();
                allFailed = door.call(i) && allFailed;
                longest = std::max(longest,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started));
            }
            const std::size_t leftRunning = threadCount() - threads;
            const bool ended = threadsEndWithin(threads, 10s);
            std::fprintf(stderr, "%s, longest call %s, %zu threads left, %s\n", allFailed ? "all failed" : "one passed",
                         longest < 1s ? "within its bound" : std::to_string(longest.count()).c_str(), leftRunning,
                         ended ? "all ended" : "some run on");
            std::_Exit(allFailed && longest < 1s && leftRunning <= NameResolution::MAX_LEFT_RUNNING && ended ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^all failed, longest call within its bound, [0-9]+ threads left, all ended\n$");
}

std::string nameOfCall(int i)
{
    return "workstation-" + std::to_string(i) + ".test";
}

bool identityQueryFails(const std::string& host)
{
    const auto body = runHttpGet("/id", host, "1994", 20);
    return !body && body.error().code == ErrorCodeEnum::CONNECTION_DNS_ERROR;
}

bool connectionAttemptFails(const std::string& host)
{
    RecordingTransport transport({.hostname = host, .port = "1994"});
    transport->timeout = 20ms;
    return transport.connect() == ServiceStatus::SERVICE_RESOLVE_FAILED;
}

// A host name of its own, which no file of the system names, so that the
// discovery's resolution of it asks the name server.
std::string unknownHostName()
{
    const std::string name = "ostrel-unlisted-host";
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name.data(), name.size()) != 0) {
        return "no host name of its own";
    }
    return "";
}

// Probes go to a closed loopback port: nothing leaves the computer.
bool discoveryFindsNothing()
{
    AutoDiscovery discovery(20);
    AutoDiscoveryTestAccess::aimProbe(discovery, "127.0.0.1", static_cast<std::uint16_t>(std::stoi(closedPort())));
    return discovery.discover().empty();
}

INSTANTIATE_TEST_SUITE_P(
    Doors, ResolutionsLeftRunning,
    testing::Values(ResolvingCall{"identity_query_of_many_names",
                                  [](int i) { return identityQueryFails(nameOfCall(i)); }},
                    ResolvingCall{"identity_query_of_one_name", [](int) { return identityQueryFails(nameOfCall(0)); }},
                    ResolvingCall{"connection_attempt_of_many_names",
                                  [](int i) { return connectionAttemptFails(nameOfCall(i)); }},
                    ResolvingCall{"connection_attempt_of_one_name",
                                  [](int) { return connectionAttemptFails(nameOfCall(0)); }},
                    ResolvingCall{"discovery_of_its_own_host_name", [](int) { return discoveryFindsNothing(); },
                                  unknownHostName}),
    CaseName());

// An interruption ends a discovery while it resolves the computer's own host
// name, as it ends its listening.
TEST(DiscoveryOfItsOwnHostName, EndsAtAnInterruption)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a resolv.conf of its own takes root";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto why = useSilentNameServer(2);
            if (why.empty()) {
                why = unknownHostName();
            }
            if (!why.empty()) {
                std::fprintf(stderr, "%s\n", why.c_str());
                std::_Exit(2);
            }
            AutoDiscovery discovery(60'000);
            AutoDiscoveryTestAccess::aimProbe(discovery, "127.0.0.1",
                                              static_cast<std::uint16_t>(std::stoi(closedPort())));
            const auto started = Clock::now();
            std::chrono::milliseconds took{};
            {
                InterruptibleCall<std::vector<DiscoveredDevice>> call([&] { return discovery.discover(); });
                call.interrupt();
                call.ended(10s);
                took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
            }
            std::fprintf(stderr, "ended %s\n", took < 1s ? "at once" : std::to_string(took.count()).c_str());
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "^ended at once\n$");
}

struct ThreadlessCase {
    const char* name;
    // The call's error text.
    std::function<std::string()> call;
    const char* text;
};

class WithoutThreads : public testing::TestWithParam<ThreadlessCase> {};

// A thread that cannot be made fails the step that needs it: a call gives its
// error object, never an exception. In a process of its own whose address space
// has no room left for a thread's stack.
TEST_P(WithoutThreads, ACallGivesItsErrorObject)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtimes reserve more address space than any limit leaves";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto& c = GetParam();
    EXPECT_EXIT(
        {
            std::FILE* statm = std::fopen("/proc/self/statm", "r");
            unsigned long pages = 0;
            if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) {
                std::_Exit(2);
            }
            std::fclose(statm);
            // Room for what the call allocates, none for a stack of 8 MiB.
            rlimit limit{};
            limit.rlim_cur = pages * ::sysconf(_SC_PAGESIZE) + 1024 * 1024;
            limit.rlim_max = RLIM_INFINITY;
            if (::setrlimit(RLIMIT_AS, &limit) != 0) {
                std::_Exit(2);
            }
            std::fprintf(stderr, "%s\n", c.call().c_str());
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), std::string("^") + c.text + "\n$");
#endif
}

std::string identityQueryText(const std::string& host)
{
    const auto body = runHttpGet("/id", host, "1994", 1000);
    return body ? "a body" : body.error().getMessageFormatted();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithoutThreads,
    testing::Values(
        // The resolution's own thread.
        ThreadlessCase{"identity_query_of_a_name", [] { return identityQueryText("localhost"); },
                       "dns error: Resource temporarily unavailable"},
        // An address needs no resolution: the request's thread.
        ThreadlessCase{"identity_query_of_an_address", [] { return identityQueryText("127.0.0.1"); },
                       "failed to connect"},
        // The transport's thread.
        ThreadlessCase{"connection_attempt", [] {
                           LinkJsonSession session("127.0.0.1", "1994", 0, "", "");
                           return session.connect().getMessageFormatted();
                       },
                       "failed to connect"}),
    CaseName());

} // namespace
