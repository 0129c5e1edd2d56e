#pragma once

// Threads of the library and the end of the interpreter.
//
// Once the interpreter finalises, CPython ends every thread but its own that
// takes the interpreter lock, by unwinding it (pthread_exit). That unwinding
// aborts the process in any frame that cannot let it pass: a destructor or
// other noexcept function, a coroutine of the transport, a catch (...) that
// does not rethrow. So no thread of ours may get there: the module closes this
// gate at exit, while the interpreter still runs, and waits for the threads
// inside to leave. From then on a library thread drops what it would have done
// in Python. A Python thread coming back from a wait in the library takes the
// lock again as long as the interpreter runs Python (the exit functions run
// after the gate's), and never once it finalises (it is a daemon thread of an
// ending process).
//
// A thread still inside when the wait ends (a callable that computes on) is
// ended by the interpreter wherever it next takes the lock. Each place where a
// thread inside takes it stops that unwinding before it reaches a frame of the
// library, and the thread stays there for good (InterpreterGate::stay), with
// the Python objects it holds untouched.
//
// In the child of a fork only the forking thread goes on: the gate then
// forgets the parent's other threads (InterpreterGate::forgetOtherThreads).
//
// Exit functions run last registered first, so that one registered before the
// module's own (IPython's, registered as its shell starts, before any cell
// imports the library) runs after the gate has closed, and may still wait in the
// library, on its own thread or on others (daemon threads, threads it starts):
// while a wait that began after the close goes on, and the interpreter still
// runs Python, the gate is open as before (InterpreterGate::openForWait), so
// that the wait runs the signal handlers and the connections' handlers and
// callbacks are called. It closes again as the last such wait ends, without
// waiting for the threads inside: they are the interpreter's to end, as those
// that outstay the close; so does the interpreter's finalising, which may begin
// while a daemon thread still waits.
//
// What the workstation sent during such a wait is delivered also once the wait
// has ended: its reply may end the wait before the delivery thread comes to the
// messages that came before it. Each message is marked as it comes with
// whether waits held the closed gate open then (InterpreterGate::messageMark,
// DeliveryMark); the thread that delivers a message so marked enters as long as
// the interpreter does not finalise (InterpreterGate::enterForMessage).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include <Python.h>

class InterpreterGate {
public:
    // Before a thread takes the interpreter lock; false once the gate is closed
    // (and no wait holds it open) or the interpreter finalises, and the thread
    // must then not take it. A thread already inside enters again, also once
    // the gate is closed: it holds or will get the lock through its first entry.
    static bool enter() noexcept { return admit(false); }

    // The same for a thread that delivers a message marked with `mark` (as it
    // came): also while the gate is closed, if a wait held it open then, until
    // the interpreter finalises.
    static bool enterForMessage(std::uint64_t mark) noexcept { return admit(false, mark != 0); }

    // A message's mark: 1 while waits hold the closed gate open, 0 otherwise.
    // Read on the transport's thread for every message: never waits.
    static std::uint64_t messageMark() noexcept { return state().heldOpen.load(std::memory_order_acquire) ? 1 : 0; }

    // The same before a Python thread takes the interpreter lock back after a
    // wait in the library, which the closed gate does not keep out: false once
    // the interpreter finalises. Left as enter is.
    static bool enterAfterWait() noexcept { return admit(true); }

    // After a thread that entered has released the interpreter lock.
    static void leave() noexcept
    {
        State& s = state();
        const std::lock_guard lock(s.mutex);
        --depth;
        if (--s.inside == 0) {
            s.empty.notify_all();
        }
    }

    // Run at exit with the interpreter lock held: closes the gate and waits,
    // with the lock released, for the threads inside to leave. A thread that
    // does not leave (a callable that never returns) is waited for a while only.
    static void close()
    {
        State& s = state();
        {
            const std::lock_guard lock(s.mutex);
            s.closed = true;
            s.closer = std::this_thread::get_id();
            s.noteHold();
        }
        PyThreadState* thread = PyEval_SaveThread();
        {
            // A wait of another thread that opens the gate meanwhile lets threads in again.
            std::unique_lock lock(s.mutex);
            s.empty.wait_for(lock, std::chrono::seconds(5), [&] { return s.inside == 0 || s.opened > 0; });
        }
        PyEval_RestoreThread(thread);
    }

    // With the interpreter lock held, as a wait in the library begins: opens the
    // closed gate again while the interpreter still runs Python; true when it
    // did, and the wait then lets it go as it ends (closeAfterWait).
    static bool openForWait() noexcept
    {
        State& s = state();
        const std::lock_guard lock(s.mutex);
        if (!s.closed || finalizing()) {
            return false;
        }
        ++s.opened;
        s.noteHold();
        ++openedHere;
        return true;
    }

    // As a wait that openForWait opened the gate for ends: closed again once no other holds it open.
    static void closeAfterWait() noexcept
    {
        State& s = state();
        const std::lock_guard lock(s.mutex);
        --s.opened;
        s.noteHold();
        --openedHere;
    }

    // Where a thread that must not take the interpreter lock again stays until
    // the process ends.
    [[noreturn]] static void stay() noexcept
    {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }

    // Whether threads are inside the closed gate: they outstayed the wait of
    // close, the interpreter may end them at any moment, and they then stay for
    // good, so that whatever waits for them may wait for ever.
    static bool outstayed() noexcept
    {
        State& s = state();
        const std::lock_guard lock(s.mutex);
        return s.shut() && s.inside > 0;
    }

