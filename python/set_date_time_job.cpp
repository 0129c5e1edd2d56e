#include "register.hpp"

void init_set_date_time_job_wrap(pybind11::module_&) {}
