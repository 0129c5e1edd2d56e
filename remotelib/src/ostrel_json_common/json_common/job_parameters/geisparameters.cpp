/*
 * Converts the galvanostatic GEIS records to and from JSON, reusing the EIS range helpers and
 * adding the two current-amplitude limits beside bias. The two anonymous helpers write and read
 * those three top-level numbers for either record type, so every writer emits bias and the limits
 * before frequency_range and the optional drift correction.
 */
#include "geisparameters.hpp"

#include "impedancejson.hpp"

namespace {

// Returns a reference into jv so the caller appends frequency_range after the three numbers,
// keeping that key order.
template <class R>
boost::json::object& writeCurrentBias(boost::json::value& jv, const R& record)
{
    auto& object = jv.emplace_object();
    object.emplace("bias", record.bias);
    object.emplace("minimum_current_amplitude", record.minimum_current_amplitude);
    object.emplace("maximum_current_amplitude", record.maximum_current_amplitude);
    return object;
}

// The three top-level numbers; false when one is missing or not a number.
template <class R>
bool readCurrentBias(const boost::json::object& object, R& record)
{
    // Checks all three before assigning, so on failure the record is left untouched.
    if (!ImpedanceJson::allNumbers(object, {"bias", "minimum_current_amplitude", "maximum_current_amplitude"})) {
        return false;
    }
    record.bias = ImpedanceJson::number(object, "bias");
    record.minimum_current_amplitude = ImpedanceJson::number(object, "minimum_current_amplitude");
    record.maximum_current_amplitude = ImpedanceJson::number(object, "maximum_current_amplitude");
    return true;
}

} // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const GeisVaParametersFrequencyTable& record)
{
    auto& object = writeCurrentBias(jv, record);
    object.emplace("frequency_range", ImpedanceJson::tableRange(record.spectrum, object.storage()));
    writeOptionalDriftCorrection(object, record.drift_correction);
}

GeisVaParametersFrequencyTable tag_invoke(const boost::json::value_to_tag<GeisVaParametersFrequencyTable>&,
                                          const boost::json::value& jv)
{
    const auto& object = jv.as_object();
    const auto driftCorrection = readOptionalDriftCorrection(object);
    const auto* range = JsonFields::findObject(object, "frequency_range");
    const auto* spectrum = range != nullptr ? JsonFields::findArray(*range, "spectrum") : nullptr;
    // Created before the check because readCurrentBias fills it in place.
    GeisVaParametersFrequencyTable record;
    // The spectrum test comes first and short-circuits, so readCurrentBias runs only when a
    // spectrum array exists; either failure returns a fresh default record.
    if (spectrum == nullptr || !readCurrentBias(object, record)) {
        return {};
    }
    record.spectrum = ImpedanceJson::entriesFromJson<EisParametersFrequencyTableEntry>(*spectrum);
    record.drift_correction = driftCorrection;
    return record;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const GeisVaParametersGenerate& record)
{
    auto& object = writeCurrentBias(jv, record);
    object.emplace("frequency_range", ImpedanceJson::generateRange(record, object.storage()));
    writeOptionalDriftCorrection(object, record.drift_correction);
}

GeisVaParametersGenerate tag_invoke(const boost::json::value_to_tag<GeisVaParametersGenerate>&,
                                    const boost::json::value& jv)
{
    const auto& object = jv.as_object();
    const auto driftCorrection = readOptionalDriftCorrection(object);
    const auto* range = JsonFields::findObject(object, "frequency_range");
    // The range is validated before the current numbers; either failure yields the default record,
    // so the order only decides which lookups run.
    if (range == nullptr || !ImpedanceJson::allNumbers(*range, ImpedanceJson::generateRangeKeys)) {
        return {};
    }
    GeisVaParametersGenerate record;
    if (!readCurrentBias(object, record)) {
        return {};
    }
    // The check above meets readGenerateRange's precondition; counts may still throw.
    ImpedanceJson::readGenerateRange(*range, record);
    record.drift_correction = driftCorrection;
    return record;
}
