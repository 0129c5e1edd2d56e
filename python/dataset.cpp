// The dataset classes and the live-data header of DC jobs.

#include "conversions.hpp"
#include "json_common/jobs/livedataheader.hpp"
#include "register.hpp"

void init_dataset_wrap(pybind11::module_& top)
{
    py::class_<LiveDataHeader>(top, "LiveDataHeader");
}
