// SetBiasJob, the DC bias of a potentiostat.

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/control/jobs/devicejobs.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

// Adds SetBiasJob and its parameter class to the control module passed in.
void init_set_bias_job_wrap(pybind11::module_& control)
{
    // One row describes the job: its Python name, its constructor docstring and the name of its
    // parameter class. The docstring ends with the start example that jobStartExample builds for
    // set_bias.
    const JobRow<SetBiasJob> setBias{
        .name = "SetBiasJob",
        .initDoc = "\n    Set bias job\n\n"
                   "    Only the bias is set and possibly ranged.\n"
                   "    Current or voltage are only measured internally for the ranging.\n\n"
                   "    :param potentiostat: url or urn of the desired potentiostat\n"
                   "    :param bias: value in V or A depending on mode\n\n" +
                   jobStartExample("set_bias", {R"("potentiostat": "MAIN:1:POT")", R"("bias": 1.5)"},
                                   "set-bias-job-uuid-example"),
        .parameterClass = "SetBiasParametersPy",
    };

    // The parameter class named in the row is defined before the job.
    defineParameterClass(control, setBias);
    defineJob(control, setBias);
}
