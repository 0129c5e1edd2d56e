#include "link_json_session_timers.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "deadline_table.hpp"

struct LinkJsonSessionTimers::State {
    std::mutex mutex;
    // Wakes the timer thread: a time-out due before it would wake, or stop().
    std::condition_variable woken;
    // Guarded by mutex.
    DeadlineTable table;
    // Whether the timer thread sleeps, and until when (the clock's end: until
    // woken); guarded by mutex.
    bool sleeping = false;
    DeadlineTable::Clock::time_point sleepsUntil;
    // True while stop() runs; guarded by mutex.
    bool stopping = false;
    std::thread thread;

    void run();
    DeadlineTable::Handle arm(int timeoutMs, std::function<void()> onExpiry);
    void cancel(DeadlineTable::Handle handle) noexcept;
};

LinkJsonSessionTimers::LinkJsonSessionTimers() : state(std::make_unique<State>()) {}

LinkJsonSessionTimers::~LinkJsonSessionTimers()
{
    stop();
}

void LinkJsonSessionTimers::start()
{
    State& s = *state;
    s.thread = std::thread([&s] { s.run(); });
}

void LinkJsonSessionTimers::stop()
{
    State& s = *state;
    if (!s.thread.joinable()) {
        return;
    }
    {
        // An expiry that runs meanwhile may start another time-out, which is
        // then cancelled at once: a chain of them would keep the thread from ending.
        const std::lock_guard lock(s.mutex);
        s.stopping = true;
    }
    s.woken.notify_one();
    s.thread.join();
    // Each callback goes with the lock released, since what it holds may take locks of its own.
    for (;;) {
        std::function<void()> cancelled;
        const std::lock_guard lock(s.mutex);
        cancelled = s.table.takeDue(DeadlineTable::Clock::time_point::max());
        if (!cancelled) {
            s.stopping = false;
            return;
        }
    }
}

void LinkJsonSessionTimers::startTimeout(int timeoutMs, std::function<void()> onExpiry)
{
    state->arm(timeoutMs, std::move(onExpiry));
}

TimeoutCancel LinkJsonSessionTimers::startCancellableTimeout(int timeoutMs, std::function<void()> onExpiry)
{
    State* const s = state.get();
    const DeadlineTable::Handle handle = s->arm(timeoutMs, std::move(onExpiry));
    // Small enough to be held in the function itself: calling off allocates nothing.
    return [s, handle]() noexcept { s->cancel(handle); };
}

std::size_t LinkJsonSessionTimers::slotCount() const
{
    const std::lock_guard lock(state->mutex);
    return state->table.slotCount();
}

void LinkJsonSessionTimers::State::run()
{
    std::unique_lock lock(mutex);
    while (!stopping) {
        if (std::function<void()> expired = table.takeDue(DeadlineTable::Clock::now())) {
            lock.unlock();
            expired();
            expired = nullptr;
            lock.lock();
            continue;
        }
        // A time-out called off meanwhile stays in this wait; waking for it
        // now and then is cheaper than a wake-up of this thread per call.
        const auto next = table.earliest();
        sleeping = true;
        sleepsUntil = next.value_or(DeadlineTable::Clock::time_point::max());
        if (next) {
            woken.wait_until(lock, *next);
        } else {
            woken.wait(lock);
        }
        sleeping = false;
    }
}

DeadlineTable::Handle LinkJsonSessionTimers::State::arm(int timeoutMs, std::function<void()> onExpiry)
{
    const auto deadline = DeadlineTable::Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock lock(mutex);
    if (stopping) {
        lock.unlock();
        onExpiry = nullptr;
        return DeadlineTable::Handle{UINT32_MAX, 0};
    }
    const DeadlineTable::Handle handle = table.add(deadline, std::move(onExpiry));
    // Only a time-out due before the thread wakes by itself wakes it: one
    // that ends after those running, as a request's usually does, costs no
    // thread hop.
    const bool wake = sleeping && deadline < sleepsUntil;
    if (wake) {
        sleepsUntil = deadline;
    }
    lock.unlock();
    if (wake) {
        woken.notify_one();
    }
    return handle;
}

void LinkJsonSessionTimers::State::cancel(DeadlineTable::Handle handle) noexcept
{
    std::function<void()> cancelled;
    const std::lock_guard lock(mutex);
    cancelled = table.remove(handle);
}
