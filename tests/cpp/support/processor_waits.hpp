#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

#include <sys/types.h>

// How long this process's threads waited for a processor, as the kernel
// counts it (schedstat): the part of a span of wall time that the machine's
// load took, not the code. A test that judges how long something took, where
// that figure is the point (how long a thread stood still, how late a stop
// was heard), judges it net of these waits (as tests/python/processor_waits.py
// does), so that load may stretch the span as it likes.

// Each thread's waits so far, by thread id; empty where the kernel does not tell.
using ProcessorWaits = std::map<pid_t, std::chrono::nanoseconds>;

inline ProcessorWaits processorWaits()
{
    ProcessorWaits waits;
    std::error_code error;
    for (std::filesystem::directory_iterator task("/proc/self/task", error), end; !error && task != end;
         task.increment(error)) {
        std::ifstream stat(task->path() / "schedstat");
        long long running = 0;
        long long waiting = 0;
        if (stat >> running >> waiting) {
            waits[static_cast<pid_t>(std::stol(task->path().filename().string()))] = std::chrono::nanoseconds(waiting);
        }
    }
    return waits;
}

// How much of a wait of a thread between the readings `before` and `after` the
// load took: the longest of any thread's waits for a processor, the thread's
// own or the one it waited for, which waited at most that long. Not the sum of
// its own and the other's: on a busy core the two wait for each other, one
// stretch of load that each counts (a caller polling while another thread
// works 1 s: 2 s on the wall, each waiting 1 s). A thread new since `before`
// counts from its start.
inline std::chrono::nanoseconds loadStretch(const ProcessorWaits& before, const ProcessorWaits& after)
{
    std::chrono::nanoseconds longest{};
    for (const auto& [task, waited] : after) {
        const auto found = before.find(task);
        const auto then = found == before.end() ? std::chrono::nanoseconds{} : found->second;
        longest = std::max(longest, waited - then);
    }
    return longest;
}

// A span of wall time from its making on, ended by a wait of a thread: `net()`
// is its length less what the load took of it (loadStretch), `wall()` its
// length as the wall clock saw it.
class NetSpan {
public:
    std::chrono::nanoseconds net() const
    {
        const auto now = std::chrono::steady_clock::now();
        return now - began - loadStretch(waits, processorWaits());
    }
    std::chrono::nanoseconds wall() const { return std::chrono::steady_clock::now() - began; }

private:
    ProcessorWaits waits = processorWaits();
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
};
