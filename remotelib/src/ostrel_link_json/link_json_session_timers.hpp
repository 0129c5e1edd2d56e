#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

// Calls a time-out off: its wait ends without its expiry callback, which goes
// with what it holds, instead of when the time-out is due; nothing once it has
// expired. Any thread; throws nothing.
using TimeoutCancel = std::function<void()>;

// What the link session needs of time: time-outs that call back once when they
// expire, unless the timers are stopped first. The session owns one set; tests
// hand it a clock that fires a chosen time-out instead of waiting for it.
class AbstractLinkJsonSessionTimers {
public:
    virtual ~AbstractLinkJsonSessionTimers() = default;

    // Time-outs expire from here on, including those started while stopped.
    virtual void start() = 0;
    // Cancels every running time-out; no expiry callback runs once this has
    // returned, until the next start().
    virtual void stop() = 0;
    // Calls onExpiry once, timeoutMs after this call, unless stop() cancels the
    // time-out first. Any thread may start a time-out.
    virtual void startTimeout(int timeoutMs, std::function<void()> onExpiry) = 0;
    // startTimeout, for a time-out that its starter calls off once it has no
    // more use for it; timers that keep every time-out until it is due give
    // nothing to call.
    virtual TimeoutCancel startCancellableTimeout(int timeoutMs, std::function<void()> onExpiry)
    {
        startTimeout(timeoutMs, std::move(onExpiry));
        return {};
    }
};

// The session's timers on the steady clock: one thread that runs the request and
// download time-outs while the session is connected. Every time-out is a timer
// wait bound to a signal of a CancellationSignalPool, through which stop()
// cancels the waits still running. Waits are armed on the calling thread and
// end on the timer thread.
class LinkJsonSessionTimers final : public AbstractLinkJsonSessionTimers {
public:
    LinkJsonSessionTimers();
    ~LinkJsonSessionTimers() override;
    LinkJsonSessionTimers(const LinkJsonSessionTimers&) = delete;
    LinkJsonSessionTimers& operator=(const LinkJsonSessionTimers&) = delete;

    // Starts the timer thread.
    void start() override;
    // Cancels every running time-out, then joins the timer thread; a time-out
    // started while it runs is cancelled at once. Nothing when the thread does
    // not run.
    void stop() override;
    // Calls onExpiry on the timer thread.
    void startTimeout(int timeoutMs, std::function<void()> onExpiry) override;
    // The time-out is called off on the timer thread.
    TimeoutCancel startCancellableTimeout(int timeoutMs, std::function<void()> onExpiry) override;
    // The largest number of time-outs alive at once so far.
    std::size_t signalCount() const;

private:
    struct State;
    std::unique_ptr<State> state;
};
