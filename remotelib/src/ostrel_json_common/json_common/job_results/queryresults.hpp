#pragma once

#include <optional>
#include <string>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "json_common/job_parameters/controlparameters.hpp"
#include "json_common/job_parameters/jsonrecord.hpp"

// The "result" objects of the query jobs whose value is a member of them, so
// that they are read as every other result record is: every member required
// and read with its type. The jobs hand out the member's value; a value the
// workstation gives as null is none, as a null "result" is.

// The date-time job's: the workstation's clock as text.
struct DateTimeResult {
    std::optional<std::string> datetime;
};
BOOST_DESCRIBE_STRUCT(DateTimeResult, (), (datetime))
OSTREL_DECLARE_RECORD_JSON(DateTimeResult)

// The integral measurement's: any number, 7 read as 7.0.
struct MeasuredIntegral {
    std::optional<double> value;
};
BOOST_DESCRIBE_STRUCT(MeasuredIntegral, (), (value))
OSTREL_DECLARE_RECORD_JSON(MeasuredIntegral)

// The hardware property query's: a bool, number or text; null for a property
// the workstation does not know.
struct HardwarePropertyResult {
    std::optional<HardwarePropertyValue> value;
};
BOOST_DESCRIBE_STRUCT(HardwarePropertyResult, (), (value))
OSTREL_DECLARE_RECORD_JSON(HardwarePropertyResult)

// The mesh file query's: the file's bytes as base64 text.
struct MeshJsonFile {
    std::string content;
};
BOOST_DESCRIBE_STRUCT(MeshJsonFile, (), (content))
OSTREL_DECLARE_RECORD_JSON(MeshJsonFile)

struct MeshJsonFileResult {
    MeshJsonFile file;
};
BOOST_DESCRIBE_STRUCT(MeshJsonFileResult, (), (file))
OSTREL_DECLARE_RECORD_JSON(MeshJsonFileResult)

// The calibration data query's item, "result"."data": its kind ("float",
// "float_vector", "spectra" or "string") and a value of that kind, which the
// job reads by the kind.
struct CalibrationDataEntry {
    std::string type;
    boost::json::value value;
};
BOOST_DESCRIBE_STRUCT(CalibrationDataEntry, (), (type, value))
OSTREL_DECLARE_RECORD_JSON(CalibrationDataEntry)
