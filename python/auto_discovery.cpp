#include "register.hpp"

void init_auto_discovery_wrap(pybind11::module_&) {}
