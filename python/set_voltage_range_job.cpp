// SetVoltageRangeJob, the voltage range of a potentiostat that is off.

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/control/jobs/hardwarejobs.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

// Adds SetVoltageRangeJob and its parameter class to the control module passed in.
void init_set_voltage_range_job_wrap(pybind11::module_& control)
{
    // Per its docstring, the job is meant for a potentiostat that is switched off, for example
    // before an OCV measurement. Index 0 selects the smallest voltage range.
    const JobRow<SetVoltageRangeJob> setVoltageRange{
        .name = "SetVoltageRangeJob",
        .initDoc = "\n    Set voltage range job\n\n"
                   "    This job can only be performed when the potentiostat is switched off.\n"
                   "    The voltage range index is generally set using the :class:`ostrel_link.control.SwitchOnJob`, "
                   "but if, for example, you want to measure OCV and cannot switch on the potentiostat beforehand, "
                   "you can use this job.\n\n"
                   "    :param potentiostat: url or urn of the desired potentiostat\n"
                   "    :param index: voltage range index to use, where 0 corresponds to the smallest available "
                   "voltage range\n\n" +
                   jobStartExample("set_voltage_range", {R"("potentiostat": "MAIN:1:POT")", R"("index": 0)"},
                                   "set-voltage-range-job-uuid-example"),
        .parameterClass = "SetVoltageRangeParametersPy",
    };

    // Parameter class first, then the job.
    defineParameterClass(control, setVoltageRange);
    defineJob(control, setVoltageRange);
}
