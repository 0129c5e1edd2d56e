// Sessions that connect to a workstation streaming a message every millisecond,
// take its stream for a while and disconnect, on several threads in a loop:
// the workstation answers every close frame, whatever it was sending as it
// came, so that every disconnect ends at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "ostrel_link_json/link_json_session.hpp"
#include "session_wire/timed_transports.hpp"
#include "support/ends_within.hpp"
#include "support/error_object_print.hpp"
#include "support/workstation_simulator.hpp"

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A close time-out far beyond any disconnect that the workstation answers.
constexpr LinkLlSessionTimings busyTimings{.keepAliveTick = 60s, .upgradeTimeout = 5s, .closeTimeout = 20s};
// Far below the 20 s close time-out, so a disconnect that had to wait the time-out out is caught
// as a failure rather than passing.
constexpr auto atOnce = 5s;
constexpr int threads = 6;
constexpr auto loopFor = 8s;

TEST(BusyWorkstation, EveryDisconnectEndsAtOnce)
{
    WorkstationSimulator simulator;
    simulator.call("busy");
    std::atomic<bool> failed{false};
    std::atomic<int> disconnects{0};
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    // Raises the flag before taking the lock, so the other loops see it at their next check; only
    // the vector needs the mutex, as all six threads append to it.
    const auto fail = [&](std::string what) {
        failed = true;
        std::lock_guard lock(failuresMutex);
        failures.push_back(std::move(what));
    };

    const auto until = Clock::now() + loopFor;
    // The bound leaves room for a last loop begun just before `until` whose disconnect runs the
    // full close time-out: 8 s + 20 s + 20 s = 48 s.
    endsWithin(loopFor + busyTimings.closeTimeout + 20s, "the loops of connects and disconnects", [&] {
        std::vector<std::jthread> loops;
        for (int i = 0; i < threads; ++i) {
            loops.emplace_back([&] {
                // One thread's failure stops every loop at its next turn, so the first failure is
                // not buried under many more.
                while (Clock::now() < until && !failed) {
                    LinkJsonSession session(std::make_unique<TimedTransportFactory>(simulator.portText(), busyTimings));
                    session.setRequestTimeout(5000);
                    if (const ErrorObject outcome = session.connect(); outcome != ErrorObject{}) {
                        fail("connect: " + outcome.message);
                        // Disconnects before leaving, even after a failed connect; the return ends
                        // only this thread's loop.
                        session.disconnect();
                        return;
                    }
                    // About 50 messages arrive at one a millisecond, so the close frame meets a
                    // busy stream.
                    std::this_thread::sleep_for(50ms);
                    const json::object status = session.sendRequest(json::object{{"do", "/status"}});
                    if (!LinkJsonSession::wasSuccessful(status)) {
                        fail("/status: " + json::serialize(status));
                    }
                    const auto started = Clock::now();
                    session.disconnect();
                    const auto took = Clock::now() - started;
                    ++disconnects;
                    if (took >= atOnce) {
                        fail("a disconnect took " +
                             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                             " ms");
                    }
                }
            });
        }
    });

    // The message is built only when the check fails, so `front()` is then taken on a non-empty
    // vector.
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures in " << disconnects << " disconnects, the first: "
                                  << failures.front();
    // More disconnects than threads means at least one thread went round its loop again.
    EXPECT_GT(disconnects, threads);
}

} // namespace
