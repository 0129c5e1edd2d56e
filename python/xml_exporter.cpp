#include "register.hpp"

void init_xml_exporter_wrap(pybind11::module_&) {}
