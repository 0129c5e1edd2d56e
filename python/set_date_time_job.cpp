// SetDateTimeJob, which sets the workstation's clock from a text sent as given.

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/control/jobs/devicejobs.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

// Adds SetDateTimeJob and its parameter class to the control module passed in.
void init_set_date_time_job_wrap(pybind11::module_& control)
{
    // The datetime text is passed on as given. The ISO 8601 layout in the docstring is the
    // expected form, and this binding does not check it.
    const JobRow<SetDateTimeJob> setDateTime{
        .name = "SetDateTimeJob",
        .initDoc = "\n    SetDateTimeJob job\n\n"
                   "    Sets the date and time on the device.\n\n"
                   "    :param datetime: date and time string to set on the device, in ISO 8601 format "
                   "(e.g., \"2025-01-01T00:00:00\", YYYY-MM-DDTHH:MM:SS)\n\n" +
                   jobStartExample("set_date_time", {R"("datetime": "2025-01-01T00:00:00")"},
                                   "set-date-time-job-uuid-example"),
        .parameterClass = "SetDateTimeParametersPy",
    };

    // Parameter class first, then the job.
    defineParameterClass(control, setDateTime);
    defineJob(control, setDateTime);
}
