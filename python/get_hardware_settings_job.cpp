// GetHardwareSettingsJob: the query of the sampling configuration the
// workstation adopted.

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/control/jobs/hardwarejobs.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

void init_get_hardware_settings_job_wrap(pybind11::module_& control)
{
    // The example gets an empty parameter list; the "nc:" note tells users how to read a
    // potentiostat uri in the result, for example "nc:33000:POT".
    const JobRow<GetHardwareSettingsJob> hardwareSettings{
        .name = "GetHardwareSettingsJob",
        .initDoc = "\n    GetHardwareSettingsJob job\n\n"
                   "    This job queries the current signal path measurement settings.\n"
                   "    If the uri of a potentiostat contains \"nc:\" like \"nc:33000:POT\" means, the configured pot "
                   "ist not connected/available.\n\n" +
                   jobStartExample("get_hardware_settings", {}, "get-hardware-settings-job-uuid-example"),
        .parameterClass = "GetHardwareSettingsParametersPy",
        .resultDoc = "\n    Get the queried hardware settings.\n\n    :returns: object with the settings\n",
    };
    // The parameter class GetHardwareSettingsParametersPy is bound before the job class, as in the
    // other job files here.
    defineParameterClass(control, hardwareSettings);
    defineJob(control, hardwareSettings);
}
