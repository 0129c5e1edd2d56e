// connect and disconnect made within the check of an interruption whose
// thread's call of the same connection waits (as a signal handler makes them):
// each waits for every call of the connection, and so for the one it
// interrupted, which goes on only once it has returned. They end at once
// instead, connect with INVALID_PARAMETER and disconnect leaving the
// connection as it is, and the interrupted call goes on to its own end. A
// cancellation made within the check ends the call it interrupted.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "ostrel_link_json/call_interruption.hpp"
#include "ostrel_link_json/ostrellink.hpp"
#include "support/error_object_print.hpp"
#include "support/interruptible_call.hpp"
#include "support/workstation_simulator.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace replacing_within_a_check_test {

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// At this bound the call made within the check is given up by its own
// interruption, as by a second Ctrl-C, so that one that waits shows.
constexpr auto withinTheCheckBound = 2s;
constexpr auto withinTheCheckTakesAtMost = 1s;

std::string codeOf(const ErrorObject& error)
{
    return std::string(error.code == ErrorCodeEnum::NONE ? "NONE" : errorCodeName(error.code));
}

// On every way out of a case the call is ended, or the program, so that it never hangs.
struct EndsTheCall {
    OstrelLink& link;
    std::future<std::string>& call;
    ~EndsTheCall()
    {
        if (call.valid() && call.wait_for(0s) != std::future_status::ready) {
            link.cancelPendingOperations();
            if (call.wait_for(30s) != std::future_status::ready) {
                std::fprintf(stderr, "FAILED: the interrupted call did not end\n");
                std::_Exit(1);
            }
        }
    }
};

} // namespace

// The interrupted call, and how it is brought to its end.
struct ReplacingCase {
    const char* name;
    bool connectedFirst;
    std::function<void(WorkstationSimulator&)> stall;
    std::function<std::string(OstrelLink&)> call;
    std::function<void(WorkstationSimulator&, OstrelLink&)> release;
    std::string outcome;
};

class ReplacingWithinTheCheck : public testing::TestWithParam<ReplacingCase> {};

