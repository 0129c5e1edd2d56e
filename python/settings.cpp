#include "register.hpp"

void init_settings_wrap(pybind11::module_&) {}
