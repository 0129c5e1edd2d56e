#include "register.hpp"

void init_get_filter_usage_matrix_job_wrap(pybind11::module_&) {}
