#pragma once

#include <chrono>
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
    // The time on the clock that the time-outs count; any thread.
    virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
};

// The session's timers on the steady clock: one thread that runs the request and
// download time-outs while the session is connected, from a DeadlineTable.
// A time-out is entered on the calling thread and called off there too; the
// timer thread sleeps until the earliest deadline entered and is woken only
// for one due earlier, so that a request whose time-out ends after those
// running, and is called off once its reply has come, wakes no other thread.
class LinkJsonSessionTimers final : public AbstractLinkJsonSessionTimers {
public:
    LinkJsonSessionTimers();
    // Stops the timers.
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
    // Calling off takes the time-out out of the table and lets its callback go
    // on the calling thread.
    TimeoutCancel startCancellableTimeout(int timeoutMs, std::function<void()> onExpiry) override;
    // The largest number of time-outs alive at once so far.
    std::size_t slotCount() const;

private:
    struct State;
    std::unique_ptr<State> state;
};
