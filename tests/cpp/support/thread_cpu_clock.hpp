#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <ratio>

// The processor time the calling thread has spent, as a clock. The time a busy
// machine makes the thread wait is not counted, so that the ratio of two such
// times holds on a loaded machine as on an idle one.
struct ThreadCpuClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ThreadCpuClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept
    {
        timespec spent{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
        return time_point(std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec));
    }
};
