#pragma once

#include <cstdint>

#include <boost/describe/enum.hpp>
#include <boost/json/fwd.hpp>
#include <boost/system/result.hpp>

// How a switched-on potentiostat is operated; every later technique runs in this
// mode (galvanostatic: set values are currents). FRA_PROBE switches to internal
// feedback, for an FRA probe only.
enum class PotentiostatCoupling : std::int32_t {
    POTENTIOSTATIC = 0,
    GALVANOSTATIC = 1,
    FRA_PROBE = 2,
};
BOOST_DESCRIBE_ENUM(PotentiostatCoupling, POTENTIOSTATIC, GALVANOSTATIC, FRA_PROBE)

// Written as the enumerator's name, a value without a name as its signed integer.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, PotentiostatCoupling coupling);

// Only a string equal to a name as a whole: else not_string or unknown_name.
boost::system::result<PotentiostatCoupling> tag_invoke(const boost::json::try_value_to_tag<PotentiostatCoupling>&,
                                                        const boost::json::value& jv);

// The enumerator's name, or null for a value without one.
const char* potentiostatCouplingName(PotentiostatCoupling coupling);
