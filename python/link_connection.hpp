#pragma once

// How the connection classes call their core object.
//
// The library calls Python callables on a connection's transport thread with the
// interpreter lock taken there, so a Python thread must not hold that lock while
// it waits for the transport thread: every call that waits (for the workstation,
// for a lock of the session, for threads to end) runs with the interpreter lock
// released. The core object has no lock of its own, so each connection object
// brings two:
// - operations: held by every call that uses the object's state (connecting,
//   jobs, queries, settings, resources, handlers, configuration); one such call
//   at a time, as when the interpreter lock alone kept other threads out;
// - session: exclusive while connect or disconnect replaces the session, shared
//   by send_stop, which may run while another thread waits in an operation.
// cancel_pending_operations and the connection status take neither: the core
// object answers them from any thread at any time, so that they also work, and
// cancelling ends the attempt, while a connect hangs.
// Nothing waits for these locks with the interpreter lock held, and a callable
// running for the library never waits for them: whoever holds them may be
// waiting for the very thread the callable runs on.
// A thread that comes back from such a wait once the interpreter ends does not
// take the interpreter lock again (InterpreterReleased, interpreter_gate.hpp).

#include "conversions.hpp"

#include <concepts>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "ostrel_link_json/ostrellink.hpp"
#include "ostrel_link_json/ostrellinkexc.hpp"

// The connection object's state is the core object's: its owner thread is
// whichever Python thread holds `operations`.
class ConnectionLocks {
public:
    virtual ~ConnectionLocks() = default;

    // Held by every call that uses the object's state; never by a callable of the library.
    std::mutex operations;
    // Exclusive while connect or disconnect replaces the session, shared by send_stop.
    std::shared_mutex session;
};

// The core connection class with the locks of its Python object.
template <class Link>
class LockedLink final : public Link, public ConnectionLocks {
public:
    using Link::Link;
};

// Destroys a connection, which joins its threads, with the interpreter lock
// released; from inside a callable of the library, on a thread of its own, since
// that callable's thread is one of those joined.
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

ConnectionLocks& locksOf(OstrelLink& link);

// Raises RuntimeError inside a callable of the library, naming the method.
void refuseInCallback(const char* method);

// What an operation that waits for the workstation answers inside a callable of
// the library, at once, as the session does for jobs started on its transport
// thread: OPERATION_TIMED_OUT, thrown as OstrelLinkException by OstrelLinkExc.
ErrorObject callbackTimeOut();
ErrorObject timedOutInCallback(const OstrelLink& link);

// A call that uses the object's state and does not wait for the workstation.
template <class Call>
auto callLocked(OstrelLink& link, Call&& call)
{
    const InterpreterReleased unlocked;
    const std::lock_guard guard(locksOf(link).operations);
    return call();
}

// The same for handler and callback registration and configuration, which must
// not run inside a callable of the library.
template <class Call>
auto configure(OstrelLink& link, const char* method, Call&& call)
{
    refuseInCallback(method);
    return callLocked(link, std::forward<Call>(call));
}

// A call that waits for the workstation; inside a callable of the library it
// answers OPERATION_TIMED_OUT at once, in the form of its result.
template <class Call>
auto waitingCall(OstrelLink& link, Call&& call) -> std::invoke_result_t<Call>
{
    using Result = std::invoke_result_t<Call>;
    if (inLibraryCallback()) {
        ErrorObject error = timedOutInCallback(link);
        if constexpr (std::same_as<Result, ErrorObject>) {
            return error;
        } else {
            return std::unexpected(std::move(error));
        }
    }
    return callLocked(link, std::forward<Call>(call));
}

// connect and disconnect: they replace the session and join threads.
template <class Call>
auto replaceSession(OstrelLink& link, const char* method, Call&& call)
{
    refuseInCallback(method);
    const InterpreterReleased unlocked;
    ConnectionLocks& locks = locksOf(link);
    const std::lock_guard operation(locks.operations);
    const std::unique_lock session(locks.session);
    return call();
}

// send_stop, made for use while another thread waits in an operation. Inside a
// callable of the library it takes no lock: the session whose thread runs the
// callable is not replaced before the callable returns.
template <class Call>
auto callOnSession(OstrelLink& link, Call&& call)
{
    if (inLibraryCallback()) {
        // Still without the interpreter lock: a thread of the session may wait for it holding what call() takes.
        const InterpreterReleased unlocked;
        return call();
    }
    const InterpreterReleased unlocked;
    const std::shared_lock session(locksOf(link).session);
    return call();
}

// cancel_pending_operations and the connection status, which the core object
// answers at any time without a lock of ours.
template <class Call>
auto callAnytime(Call&& call)
{
    if (inLibraryCallback()) {
        return call();
    }
    const InterpreterReleased unlocked;
    return call();
}
