#include "register.hpp"

void init_beep_sleep_job_wrap(pybind11::module_&) {}
