// SetHardwarePropertyJob: sets one property of a hardware device to a bool,
// int, float or text (the conversion is that of the property value in
// conversions.hpp).

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/control/jobs/hardwarejobs.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

void init_set_hardware_property_job_wrap(pybind11::module_& control)
{
    const JobRow<SetHardwarePropertyJob> hardwareProperty{
        .name = "SetHardwarePropertyJob",
        .initDoc = "\n    Set hardware property job\n\n"
                   "    For setting a hardware property on a device like WEXR or YLD channels.\n\n"
                   "    :param uri: URI of the hardware device, e.g., YLD:1, WEXR16:1\n"
                   "    :param key: Property key to set, e.g., \"DIGITAL_OUT\", \"MUX_CHANNEL\"\n"
                   "    :param value: Value to set, can be bool, int, double, or string\n\n" +
                   jobStartExample("set_hardware_property",
                                   {R"("uri": "WEXR16:1")", R"("key": "MUX_CHANNEL")", R"("value": 3)"},
                                   "set-hardware-property-job-uuid-example"),
        .parameterClass = "SetHardwarePropertyParametersPy",
    };
    defineParameterClass(control, hardwareProperty);
    defineJob(control, hardwareProperty);
}
