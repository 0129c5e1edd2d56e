// SetCalibrationDataJob, which stores one item of calibration data, and its
// parameter class.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "calibration_type_forms.hpp"
#include "register.hpp"

using namespace ControlJobBinding;
using DescribedBinding::defineMemberProperty;

// Unlike the row-based job files, this binds the parameter class, the job's constructor and its
// parameters property by hand on the module passed in.
void init_set_calibration_data_job_wrap(pybind11::module_& calibration)
{
    using Parameters = SetCalibrationDataJob::SerializableParameterStruct;
    using Record = SetCalibrationDataParameters;
    // Each property below exposes one member of SetCalibrationDataParameters on the job's
    // serializable parameter struct, under the member's own name.
    py::class_<Parameters> parameterClass(calibration, "SetCalibrationDataParametersPy");
    defineMemberProperty<&Record::calibration_type>(parameterClass, "calibration_type");
    defineMemberProperty<&Record::calibration_path>(parameterClass, "calibration_path");
    defineMemberProperty<&Record::indexes>(parameterClass, "indexes");
    defineMemberProperty<&Record::data_type>(parameterClass, "data_type");
    defineMemberProperty<&Record::float_data>(parameterClass, "float_data");
    defineMemberProperty<&Record::float_vector_data>(parameterClass, "float_vector_data");
    defineMemberProperty<&Record::spectra_data>(parameterClass, "spectra_data");
    defineMemberProperty<&Record::string_data>(parameterClass, "string_data");

    // defineInits builds constructors from the lambda below. Its seven template types match, in
    // order, the lambda's parameters after the calibration type.
    JobClass<SetCalibrationDataJob> job(calibration, "SetCalibrationDataJob");
    // Every kind's value is kept, though a run sends only the one data_type names.
    CalibrationTypeForms::defineInits<std::string, std::vector<std::uint64_t>, std::string, double,
                                      std::vector<double>, CalibrationSpectra, std::string>(
        job,
        [](std::string type, std::string path, std::vector<std::uint64_t> indexes, std::string dataType,
           double floatData, std::vector<double> floatVectorData, CalibrationSpectra spectraData,
           std::string stringData) {
            // The Record is filled in field order. Only calibration_type is required; the rest
            // default to an empty path, no indexes, an empty data_type, 0, an empty vector, empty
            // spectra and an empty string.
            return std::make_unique<SetCalibrationDataJob>(
                Record{std::move(type), std::move(path), std::move(indexes), std::move(dataType), floatData,
                       std::move(floatVectorData), std::move(spectraData), std::move(stringData)});
        },
        py::arg("calibration_type"), py::arg("calibration_path") = "",
        py::arg("indexes") = std::vector<std::uint64_t>{}, py::arg("data_type") = "", py::arg("float_data") = 0,
        py::arg("float_vector_data") = std::vector<double>{}, py::arg("spectra_data") = CalibrationSpectra{},
        py::arg("string_data") = "", "\n    SetCalibrationDataJob - No customer should call this job\n");
    // Adds the job's parameters property, named with the parameter class defined above.
    DescribedBinding::defineParametersProperty(job, "SetCalibrationDataParametersPy");
}
