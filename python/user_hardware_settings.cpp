#include "register.hpp"

void init_user_hardware_settings_wrap(pybind11::module_&) {}
