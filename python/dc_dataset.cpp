#include "register.hpp"

void init_dc_dataset_wrap(pybind11::module_&) {}
