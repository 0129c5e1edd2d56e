#include "register.hpp"

void init_get_mesh_json_file_job_wrap(pybind11::module_&) {}
