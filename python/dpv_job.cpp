/*
 * Supplies an empty registration hook that leaves the given Python module unchanged.
 */
#include "register.hpp"

void init_dpv_job_wrap(pybind11::module_&) {}
