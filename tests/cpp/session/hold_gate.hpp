#pragma once

// Holds the thread that enters it (a handler, a delivered item) until the test
// releases it, and tells the test once a thread holds there. The gate's
// promises take one thread each: one enters, any may release.

#include <chrono>
#include <future>
#include <mutex>

class HoldGate {
public:
    // On the thread to hold; once per gate.
    void enter()
    {
        holding.set_value();
        released.wait();
    }

    // Whether a thread holds within the bound; once per gate.
    bool heldWithin(std::chrono::milliseconds bound)
    {
        return holding.get_future().wait_for(bound) == std::future_status::ready;
    }

    void release()
    {
        std::call_once(releasedOnce, [this] { releasing.set_value(); });
    }

private:
    std::promise<void> holding;
    std::promise<void> releasing;
    std::shared_future<void> released = releasing.get_future().share();
    std::once_flag releasedOnce;
};
