#include "register.hpp"

void init_stop_condition_wrap(pybind11::module_&) {}
