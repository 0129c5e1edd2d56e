#include "register.hpp"

void init_measure_integral_job_wrap(pybind11::module_&) {}
