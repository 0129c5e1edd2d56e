#pragma once

#include <cstdint>
#include <string>

#include <boost/describe/class.hpp>

#include "jsonrecord.hpp"
#include "potentiostatcoupling.hpp"

// Parameter records of the control jobs. Member names are the JSON keys of a
// job's "parameters", in member-list order. A potentiostat is named by its
// locator in URL form ("MAIN:1:POT") or URN form ("354531:POT").

// "switch_on": the workstation checks that the set point is reached and the
// values are in range, and switches off again at once when they are not. The
// range indexes are those of the hardware description.
struct SwitchOnParameters {
    std::string potentiostat;
    PotentiostatCoupling coupling = PotentiostatCoupling::POTENTIOSTATIC;
    // In V or A according to the coupling.
    double bias = 0;
    std::uint64_t voltage_range_index = 0;
    std::uint64_t compliance_range_index = 0;

    bool operator==(const SwitchOnParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(SwitchOnParameters, (),
                      (potentiostat, coupling, bias, voltage_range_index, compliance_range_index))
OSTREL_DECLARE_RECORD_JSON(SwitchOnParameters)

// "switch_on_quick": as "switch_on", without the checks.
struct SwitchOnQuickParameters {
    std::string potentiostat;
    PotentiostatCoupling coupling = PotentiostatCoupling::POTENTIOSTATIC;
    double bias = 0;
    std::uint64_t voltage_range_index = 0;
    std::uint64_t compliance_range_index = 0;

    bool operator==(const SwitchOnQuickParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(SwitchOnQuickParameters, (),
                      (potentiostat, coupling, bias, voltage_range_index, compliance_range_index))
OSTREL_DECLARE_RECORD_JSON(SwitchOnQuickParameters)

struct SwitchOffParameters {
    std::string potentiostat;

    bool operator==(const SwitchOffParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(SwitchOffParameters, (), (potentiostat))
OSTREL_DECLARE_RECORD_JSON(SwitchOffParameters)

struct GetPotentiostatStateParameters {
    std::string potentiostat;

    bool operator==(const GetPotentiostatStateParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetPotentiostatStateParameters, (), (potentiostat))
OSTREL_DECLARE_RECORD_JSON(GetPotentiostatStateParameters)

struct BeepParameters {
    double frequency = 0;
    double duration = 0;

    bool operator==(const BeepParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(BeepParameters, (), (frequency, duration))
OSTREL_DECLARE_RECORD_JSON(BeepParameters)

// duration in seconds.
struct SleepParameters {
    double duration = 0;

    bool operator==(const SleepParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(SleepParameters, (), (duration))
OSTREL_DECLARE_RECORD_JSON(SleepParameters)
