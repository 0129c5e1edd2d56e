#include "register.hpp"

void init_set_cable_options_job_wrap(pybind11::module_&) {}
