// GetCalibrationDataJob, which reads one item of calibration data, and its
// parameter class.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "calibration_type_forms.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

namespace {

// The item of the kind the latest run left, as a new Python object, copied
// whole; None when that run delivered none, or no run has.
py::object calibrationData(const GetCalibrationDataJob& job)
{
    // item is a local object, so its vectors and string can be moved into the new Python objects
    // without touching the job's state.
    CalibrationDataItem item = job.getDataItem();
    // Only the type tag picks the member that is converted; the others are ignored. For example,
    // FLOAT yields a Python float built from floatData alone.
    switch (item.type) {
    case CalibrationDataTypeEnum::FLOAT:
        return py::float_(item.floatData);
    case CalibrationDataTypeEnum::FLOAT_VECTOR:
        return py::cast(std::move(item.floatVectorData));
    case CalibrationDataTypeEnum::SPECTRA:
        return py::cast(std::move(item.spectraData));
    case CalibrationDataTypeEnum::STRING:
        return py::cast(std::move(item.stringData));
    // Any tag not listed above falls here.
    default:
        return py::none();
    }
}

} // namespace

void init_get_calibration_data_job_wrap(pybind11::module_& calibration)
{
    const JobRow<GetCalibrationDataJob> row{
        .name = "GetCalibrationDataJob",
        .initDoc = "\n    Set Calibration Data job - No customer should call this job\n",
        .parameterClass = "GetCalibrationDataParametersPy",
    };
    // The parameter class is bound before the job, whose parameters property refers to it by the
    // name in row.parameterClass.
    defineParameterClass(calibration, row);

    JobClass<GetCalibrationDataJob> job(calibration, row.name);
    // The defaults let Python pass calibration_type alone: type "X" gives parameters {"X", "",
    // []}, an empty path and an empty index list.
    CalibrationTypeForms::defineInits<std::string, std::vector<std::uint64_t>>(
        job,
        [](std::string type, std::string path, std::vector<std::uint64_t> indexes) {
            // The three arguments fill GetCalibrationDataParameters in the order type, path,
            // indexes, so that field order must be kept.
            return std::make_unique<GetCalibrationDataJob>(
                GetCalibrationDataParameters{std::move(type), std::move(path), std::move(indexes)});
        },
        py::arg("calibration_type"), py::arg("calibration_path") = "",
        py::arg("indexes") = std::vector<std::uint64_t>{}, row.initDoc.c_str());
    // get_data converts by type tag through calibrationData; the other getters hand the job's own
    // accessors to pybind11 for conversion.
    job.def("get_data", &calibrationData, "\n    ")
        .def("get_calibration_data_type", &GetCalibrationDataJob::getCalibrationDataType)
        .def("get_float_data", &GetCalibrationDataJob::getFloatData)
        .def("get_float_vector_data", &GetCalibrationDataJob::getFloatVectorData)
        .def("get_spectra_data", &GetCalibrationDataJob::getSpectraData)
        .def("get_string_data", &GetCalibrationDataJob::getStringData);
    DescribedBinding::defineParametersProperty(job, row.parameterClass);
}
