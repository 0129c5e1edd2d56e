#pragma once

#include <vector>

#include <boost/json/fwd.hpp>

// Conversion polynomial of a channel, signal path or potentiostat, lowest order
// first. The default {0.0, 1.0} (offset 0, factor 1) is the identity.
struct UserPolynomial {
    std::vector<double> coefficients{0.0, 1.0};

    bool operator==(const UserPolynomial&) const = default;
};

// Lexicographic over the coefficients; a pair that compares unordered (NaN)
// ends the comparison with neither polynomial less.
bool operator<(const UserPolynomial& left, const UserPolynomial& right);

// A JSON array of the coefficients.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const UserPolynomial& polynomial);

// An array gives its entries as doubles, raising not_number for an entry that is
// not a number; an empty array or a value of any other kind gives the default.
UserPolynomial tag_invoke(const boost::json::value_to_tag<UserPolynomial>&, const boost::json::value& jv);
