/*
 * Converts the potentiostatic EIS table and generated records to and from JSON, building
 * frequency_range through the shared ImpedanceJson helpers. Readers check that bias and the range
 * members exist before converting, so a missing one gives the default record while a bad count or
 * table entry throws.
 */
#include "eisparameters.hpp"

#include "describedrecord.hpp"
#include "impedancejson.hpp"

// Provides the entry conversion that tableRange and entriesFromJson use for each spectrum element.
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(EisParametersFrequencyTableEntry)

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const EisParametersFrequencyTable& record)
{
    auto& object = jv.emplace_object();
    object.emplace("bias", record.bias);
    // tableRange writes type table and the spectrum array on this object's storage.
    object.emplace("frequency_range", ImpedanceJson::tableRange(record.spectrum, object.storage()));
    writeOptionalDriftCorrection(object, record.drift_correction);
}

EisParametersFrequencyTable tag_invoke(const boost::json::value_to_tag<EisParametersFrequencyTable>&,
                                       const boost::json::value& jv)
{
    const auto& object = jv.as_object();
    // Read before the checks; its value is dropped if the record turns out incomplete.
    const auto driftCorrection = readOptionalDriftCorrection(object);
    const auto* bias = JsonFields::findNumber(object, "bias");
    const auto* range = JsonFields::findObject(object, "frequency_range");
    // A missing range short-circuits to null, so only spectrum needs checking below.
    const auto* spectrum = range != nullptr ? JsonFields::findArray(*range, "spectrum") : nullptr;
    if (bias == nullptr || spectrum == nullptr) {
        return {};
    }
    EisParametersFrequencyTable record;
    record.bias = bias->to_number<double>();
    record.spectrum = ImpedanceJson::entriesFromJson<EisParametersFrequencyTableEntry>(*spectrum);
    record.drift_correction = driftCorrection;
    return record;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const EisParametersGenerate& record)
{
    auto& object = jv.emplace_object();
    object.emplace("bias", record.bias);
    object.emplace("frequency_range", ImpedanceJson::generateRange(record, object.storage()));
    writeOptionalDriftCorrection(object, record.drift_correction);
}

EisParametersGenerate tag_invoke(const boost::json::value_to_tag<EisParametersGenerate>&,
                                 const boost::json::value& jv)
{
    const auto& object = jv.as_object();
    const auto driftCorrection = readOptionalDriftCorrection(object);
    const auto* bias = JsonFields::findNumber(object, "bias");
    const auto* range = JsonFields::findObject(object, "frequency_range");
    // The shared key list matches what readGenerateRange reads, which is its precondition.
    if (bias == nullptr || range == nullptr || !ImpedanceJson::allNumbers(*range, ImpedanceJson::generateRangeKeys)) {
        return {};
    }
    EisParametersGenerate record;
    record.bias = bias->to_number<double>();
    ImpedanceJson::readGenerateRange(*range, record);
    record.drift_correction = driftCorrection;
    return record;
}
