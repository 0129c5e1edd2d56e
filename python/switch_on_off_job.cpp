#include "register.hpp"

void init_switch_on_off_job_wrap(pybind11::module_&) {}
