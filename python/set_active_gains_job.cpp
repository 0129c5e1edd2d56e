// SetActiveGainsJob, the gains a converter may use.

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/control/jobs/devicejobs.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

void init_set_active_gains_job_wrap(pybind11::module_& control)
{
    // indexes defaults to the empty list, a new empty vector for every call.
    const JobRow<SetActiveGainsJob, 1> setActiveGains{
        .name = "SetActiveGainsJob",
        .initDoc = "\n    Set active gains job\n\n"
                   "    :param adc: url or urn of the desired adc\n"
                   "    :param indexes: gain indexes that may be used for the measurement. An empty list for all "
                   "gain indexes available in the hardware.\n\n" +
                   jobStartExample("set_active_gains", {R"("adc": "MAIN:1:ADC")", R"("indexes": [])"},
                                   "set-active-gains-job-uuid-example"),
        .parameterClass = "SetActiveGainsParametersPy",
    };

    defineParameterClass(control, setActiveGains);
    defineJob(control, setActiveGains);
}
