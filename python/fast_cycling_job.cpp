/*
 * An empty registration entry: it adds nothing to the module given.
 */
#include "register.hpp"

void init_fast_cycling_job_wrap(pybind11::module_&) {}
