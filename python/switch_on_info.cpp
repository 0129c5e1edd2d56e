#include "register.hpp"

void init_switch_on_info_wrap(pybind11::module_&) {}
