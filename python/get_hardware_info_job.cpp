#include "register.hpp"

void init_get_hardware_info_job_wrap(pybind11::module_&) {}
