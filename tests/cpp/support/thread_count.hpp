#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

// The threads of this process as a test counts them: one rule for every count,
// so that a count taken right after a thread's end is the library's, not the
// kernel's, which lists an ended thread a while longer.

// Whether the thread `task` (a name under /proc/self/task) has ended: its
// function has returned and it is on its way out of the kernel (PF_EXITING,
// set before a join returns), though /proc may list it a while longer,
// longer still on a loaded machine. A thread gone already has ended too.
inline bool threadHasEnded(const std::string& task)
{
    std::ifstream stat("/proc/self/task/" + task + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    // The flags are the seventh field after the name, which ends with the last ')'.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string field;
    for (int i = 0; i < 6; ++i) {
        fields >> field;
    }
    unsigned long flags = 0;
    fields >> flags;
    constexpr unsigned long exiting = 0x4;
    return (flags & exiting) != 0;
}

// The number of threads of this process that have not ended.
inline std::size_t threadCount()
{
    // ThreadSanitizer starts a thread of its own with the first thread the
    // process starts: that one is there from now on.
    std::thread([] {}).join();
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator task("/proc/self/task", error), end; !error && task != end;
         task.increment(error)) {
        count += threadHasEnded(task->path().filename().string()) ? 0 : 1;
    }
    return count;
}

// Whether the process is back to at most `count` threads within `bound`.
inline bool threadsEndWithin(std::size_t count, std::chrono::milliseconds bound)
{
    const auto until = std::chrono::steady_clock::now() + bound;
    while (threadCount() > count) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
