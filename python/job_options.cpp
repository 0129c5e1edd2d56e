#include "register.hpp"

void init_job_options_wrap(pybind11::module_&) {}
