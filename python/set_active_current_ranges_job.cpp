// SetActiveCurrentRangesJob, the current ranges a potentiostat may use.

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/control/jobs/devicejobs.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

// The row gathers what both define calls need: the Python class name, the constructor docstring
// ending in a WebSocket start example built by jobStartExample, and the name of the parameter
// class.
void init_set_active_current_ranges_job_wrap(pybind11::module_& control)
{
    // indexes defaults to the empty list, a new empty vector for every call.
    const JobRow<SetActiveCurrentRangesJob, 1> setActiveCurrentRanges{
        .name = "SetActiveCurrentRangesJob",
        .initDoc = "\n    Set active current ranges job\n\n"
                   "    :param potentiostat: url or urn of the desired potentiostat\n"
                   "    :param indexes: shunt indexes that may be used for the measurement. An empty list for all "
                   "current ranges available in the hardware.\n\n" +
                   jobStartExample("set_active_current_ranges", {R"("potentiostat": "MAIN:1:POT")", R"("indexes": [])"},
                                   "set-active-current-ranges-job-uuid-example"),
        .parameterClass = "SetActiveCurrentRangesParametersPy",
    };

    // The parameter class comes first because the job's constructor signature names it, and
    // register.hpp puts named classes before the classes that name them.
    defineParameterClass(control, setActiveCurrentRanges);
    // The job class is defined last, from the same row.
    defineJob(control, setActiveCurrentRanges);
}
