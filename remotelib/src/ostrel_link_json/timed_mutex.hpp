#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// A mutex whose lock can be waited for a while (try_lock_for), as
// std::timed_mutex, made of a mutex and a condition variable: std::timed_mutex
// waits in pthread_mutex_clocklock, which the thread sanitizer of the compiler
// used here does not see, so that it took each unlock for one of a mutex never
// locked.
class TimedMutex {
public:
    void lock()
    {
        std::unique_lock guard(state);
        freed.wait(guard, [this] { return !held; });
        held = true;
    }

    bool try_lock()
    {
        const std::lock_guard guard(state);
        if (held) {
            return false;
        }
        held = true;
        return true;
    }

    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& wait)
    {
        std::unique_lock guard(state);
        if (!freed.wait_for(guard, wait, [this] { return !held; })) {
            return false;
        }
        held = true;
        return true;
    }

    void unlock()
    {
        {
            const std::lock_guard guard(state);
            held = false;
        }
        freed.notify_one();
    }

private:
    std::mutex state;
    std::condition_variable freed;
    // Guarded by state.
    bool held = false;
};
