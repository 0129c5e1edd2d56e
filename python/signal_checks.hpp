#pragma once

// Python's signal handlers while a call waits in the library.
//
// The standard library's waits (time.sleep, Lock.acquire, socket.recv) let
// the interpreter run its signal handlers when a signal comes, so that Ctrl-C
// stops them. The calls that wait in the library do the same on the one thread
// where the interpreter runs its handlers, the main thread of the main
// interpreter: at least every CallInterruption::POLL_INTERVAL of their wait
// they take the interpreter lock back and run the handlers of the signals that
// came (PyErr_CheckSignals). A handler that raises (KeyboardInterrupt, by
// default, for Ctrl-C) ends the call: the library gives the call up alone, as
// call_interruption.hpp says, and the call raises the handler's exception in
// place of its result. A handler that does not raise lets the call go on. On
// every other thread a call waits as before. A call that is busy (its replies
// come within each other's slice) runs the handlers as soon as the
// interpreter's own flag tells that a signal came, and at least every
// POLL_INTERVAL; a call where none came reads that flag only.

#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include <Python.h>
#include <pybind11/pybind11.h>

#include "interpreter_gate.hpp"
#include "ostrel_link_json/call_interruption.hpp"
#include "return_into_library.hpp"

// Whether the interpreter has a signal to handle, read without its lock; may
// say no for a moment after a signal came (see signals_pending.cpp).
bool signalsMayBePending() noexcept;

// The exception a signal handler raised, taken out of the thread's error
// indicator with the interpreter lock held, and put back into it to be raised.
class SignalHandlerException {
public:
    SignalHandlerException() = default;
    SignalHandlerException(SignalHandlerException&& other) noexcept
        : taken(std::exchange(other.taken, false)), raised(std::exchange(other.raised, nullptr))
#if PY_VERSION_HEX < 0x030C0000
          ,
          type(std::exchange(other.type, nullptr)), traceback(std::exchange(other.traceback, nullptr))
#endif
    {
    }
    SignalHandlerException& operator=(SignalHandlerException&&) = delete;

    // With the interpreter lock held, after a handler raised.
    void take() noexcept
    {
#if PY_VERSION_HEX >= 0x030C0000
        raised = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type, &raised, &traceback);
#endif
        taken = true;
    }

    // With the interpreter lock held, after another handler raised while this one is held: takes that one's
    // exception, whose context this one becomes, as the interpreter raises a second one while the first is handled.
    void takeAfterHeld() noexcept
    {
        if (!taken) {
            take();
            return;
        }
        SignalHandlerException earlier(std::move(*this));
        take();
        normalize();
        earlier.normalize();
        if (raised != nullptr && earlier.raised != nullptr && raised != earlier.raised) {
            PyObject* const context = PyException_GetContext(raised);
            if (context == nullptr) {
                PyException_SetContext(raised, Py_NewRef(earlier.raised));
            }
            Py_XDECREF(context);
        }
        earlier.clear();
    }

    explicit operator bool() const noexcept { return taken; }

    // With the interpreter lock held: puts it back into the error indicator.
    void restore() noexcept
    {
        taken = false;
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(std::exchange(raised, nullptr));
#else
        PyErr_Restore(std::exchange(type, nullptr), std::exchange(raised, nullptr),
                      std::exchange(traceback, nullptr));
#endif
    }

    // With the interpreter lock held: raises it, as the call's outcome.
    [[noreturn]] void raise()
    {
        restore();
        throw pybind11::error_already_set();
    }

    // With the interpreter lock held: the exception goes unraised.
    void clear() noexcept
    {
        taken = false;
        Py_CLEAR(raised);
#if PY_VERSION_HEX < 0x030C0000
        Py_CLEAR(type);
        Py_CLEAR(traceback);
#endif
    }

private:
    // The exception made an object, as its context needs.
    void normalize() noexcept
    {
#if PY_VERSION_HEX < 0x030C0000
        if (type == nullptr) {
            return;
        }
        PyErr_NormalizeException(&type, &raised, &traceback);
        if (raised != nullptr && traceback != nullptr) {
            PyException_SetTraceback(raised, traceback);
        }
#endif
    }

    bool taken = false;
    PyObject* raised = nullptr;
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type = nullptr;
    PyObject* traceback = nullptr;
#endif
};

// With the interpreter lock held, on the main thread, where no exception may
// leave (a drop): the interpreter raises it at its next check of signals, as it
// raises a signal handler's own, in a wait too (time.sleep, the library's), and
// a child forked before that never does (signal_checks.cpp).
void raiseAtNextSignalCheck(SignalHandlerException&& raised) noexcept;

// Registers what keeps an exception left to the parent's interpreter from a
// forked child; once, as the module is made.
void forgetLeftExceptionInForkedChildren();

// The interruption's check: runs the signal handlers with the interpreter lock
// taken back, and says stop once one has raised, keeping what it raised.
inline auto signalHandlersRun(InterpreterReleased& unlocked, SignalHandlerException& raised)
{
    return [&unlocked, &raised] {
        unlocked.whileHeld([&]() noexcept {
            bool handlerRaised = false;
            {
                // In a child forked by a handler, what it raised is shown there.
                const ReturnIntoLibrary back;
                handlerRaised = PyErr_CheckSignals() != 0;
            }
            if (handlerRaised) {
                raised.take();
            }
        });
        return static_cast<bool>(raised);
    };
}

// Runs a call of the library with the interpreter lock released, running the
// signal handlers as it waits (see above). The call's result, or what it threw,
// unless a handler raised: then that.
template <class Call>
auto releasedWithSignalHandlers(Call&& call) -> std::invoke_result_t<Call>
{
    using Result = std::invoke_result_t<Call>;
    if (_PyOS_IsMainThread() == 0) {
        const InterpreterReleased unlocked;
        return call();
    }
    SignalHandlerException raised;
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
    {
        InterpreterReleased unlocked;
        const CallInterruption interruption(signalHandlersRun(unlocked, raised), signalsMayBePending);
        try {
            if constexpr (std::is_void_v<Result>) {
                call();
            } else {
                result.emplace(call());
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (raised) {
        raised.raise();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<Result>) {
        return std::move(*result);
    }
}

// releasedWithSignalHandlers for a call from which no exception may leave (the
// drop of an object): an exception that a handler raised is left for the
// interpreter to raise as soon as the call has returned. The call throws
// nothing.
template <class Call>
void releasedWithSignalHandlersLeftPending(Call&& call) noexcept
{
    if (_PyOS_IsMainThread() == 0) {
        const InterpreterReleased unlocked;
        call();
        return;
    }
    SignalHandlerException raised;
    {
        InterpreterReleased unlocked;
        const CallInterruption interruption(signalHandlersRun(unlocked, raised), signalsMayBePending);
        call();
    }
    if (raised) {
        raiseAtNextSignalCheck(std::move(raised));
    }
}
