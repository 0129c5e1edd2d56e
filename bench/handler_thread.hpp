#pragma once

// The handler thread a plain program would write to keep its handlers off its
// reading thread: a std::thread asleep on a condition variable while its
// queue is empty. The reading thread posts each event; the handler thread
// takes them in order and calls the handler with each, outside the lock. It
// is the yardstick of what the library's own handlers' thread costs per
// event. Only the thread that made it posts to it and stops it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace Bench {

template <typename Event>
class HandlerThread {
public:
    explicit HandlerThread(std::function<void(const Event&)> handler)
        : handler(std::move(handler)), thread([this] { run(); })
    {
    }

    HandlerThread(const HandlerThread&) = delete;
    HandlerThread& operator=(const HandlerThread&) = delete;

    ~HandlerThread() { stop(); }

    void post(Event event)
    {
        {
            const std::lock_guard lock(mutex);
            events.push_back(std::move(event));
        }
        wake.notify_one();
    }

    // Returns once the handler has taken every event posted before and the thread has ended.
    void stop()
    {
        {
            const std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        if (thread.joinable()) {
            thread.join();
        }
    }

private:
    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return !events.empty() || stopping; });
            if (events.empty()) {
                return;
            }
            const Event event = std::move(events.front());
            events.pop_front();
            lock.unlock();
            handler(event);
            lock.lock();
        }
    }

    const std::function<void(const Event&)> handler;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Event> events; // guarded by mutex
    bool stopping = false;    // guarded by mutex
    // Last, so that it starts once everything it uses exists.
    std::thread thread;
};

} // namespace Bench
