#include "register.hpp"

void init_get_potentiostat_state_job_wrap(pybind11::module_&) {}
