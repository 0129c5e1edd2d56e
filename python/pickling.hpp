#pragma once

// Pickling of the module's objects. Python pickles an object whose class says
// nothing of it, at the protocols 0 and 1, by calling the class's first base
// that makes objects of its own with the object: for every class of the module
// the binding library's common base, which cannot make one and ends the process.
// So every class of the module says how it pickles: ErrorObject crosses whole
// (error_object.cpp); every other class refuses, at every protocol, with
// Python's own TypeError for an object it cannot pickle.

#include <pybind11/pybind11.h>

// Gives the class a __reduce__ that raises that TypeError.
void refusePickling(pybind11::handle type);

// Once every class is registered: refusePickling for each class of the module
// that defines no __reduce__ itself, found among the subclasses of the binding
// library's common base (classes nested in others and unnamed ones too).
void refusePicklingWhereUndefined(pybind11::module_& top);
