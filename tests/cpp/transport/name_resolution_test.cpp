#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>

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
#include "support/thread_count.hpp"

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

struct FillingCase {
    const char* name;
    // Gives up, at its time-out of 20 ms, the i-th lookup of one name that
    // the name server never answers, on a port of its own.
    std::function<void(int)> giveUp;
};

class OneSilentName : public testing::TestWithParam<FillingCase> {};

// Lookups of one silent name given up on ever more ports, more than the given-up
// lookups that may run on: lookups of other names still end as their own name
// server's answers and their own time-outs say, neither at once nor later.
TEST_P(OneSilentName, OnAnyNumberOfPortsLeavesOtherNamesAlone)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a resolv.conf of its own takes root";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto& filling = GetParam();
    EXPECT_EXIT(
        {
            if (const auto why = useSilentNameServer(5); !why.empty()) {
                std::fprintf(stderr, "%s\n", why.c_str());
                std::_Exit(2);
            }
            for (int i = 0; i < 3 * static_cast<int>(NameResolution::MAX_LEFT_RUNNING); ++i) {
                filling.giveUp(i);
            }
            // A name of the hosts file, asked by both doors; a port where nothing listens.
            const auto query = runHttpGet("/id", "localhost", closedPort(), 1000);
            RecordingTransport transport({.hostname = "localhost", .port = closedPort()});
            const auto attempt = transport.connect();
            // Another name that the name server never answers: it fails at its own time-out.
            const auto started = Clock::now();
            const auto silent = runHttpGet("/id", "another-workstation.test", "1994", 300);
            const auto took = Clock::now() - started;
            std::fprintf(stderr, "query: %s; attempt: status %d; another silent name: %s %s\n",
                         query ? "a body" : query.error().getMessageFormatted().c_str(), static_cast<int>(attempt),
                         silent ? "a body" : silent.error().getMessageFormatted().c_str(),
                         took < 300ms ? "before its time-out" : took < 1s ? "at its time-out" : "long after it");
            std::_Exit(0);
        },
        testing::ExitedWithCode(0),
        "^query: failed to connect; attempt: status 3; another silent name: dns error: .* at its time-out\n$");
}

INSTANTIATE_TEST_SUITE_P(
    Fillings, OneSilentName,
    testing::Values(FillingCase{"identity_queries",
                                [](int i) {
                                    static_cast<void>(
                                        runHttpGet("/id", "workstation.test", std::to_string(2000 + i), 20));
                                }},
                    FillingCase{"connection_attempts",
                                [](int i) {
                                    RecordingTransport transport(
                                        {.hostname = "workstation.test", .port = std::to_string(2000 + i)});
                                    transport->timeout = 20ms;
                                    static_cast<void>(transport.connect());
                                }}),
    CaseName());

// How a call that resolves a name ended: the name resolved (the call went on
// to a port where nothing listens), the lookup was given up at the call's
// time-out, or it was refused at once (too many names given up).
enum class Lookup { RESOLVED, TIMED_OUT, REFUSED };

const char* text(Lookup lookup)
{
    return lookup == Lookup::RESOLVED ? "resolved" : lookup == Lookup::TIMED_OUT ? "timed out" : "refused";
}

constexpr auto modelTimeout = 100ms;

Lookup queryLookup(const std::string& name, const std::string& port)
{
    const auto body = runHttpGet("/id", name, port, modelTimeout.count());
    if (!body && body.error().code == ErrorCodeEnum::CONNECTION_DNS_ERROR) {
        return body.error().getMessageFormatted().find("Resource temporarily unavailable") != std::string::npos
                   ? Lookup::REFUSED
                   : Lookup::TIMED_OUT;
    }
    return Lookup::RESOLVED;
}

Lookup attemptLookup(const std::string& name, const std::string& port)
{
    RecordingTransport transport({.hostname = name, .port = port});
    transport->timeout = modelTimeout;
    const auto started = Clock::now();
    if (transport.connect() != ServiceStatus::SERVICE_RESOLVE_FAILED) {
        return Lookup::RESOLVED;
    }
    return Clock::now() - started >= modelTimeout ? Lookup::TIMED_OUT : Lookup::REFUSED;
}

// One search of the model below, in a process of its own; ends it.
[[noreturn]] void followTheModel(unsigned seed)
{
    auto why = useSilentNameServer(10);
    if (why.empty()) {
        why = unknownHostName();
    }
    if (!why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        std::_Exit(2);
    }
    std::mt19937 random(seed);
    std::set<std::pair<std::string, NameResolution::Family>> givenUp;
    int refused = 0;
    for (int step = 0; step < 25; ++step) {
        const auto door = random() % 3;
        const auto which = random() % 12;
        const std::string name = which == 0 ? "localhost" : "silent-" + std::to_string(which % 10) + ".test";
        const std::string port = which == 0 ? closedPort() : std::to_string(1 + random() % 65535);
        const auto key = door == 2 ? std::pair("ostrel-unlisted-host", NameResolution::Family::IPV4)
                                   : std::pair(name, NameResolution::Family::ANY);
        const Lookup expected = givenUp.contains(key)                               ? Lookup::TIMED_OUT
                                : givenUp.size() >= NameResolution::MAX_LEFT_RUNNING ? Lookup::REFUSED
                                : key.first == "localhost"                          ? Lookup::RESOLVED
                                                                                    : Lookup::TIMED_OUT;
        if (expected == Lookup::TIMED_OUT) {
            givenUp.insert(key);
        }
        refused += expected == Lookup::REFUSED ? 1 : 0;
        if (door == 2) {
            // Its outcome shows nothing of the lookup; it only counts in the model.
            static_cast<void>(discoveryFindsNothing());
            continue;
        }
        const Lookup got = door == 0 ? queryLookup(name, port) : attemptLookup(name, port);
        if (got != expected) {
            std::fprintf(stderr, "seed %u, step %d: %s of %s at %s %s, the model says %s\n", seed, step,
                         door == 0 ? "a query" : "an attempt", name.c_str(), port.c_str(), text(got),
                         text(expected));
            std::_Exit(1);
        }
    }
    std::fprintf(stderr, "as the model says, %zu names given up, %d calls refused\n", givenUp.size(), refused);
    std::_Exit(0);
}

// Calls of the doors that resolve names, one after the other in a seeded
// random order, under a name server that never answers: a name of the hosts
// file and ten names the name server is asked for, each on random ports, and
// discoveries, which look up the computer's own host name (asked for too).
// Each call ends as a model says: a silent name's lookup, once started, runs
// for the whole search (10 s a try) and is joined by every later call of that
// name and family, whatever its port, which then times out; a new lookup is
// refused while MAX_LEFT_RUNNING names' lookups run given up, and otherwise
// resolves (the listed name) or times out (a silent one). The search runs
// every seed and names each that fails with its first step off the model.
TEST(NameLookups, FollowTheirModel)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a resolv.conf of its own takes root";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const unsigned seed : {1u, 2u, 3u}) {
        EXPECT_EXIT(followTheModel(seed), testing::ExitedWithCode(0), "^as the model says, [0-9]+ names given up")
            << "seed " << seed;
    }
}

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
