// MeasureIntegralJob, one value measured on a path or source over a duration.

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/control/jobs/devicejobs.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

// Registers the measure-integral job and its parameter class in the given submodule, both built
// from the single row defined below.
void init_measure_integral_job_wrap(pybind11::module_& control)
{
    // The defaults match the docstring example: duration 0.3 and an empty channel. The docstring
    // adds the jobStartExample text after the parameter lines.
    const JobRow<MeasureIntegralJob, 1> measureIntegral{
        .name = "MeasureIntegralJob",
        .initDoc = "\n    Measurement of a single value\n\n"
                   "    This job can be used to measure a single value from a path or source.\n\n"
                   "    :param channel: locator like \"MAIN:1:POT:U\", \"MAIN:1:POT:I\", or a dimension like "
                   "\"voltage\" or \"current\"\n"
                   "    :param duration: duration of the measurement\n\n" +
                   jobStartExample("measure_integral", {R"("channel": "MAIN:1:POT:U")", R"("duration": 0.3)"},
                                   "measure-integral-job-uuid-example"),
        .parameterClass = "MeasureIntegralParametersPy",
        .resultDoc = "\n    Get the queried value.\n\n"
                     "    :returns: the measured value\n",
        .defaults = {.channel = {}, .duration = 0.3},
        .resultFirst = true,
    };

    // Both calls read the same row, so the parameter class and the job share its names, docstrings
    // and defaults.
    defineParameterClass(control, measureIntegral);
    defineJob(control, measureIntegral);
}
