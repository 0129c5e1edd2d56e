// SetCableOptionsJob, the additional capacitance of the counter-electrode cable.

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/control/jobs/devicejobs.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

// Adds SetCableOptionsJob and its parameter class to the control module passed in.
void init_set_cable_options_job_wrap(pybind11::module_& control)
{
    // The example value 105e-12 is the docstring's 105 pF per metre for the standard 1 m cable,
    // given in farad as additional_ce_capacitance expects. The docstring ends with
    // jobStartExample's start example for set_cable_options.
    const JobRow<SetCableOptionsJob> setCableOptions{
        .name = "SetCableOptionsJob",
        .initDoc = "\n    Set cable options job\n\n"
                   "    Sets additional cable options, like the additional CE capacitance (shunt capacitance).\n\n"
                   "    :param potentiostat: url or urn of the desired potentiostat\n"
                   "    :param additional_ce_capacitance: additional capacitance of the CE cable in farad. The high "
                   "impedance cable has 105 pF per meter of cable length, so 105e-12 for the standard 1 m cable.\n\n" +
                   jobStartExample("set_cable_options",
                                   {R"("potentiostat": "MAIN:1:POT")", R"("additional_ce_capacitance": 105e-12)"},
                                   "set-cable-options-job-uuid-example"),
        .parameterClass = "SetCableOptionsParametersPy",
    };

    // Parameter class first, then the job, as in the other rows.
    defineParameterClass(control, setCableOptions);
    defineJob(control, setCableOptions);
}
