#pragma once

// How the connection classes call their core object.
//
// The core object serves every thread at once (ostrellink.hpp): calls that wait
// for the workstation run side by side, and only connect and disconnect exclude
// other calls, which meanwhile answer CONNECTION_NOT_ESTABLISHED. The binding
// adds no lock of its own. The library calls Python callables on a
// connection's transport thread with the interpreter lock taken there, so a
// Python thread must not hold that lock while it waits for anything of the
// library: every call into the core object runs with the interpreter lock
// released.
//
// A callable running for the library (an event handler, the status callback)
// runs on the transport thread: what waits for the workstation answers
// OPERATION_TIMED_OUT there at once, and connect, disconnect and changing the
// handlers or the status callback raise RuntimeError, since they wait for that
// very thread; every other call works as elsewhere.
// A thread that comes back from a wait once the interpreter ends does not
// take the interpreter lock again (InterpreterReleased, interpreter_gate.hpp).

#include "conversions.hpp"

#include <concepts>
#include <expected>
#include <memory>
#include <type_traits>
#include <utility>

#include "ostrel_link_json/ostrellink.hpp"
#include "ostrel_link_json/ostrellinkexc.hpp"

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

// Raises RuntimeError inside a callable of the library, naming the method.
void refuseInCallback(const char* method);

// What an operation that waits for the workstation answers inside a callable of
// the library, at once, as the session does for jobs started on its transport
// thread: OPERATION_TIMED_OUT, thrown as OstrelLinkException by OstrelLinkExc.
ErrorObject callbackTimeOut();
ErrorObject timedOutInCallback(const OstrelLink& link);
// The error a call answers inside a callable of the library, thrown as
// OstrelLinkException by OstrelLinkExc.
ErrorObject answeredInCallback(const OstrelLink& link, ErrorObject error);

// A call into the core object that does not wait for the workstation.
template <class Call>
auto released(Call&& call)
{
    const InterpreterReleased unlocked;
    return call();
}

// Handler and callback registration, connect and disconnect, which must not run
// inside a callable of the library.
template <class Call>
auto refusedInCallback(const char* method, Call&& call)
{
    refuseInCallback(method);
    return released(std::forward<Call>(call));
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
    return released(std::forward<Call>(call));
}
