#include "register.hpp"

void init_set_voltage_range_job_wrap(pybind11::module_&) {}
