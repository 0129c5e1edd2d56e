#include "register.hpp"

void init_set_active_current_ranges_job_wrap(pybind11::module_&) {}
