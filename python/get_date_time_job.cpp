#include "register.hpp"

void init_get_date_time_job_wrap(pybind11::module_&) {}
