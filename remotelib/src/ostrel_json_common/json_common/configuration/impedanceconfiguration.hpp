#pragma once

#include <string>

#include <boost/json/fwd.hpp>

// An impedance as the quotient of two channels, named by their locators.
struct ImpedanceConfiguration {
    std::string numerator;
    std::string denominator;
    std::string impedance_name;

    bool operator==(const ImpedanceConfiguration&) const = default;
};

// {"numerator", "denominator", "impedance_name"}, always all three.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ImpedanceConfiguration& config);

// Never fails: a text that is missing or not a string stays empty, and a value
// that is not an object gives three empty texts.
ImpedanceConfiguration tag_invoke(const boost::json::value_to_tag<ImpedanceConfiguration>&,
                                  const boost::json::value& jv);
