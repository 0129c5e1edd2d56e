#include "register.hpp"

void init_hardware_info_wrap(pybind11::module_&) {}
