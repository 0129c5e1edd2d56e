#pragma once

#include <cstdint>
#include <vector>

#include <boost/describe/class.hpp>

#include "json_common/job_parameters/jsonrecord.hpp"

// Result of the converter-state job, read from the "result" object of the reply:
// the member is required and each index is exactly a 32-bit integer.
struct AdcStateInfo {
    // The gain indexes the converter uses in measurements, in the workstation's order.
    std::vector<std::int32_t> active_gain_indexes;

    bool operator==(const AdcStateInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(AdcStateInfo, (), (active_gain_indexes))
OSTREL_DECLARE_RECORD_JSON(AdcStateInfo)
