#pragma once

#include <cstdint>
#include <optional>

#include <boost/describe/enum.hpp>
#include <boost/json/fwd.hpp>

// Drift correction of an impedance measurement. Records hold it as an optional
// value; the unset state is a state of its own and is not written.
enum class DriftCorrection : std::int32_t {
    FULL = 0,
    DC_ONLY = 1,
    OFF = 2,
};
BOOST_DESCRIBE_ENUM(DriftCorrection, FULL, DC_ONLY, OFF)

// "drift_correction" of the object when it is one of the three names exactly;
// anything else reads as unset. Never fails.
std::optional<DriftCorrection> readOptionalDriftCorrection(const boost::json::object& object);

// Sets "drift_correction" (replacing it) when the value is set, writing a value
// outside the three as "FULL"; leaves the object alone otherwise.
void writeOptionalDriftCorrection(boost::json::object& object, const std::optional<DriftCorrection>& value);
