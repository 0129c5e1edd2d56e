#pragma once

// How the connection classes call their core object.
//
// The core object serves every thread at once (ostrellink.hpp): calls that wait
// for the workstation run side by side, and only connect and disconnect exclude
// other calls, which meanwhile answer CONNECTION_NOT_ESTABLISHED. The binding's
// one lock of its own makes the registrations of one connection (handlers,
// status callback) one at a time (ConnectionPythonObjects). The library calls
// Python callables on a connection's delivery thread with the interpreter lock
// taken there, so a Python thread must not hold that lock while it waits for
// anything of the library: every call into the core object runs with the
// interpreter lock released.
//
// A callable running for the library (an event handler, the status callback)
// runs on the connection's delivery thread: there connect, disconnect and
// changing the handlers or the status callback of any connection raise
// RuntimeError, since they wait for a delivery thread, and two connections'
// callables that did so for each other would wait for ever (so they do on
// every other library thread that runs Python code); every other call goes to
// the core object as from any thread, which answers a job run of the
// callable's own connection, and a wait there for a job whose end has not
// come, at once (ostrellink.hpp).
// A thread that comes back from a wait once the interpreter ends does not
// take the interpreter lock again (InterpreterReleased, interpreter_gate.hpp).
//
// On the main thread the calls that wait run Python's signal handlers as they
// wait, and end with the exception one raises (signal_checks.hpp): Ctrl-C
// stops them, also the registrations and the drop of a connection, whose
// exception the interpreter raises as the drop returns. A handler runs there
// in the middle of such a call, so connect and disconnect of the same
// connection raise RuntimeError in it, since they would wait for that very
// call, and so does a registration in the middle of a registration.
//
// A connection inherited through fork() is the parent's: each call fails at
// once, before any lock of the binding's is taken, with the core object's
// CONNECTION_OF_ANOTHER_PROCESS (ostrellink.hpp), disconnect does nothing,
// and the connection's Python object goes without destroying it.

#include "conversions.hpp"

#include <exception>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "event_handler.hpp"
#include "ostrel_link_json/noted_on_this_thread.hpp"
#include "ostrel_link_json/ostrellink.hpp"
#include "ostrel_link_json/ostrellinkexc.hpp"
#include "ostrel_link_json/timed_mutex.hpp"
#include "signal_checks.hpp"

// What a connection's Python object holds through its core object: the callable
// of the status callback and the Python objects of the registered event
// handlers, shown to Python's garbage collection (garbage_collection.hpp). A
// connection that only its own callables keep alive (an owner registering its
// own methods, a callable using its connection) is thus collected: the collector
// clears what is held here, and the connection then goes as one without a cycle
// does, ending its session. Guarded by the interpreter lock.
class ConnectionPythonObjects {
public:
    // A change of the core object's handlers or status callback, made with the
    // interpreter lock released, and then, with it held, the record of what is
    // held here now (record returns what it replaces, let go at the end); one
    // registration of the connection at a time, so that what is held here is
    // what the core object holds. The change returns whether it was made. Its
    // waits, for the registration's turn too, run the signal handlers as a call
    // that waits does (signal_checks.hpp): interrupted, it changes nothing or
    // only what it says, which is recorded, and raises the handler's exception.
    // Raises RuntimeError inside a callable of the library but another
    // connection's (refuseInCallback), and in a signal handler that runs while
    // a registration of the connection waits on this thread, naming the method.
    template <class Change, class Record>
    void registration(const OstrelLink& link, const char* method, Change&& change, Record&& record);

    int traverse(visitproc visit, void* arg) const;
    // The collector breaks a cycle: the status callback's callable goes for every
    // copy (the core object's callback calls nothing from then on), and the
    // handlers' Python objects are let go.
    void clear();
    // The Python object goes: what is held here is let go; the core object may
    // still call it until its session has ended.
    void release();

    std::optional<PythonCallableWrapper> statusCallback;
    // The Python object of each handler the core object holds.
    std::map<const OstrelLinkEventHandler*, py::object> handlers;

private:
    // Held from a registration's change of the core object to its record here.
    TimedMutex registrationMutex;
};

// The core object of a connection's Python object.
template <class Link>
class PythonConnection final : public Link, public ConnectionPythonObjects {
public:
    using Link::Link;
};

ConnectionPythonObjects& pythonObjectsOf(OstrelLink& link);

