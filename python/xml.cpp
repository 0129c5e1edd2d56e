#include "register.hpp"

void init_xml_wrap(pybind11::module_&) {}
