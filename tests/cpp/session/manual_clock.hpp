#pragma once

// Time as the test says: the session's time-outs wait here until the test fires
// them, so that no test sleeps to see a time-out. A test may also let time pass
// in steps: fireNext moves the clock's own time, which the session reads as
// its time-outs' clock, to the next time-out due.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ostrel_link_json/link_json_session_timers.hpp"

class ManualClock {
public:
    // Timers for one session, started by the test's clock.
    std::unique_ptr<AbstractLinkJsonSessionTimers> timers() const { return std::make_unique<Timers>(state); }

    // The durations of the time-outs still waiting, in the order they were started.
    std::vector<int> pending() const
    {
        std::lock_guard lock(state->mutex);
        std::vector<int> durations;
        for (const auto& timeout : state->waiting) {
            durations.push_back(timeout.durationMs);
        }
        return durations;
    }

    // Waits, for at most a few seconds, until n time-outs are waiting; for a
    // blocking call that another thread makes.
    bool waitForPending(std::size_t n) const
    {
        std::unique_lock lock(state->mutex);
        return state->started.wait_for(lock, std::chrono::seconds(5), [&] { return state->waiting.size() >= n; });
    }

    // Expires the time-out started index-th among those waiting, on the calling
    // thread; false when there is no such time-out.
    bool fire(std::size_t index = 0)
    {
        std::function<void()> onExpiry;
        {
            std::lock_guard lock(state->mutex);
            if (index >= state->waiting.size()) {
                return false;
            }
            onExpiry = std::move(state->waiting[index].onExpiry);
            state->waiting.erase(state->waiting.begin() + static_cast<std::ptrdiff_t>(index));
        }
        onExpiry();
        return true;
    }

    // Moves the clock's time on to the earliest time-out due (the one started
    // first among equals) and expires it; false when none is waiting.
    bool fireNext()
    {
        std::size_t index = 0;
        {
            std::lock_guard lock(state->mutex);
            if (state->waiting.empty()) {
                return false;
            }
            for (std::size_t i = 1; i < state->waiting.size(); ++i) {
                if (state->waiting[i].dueMs < state->waiting[index].dueMs) {
                    index = i;
                }
            }
            state->nowMs = std::max(state->nowMs, state->waiting[index].dueMs);
        }
        return fire(index);
    }

    // Expires every time-out due at the clock's own time, as the steady clock
    // would at once, oldest first; returns how many.
    std::size_t fireDue()
    {
        std::size_t fired = 0;
        for (;;) {
            std::size_t index = 0;
            {
                std::lock_guard lock(state->mutex);
                const auto due = std::ranges::find_if(state->waiting,
                                                      [&](const Timeout& timeout) { return timeout.dueMs <= state->nowMs; });
                if (due == state->waiting.end()) {
                    return fired;
                }
                index = static_cast<std::size_t>(due - state->waiting.begin());
            }
            fire(index);
            ++fired;
        }
    }

    // Lets `ms` milliseconds pass: expires, in the order they fall due, every
    // time-out due by then, also those started on the way, and leaves the
    // clock's own time there.
    void passTime(std::int64_t ms)
    {
        std::int64_t until = 0;
        {
            std::lock_guard lock(state->mutex);
            until = state->nowMs + ms;
        }
        for (;;) {
            std::size_t index = 0;
            {
                std::lock_guard lock(state->mutex);
                const auto earliest = std::ranges::min_element(
                    state->waiting, [](const Timeout& a, const Timeout& b) { return a.dueMs < b.dueMs; });
                if (earliest == state->waiting.end() || earliest->dueMs > until) {
                    state->nowMs = until;
                    return;
                }
                state->nowMs = std::max(state->nowMs, earliest->dueMs);
                index = static_cast<std::size_t>(earliest - state->waiting.begin());
            }
            fire(index);
        }
    }

    // The clock's own time in milliseconds: 0 at first, moved on only by fireNext and passTime.
    std::int64_t nowMs() const
    {
        std::lock_guard lock(state->mutex);
        return state->nowMs;
    }

    // Expires every time-out waiting now, oldest first; returns how many.
    std::size_t fireAll()
    {
        std::size_t fired = 0;
        for (std::size_t n = pending().size(); n > 0 && fire(); --n) {
            ++fired;
        }
        return fired;
    }

private:
    struct Timeout {
        int durationMs;
        std::int64_t dueMs;
        std::function<void()> onExpiry;
    };
    struct State {
        mutable std::mutex mutex;
        mutable std::condition_variable started;
        std::vector<Timeout> waiting;
        std::int64_t nowMs = 0;
        bool running = false;
    };

    class Timers final : public AbstractLinkJsonSessionTimers {
    public:
        explicit Timers(std::shared_ptr<State> state) : state(std::move(state)) {}

        void start() override
        {
            std::lock_guard lock(state->mutex);
            state->running = true;
        }

        // As on the steady clock: stopping timers that do not run cancels nothing.
        void stop() override
        {
            std::vector<Timeout> cancelled;
            std::lock_guard lock(state->mutex);
            if (state->running) {
                cancelled.swap(state->waiting);
                state->running = false;
            }
        }

        void startTimeout(int timeoutMs, std::function<void()> onExpiry) override
        {
            std::lock_guard lock(state->mutex);
            state->waiting.push_back({timeoutMs, state->nowMs + std::max(timeoutMs, 0), std::move(onExpiry)});
            state->started.notify_all();
        }

        // The clock's own time, from the steady clock's start.
        std::chrono::steady_clock::time_point now() const override
        {
            std::lock_guard lock(state->mutex);
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(state->nowMs));
        }

    private:
        std::shared_ptr<State> state;
    };

    std::shared_ptr<State> state = std::make_shared<State>();
};
