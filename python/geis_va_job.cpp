/*
 * An empty registration entry: it adds nothing to the module given.
 */
#include "register.hpp"

void init_geis_va_job_wrap(pybind11::module_&) {}
