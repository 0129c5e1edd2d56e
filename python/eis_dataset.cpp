// The impedance dataset classes and the live-data records of impedance jobs.

#include "conversions.hpp"
#include "json_common/jobs/livedataheader.hpp"
#include "ostrel_link_json/jobs/ac/live_data/livedataroweis_json.hpp"
#include "ostrel_link_json/jobs/ac/live_data/livedatawaveseis_json.hpp"
#include "register.hpp"

void init_eis_dataset_wrap(pybind11::module_& top)
{
    py::class_<LiveDataHeaderEis, LiveDataHeader>(top, "LiveDataHeaderEis");
    py::class_<LiveDataRowEis>(top, "LiveDataRowEis");
    py::class_<LiveDataWavesEis>(top, "LiveDataWavesEis");
}