// Destroys a connection, which joins its threads, with the interpreter lock
// released, after letting go of what it holds of Python. Inside a callable of
// the library, or on a library thread, on a thread of its own, since that
// thread may be one of those joined: the collector, and whatever gives up the
// last reference to the connection, may run there. A connection of another
// process is left undestroyed.
struct ConnectionDeleter {
    void operator()(OstrelLink* link) const noexcept;
};

template <class Link>
using ConnectionHolder = std::unique_ptr<Link, ConnectionDeleter>;

using LinkClass = py::class_<OstrelLink, ConnectionHolder<OstrelLink>>;
using LinkExcClass = py::class_<OstrelLinkExc, OstrelLink, ConnectionHolder<OstrelLinkExc>>;

// The methods for settings, device information and resources (link_queries.cpp),
// registered by the class's definition in their places among the others.
void defineSettingsMethods(LinkClass& link);
void defineDeviceInformationMethods(LinkClass& link);
void defineResourceMethods(LinkClass& link);
void defineConnectionQueriesRaising(LinkExcClass& link);

// Raises RuntimeError inside a callable of the library, of any connection,
// naming the method.
void refuseInCallback(const OstrelLink& link, const char* method);

// A call of the connection that waits on this thread, for as long as it waits.
struct ConnectionWaitsHereTag;
using ConnectionWaitsHere = NotedOnThisThread<ConnectionWaitsHereTag, OstrelLink>;

// Raises RuntimeError, naming the method, in a signal handler that runs while
// a call of the connection waits on this thread.
void refuseWhileWaitingHere(const OstrelLink& link, const char* method);

// A registration of the connection that holds or waits for its turn on this
// thread, for as long as it does: a registration made in a signal handler
// meanwhile would wait for it.
struct RegistrationWaitsHereTag;
using RegistrationWaitsHere = NotedOnThisThread<RegistrationWaitsHereTag, ConnectionPythonObjects>;

// Raises RuntimeError, naming the method, in a signal handler that runs while
// a registration of the connection waits on this thread.
void refuseWhileRegisteringHere(const ConnectionPythonObjects& held, const char* method);

// A call into the core object that does not wait for the workstation.
template <class Call>
auto released(Call&& call)
{
    const InterpreterReleased unlocked;
    return call();
}

// Connect and disconnect, which wait for the connection's other calls and
// its threads: not inside a callable of the library, nor inside a signal handler running in a call of the same connection.
template <class Call>
auto replacingCall(const OstrelLink& link, const char* method, Call&& call)
{
    refuseInCallback(link, method);
    refuseWhileWaitingHere(link, method);
    const ConnectionWaitsHere waits(link);
    return releasedWithSignalHandlers(std::forward<Call>(call));
}

template <class Change, class Record>
void ConnectionPythonObjects::registration(const OstrelLink& link, const char* method, Change&& change,
                                           Record&& record)
{
    refuseInCallback(link, method);
    refuseWhileRegisteringHere(*this, method);
    std::unique_lock serial(registrationMutex, std::defer_lock);
    bool changed = false;
    std::exception_ptr failure;
    try {
        // Connect and disconnect of the connection in a signal handler would wait for the locks it holds.
        const ConnectionWaitsHere waits(link);
        const RegistrationWaitsHere registering(*this);
        releasedWithSignalHandlers([&] {
            if (CallInterruption::lock(serial)) {
                changed = change();
            }
        });
    } catch (...) {
        failure = std::current_exception();
    }
    {
        // Let go of once the next registration may run: letting go of a Python
        // object may run Python code, which may register.
        std::optional<std::invoke_result_t<Record&>> replaced;
        if (changed) {
            replaced.emplace(record());
        }
        if (serial.owns_lock()) {
            serial.unlock();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// The registrations of the connection classes, and disconnect, which also drops
// the status callback (link_connection.cpp).
void setStatusCallback(OstrelLink& link, std::optional<PythonCallableWrapper> callback);
void setEventHandler(OstrelLink& link, const PythonEventHandler* handler);
void clearEventHandler(OstrelLink& link, const PythonEventHandler* handler);
void disconnectConnection(OstrelLink& link);

// A call that waits for the workstation. Signal handlers run as it waits.
template <class Call>
auto waitingCall(OstrelLink& link, Call&& call) -> std::invoke_result_t<Call>
{
    const ConnectionWaitsHere waits(link);
    return releasedWithSignalHandlers(std::forward<Call>(call));
}
