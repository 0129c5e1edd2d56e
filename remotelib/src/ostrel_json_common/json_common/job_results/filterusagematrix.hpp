#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include "json_common/job_parameters/jsonrecord.hpp"

// The filter usage matrix of a KIRO path, read from the "result" object of the
// reply: "matrix" is required and holds pairs of two unsigned integers each.
struct FilterUsageMatrix {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> matrix;

    bool operator==(const FilterUsageMatrix&) const = default;
};
BOOST_DESCRIBE_STRUCT(FilterUsageMatrix, (), (matrix))
OSTREL_DECLARE_RECORD_JSON(FilterUsageMatrix)
