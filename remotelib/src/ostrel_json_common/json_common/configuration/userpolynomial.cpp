/*
 * Converts a conversion polynomial to and from a JSON array and orders polynomials. Reading throws
 * on an entry that is not a number, and falls back to the identity for an empty array.
 */
#include "userpolynomial.hpp"

#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const UserPolynomial& polynomial)
{
    auto& array = jv.emplace_array();
    array.reserve(polynomial.coefficients.size());
    for (const double coefficient : polynomial.coefficients) {
        array.emplace_back(coefficient);
    }
}

UserPolynomial tag_invoke(const boost::json::value_to_tag<UserPolynomial>&, const boost::json::value& jv)
{
    const auto* array = jv.if_array();
    if (array == nullptr || array->empty()) {
        return {};
    }
    UserPolynomial polynomial;
    // The default already holds {0.0, 1.0}, so it is cleared first; otherwise [2.0] would read as
    // {0.0, 1.0, 2.0}.
    polynomial.coefficients.clear();
    polynomial.coefficients.reserve(array->size());
    for (const auto& entry : *array) {
        polynomial.coefficients.push_back(boost::json::value_to<double>(entry));
    }
    return polynomial;
}

bool operator<(const UserPolynomial& left, const UserPolynomial& right)
{
    const auto& a = left.coefficients;
    const auto& b = right.coefficients;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] < b[i]) {
            return true;
        }
        if (a[i] != b[i]) {
            return false;
        }
    }
    // When one is a prefix of the other, the shorter is less: {0, 1} < {0, 1, 0}.
    return a.size() < b.size();
}
