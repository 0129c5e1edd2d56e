/*
 * Registers nothing for this group: the function leaves the meas submodule unchanged.
 */
#include "register.hpp"

void init_npv_job_wrap(pybind11::module_&) {}
