#include "link_connection.hpp"

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

int ConnectionPythonObjects::traverse(visitproc visit, void* arg) const
{
    if (statusCallback) {
        if (const int visited = statusCallback->traverse(visit, arg)) {
            return visited;
        }
    }
    for (const auto& [handler, object] : handlers) {
        Py_VISIT(object.ptr());
    }
    return 0;
}

void ConnectionPythonObjects::clear()
{
    if (statusCallback) {
        statusCallback->clear();
    }
    release();
}

void ConnectionPythonObjects::release()
{
    // Taken out before they are let go, as Py_CLEAR does: what their release
    // runs finds nothing held here.
    const auto status = std::exchange(statusCallback, std::nullopt);
    const auto objects = std::exchange(handlers, {});
}

ConnectionPythonObjects& pythonObjectsOf(OstrelLink& link)
{
    return dynamic_cast<ConnectionPythonObjects&>(link);
}

void ConnectionDeleter::operator()(OstrelLink* link) const noexcept
{
    // The binding library destroys the holder of a connection's Python object
    // with the interpreter lock held.
    ConnectionPythonObjects& held = pythonObjectsOf(*link);
    // A connection this process inherited through fork() stays as it is, never
    // destroyed: its threads do not run here, locks of it that they held stay
    // held, and its socket and event loop are the parent's too. The status
    // callback's callable goes all the same, for the copies it keeps too.
    if (!link->ownedByThisProcess()) {
        held.clear();
        return;
    }
    held.release();
    // The end of a connection waits for its threads: not on one of them, nor for
    // threads that the ending interpreter may hold for good (interpreter_gate.hpp).
    if (inLibraryCallback() || InterpreterGate::outstayed()) {
        std::thread([link] { delete link; }).detach();
        return;
    }
    // A signal handler that raises as it waits leaves the session to end in the
    // background, and its exception to the interpreter, since none can leave a drop.
    releasedWithSignalHandlersLeftPending([link] { delete link; });
}

namespace {

void refuseNoHandler(const PythonEventHandler* handler)
{
    if (handler == nullptr) {
        throw py::type_error("event_handler must be an OstrelLinkEventHandler, not None");
    }
}

} // namespace

void setStatusCallback(OstrelLink& link, std::optional<PythonCallableWrapper> callback)
{
    link.refuseInOtherProcess();
    ConnectionPythonObjects& held = pythonObjectsOf(link);
    held.registration(
        link, "set_connection_status_callback",
        [&] {
            return link.setConnectionStatusCallback(callback ? OstrelLink::ConnectionStatusCallback(*callback)
                                                             : OstrelLink::ConnectionStatusCallback());
        },
        [&] { return std::exchange(held.statusCallback, std::move(callback)); });
}

void setEventHandler(OstrelLink& link, const PythonEventHandler* handler)
{
    link.refuseInOtherProcess();
    refuseNoHandler(handler);
    ConnectionPythonObjects& held = pythonObjectsOf(link);
    // The handler's own Python object, which the binding library finds by its C++ object.
    py::object object = py::cast(handler, py::return_value_policy::reference);
    held.registration(
        link, "set_event_handler", [&] { return link.setEventHandler(handler->libraryHandler()); },
        [&] { return std::exchange(held.handlers[handler->libraryHandler().get()], std::move(object)); });
}

void clearEventHandler(OstrelLink& link, const PythonEventHandler* handler)
{
    link.refuseInOtherProcess();
    refuseNoHandler(handler);
    ConnectionPythonObjects& held = pythonObjectsOf(link);
    held.registration(
        link, "clear_event_handler", [&] { return link.clearEventHandler(handler->libraryHandler()); },
        [&] { return held.handlers.extract(handler->libraryHandler().get()); });
}

void disconnectConnection(OstrelLink& link)
{
    // The connection of another process: nothing of it is this process's to end.
    if (!link.ownedByThisProcess()) {
        return;
    }
    refuseWhileWaitingHere(link, "disconnect");
    ConnectionPythonObjects& held = pythonObjectsOf(link);
    try {
        held.registration(
            link, "disconnect", [&] { return link.setConnectionStatusCallback({}); },
            [&] { return std::exchange(held.statusCallback, std::nullopt); });
    } catch (const py::error_already_set&) {
        // A signal handler raised as the status callback's change waited: the
        // disconnect ends the session all the same, without waiting for it.
        {
            const InterpreterReleased unlocked;
            const ConnectionWaitsHere waits(link);
            const CallInterruption stopped([] { return true; });
            link.disconnect();
        }
        throw;
    }
    replacingCall(link, "disconnect", [&] { link.disconnect(); });
}

void refuseInCallback(const OstrelLink&, const char* method)
{
    // Of any connection: each waits for a callback's thread, and two
    // connections' callbacks that did so for each other would wait for ever.
    if (inLibraryCallback()) {
        throw std::runtime_error(std::string(method) +
                                 "() cannot be called from an event handler or the connection status callback");
    }
}

void refuseWhileWaitingHere(const OstrelLink& link, const char* method)
{
    if (ConnectionWaitsHere::contains(link)) {
        throw std::runtime_error(std::string(method) +
                                 "() cannot be called from a signal handler while a call of the same connection "
                                 "waits on this thread");
    }
}

void refuseWhileRegisteringHere(const ConnectionPythonObjects& held, const char* method)
{
    if (RegistrationWaitsHere::contains(held)) {
        throw std::runtime_error(std::string(method) +
                                 "() cannot be called from a signal handler while a registration of the same "
                                 "connection waits on this thread");
    }
}


