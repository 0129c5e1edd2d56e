#include "register.hpp"

void init_mev_importer_wrap(pybind11::module_&) {}
