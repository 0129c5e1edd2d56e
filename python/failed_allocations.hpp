#pragma once

#include <pybind11/pybind11.h>

// Once every class and function of the module is registered: makes a failed
// allocation while the binding library makes a Python object of the module
// raise MemoryError instead of ending the process.
//
// The binding library (pybind11 3.0.1, as every release up to 3.1.0) puts a
// new object together in an order that a failed allocation breaks: it
// registers the object (which allocates), then makes its holder; a holder
// std::shared_ptr made from the pointer allocates too, and deletes the object
// when that fails. A failure there leaves the Python object as the owner of a
// C++ object that is unregistered, or already deleted, or held by the
// caller's own holder: the object's end then deletes it once more, frees it
// without its destructor, or frees memory it does not own. And the
// initialisation that follows a constructor runs outside the function's
// handler of C++ exceptions, so that its failure ends the process.
//
// Each class's initialisation is therefore wrapped: after a failure the Python
// object holds only what it may delete (the object it owns, through a holder
// made then, or nothing), and the failure goes on; its end finds no keep-alive
// that was never recorded. And every function of the module turns a
// std::bad_alloc that leaves the binding library's call machinery into
// MemoryError.
void guardFailedAllocations(pybind11::module_& top);
