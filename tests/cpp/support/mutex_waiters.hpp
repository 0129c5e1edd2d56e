#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <sys/syscall.h>

// Which of this process's threads wait for a mutex, as the kernel tells
// (/proc/self/task/*/syscall): a test that holds a lock sees the threads it
// lets run reach it, in order, without sleeping. A std::mutex waits in the
// futex system call on its own address, as glibc makes it.

// The threads blocked on `mutex` now; none where the kernel does not tell.
inline std::optional<std::size_t> threadsBlockedOn(const std::mutex& mutex)
{
    const auto address = reinterpret_cast<std::uintptr_t>(&mutex);
    std::size_t blocked = 0;
    bool told = false;
    std::error_code error;
    for (std::filesystem::directory_iterator task("/proc/self/task", error), end; !error && task != end;
         task.increment(error)) {
        std::ifstream call(task->path() / "syscall");
        long number = 0;
        std::string firstArgument;
        // A thread not in a system call tells "running"; one gone meanwhile, nothing.
        if (!(call >> number >> firstArgument)) {
            told = told || call.is_open();
            continue;
        }
        told = true;
        if (number == SYS_futex && std::stoull(firstArgument, nullptr, 16) == address) {
            ++blocked;
        }
    }
    return told ? std::optional(blocked) : std::nullopt;
}
