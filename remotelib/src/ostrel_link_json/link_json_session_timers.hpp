#pragma once

#include <cstddef>
#include <functional>
#include <memory>

// The link session's timer context: one thread that runs the request and
// download time-outs while the session is connected. Every time-out is a timer
// wait bound to a signal of a CancellationSignalPool, through which stop()
// cancels the waits still running. Waits are armed on the calling thread and
// end on the timer thread.
class LinkJsonSessionTimers {
public:
    LinkJsonSessionTimers();
    ~LinkJsonSessionTimers();
    LinkJsonSessionTimers(const LinkJsonSessionTimers&) = delete;
    LinkJsonSessionTimers& operator=(const LinkJsonSessionTimers&) = delete;

    // Starts the timer thread. Time-outs started while it is stopped end only once it runs.
    void start();
    // Cancels every running time-out, then joins the timer thread. Nothing when
    // the thread does not run.
    void stop();
    // Calls onExpiry on the timer thread after timeoutMs, unless stop() cancels
    // the time-out first.
    void startTimeout(int timeoutMs, std::function<void()> onExpiry);
    // The largest number of time-outs alive at once so far.
    std::size_t signalCount() const;

private:
    struct State;
    std::unique_ptr<State> state;
};
