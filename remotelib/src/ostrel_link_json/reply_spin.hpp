#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <pthread.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// Waiting a few microseconds for a reply by spinning: on a fast connection the
// reply comes sooner than a sleeping thread can be woken, and the wake-up of an
// idle processor costs more than the whole round trip. Bounded in time, and in
// the number of threads that spin at once, so that spinning never takes the
// processors from the threads that make what is waited for.
class ReplySpin {
public:
    // A place among the threads that spin, or none when they are all taken.
    class Slot {
    public:
        Slot() : taken(enter()) {}
        ~Slot()
        {
            if (taken) {
                spinning.fetch_sub(1, std::memory_order_relaxed);
            }
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        explicit operator bool() const noexcept { return taken; }

    private:
        const bool taken;
    };

    // Calls `done` until it returns true or `budget` has passed; its last answer.
    template <class Done>
    static bool until(std::chrono::nanoseconds budget, Done&& done)
    {
        if (done()) {
            return true;
        }
        if (budget <= std::chrono::nanoseconds::zero()) {
            return false;
        }
        const Slot slot;
        if (!slot) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + budget;
        for (unsigned turn = 1;; ++turn) {
            if (done()) {
                return true;
            }
            if (turn % 16 == 0 && std::chrono::steady_clock::now() >= deadline) {
                return done();
            }
            pause();
        }
    }

    static void pause() noexcept
    {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
    }

private:
    // Everything here is made as the library is loaded, never on a first call:
    // a thread of a parent making it as another thread forks would leave it half
    // made, and the child waiting for it for good.

    // The threads that spin now.
    static inline constinit std::atomic<int> spinning{0};
    // A quarter of the processors, at least one.
    static inline const int limit = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 4));
    // In the child of a fork only the forking thread lives on, and it does not spin.
    [[maybe_unused]] static inline const int forgottenInChildren =
        pthread_atfork(nullptr, nullptr, [] { spinning.store(0, std::memory_order_relaxed); });

    static bool enter() noexcept
    {
        int now = spinning.load(std::memory_order_relaxed);
        while (now < limit) {
            if (spinning.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }
};
