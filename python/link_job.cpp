#include "register.hpp"

void init_link_job_wrap(pybind11::module_&) {}
