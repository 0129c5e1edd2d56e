#pragma once

#include <cstdint>
#include <vector>

#include <boost/describe/class.hpp>

#include "json_common/job_parameters/jsonrecord.hpp"
#include "json_common/job_parameters/potentiostatcoupling.hpp"

// Results of the switch-on and potentiostat-state jobs, read from the "result"
// object of the reply: every member is required and read with its exact type.

// applied_bias is scaled with the polynomial of the hardware settings; voltage
// and current are the potentiostat's output without polynomials.
struct SwitchOnInfo {
    double applied_bias = 0;
    double voltage = 0;
    double current = 0;

    bool operator==(const SwitchOnInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(SwitchOnInfo, (), (applied_bias, voltage, current))
OSTREL_DECLARE_RECORD_JSON(SwitchOnInfo)

// Ranges are given as their indexes in the hardware description; the two lists
// name the current ranges and bandwidths that measurements use.
struct PotentiostatState {
    bool switched_on = false;
    bool autocompensation_on = false;
    double bias = 0;
    PotentiostatCoupling coupling = PotentiostatCoupling::POTENTIOSTATIC;
    std::int32_t voltage_range_index = 0;
    std::int32_t compliance_range_index = 0;
    std::int32_t current_range_index = 0;
    std::int32_t bandwidth_index = 0;
    double current_range_integration_time = 0;
    double current_range_relaxation_time = 0;
    std::vector<std::int32_t> active_current_range_indexes;
    std::vector<std::int32_t> active_bandwidth_indexes;

    bool operator==(const PotentiostatState&) const = default;
};
BOOST_DESCRIBE_STRUCT(PotentiostatState, (),
                      (switched_on, autocompensation_on, bias, coupling, voltage_range_index, compliance_range_index,
                       current_range_index, bandwidth_index, current_range_integration_time,
                       current_range_relaxation_time, active_current_range_indexes, active_bandwidth_indexes))
OSTREL_DECLARE_RECORD_JSON(PotentiostatState)
