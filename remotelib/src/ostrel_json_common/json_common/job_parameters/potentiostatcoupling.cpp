/*
 * Converts PotentiostatCoupling to and from JSON by enumerator name using Boost.Describe.
 */
#include "potentiostatcoupling.hpp"

#include <boost/describe/enum_to_string.hpp>
#include <boost/json/error.hpp>

#include "json_common/protocol/jsonfields.hpp"

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, PotentiostatCoupling coupling)
{
    // A value without a name, such as static_cast<PotentiostatCoupling>(7), is written as the
    // integer 7, which the reader then rejects as not_string.
    if (const char* name = potentiostatCouplingName(coupling)) {
        jv = name;
    } else {
        jv = static_cast<std::int64_t>(coupling);
    }
}

boost::system::result<PotentiostatCoupling> tag_invoke(const boost::json::try_value_to_tag<PotentiostatCoupling>&,
                                                        const boost::json::value& jv)
{
    boost::system::error_code ec;
    const auto* text = jv.if_string();
    if (text == nullptr) {
        // Static so the source location the error code points to outlives this call.
        static constexpr auto location = BOOST_CURRENT_LOCATION;
        ec.assign(boost::json::error::not_string, &location);
        return ec;
    }
    // Compared as a whole, so a name followed by a NUL and more text does not match.
    if (const auto coupling = JsonFields::enumFromName<PotentiostatCoupling>(JsonFields::view(*text))) {
        return *coupling;
    }
    static constexpr auto location = BOOST_CURRENT_LOCATION;
    ec.assign(boost::json::error::unknown_name, &location);
    return ec;
}

const char* potentiostatCouplingName(PotentiostatCoupling coupling)
{
    // Passing nullptr as the default makes an undescribed value yield null.
    return boost::describe::enum_to_string(coupling, nullptr);
}
