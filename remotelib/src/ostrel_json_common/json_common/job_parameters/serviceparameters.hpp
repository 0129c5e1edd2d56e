#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "jsonrecord.hpp"

// Parameter records of the service jobs that read calibration data, replace the
// mesh file and read the filter usage matrix (set-calibration-data's record is
// in calibrationparameters.hpp). Member names are the JSON keys, in
// member-list order.

struct GetCalibrationDataParameters {
    std::string calibration_type;
    std::string calibration_path;
    std::vector<std::uint64_t> indexes;

    bool operator==(const GetCalibrationDataParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetCalibrationDataParameters, (), (calibration_type, calibration_path, indexes))
OSTREL_DECLARE_RECORD_JSON(GetCalibrationDataParameters)

// The new mesh file is a resource stored on the workstation beforehand.
struct SetMeshJsonFileParameters {
    std::string resource_id;

    bool operator==(const SetMeshJsonFileParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(SetMeshJsonFileParameters, (), (resource_id))
OSTREL_DECLARE_RECORD_JSON(SetMeshJsonFileParameters)

struct GetFilterUsageMatrixParameters {
    std::string kiro_path;

    bool operator==(const GetFilterUsageMatrixParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetFilterUsageMatrixParameters, (), (kiro_path))
OSTREL_DECLARE_RECORD_JSON(GetFilterUsageMatrixParameters)
