#include "register.hpp"

void init_xml_importer_wrap(pybind11::module_&) {}
