#pragma once

// Where a thread comes back from Python code into a call of the library.
//
// A fork in that code (os.fork, a multiprocessing or concurrent.futures process
// started there) copies the thread into the child in the middle of that call: a
// library thread running a callable (an event handler, the status callback, or
// what giving up the last reference to one runs), or the main thread running a
// signal handler while a call waits. The call is the parent's: the threads of
// its connection do not run in the child, and what it would go on with (the
// connection's event loop, the reply it waits for) is the parent's. So the child
// never goes on with it: it ends, with status 0, as that code returns, as a
// child does when the thread that forked it ends. Until then the child is a
// process of its own, whose own connections work (conversions.hpp,
// forgetParentsCallbacks). An exception that code raised has nowhere to go in
// the child: it is shown there, as one Python cannot raise, on the standard
// error, which is flushed before the child ends.

#include <cstdint>

#include <Python.h>
#include <unistd.h>

#include "ostrel_link_json/owning_process.hpp"

class ReturnIntoLibrary {
public:
    // Before the Python code runs.
    ReturnIntoLibrary() noexcept : generation(OwningProcess::currentGeneration()) {}
    // With the interpreter lock still held, once it has returned.
    ~ReturnIntoLibrary()
    {
        if (OwningProcess::currentGeneration() != generation) {
            if (PyErr_Occurred() != nullptr) {
                PyErr_WriteUnraisable(nullptr);
            }
            if (PyObject* const errors = PySys_GetObject("stderr"); errors != nullptr && errors != Py_None) {
                Py_XDECREF(PyObject_CallMethod(errors, "flush", nullptr));
                PyErr_Clear();
            }
            _exit(0);
        }
    }
    ReturnIntoLibrary(const ReturnIntoLibrary&) = delete;
    ReturnIntoLibrary& operator=(const ReturnIntoLibrary&) = delete;

private:
    std::uint64_t generation;
};
