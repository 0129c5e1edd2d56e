// GetMeshJsonFileJob, which fetches the workstation's mesh file as bytes.

#include <optional>

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/calibration/jobs/calibrationjobs.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

void init_get_mesh_json_file_job_wrap(pybind11::module_& calibration)
{
    const JobRow<GetMeshJsonFileJob> row{
        .name = "GetMeshJsonFileJob",
        .initDoc = "\n    GetMeshJsonFileJob job - No customer should call this job\n",
        .resultDoc = "\n    Get the queried mesh file contents.\n\n"
                     "    :returns: bytes object with the file contents\n",
    };
    JobClass<GetMeshJsonFileJob> job(calibration, row.name);
    defineRecordInit(job, row);
    // A bytes object of its own, so a later run leaves the one returned unchanged;
    // when Python cannot make it, the binding library raises RuntimeError
    // "Could not allocate bytes object!". None when the result was lost.
    job.def(
        "get_job_result",
        [](const GetMeshJsonFileJob& job) -> std::optional<py::bytes> {
            const auto content = job.getJobResult();
            if (!content) {
                return std::nullopt;
            }
            return py::bytes(reinterpret_cast<const char*>(content->data()), content->size());
        },
        row.resultDoc);
}
