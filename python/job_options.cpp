// JobOptions, the options of a job's execution as opposed to its measurement parameters.

#include "conversions.hpp"
#include "json_common/jobs/joboptions.hpp"
#include "register.hpp"

// Registers JobOptions with one constructor and its two flags as plain read-write attributes,
// which read and write the struct's fields directly.
void init_job_options_wrap(pybind11::module_& top)
{
    // The py::init<bool, bool> arguments bind in order. JobOptions() leaves both False,
    // JobOptions(True) sets bypass_queue only, and JobOptions(discard_result_data=True) sets only
    // the second flag.
    py::class_<JobOptions>(
        top, "JobOptions",
        "\n    Options which apply to the execution of a job, not to its measurement parameters.\n\n"
        "    Pass an instance to :meth:`ostrel_link.AbstractMeasurementJob.set_job_options` before the job is handed\n"
        "    to :meth:`ostrel_link.OstrelLink.do_job`. Only options which are set are transmitted to the VQ3,\n"
        "    an absent option means False.\n")
        .def(py::init<bool, bool>(), py::arg("bypass_queue") = false, py::arg("discard_result_data") = false,
             "\n    Create a set of job options.\n\n"
             "    :param bypass_queue: The job is not appended to the job queue but executed right away. The VQ3 "
             "rejects the job with :attr:`ostrel_link.ErrorCodeEnum.QUEUE_BYPASS_NOT_ALLOWED` if this is not "
             "permitted.\n"
             "    :param discard_result_data: The VQ3 does not store the result data of the job, so no job result "
             "resource is created. Live data events are still sent, but "
             ":meth:`ostrel_link.OstrelLink.get_job_result_data` fails with "
             ":attr:`ostrel_link.ErrorCodeEnum.RESULT_DATA_DISCARDED`.\n")
        .def_readwrite("bypass_queue", &JobOptions::bypass_queue,
                       "the job is not appended to the job queue but executed right away")
        .def_readwrite("discard_result_data", &JobOptions::discard_result_data,
                       "the VQ3 does not store the result data of the job");
}
