// BeepJob and SleepJob, the simplest jobs of the control-job pattern.

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

// Registers the parameter class and job class of BeepJob and SleepJob in `control`; neither row
// sets defaultedArguments, so every argument of each __init__ is required and has no default.
void init_beep_sleep_job_wrap(pybind11::module_& control)
{
    const JobRow<BeepJob> beep{
        .name = "BeepJob",
        .initDoc = "\n    Beep job\n\n"
                   "    :param frequency: frequency of the beep\n"
                   "    :param duration: duration of the beep\n\n" +
                   jobStartExample("beep", {R"("frequency": 1000.0)", R"("duration": 0.5)"}, "beep-job-uuid-example"),
        .parameterClass = "BeepParametersPy",
    };
    const JobRow<SleepJob> sleep{
        .name = "SleepJob",
        .initDoc = "\n    Sleep job\n\n"
                   "    :param duration: duration of the sleep in seconds\n\n" +
                   jobStartExample("sleep", {R"("duration": 2.0)"}, "sleep-job-uuid-example"),
        .parameterClass = "SleepParametersPy",
    };

    // Each parameter class is registered before the job class whose `parameters` property names
    // it, and each job's pair is registered before the next job's.
    defineParameterClass(control, beep);
    defineJob(control, beep);
    defineParameterClass(control, sleep);
    defineJob(control, sleep);
}
