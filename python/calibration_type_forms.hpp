#pragma once

// The two __init__ overloads of the service jobs that address calibration data by
// calibration type: the text form first, then the enum form, which sends the
// member's text. A call tries the text form first, so a str is taken as it is, an
// enum member fails it and is taken by the enum form, and anything else (an int
// among them) fits neither.

#include <memory>
#include <string>
#include <utility>

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/calibration/jobs/calibrationjobs.hpp"

namespace CalibrationTypeForms {

// `make(type, rest...)` builds the job from the calibration type's text and the
// other arguments, typed Rest; both overloads take the same `extra` (the py::arg
// entries, calibration_type first, and the docstring).
template <class... Rest, class Job, class Make, class... Extra>
void defineInits(ControlJobBinding::JobClass<Job>& jobClass, Make make, const Extra&... extra)
{
    jobClass.def(py::init([make](std::string type, Rest... rest) -> std::unique_ptr<Job> {
                     return make(std::move(type), std::move(rest)...);
                 }),
                 extra...);
    jobClass.def(py::init([make](CalibrationTypesEnum type, Rest... rest) -> std::unique_ptr<Job> {
                     return make(calibrationTypeToString(type), std::move(rest)...);
                 }),
                 extra...);
}

} // namespace CalibrationTypeForms
