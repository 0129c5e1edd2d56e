#pragma once

// What a Python OstrelLinkEventHandler is (event_handler.cpp).

#include <memory>
#include <utility>

#include "conversions.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"

// The library's handler and the callable it calls. The Python object owns the
// one reference to the callable that the handler's copies share: it shows it to
// Python's garbage collection and gives it up as it goes, so that no copy left
// in a connection the collector breaks keeps a cycle alive. A connection keeps
// the Python objects of the handlers it holds (link_connection.hpp): a handler
// that a connection in use holds never goes, nor is garbage.
class PythonEventHandler {
public:
    PythonEventHandler(std::shared_ptr<OstrelLinkEventHandler> handler, PythonCallableWrapper callable)
        : handler(std::move(handler)), callable(std::move(callable))
    {
    }
    PythonEventHandler(PythonEventHandler&&) noexcept = default;
    PythonEventHandler& operator=(PythonEventHandler&&) = delete;
    // With the interpreter lock held, as the Python object goes.
    ~PythonEventHandler() { callable.clear(); }

    const std::shared_ptr<OstrelLinkEventHandler>& libraryHandler() const { return handler; }

    int traverse(visitproc visit, void* arg) const { return callable.traverse(visit, arg); }
    void clear() const { callable.clear(); }

private:
    std::shared_ptr<OstrelLinkEventHandler> handler;
    PythonCallableWrapper callable;
};

inline PythonEventHandler& pythonObjectsOf(PythonEventHandler& handler)
{
    return handler;
}
