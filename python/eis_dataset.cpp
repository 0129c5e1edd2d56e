#include "register.hpp"

void init_eis_dataset_wrap(pybind11::module_&) {}
