#include "signal_checks.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <pthread.h>
#include <signal.h>

namespace py = pybind11;

namespace {

// The signal whose Python handler raises an exception left for the
// interpreter, taken over until it has: ignored by default, and sent by the
// system only for a socket's urgent data to a process that asked for it.
constexpr int LEFT_SIGNAL = SIGURG;

// A blocked wait of the main thread (time.sleep, select) runs the signal
// handlers only once a signal interrupts it: the waker sends LEFT_SIGNAL to the
// main thread, at intervals that grow to CallInterruption::POLL_INTERVAL,
// until the handler has run.
struct Waker {
    std::mutex mutex;
    std::condition_variable raisedCondition;
    // Guarded by mutex.
    bool raised = false;
};

constexpr std::chrono::milliseconds FIRST_WAKE{1};

// Python's signal.signal first runs the handlers of the signals that came: one that raises there has its exception
// kept with the one left (SignalHandlerException::takeAfterHeld), and the call is made again, this often at most.
constexpr int HANDLER_CHANGE_TRIES = 8;

struct Left {
    explicit Left(SignalHandlerException&& raised) noexcept : exception(std::move(raised)) {}

    SignalHandlerException exception;
    // The signal's handlers before it was taken over: Python's, and the system's.
    py::object previousHandler;
    struct sigaction previousAction {};
    std::shared_ptr<Waker> waker;
};

// The exception left, or null. Guarded by the interpreter lock.
Left* left = nullptr;

void wake(const std::shared_ptr<Waker>& waker, pthread_t mainThread)
{
    std::unique_lock lock(waker->mutex);
    for (auto interval = FIRST_WAKE; !waker->raisedCondition.wait_for(lock, interval, [&] { return waker->raised; });
         interval = std::min(interval * 2, std::chrono::milliseconds(CallInterruption::POLL_INTERVAL))) {
        // Under the lock, so that none is sent once the handler has run.
        pthread_kill(mainThread, LEFT_SIGNAL);
    }
}

// With the interpreter lock held, on the main thread: the signal goes back to
// its handlers before, with none of the waker's signals left to come.
void giveBack(Left& taken, bool wakerRuns)
{
    if (wakerRuns) {
        {
            const std::lock_guard lock(taken.waker->mutex);
            taken.waker->raised = true;
        }
        taken.waker->raisedCondition.notify_all();
    }
    sigset_t only;
    sigset_t before;
    sigemptyset(&only);
    sigaddset(&only, LEFT_SIGNAL);
    pthread_sigmask(SIG_BLOCK, &only, &before);
    const timespec atOnce{};
    int drained = 0;
    do {
        drained = sigtimedwait(&only, nullptr, &atOnce);
    } while (drained == LEFT_SIGNAL || (drained < 0 && errno == EINTR));
    // Python's first, whose own check of the signals meets this handler once more at most, with nothing left.
    for (int tries = 1;; ++tries) {
        try {
            const py::module_ signalModule = py::module_::import("signal");
            signalModule.attr("signal")(LEFT_SIGNAL, taken.previousHandler.is_none() ? signalModule.attr("SIG_DFL")
                                                                                      : taken.previousHandler);
            break;
        } catch (py::error_already_set& failure) {
            failure.restore();
            taken.exception.takeAfterHeld();
            if (tries == HANDLER_CHANGE_TRIES) {
                break;
            }
        }
    }
    sigaction(LEFT_SIGNAL, &taken.previousAction, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The Python handler of LEFT_SIGNAL while an exception is left.
PyObject* raiseLeft(PyObject*, PyObject* const*, Py_ssize_t)
{
    const std::unique_ptr<Left> taken(std::exchange(left, nullptr));
    if (!taken) {
        Py_RETURN_NONE;
    }
    giveBack(*taken, taken->waker != nullptr);
    taken->exception.restore();
    return nullptr;
}

PyMethodDef raiseLeftDefinition{"_raise_left_exception", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&raiseLeft)),
                                METH_FASTCALL, nullptr};

// Where the signal cannot be taken over: the interpreter's pending calls,
// which its bytecode checks run, but not its waits.
int raisePending(void* argument) noexcept
{
    const std::unique_ptr<SignalHandlerException> pending(static_cast<SignalHandlerException*>(argument));
    pending->restore();
    return -1;
}

void leavePending(SignalHandlerException&& raised) noexcept
{
    auto* pending = new (std::nothrow) SignalHandlerException(std::move(raised));
    if (pending == nullptr) {
        raised.clear();
        return;
    }
    if (Py_AddPendingCall(&raisePending, pending) != 0) {
        pending->clear();
        delete pending;
    }
}

// In a child forked while an exception is left: the parent's, never raised here.
void forgetInChild()
{
    const std::unique_ptr<Left> taken(std::exchange(left, nullptr));
    if (!taken) {
        return;
    }
    // The waker runs in the parent alone; the child never touches its lock, which it may hold there.
    static_cast<void>(new std::shared_ptr<Waker>(std::move(taken->waker)));
    giveBack(*taken, false);
    taken->exception.clear();
}

} // namespace

void raiseAtNextSignalCheck(SignalHandlerException&& raised) noexcept
{
    // Raised at the same check as the one left before, which becomes its context.
    if (left != nullptr) {
        raised.restore();
        left->exception.takeAfterHeld();
        return;
    }
    std::unique_ptr<Left> taken(new (std::nothrow) Left(std::move(raised)));
    if (!taken) {
        leavePending(std::move(raised));
        return;
    }
    for (int tries = 1;; ++tries) {
        try {
            static PyObject* const raiser = PyCFunction_New(&raiseLeftDefinition, nullptr);
            if (raiser == nullptr) {
                throw py::error_already_set();
            }
            const py::module_ signalModule = py::module_::import("signal");
            taken->previousHandler = signalModule.attr("getsignal")(LEFT_SIGNAL);
            sigaction(LEFT_SIGNAL, nullptr, &taken->previousAction);
            signalModule.attr("signal")(LEFT_SIGNAL, py::handle(raiser));
            break;
        } catch (py::error_already_set& failure) {
            failure.restore();
            taken->exception.takeAfterHeld();
            if (tries == HANDLER_CHANGE_TRIES) {
                leavePending(std::move(taken->exception));
                return;
            }
        }
    }
    left = taken.release();
    PyErr_SetInterruptEx(LEFT_SIGNAL);
    try {
        left->waker = std::make_shared<Waker>();
        std::thread(wake, left->waker, pthread_self()).detach();
    } catch (const std::exception&) {
        // No waker: the interpreter's bytecode checks and the library's waits raise it all the same.
        left->waker.reset();
    }
}

void forgetLeftExceptionInForkedChildren()
{
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function(&forgetInChild));
}
