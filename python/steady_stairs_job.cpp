/*
 * Registers no bindings: the steady stairs job's hook leaves the module unchanged.
 */
#include "register.hpp"

void init_steady_stairs_job_wrap(pybind11::module_&) {}
