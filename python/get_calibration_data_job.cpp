#include "register.hpp"

void init_get_calibration_data_job_wrap(pybind11::module_&) {}
