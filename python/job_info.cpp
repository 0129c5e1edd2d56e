#include "register.hpp"

void init_job_info_wrap(pybind11::module_&) {}
