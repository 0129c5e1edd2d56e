#include "register.hpp"

void init_calibrate_job_wrap(pybind11::module_&) {}
