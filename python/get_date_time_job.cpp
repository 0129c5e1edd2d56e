// GetDateTimeJob, the query of the workstation's clock.

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

void init_get_date_time_job_wrap(pybind11::module_& control)
{
    // The example gets an empty parameter list, and the docstring names no :param entries.
    const JobRow<GetDateTimeJob> getDateTime{
        .name = "GetDateTimeJob",
        .initDoc = "\n    GetDateTimeJob job\n\n"
                   "    Queries the current date and time from the device.\n\n" +
                   jobStartExample("get_date_time", {}, "get-date-time-job-uuid-example"),
        .parameterClass = "GetDateTimeParametersPy",
        .resultDoc = "\n    Get the queried date and time.\n\n"
                     "    :returns: string with the date and time in ISO 8601 format (e.g., \"2025-01-01T00:00:00\", "
                     "YYYY-MM-DDTHH:MM:SS)\n",
    };

    // The parameter class GetDateTimeParametersPy is bound before the job class, the same order
    // the other job files here use.
    defineParameterClass(control, getDateTime);
    defineJob(control, getDateTime);
}
