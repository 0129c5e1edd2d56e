#include "register.hpp"

void init_set_active_gains_job_wrap(pybind11::module_&) {}
