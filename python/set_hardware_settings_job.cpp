#include "register.hpp"

void init_set_hardware_settings_job_wrap(pybind11::module_&) {}
