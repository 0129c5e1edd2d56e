#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include "ostrel_link_json/owning_process.hpp"

// A mutex of an object that a child of fork() may go on using (a job): the
// child finds it free, whatever a thread of the parent held at the fork, since
// that thread does not run in the child and would never unlock it. The child
// makes the mutex anew on its first lock there; other threads of the child
// that lock it meanwhile wait for that. No thread may hold it across a fork
// it makes itself.
class ProcessLocalMutex {
public:
    ProcessLocalMutex() noexcept : madeIn(OwningProcess::currentGeneration()) {}
    ProcessLocalMutex(const ProcessLocalMutex&) = delete;
    ProcessLocalMutex& operator=(const ProcessLocalMutex&) = delete;

    void lock()
    {
        const std::uint64_t now = OwningProcess::currentGeneration();
        for (std::uint64_t made = madeIn.load(std::memory_order_acquire); made != now;
             made = madeIn.load(std::memory_order_acquire)) {
            if (made != remaking && madeIn.compare_exchange_strong(made, remaking, std::memory_order_acquire)) {
                // The parent's mutex, perhaps held, is not destroyed: only its place is used again.
                new (&mutex) std::mutex();
                madeIn.store(now, std::memory_order_release);
                break;
            }
            std::this_thread::yield();
        }
        mutex.lock();
    }

    void unlock() { mutex.unlock(); }

private:
    static constexpr std::uint64_t remaking = std::numeric_limits<std::uint64_t>::max();

    // The generation (OwningProcess) of the process that made the mutex, or
    // remaking while a child makes it anew.
    std::atomic<std::uint64_t> madeIn;
    std::mutex mutex;
};
