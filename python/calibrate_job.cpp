// CalibrateJob with its calibration type given as text or as a
// CalibrationTypesEnum member, and its two parameter classes.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/calibration/jobs/calibrationjobs.hpp"
#include "register.hpp"

using namespace ControlJobBinding;
using DescribedBinding::defineMemberProperty;

namespace {

// The type behind CalibrateParametersPy, the record with the calibration type as
// an enum member; no call makes or takes one.
struct CalibrateParametersByEnum : CalibrateParameters {};

// The properties of both parameter classes. `paths` has none: only __init__ and
// an assignment of `parameters` set it.
template <class Record, class C>
void defineCalibrateProperties(py::class_<C> parameterClass)
{
    defineMemberProperty<&Record::calibration_type>(parameterClass, "calibration_type");
    defineMemberProperty<&Record::calibration_path>(parameterClass, "calibration_path");
    defineMemberProperty<&Record::indexes>(parameterClass, "indexes");
}

const char* const calibrateTitle = "\n    Calibrate job\n        \n"
                                   "    This job starts a calibration of the passed type.\n\n";

} // namespace

void init_calibrate_job_wrap(pybind11::module_& calibration)
{
    defineCalibrateProperties<CalibrateParametersString>(
        py::class_<CalibrateJob::SerializableParameterStruct>(calibration, "CalibrateParametersStringPy"));
    defineCalibrateProperties<CalibrateParameters>(
        py::class_<CalibrateParametersByEnum>(calibration, "CalibrateParametersPy"));

    JobClass<CalibrateJob> calibrate(calibration, "CalibrateJob");
    const std::string textDoc = std::string(calibrateTitle) +
                                "    :param calibration_type: calibration type, only \"dc\" available\n";
    const std::string enumDoc =
        std::string(calibrateTitle) +
        "    :param calibration_type: calibration type, only CalibrationTypesEnum.DC available\n\n" +
        jobStartExample("calibrate", {R"("calibration_type": "dc")"}, "calibrate-job-uuid-example");
    const auto path = py::arg("calibration_path") = "";
    const auto indexes = py::arg("indexes") = std::vector<std::uint64_t>{};
    const auto paths = py::arg("paths") = std::vector<std::string>{};
    calibrate.def(py::init([](std::string type, std::string path, std::vector<std::uint64_t> indexes,
                              std::vector<std::string> paths) {
                      return std::make_unique<CalibrateJob>(
                          CalibrateParametersString{std::move(type), std::move(path), std::move(indexes), std::move(paths)});
                  }),
                  py::arg("calibration_type") = "dc", path, indexes, paths, textDoc.c_str());
    calibrate.def(py::init([](CalibrationTypesEnum type, std::string path, std::vector<std::uint64_t> indexes,
                              std::vector<std::string> paths) {
                      return std::make_unique<CalibrateJob>(
                          CalibrateParameters{type, std::move(path), std::move(indexes), std::move(paths)});
                  }),
                  py::arg("calibration_type") = CalibrationTypesEnum::DC, path, indexes, paths, enumDoc.c_str());
    // The docstring names the record, not the parameter class.
    DescribedBinding::defineParametersProperty(calibrate, "CalibrateParameters");
}
