#include "register.hpp"

void init_hardware_settings_wrap(pybind11::module_&) {}
