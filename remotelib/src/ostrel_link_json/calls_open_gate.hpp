#pragma once

// Whether a session's connection takes calls yet, which its status callback
// hears CONNECTED no sooner than: the delivery thread waits here before it
// tells CONNECTED. The session opens it as its attempt succeeds, or its owner
// does once the owner's operations reach the session; the end of the attempt
// or of the connection ends the wait too, so that it never outlasts them, and
// a connection that ended before it was opened never took calls: its
// CONNECTED is not told.
//
// Thread safety: the session's owner thread closes it for an attempt, opens
// it and ends it; the attempt's worker opens it; the delivery thread waits.

#include <condition_variable>
#include <mutex>

class CallsOpenGate {
public:
    // For a new attempt, before anything of it can be delivered.
    void close()
    {
        const std::lock_guard lock(mutex);
        state = State::CLOSED;
    }

    // The connection takes calls.
    void openNow() { leaveClosed(State::OPEN); }

    // The connection ends: a wait ends, having taken no calls unless opened before.
    void endNow() { leaveClosed(State::ENDED); }

    // Whether the connection took calls, once it does or has ended.
    bool waitUntilOpen()
    {
        std::unique_lock lock(mutex);
        opened.wait(lock, [this] { return state != State::CLOSED; });
        return state == State::OPEN;
    }

private:
    enum class State { CLOSED, OPEN, ENDED };

    void leaveClosed(State next)
    {
        {
            const std::lock_guard lock(mutex);
            if (state == State::CLOSED) {
                state = next;
            }
        }
        opened.notify_all();
    }

    std::mutex mutex;
    std::condition_variable opened;
    // Guarded by mutex. Open before the first attempt, which closes it.
    State state = State::OPEN;
};