    // Whether the gate is closed and the calling thread closed it: the thread
    // that finalises, which alone may still take the interpreter lock.
    static bool closedByThisThread() noexcept
    {
        State& s = state();
        const std::lock_guard lock(s.mutex);
        return s.closed && s.closer == std::this_thread::get_id();
    }

    // In the child of a fork, as fork returns there: the threads counted
    // inside were the parent's, and the gate's lock may have been held by one
    // of them for good. The gate starts afresh with the forking thread's own
    // stays; the parent's state is left unfreed, its lock perhaps held.
    static void forgetOtherThreads() noexcept
    {
        State* fresh = new State();
        fresh->inside = depth;
        fresh->closed = current->closed;
        fresh->closer = current->closer;
        fresh->opened = openedHere;
        fresh->noteHold();
        current = fresh;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable empty;
        std::size_t inside = 0;
        bool closed = false;
        std::thread::id closer;
        // The waits that hold the closed gate open.
        std::size_t opened = 0;
        // Whether waits hold the closed gate open: written with mutex held (noteHold), read anywhere.
        std::atomic<bool> heldOpen{false};

        // With mutex held, after closed or opened changed.
        void noteHold() noexcept { heldOpen.store(closed && opened > 0, std::memory_order_release); }

        // Whether a thread not inside is kept out; with mutex held.
        bool shut() const noexcept { return (closed && opened == 0) || finalizing(); }
    };

    // enter, enterForMessage, or enterAfterWait (`afterWait`: only finalising keeps out).
    static bool admit(bool afterWait, bool markedOpen = false) noexcept
    {
        State& s = state();
        const std::lock_guard lock(s.mutex);
        if (depth == 0 && (afterWait || markedOpen ? finalizing() : s.shut())) {
            return false;
        }
        ++depth;
        ++s.inside;
        return true;
    }

    // How often the calling thread is inside, and how many of its waits hold the gate open.
    static inline thread_local std::size_t depth = 0;
    static inline thread_local std::size_t openedHere = 0;

    static State& state() noexcept { return *current; }

    // Made as the library is loaded, not by the first thread that asks, which
    // may ask with the interpreter lock released as another thread forks: the
    // child would wait for it for good, in forgetOtherThreads already. Never
    // destroyed: library threads may still ask after static destruction began.
    // Replaced only in the child of a fork, where no other thread runs.
    static State* current;

    static bool finalizing() noexcept
    {
#if PY_VERSION_HEX >= 0x030D0000
        return Py_IsFinalizing() != 0;
#else
        return _Py_IsFinalizing() != 0;
#endif
    }
};

inline InterpreterGate::State* InterpreterGate::current = new InterpreterGate::State();

// A library thread's stay inside the gate; taken() says whether it got in.
class InterpreterGatePass {
public:
    InterpreterGatePass() noexcept : entered(InterpreterGate::enter()) {}
    // For the message marked `mark` (InterpreterGate::enterForMessage).
    explicit InterpreterGatePass(std::uint64_t mark) noexcept : entered(InterpreterGate::enterForMessage(mark)) {}
    ~InterpreterGatePass()
    {
        if (entered) {
            InterpreterGate::leave();
        }
    }
    InterpreterGatePass(const InterpreterGatePass&) = delete;
    InterpreterGatePass& operator=(const InterpreterGatePass&) = delete;

    bool taken() const noexcept { return entered; }

private:
    bool entered;
};

// Releases the interpreter lock around a wait of a Python thread in the library.
// Once the interpreter finalises, the thread never takes the lock back: it
// stays here, holding nothing of the library, until the process ends.
class InterpreterReleased {
public:
    InterpreterReleased() noexcept : opened(InterpreterGate::openForWait()), thread(PyEval_SaveThread()) {}
    ~InterpreterReleased()
    {
        if (opened) {
            InterpreterGate::closeAfterWait();
        }
        if (InterpreterGate::enterAfterWait()) {
            try {
                PyEval_RestoreThread(thread);
            } catch (...) {
                // The interpreter began to finalise meanwhile, or finalises with
                // the thread still inside (a callable of the library waiting in
                // it): not ended in this noexcept frame. Nothing else leaves the
                // interpreter's C function.
                InterpreterGate::stay();
            }
            InterpreterGate::leave();
            return;
        }
        // The thread that finalises, which alone may still take the lock.
        if (InterpreterGate::closedByThisThread()) {
            PyEval_RestoreThread(thread);
            return;
        }
        InterpreterGate::stay();
    }
    InterpreterReleased(const InterpreterReleased&) = delete;
    InterpreterReleased& operator=(const InterpreterReleased&) = delete;

    // Takes the interpreter lock back for `work` and releases it again; false,
    // without running it, while the gate keeps threads out. `work` must not throw.
    template <class Work>
    bool whileHeld(Work&& work) noexcept
    {
        if (!InterpreterGate::enter()) {
            return false;
        }
        try {
            PyEval_RestoreThread(thread);
        } catch (...) {
            // As in the destructor: not ended in this noexcept frame.
            InterpreterGate::stay();
        }
        work();
        thread = PyEval_SaveThread();
        InterpreterGate::leave();
        return true;
    }

private:
    bool opened;
    PyThreadState* thread;
};
