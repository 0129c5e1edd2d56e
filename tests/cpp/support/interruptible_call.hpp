#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "ostrel_link_json/call_interruption.hpp"

// A call on a thread of its own with a CallInterruption whose check says stop
// once the test asks for it. A call that does not end after its interruption
// fails the test program, since its thread cannot be joined.
template <class Result>
class InterruptibleCall {
public:
    explicit InterruptibleCall(std::function<Result()> call)
        : outcome(std::async(std::launch::async, [this, call = std::move(call)] {
              const CallInterruption interruption([this] {
                  ++checks;
                  return stop.load();
              });
              return call();
          }))
    {
    }
    ~InterruptibleCall()
    {
        if (outcome.valid() && outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            std::fprintf(stderr, "FAILED: an interrupted call did not end\n");
            std::fflush(stderr);
            std::_Exit(1);
        }
    }
    InterruptibleCall(const InterruptibleCall&) = delete;
    InterruptibleCall& operator=(const InterruptibleCall&) = delete;

    void interrupt() { stop = true; }

    // Its outcome, which must come within `bound`.
    Result ended(std::chrono::milliseconds bound = std::chrono::seconds(5))
    {
        EXPECT_EQ(outcome.wait_for(bound), std::future_status::ready) << "the call did not end in time";
        return outcome.get();
    }

    bool running() { return outcome.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; }

    // How often the call's waits have asked whether to stop.
    std::atomic<int> checks{0};

private:
    std::atomic<bool> stop{false};
    std::future<Result> outcome;
};

// Polls `done` for at most `bound`; whether it came true.
template <class Done>
bool becomesTrueWithin(std::chrono::milliseconds bound, Done&& done)
{
    const auto giveUp = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
