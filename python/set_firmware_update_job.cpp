#include "register.hpp"

void init_set_firmware_update_job_wrap(pybind11::module_&) {}
