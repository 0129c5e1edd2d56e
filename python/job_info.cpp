// JobInfo, the state of a job on the workstation as the library last received it.

#include <string>
#include <string_view>

#include "conversions.hpp"
#include "ostrel_link_json/jobs/common/jobinfo.hpp"
#include "register.hpp"

namespace {

// The core's name tables cover the enumerators only; any other value has no name.
std::string statusText(const JobInfo& info)
{
    // Copies the core's name for the status into an owned string, so Python gets a str of its own.
    // The name comes from jobStatusToString's table, and a status outside the enumerators has no
    // entry there.
    return std::string(jobStatusToString(info.status));
}

// The same as statusText, for the status detail, through jobStatusDetailToString's table.
std::string statusDetailText(const JobInfo& info)
{
    return std::string(jobStatusDetailToString(info.status_detail));
}

} // namespace

// Registers JobInfo on the module, and each getter reads one field of the JobInfo that the Python
// object wraps. The plain getters return values, which pybind11 converts into new Python objects
// at each call. The status and the status detail come back both as their enum objects and, through
// the two helpers above, as text.
void init_job_info_wrap(pybind11::module_& top)
{
    // get_error and get_job_options return references under reference_internal, so the returned
    // object points into this JobInfo and keeps it alive. get_job_options takes a non-const
    // JobInfo, so setting a flag on what it returns changes the options stored in this JobInfo
    // itself.
    py::class_<JobInfo>(top, "JobInfo", "\n    Class which contains information about the job.\n")
        .def(
            "get_job_id", [](const JobInfo& info) { return info.job_id; },
            "\n    Get the ID of the job that was assigned by the VQ3.\n\n    :returns: string with the id\n")
        .def(
            "get_status", [](const JobInfo& info) { return info.status; },
            "\n    Get the status of the job.\n\n    :returns: status object\n")
        .def("get_status_string", &statusText,
             "\n    Get the status of the job as string.\n\n    :returns: string with the status\n")
        .def(
            "get_status_detail", [](const JobInfo& info) { return info.status_detail; },
            "\n    Get the detailed status of the job.\n\n    :returns: reason object\n")
        .def("get_status_detail_string", &statusDetailText,
             "\n    Get the detailed status of the job as string.\n\n    :returns: string with the reason\n")
        .def(
            "get_error", [](const JobInfo& info) -> const ErrorObject& { return info.error; },
            py::return_value_policy::reference_internal,
            "\n    Get the error object of the job\n\n    :returns: object with the error details\n")
        .def(
            "get_error_message", [](const JobInfo& info) { return info.error.getMessageFormatted(); },
            "\n    Get the error message of the job\n\n"
            "    :returns: string containing the error message or empty string\n")
        .def(
            "get_creation_date", [](const JobInfo& info) { return info.created; },
            "\n    Get the creation date.\n\n    :returns: string with the date\n")
        .def(
            "get_start_date", [](const JobInfo& info) { return info.started; },
            "\n    Get the start date.\n\n    :returns: string with the date\n")
        .def(
            "get_end_date", [](const JobInfo& info) { return info.ended; },
            "\n    Get the end date.\n\n    :returns: string with the date\n")
        .def(
            "get_user_metadata", [](const JobInfo& info) { return info.job_meta; },
            "\n    Get the meta data.\n\n    :returns: dict with the data\n")
        .def(
            "get_job_options", [](JobInfo& info) -> JobOptions& { return info.options; },
            py::return_value_policy::reference_internal,
            "\n    Get the options with which the job was executed.\n\n"
            "    Options which were not transmitted read as False.\n\n"
            "    :returns: :class:`ostrel_link.JobOptions` object\n");
}
