// GetHardwareInfoJob: the query of the workstation's device tree.

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

void init_get_hardware_info_job_wrap(pybind11::module_& control)
{
    // The example gets an empty parameter list, matching a docstring with no :param entries; the
    // result is described only as an object.
    const JobRow<GetHardwareInfoJob> hardwareInfo{
        .name = "GetHardwareInfoJob",
        .initDoc = "\n    GetHardwareInfoJob job\n\n"
                   "    This job queries the device tree of the VQ3, which contains all signal paths and potentiostats "
                   "that are available.\n\n" +
                   jobStartExample("get_hardware_info", {}, "get-hardware-info-job-uuid-example"),
        .parameterClass = "GetHardwareInfoParametersPy",
        .resultDoc = "\n    Get the queried device tree.\n\n    :returns: object with the device tree\n",
    };
    // The parameter class is bound before the job class, as in the other job files here.
    defineParameterClass(control, hardwareInfo);
    defineJob(control, hardwareInfo);
}
