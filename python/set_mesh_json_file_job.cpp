// SetMeshJsonFileJob, which replaces the workstation's mesh file with a stored
// resource.

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/calibration/jobs/calibrationjobs.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

// Adds SetMeshJsonFileJob and its parameter class to the module passed in.
void init_set_mesh_json_file_job_wrap(pybind11::module_& calibration)
{
    // Unlike the control jobs, its docstring has no start example.
    const JobRow<SetMeshJsonFileJob> row{
        .name = "SetMeshJsonFileJob",
        .initDoc = "\n    SetMeshJsonFileJob - No customer should call this job\n",
        .parameterClass = "SetMeshJsonFileParametersPy",
    };
    // Parameter class first, then the job.
    defineParameterClass(calibration, row);
    defineJob(calibration, row);
}
