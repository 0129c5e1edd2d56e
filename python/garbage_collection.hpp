#pragma once

// Python's cyclic garbage collection for bound classes whose C++ objects hold
// Python objects (a connection its callables, an event handler its callable),
// which the collector cannot see by itself: a cycle through them would never
// be collected.

#include "conversions.hpp"

// The type setup of such a class, given to its py::class_. pythonObjectsOf(object)
// gives what the C++ object holds of Python: its traverse(visit, arg) visits
// each reference it owns, once, and its clear() gives them up. Both run with
// the interpreter lock held, on whatever thread collects; clear() must not wait
// for anything.
template <class Bound>
py::custom_type_setup cyclicGarbageCollection()
{
    return py::custom_type_setup([](PyHeapTypeObject* heapType) {
        PyTypeObject* type = &heapType->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
            // Every object holds a reference to its class, a heap type.
            Py_VISIT(Py_TYPE(self));
            // An object whose construction has not run (or failed) has no C++ object to look into.
            if (!py::detail::is_holder_constructed(self)) {
                return 0;
            }
            return pythonObjectsOf(py::handle(self).cast<Bound&>()).traverse(visit, arg);
        };
        type->tp_clear = [](PyObject* self) {
            if (py::detail::is_holder_constructed(self)) {
                pythonObjectsOf(py::handle(self).cast<Bound&>()).clear();
            }
            return 0;
        };
    });
}
