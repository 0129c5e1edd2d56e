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
// least every POLL_INTERVAL, and asks at every wake, whether what it waits for
// came or not, and before each request of a call leaves, so that a call that
// is busy is stopped as soon as one that waits, and nothing of a stopped call
// is sent. The check runs
// with no lock of the library held: at each wake on which its Due says so,
// and at least every POLL_INTERVAL. Once the check says stop it is not run
// again, and the call ends at once, alone, acting on nothing that came after:
// a call of a session is cancelled as cancelPendingOperations
// cancels it, but no other call (LinkJsonSession::BlockingCallScope); a
// connection attempt, the identity query and a wait for a lock of the
// connection are given up, and a connection made as the check said stop is
// closed; a disconnect closes the socket without waiting
// for the peer's close, and one that waits behind another thread's call or a
// running handler (as a connect or a destructor that ends a session does)
// leaves the object unconnected and the session to end on a thread of its
// own, calling nothing more (OstrelLink); a discovery stops listening. Each then returns
// STOPPED_MANUALLY, or what it has (a discovery, a disconnect). A job run's
// end that came before the run was given up is the job's all the same: the
// job has ended, as the workstation says. The calls of
// other threads, and what the workstation runs, go on. A call made within the
// check (by a signal handler) is a call of its own. It cannot wait for what
// the call it interrupted holds, which goes on only once the check has
// returned: what a call holds across its waits (its job's run, the download
// turn) refuses such a call at once.
//
// Thread safety: a CallInterruption acts on the thread that made it, and
// must end there; the innermost one on a thread acts, and one made to ask the
// one before it (Outer::ASKED) says stop also where that one says so.
class CallInterruption {
public:
    // Runs on the waiting thread; true: stop waiting.
    using Check = std::function<bool()>;
    // Whether the check may say stop now (a signal came): cheap, with no lock
    // and no system call, since it runs at every wake of every wait. It may
    // say no for a moment after a stop was asked, never for longer. None: the
    // check is due at every wake.
    using Due = bool (*)() noexcept;
    // How long a wait lasts at most between two checks.
    static constexpr std::chrono::milliseconds POLL_INTERVAL{20};
    // The length of the next slice of a wait, or none: until it has ended.
    using Slice = std::optional<std::chrono::milliseconds>;
    // Whether the interruption that the thread had before this one still
    // acts: its check is then run after this one's, as its Due lets it.
    enum class Outer { SET_ASIDE, ASKED };

    explicit CallInterruption(Check check, Due due = nullptr, Outer outerOne = Outer::SET_ASIDE);
    ~CallInterruption();
    CallInterruption(const CallInterruption&) = delete;
    CallInterruption& operator=(const CallInterruption&) = delete;

    // Whether the waits of the calling thread run a check.
    static bool active() noexcept;
    // Runs the calling thread's check, unless it said stop already; whether
    // it has. False on a thread without one, and within the check itself (a
    // wait that the check makes does not run it again).
    static bool stopRequested();
    // Runs the calling thread's check where it is due: at a wake of a wait,
    // and before a call sends its next request; whether it said stop. False
    // on a thread without one.
    static bool stopDue();
    // Whether a system call of the calling thread that a signal interrupted
    // (EINTR) is to be made again: runs the check, as a wait's wake does, and
    // says go on unless it said stop. Keeps errno.
    static bool goOnAfterSignal();
    // How many checks run on the calling thread, one within another: a call
    // opened within a check is not part of a call opened outside it.
    static unsigned checksRunning() noexcept;

    // Waits until `ended(slice)` tells that what is waited for has come, the
    // slices no longer than POLL_INTERVAL on a thread with a check, which runs
    // after each slice; when it says stop before the end came, `stop` runs,
    // which must bring that end, and the wait goes on until it has come.
    // Whether the check said stop: the caller then acts on nothing that came.
    // `ended` returns with no lock held.
    template <class Ended, class Stop>
    static bool await(Ended&& ended, Stop&& stop)
    {
        if (!active()) {
            ended(Slice());
            return false;
        }
        for (;;) {
            if (ended(Slice(POLL_INTERVAL))) {
                return stopDue();
            }
            if (stopRequested()) {
                stop();
                ended(Slice());
                return true;
            }
        }
    }

    // await for a wait that is given up when the check says stop: `ended` is
    // not called again then. Whether the check said stop, before or as the end came.
    template <class Ended>
    static bool awaitOrGiveUp(Ended&& ended)
    {
        bool givenUp = false;
        return await([&](Slice slice) { return givenUp || ended(slice); }, [&] { givenUp = true; });
    }

    // await for a future.
    template <class T, class Stop>
    static bool awaitFuture(const std::future<T>& future, Stop&& stop)
    {
        return await(
            [&](Slice slice) {
                if (!slice) {
                    future.wait();
                    return true;
                }
                return future.wait_for(*slice) == std::future_status::ready;
            },
            std::forward<Stop>(stop));
    }

    // Takes the lock, unless the check says stop first, or as it is taken:
    // false then, the lock not held. The check runs with the lock let go.
    template <class Mutex>
    static bool lock(std::unique_lock<Mutex>& lock)
    {
        if (!active()) {
            lock.lock();
            return true;
        }
        for (;;) {
            while (!lock.try_lock_for(POLL_INTERVAL)) {
                if (stopRequested()) {
                    return false;
                }
            }
            if (!checkDue()) {
                return true;
            }
            lock.unlock();
            if (stopRequested()) {
                return false;
            }
            // Taken right after a check that said go on.
            if (lock.try_lock()) {
                return true;
            }
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    // Whether the calling thread's check is due at a wake: its Due says so,
    // or a POLL_INTERVAL passed since it ran; false once it said stop.
    static bool checkDue() noexcept;
    // checkDue of the interruption.
    static bool checkDueOf(const CallInterruption* interruption) noexcept;
    // Runs the interruption's check (and the outer one's it asks), unless it said stop already; whether it has.
    static bool stopRequested(CallInterruption* interruption);

    Check check;
    Due due;
    bool asksOuter;
    // When the check last ran, or the interruption was made.
    Clock::time_point checkedAt;
    bool stopped = false;
    bool checking = false;
    // The one this thread had before, or null.
    CallInterruption* outer;
};
