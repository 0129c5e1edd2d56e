/*
 * Reads and writes the optional drift_correction member of a record's JSON object, using the enum
 * names as the JSON texts.
 */
#include "driftcorrection.hpp"

#include "json_common/protocol/jsonfields.hpp"

std::optional<DriftCorrection> readOptionalDriftCorrection(const boost::json::object& object)
{
    return JsonFields::enumMember<DriftCorrection>(object, "drift_correction");
}

void writeOptionalDriftCorrection(boost::json::object& object, const std::optional<DriftCorrection>& value)
{
    if (!value) {
        return;
    }
    // Starts as FULL, so any value other than OFF or DC_ONLY is written as FULL.
    const char* name = "FULL";
    if (*value == DriftCorrection::OFF) {
        name = "OFF";
    } else if (*value == DriftCorrection::DC_ONLY) {
        name = "DC_ONLY";
    }
    object["drift_correction"] = name;
}
