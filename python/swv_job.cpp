/*
 * Registers no bindings: the SWV job's hook leaves the module unchanged.
 */
#include "register.hpp"

void init_swv_job_wrap(pybind11::module_&) {}
