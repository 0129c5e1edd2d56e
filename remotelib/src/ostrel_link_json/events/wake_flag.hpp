#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

// How a delivery thread sleeps until its poster wakes it: one word that the
// poster sets and the kernel waits on. A wake costs the poster one system call
// and the sleeper none beyond its sleep; a condition variable hands its mutex
// back to the woken thread marked as contended, so that each of its sleeps
// cost the woken thread one more system call as it let the mutex go.
//
// A wake that comes before the sleep is kept, and the sleep then returns at
// once; each wake is taken by one sleep.
//
// Thread safety: one thread sleeps (wait); any thread wakes (wake); reset only
// while neither does.
class WakeFlag {
public:
    // The sleeping thread: true once woken, false when `timeout` passed first.
    bool wait(std::optional<std::chrono::nanoseconds> timeout = std::nullopt)
    {
        const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point{};
        for (;;) {
            if (woken.exchange(0, std::memory_order_acquire) != 0) {
                return true;
            }
            timespec left{};
            if (timeout) {
                const auto remaining = deadline - std::chrono::steady_clock::now();
                if (remaining <= std::chrono::nanoseconds::zero()) {
                    return false;
                }
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining);
                left.tv_sec = static_cast<std::time_t>(seconds.count());
                left.tv_nsec = static_cast<long>((remaining - seconds).count());
            }
            // Returns at once if a wake came since the look above; EINTR and
            // spurious returns look again.
            ::syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, 0, timeout ? &left : nullptr, nullptr, 0);
        }
    }

    // Any thread.
    void wake()
    {
        if (woken.exchange(1, std::memory_order_release) == 0) {
            ::syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
    }

    // No wake is kept.
    void reset() { woken.store(0, std::memory_order_relaxed); }

private:
    // The kernel waits on the atomic's own 32 bits.
    std::uint32_t* word() { return reinterpret_cast<std::uint32_t*>(&woken); }

    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free);

    // 1 while a wake waits to be taken.
    std::atomic<std::uint32_t> woken{0};
};
