#include "complex.hpp"

#include <string_view>

#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>

namespace boost::json {

namespace {

// A missing member raises size_mismatch, as the generic conversion does for a
// record member; any number is taken, 1 as 1.0, and any other kind raises not_number.
double floatingMember(const object& members, std::string_view key)
{
    const value* member = members.if_contains(key);
    if (member == nullptr) {
        static constexpr auto location = BOOST_CURRENT_LOCATION;
        system::error_code ec;
        ec.assign(error::size_mismatch, &location);
        throw system::system_error(ec);
    }
    return member->to_number<double>();
}

} // namespace

std::complex<double> tag_invoke(const value_to_tag<std::complex<double>>&, const value& jv)
{
    const object& members = jv.as_object();
    const double real = floatingMember(members, "real");
    const double imag = floatingMember(members, "imag");
    return {real, imag};
}

} // namespace boost::json
