#include "register.hpp"

void init_set_bias_job_wrap(pybind11::module_&) {}
