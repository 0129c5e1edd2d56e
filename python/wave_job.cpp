/*
 * Provides a wave job initializer that adds nothing to the module.
 */
#include "register.hpp"

void init_wave_job_wrap(pybind11::module_&) {}
