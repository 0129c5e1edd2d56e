/*
 * Provides init_eis_job_wrap, which registers nothing on the module it receives.
 */
#include "register.hpp"

void init_eis_job_wrap(pybind11::module_&) {}
