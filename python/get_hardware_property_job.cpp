#include "register.hpp"

void init_get_hardware_property_job_wrap(pybind11::module_&) {}
