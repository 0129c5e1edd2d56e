// GetFilterUsageMatrixJob, which reads the filter usage matrix of a KIRO path,
// with its result class FilterUsageMatrix.

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/calibration/jobs/calibrationjobs.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

void init_get_filter_usage_matrix_job_wrap(pybind11::module_& calibration)
{
    // A record of its own: constructible, and `matrix` reads as a new list.
    py::class_<FilterUsageMatrix> matrix(calibration, "FilterUsageMatrix");
    matrix.def(py::init<>());
    const DescribedBinding::MemberDoc matrixDocs[] = {{"matrix", "filter matrix"}};
    DescribedBinding::defineMemberProperties<FilterUsageMatrix>(matrix, matrixDocs);

    const JobRow<GetFilterUsageMatrixJob> row{
        .name = "GetFilterUsageMatrixJob",
        .initDoc = "\n     GetFilterUsageMatrixJob job - No customer should call this job\n",
        .parameterClass = "GetFilterUsageMatrixParametersPy",
        .resultDoc = "\n",
    };
    defineParameterClass(calibration, row);
    defineJob(calibration, row);
}
