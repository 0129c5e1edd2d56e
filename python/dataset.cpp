#include "register.hpp"

void init_dataset_wrap(pybind11::module_&) {}
