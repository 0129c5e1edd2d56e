/*
 * Converts an impedance configuration to and from a JSON object of three text members; writing
 * emits all three, and reading falls back to an empty text for each member on its own.
 */
#include "impedanceconfiguration.hpp"

#include "json_common/protocol/jsonfields.hpp"

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ImpedanceConfiguration& config)
{
    auto& object = jv.emplace_object();
    // One slot is reserved for each of the three emplaces below.
    object.reserve(3);
    object.emplace("numerator", config.numerator);
    object.emplace("denominator", config.denominator);
    object.emplace("impedance_name", config.impedance_name);
}

ImpedanceConfiguration tag_invoke(const boost::json::value_to_tag<ImpedanceConfiguration>&,
                                  const boost::json::value& jv)
{
    const auto* object = jv.if_object();
    if (object == nullptr) {
        return {};
    }
    return {JsonFields::textOrEmpty(*object, "numerator"), JsonFields::textOrEmpty(*object, "denominator"),
            JsonFields::textOrEmpty(*object, "impedance_name")};
}
