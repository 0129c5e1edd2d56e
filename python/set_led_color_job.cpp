#include "register.hpp"

void init_set_led_color_job_wrap(pybind11::module_&) {}
