// GetHardwarePropertyJob: the query of one property of a hardware device. Its
// result, like the value of the property setter, is a bool, int, float or str.

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/control/jobs/devicejobs.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

void init_get_hardware_property_job_wrap(pybind11::module_& control)
{
    const JobRow<GetHardwarePropertyJob> hardwareProperty{
        .name = "GetHardwarePropertyJob",
        .initDoc = "\n    Get hardware property job\n\n"
                   "    For getting a hardware property on a device like WEXR or YLD channels.\n\n"
                   "    :param uri: URI of the hardware device, e.g., YLD:1\n"
                   "    :param key: Property key, e.g., \"DIGITAL_OUT\"\n\n" +
                   jobStartExample("get_hardware_property", {R"("uri": "YLD:1")", R"("key": "DIGITAL_OUT")"},
                                   "get-hardware-property-job-uuid-example"),
        .parameterClass = "GetHardwarePropertyParametersPy",
        .resultDoc = "\n    Get the queried value.\n\n    :returns: the measured value\n",
        .resultFirst = true,
    };
    defineParameterClass(control, hardwareProperty);
    defineJob(control, hardwareProperty);
}
