#pragma once

#include <complex>

#include <boost/json/fwd.hpp>

namespace boost::json {

// {"real", "imag"}, both numbers, 1 read as 1.0. Raises the JSON library's
// conversion error when the value is not an object or a member is missing or
// not a number.
// Declared here, in the library's own namespace, for argument-dependent lookup.
std::complex<double> tag_invoke(const value_to_tag<std::complex<double>>&, const value& jv);

} // namespace boost::json
