// SwitchOnInfo, the result of the switch-on job.

#include "conversions.hpp"
#include "json_common/job_results/potentiostatresults.hpp"
#include "register.hpp"

// Exposes the switch-on result's three fields; def_readwrite reads and writes the C++ members of
// the bound object directly.
void init_switch_on_info_wrap(pybind11::module_& top)
{
    // No constructor is bound, so Python scripts receive SwitchOnInfo objects from the job rather
    // than creating them.
    py::class_<SwitchOnInfo>(top, "SwitchOnInfo")
        .def_readwrite("applied_bias", &SwitchOnInfo::applied_bias, "bias that was actually applied")
        .def_readwrite("voltage", &SwitchOnInfo::voltage, "output voltage of the potentiostat")
        .def_readwrite("current", &SwitchOnInfo::current, "output current of the potentiostat");
}
