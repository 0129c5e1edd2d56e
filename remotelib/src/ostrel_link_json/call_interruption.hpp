#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

// How the thread that makes a call stops waiting for it, as an interpreter's
// signal handler stops its own waits (Ctrl-C): while a CallInterruption lives
// on a thread, every wait of the library's calls made on that thread wakes at
// least every POLL_INTERVAL and runs its check, with no lock of the library
// held. Once the check says stop it is not run again, and the call ends at
// once, alone: a call of a session is cancelled as cancelPendingOperations
// cancels it, but no other call (LinkJsonSession::BlockingCallScope); a
// connection attempt, the identity query and a wait for a lock of the
// connection are given up; a disconnect closes the socket without waiting
// for the peer's close; a discovery stops listening. Each then returns
// STOPPED_MANUALLY, or what it has (a discovery, a disconnect). The calls of
// other threads, and what the workstation runs, go on.
//
// Thread safety: a CallInterruption acts on the thread that made it, and
// must end there; the innermost one on a thread acts.
class CallInterruption {
public:
    // Runs on the waiting thread; true: stop waiting.
    using Check = std::function<bool()>;
    // How long a wait lasts at most between two checks.
    static constexpr std::chrono::milliseconds POLL_INTERVAL{20};
    // The length of the next slice of a wait, or none: until it has ended.
    using Slice = std::optional<std::chrono::milliseconds>;

    explicit CallInterruption(Check check);
    ~CallInterruption();
    CallInterruption(const CallInterruption&) = delete;
    CallInterruption& operator=(const CallInterruption&) = delete;

    // Whether the waits of the calling thread run a check.
    static bool active() noexcept;
    // Runs the calling thread's check, unless it said stop already; whether
    // it has. False on a thread without one, and within the check itself (a
    // wait that the check makes does not run it again).
    static bool stopRequested();

    // Waits until `ended(slice)` tells that what is waited for has come, the
    // slices no longer than POLL_INTERVAL on a thread with a check; when the
    // check says stop first, `stop` runs, which must bring that end, and the
    // wait goes on until it has come.
    template <class Ended, class Stop>
    static void await(Ended&& ended, Stop&& stop)
    {
        if (!active()) {
            ended(Slice());
            return;
        }
        while (!ended(Slice(POLL_INTERVAL))) {
            if (stopRequested()) {
                stop();
                ended(Slice());
                return;
            }
        }
    }

    // await for a future.
    template <class T, class Stop>
    static void awaitFuture(const std::future<T>& future, Stop&& stop)
    {
        await(
            [&](Slice slice) {
                if (!slice) {
                    future.wait();
                    return true;
                }
                return future.wait_for(*slice) == std::future_status::ready;
            },
            std::forward<Stop>(stop));
    }

    // Takes the lock, unless the check says stop first: false then.
    template <class Mutex>
    static bool lock(std::unique_lock<Mutex>& lock)
    {
        if (!active()) {
            lock.lock();
            return true;
        }
        while (!lock.try_lock_for(POLL_INTERVAL)) {
            if (stopRequested()) {
                return false;
            }
        }
        return true;
    }

private:
    Check check;
    bool stopped = false;
    bool checking = false;
    // The one this thread had before, or null.
    CallInterruption* outer;
};
