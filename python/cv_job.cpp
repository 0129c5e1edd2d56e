/*
 * Provides a CV job registration function whose empty body registers nothing.
 */
#include "register.hpp"

void init_cv_job_wrap(pybind11::module_&) {}
