#pragma once

#include <complex>

#include <boost/json/fwd.hpp>

namespace boost::json {

// {"real", "imag"}, both floating-point numbers: an integer written without a
// fraction or exponent is refused. Raises the JSON library's conversion error
// when the value is not an object or a member is missing or of another kind.
// Declared here, in the library's own namespace, for argument-dependent lookup.
std::complex<double> tag_invoke(const value_to_tag<std::complex<double>>&, const value& jv);

} // namespace boost::json
