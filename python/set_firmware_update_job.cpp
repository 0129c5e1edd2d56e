// The firmware update from an uploaded kuv file and the reboot that installs it.

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/control/jobs/devicejobs.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

// Adds two jobs to the control module: one that marks an uploaded kuv resource for use at the next
// reboot, and the reboot itself.
void init_set_firmware_update_job_wrap(pybind11::module_& control)
{
    // resource_id names a kuv file uploaded beforehand. This job only selects it, and the update
    // takes effect at the next reboot.
    const JobRow<SetFirmwareUpdateJob> setFirmwareUpdate{
        .name = "SetFirmwareUpdateJob",
        .initDoc = "\n    SetFirmwareUpdate job\n\n"
                   "    Sets a previously uploaded firmware kuv file to be used on the device as an update file at "
                   "next reboot.\n\n"
                   "    :param resource_id: resource id of (previously uploaded) kuv-file\n\n" +
                   jobStartExample("set_firmware_update", {R"("resource_id": "kuv-resource-uuid")"},
                                   "set-firmware-update-job-uuid-example"),
        .parameterClass = "SetFirmwareUpdateParametersPy",
    };
    // RebootJob's row names no parameter class, and its start example has no fields.
    const JobRow<RebootJob> reboot{
        .name = "RebootJob",
        .initDoc = "\n    Reboot the VQ3\n\n"
                   "    The VQ3 will reboot after 1s after executing this job.\n\n"
                   "    If you do not disconnect quickly enough after completing this job, an error may occur "
                   "because the connection is terminated by the reboot.\n\n" +
                   jobStartExample("reboot", {}, "reboot-job-uuid-example"),
    };

    defineParameterClass(control, setFirmwareUpdate);
    defineJob(control, setFirmwareUpdate);
    // The reboot gets only defineJob, as it has no parameter class to define.
    defineJob(control, reboot);
}
