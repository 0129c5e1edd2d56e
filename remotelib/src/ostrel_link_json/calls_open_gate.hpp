#pragma once

// Whether a session's connection takes calls yet, which its status callback
// hears CONNECTED no sooner than: the delivery thread waits here before it
// tells CONNECTED. The session opens it as its attempt succeeds, or its owner
// does once the owner's operations reach the session; the end of the attempt
// or of the connection opens it too, so that the wait never outlasts them.
//
// Thread safety: the session's owner thread closes it for an attempt and opens
// it; the attempt's worker opens it; the delivery thread waits.

#include <condition_variable>
#include <mutex>

class CallsOpenGate {
public:
    // For a new attempt, before anything of it can be delivered.
    void close()
    {
        const std::lock_guard lock(mutex);
        open = false;
    }

    void openNow()
    {
        {
            const std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }

    void waitUntilOpen()
    {
        std::unique_lock lock(mutex);
        opened.wait(lock, [this] { return open; });
    }

private:
    std::mutex mutex;
    std::condition_variable opened;
    // Guarded by mutex.
    bool open = true;
};