TEST_P(ReplacingWithinTheCheck, EndsAtOnceAndTheInterruptedCallGoesOn)
{
    const auto& c = GetParam();
    for (const bool connects : {true, false}) {
        SCOPED_TRACE(connects ? "connect within the check" : "disconnect within the check");
        WorkstationSimulator workstation;
        OstrelLink link("127.0.0.1", workstation.portText(), 0, "", "");
        if (c.connectedFirst) {
            ASSERT_EQ(link.connect(), ErrorObject{});
        }
        c.stall(workstation);

        std::atomic<int> checks{0};
        std::atomic<bool> callNow{false};
        std::atomic<bool> called{false};
        std::string withinOutcome;
        std::optional<bool> connectedWithin;
        Clock::duration withinTook{};
        auto outer = std::async(std::launch::async, [&] {
            const CallInterruption interruption([&] {
                ++checks;
                if (callNow && !called) {
                    const auto began = Clock::now();
                    const CallInterruption own([&] { return Clock::now() - began >= withinTheCheckBound; });
                    const bool before = link.isConnected();
                    if (connects) {
                        withinOutcome = codeOf(link.connect());
                    } else {
                        link.disconnect();
                        withinOutcome = "returned";
                    }
                    withinTook = Clock::now() - began;
                    connectedWithin = link.isConnected() == before;
                    called = true;
                }
                return false;
            });
            return c.call(link);
        });
        const EndsTheCall ends{link, outer};
        ASSERT_TRUE(becomesTrueWithin(5s, [&] { return checks.load() > 0; })) << "the call does not wait";
        callNow = true;
        ASSERT_TRUE(becomesTrueWithin(10s, [&] { return called.load(); }))
            << "the call made within the check did not end";

        EXPECT_EQ(withinOutcome, connects ? "INVALID_PARAMETER" : "returned");
        EXPECT_EQ(connectedWithin, true) << "the call made within the check changed the connection";
        EXPECT_LT(withinTook, withinTheCheckTakesAtMost);

        c.release(workstation, link);
        ASSERT_EQ(outer.wait_for(10s), std::future_status::ready) << "the interrupted call did not end";
        EXPECT_EQ(outer.get(), c.outcome);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplacingWithinTheCheck,
    testing::Values(
        ReplacingCase{"operation_waiting_for_its_reply", true,
                      [](WorkstationSimulator& w) { w.call("script", {{"do", "/status"}, {"no_reply", true}}); },
                      [](OstrelLink& link) {
                          const auto status = link.getWorkstationStatus();
                          return status ? std::string("status") : codeOf(status.error());
                      },
                      [](WorkstationSimulator&, OstrelLink& link) {
                          // Still connected: the call ends by a cancellation, and the next is answered.
                          EXPECT_TRUE(link.isConnected());
                          link.cancelPendingOperations();
                      },
                      "STOPPED_MANUALLY"},
        ReplacingCase{"disconnect_waiting_for_the_close", true,
                      [](WorkstationSimulator& w) { w.call("pause_reading"); },
                      [](OstrelLink& link) {
                          link.disconnect();
                          return std::string(link.isConnected() ? "connected" : "disconnected");
                      },
                      [](WorkstationSimulator& w, OstrelLink&) { w.call("resume_reading"); }, "disconnected"},
        ReplacingCase{"connect_waiting_for_the_upgrade", false,
                      [](WorkstationSimulator& w) { w.call("configure", {{"withhold_upgrade", true}}); },
                      [](OstrelLink& link) { return codeOf(link.connect()); },
                      [](WorkstationSimulator&, OstrelLink& link) { link.cancelPendingOperations(); },
                      "STOPPED_MANUALLY"}),
    CaseName());

// What a connect finds as it begins, made ready with the upgrade withheld: the call of another thread's connect
// that it waits behind, if any.
struct FoundCase {
    const char* name;
    std::function<std::future<std::string>(WorkstationSimulator&, OstrelLink&)> makeReady;
};

class ACancellationWithinTheCheck : public testing::TestWithParam<FoundCase> {};

// A cancellation made within the check of a connect that waits for an upgrade that never comes, at each of its
// checks in turn: as it waits for its locks (with what it finds there), with its session in place but no attempt
// yet, and in the attempt's wait. The connect began before the cancellation, which ends it wherever it finds the
// connect, and the other thread's connect too.
TEST_P(ACancellationWithinTheCheck, EndsTheConnectWhereverItFindsIt)
{
    const auto& c = GetParam();
    WorkstationSimulator workstation;
    for (int cancelAt = 1; cancelAt <= 10; ++cancelAt) {
        SCOPED_TRACE("cancelled at check " + std::to_string(cancelAt));
        OstrelLink link("127.0.0.1", workstation.portText(), 0, "", "");
        workstation.call("configure", {{"withhold_upgrade", true}});
        std::future<std::string> other = c.makeReady(workstation, link);
        const EndsTheCall endsTheOther{link, other};
        std::atomic<int> checks{0};
        auto connecting = std::async(std::launch::async, [&] {
            // Due at every wake, so that every place where the connect may stop runs it.
            const CallInterruption interruption(
                [&] {
                    if (++checks == cancelAt) {
                        link.cancelPendingOperations();
                    }
                    return false;
                },
                []() noexcept { return true; });
            return codeOf(link.connect());
        });
        const EndsTheCall ends{link, connecting};
        if (connecting.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "the connect went on after its cancellation";
            continue;
        }
        EXPECT_EQ(connecting.get(), "STOPPED_MANUALLY");
        EXPECT_GE(checks.load(), cancelAt);
        if (other.valid()) {
            ASSERT_EQ(other.wait_for(5s), std::future_status::ready) << "the other connect went on";
            EXPECT_EQ(other.get(), "STOPPED_MANUALLY");
        }
        EXPECT_FALSE(link.isConnected());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ACancellationWithinTheCheck,
    testing::Values(
        FoundCase{"no_session", [](WorkstationSimulator&, OstrelLink&) { return std::future<std::string>(); }},
        // It ends the session as it waits for its locks, the session still in place.
        FoundCase{"the_session_before_closed_by_the_workstation",
                  [](WorkstationSimulator& w, OstrelLink& link) {
                      w.call("configure", {{"withhold_upgrade", false}});
                      EXPECT_EQ(link.connect(), ErrorObject{});
                      w.call("drop");
                      EXPECT_TRUE(becomesTrueWithin(5s, [&] { return !link.isConnected(); }));
                      w.call("configure", {{"withhold_upgrade", true}});
                      return std::future<std::string>();
                  }},
        FoundCase{"another_threads_connect",
                  [](WorkstationSimulator& w, OstrelLink& link) {
                      const auto upgrades = w.call("handshakes")["handshakes"].as_array().size();
                      auto other = std::async(std::launch::async, [&link] { return codeOf(link.connect()); });
                      w.call("handshakes", {{"count", upgrades + 1}});
                      return other;
                  }}),
    CaseName());

} // namespace replacing_within_a_check_test
