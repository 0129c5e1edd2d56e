/*
 * Converts the two multisine impedance records to and from Boost.JSON values through tag_invoke
 * overloads that value_from and value_to find. Writers emit bias, then a nested frequency_range
 * object tagged generate or table, then the optional tail through writeOptionalTail. Readers look
 * up every required member first and return a default record if any is missing; counts and table
 * entries are converted only after that, so their errors propagate as exceptions.
 */
#include "eismultisineparameters.hpp"

#include "describedrecord.hpp"
#include "impedancejson.hpp"

// jsonrecord.hpp expects this definition in exactly one source; the table writer and reader below
// convert each harmonics element through it.
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(EisMultiSineTableEntry)

namespace {

// The optional keys after "frequency_range", each replacing a key of its name.
template <class R>
void writeOptionalTail(boost::json::object& object, const R& record)
{
    // An unset flag leaves the key out, so readWaveInResult gives nullopt again and a round trip
    // keeps the record equal.
    if (record.multisine_wave_in_result) {
        object["multisine_wave_in_result"] = *record.multisine_wave_in_result;
    }
    // Called after the flag, and boost::json::object keeps insertion order, so drift_correction,
    // when written, follows the flag.
    writeOptionalDriftCorrection(object, record.drift_correction);
}

// Set only when the top-level member is a JSON boolean.
std::optional<bool> readWaveInResult(const boost::json::object& object)
{
    // A present member of another kind, such as 1 or "true", is treated like an absent one rather
    // than failing the whole record.
    const auto* found = object.if_contains("multisine_wave_in_result");
    if (found != nullptr && found->is_bool()) {
        return found->get_bool();
    }
    return std::nullopt;
}

} // namespace

// Every nested value is created on the outer object's storage, so moving range into object moves
// it rather than copying it.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const EisMultisineParametersGenerate& record)
{
    auto& object = jv.emplace_object();
    object.emplace("bias", record.bias);
    boost::json::object range(object.storage());
    // Exactly 15 keys follow: type plus the 14 range members; one more would only make the object
    // grow.
    range.reserve(15);
    // The readers here never look at type; the caller's target type decides which record is read.
    range.emplace("type", "generate");
    range.emplace("min_frequency", record.min_frequency);
    range.emplace("max_frequency", record.max_frequency);
    range.emplace("start_frequency", record.start_frequency);
    range.emplace("points_per_decade_upper", record.points_per_decade_upper);
    range.emplace("points_per_decade_lower", record.points_per_decade_lower);
    range.emplace("pre_duration", record.pre_duration);
    range.emplace("pre_waves", record.pre_waves);
    range.emplace("amplitude", record.amplitude);
    range.emplace("meas_duration", record.meas_duration);
    range.emplace("meas_waves", record.meas_waves);
    range.emplace("multisine_pre_waves", record.multisine_pre_waves);
    range.emplace("multisine_meas_waves", record.multisine_meas_waves);
    range.emplace("multisine_decades", record.multisine_decades);
    range.emplace("multisine_starting_harmonic", record.multisine_starting_harmonic);
    object.emplace("frequency_range", std::move(range));
    writeOptionalTail(object, record);
}

// All lookups happen before any member is converted, so a failed check returns the default record
// with nothing partly filled; even a valid flag or drift correction is dropped then.
EisMultisineParametersGenerate tag_invoke(const boost::json::value_to_tag<EisMultisineParametersGenerate>&,
                                          const boost::json::value& jv)
{
    using ImpedanceJson::count;
    using ImpedanceJson::number;
    const auto& object = jv.as_object();
    const auto* bias = JsonFields::findNumber(object, "bias");
    const auto* range = JsonFields::findObject(object, "frequency_range");
    const auto waveInResult = readWaveInResult(object);
    const auto driftCorrection = readOptionalDriftCorrection(object);
    // allNumbers only checks kinds: pre_waves given as 2.5 passes here and then raises not_exact
    // in count below.
    if (bias == nullptr || range == nullptr ||
        !ImpedanceJson::allNumbers(*range, {"min_frequency", "max_frequency", "start_frequency",
                                            "points_per_decade_upper", "points_per_decade_lower", "pre_duration",
                                            "pre_waves", "amplitude", "meas_duration", "meas_waves",
                                            "multisine_pre_waves", "multisine_meas_waves", "multisine_decades",
                                            "multisine_starting_harmonic"})) {
        return {};
    }
    EisMultisineParametersGenerate record;
    record.bias = bias->to_number<double>();
    record.min_frequency = number(*range, "min_frequency");
    record.max_frequency = number(*range, "max_frequency");
    record.start_frequency = number(*range, "start_frequency");
    record.points_per_decade_upper = count(*range, "points_per_decade_upper");
    record.points_per_decade_lower = count(*range, "points_per_decade_lower");
    record.pre_duration = number(*range, "pre_duration");
    record.pre_waves = count(*range, "pre_waves");
    record.amplitude = number(*range, "amplitude");
    record.meas_duration = number(*range, "meas_duration");
    record.meas_waves = count(*range, "meas_waves");
    record.multisine_pre_waves = count(*range, "multisine_pre_waves");
    record.multisine_meas_waves = count(*range, "multisine_meas_waves");
    record.multisine_decades = count(*range, "multisine_decades");
    record.multisine_starting_harmonic = count(*range, "multisine_starting_harmonic");
    record.multisine_wave_in_result = waveInResult;
    record.drift_correction = driftCorrection;
    return record;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const EisMultiSineTable& record)
{
    auto& object = jv.emplace_object();
    object.emplace("bias", record.bias);
    // Built first so it can be moved into range; an empty vector writes an empty array.
    boost::json::array harmonics(object.storage());
    harmonics.reserve(record.harmonics.size());
    for (const auto& entry : record.harmonics) {
        harmonics.push_back(boost::json::value_from(entry, object.storage()));
    }
    boost::json::object range(object.storage());
    range.reserve(8);
    range.emplace("type", "table");
    range.emplace("fundamental_frequency", record.fundamental_frequency);
    range.emplace("pre_duration", record.pre_duration);
    range.emplace("pre_waves", record.pre_waves);
    range.emplace("meas_duration", record.meas_duration);
    range.emplace("meas_waves", record.meas_waves);
    range.emplace("amplitude", record.amplitude);
    range.emplace("harmonics", std::move(harmonics));
    object.emplace("frequency_range", std::move(range));
    writeOptionalTail(object, record);
}

EisMultiSineTable tag_invoke(const boost::json::value_to_tag<EisMultiSineTable>&, const boost::json::value& jv)
{
    using ImpedanceJson::count;
    using ImpedanceJson::number;
    const auto& object = jv.as_object();
    const auto* bias = JsonFields::findNumber(object, "bias");
    const auto* range = JsonFields::findObject(object, "frequency_range");
    const auto waveInResult = readWaveInResult(object);
    const auto driftCorrection = readOptionalDriftCorrection(object);
    // Looking up harmonics only when range exists means a non-null harmonics implies a non-null
    // range, which the check below relies on when it dereferences range.
    const auto* harmonics = range != nullptr ? JsonFields::findArray(*range, "harmonics") : nullptr;
    if (bias == nullptr || harmonics == nullptr ||
        !ImpedanceJson::allNumbers(*range, {"fundamental_frequency", "pre_duration", "pre_waves", "meas_duration",
                                            "meas_waves", "amplitude"})) {
        return {};
    }
    EisMultiSineTable record;
    record.bias = bias->to_number<double>();
    record.pre_duration = number(*range, "pre_duration");
    record.pre_waves = count(*range, "pre_waves");
    record.meas_duration = number(*range, "meas_duration");
    record.meas_waves = count(*range, "meas_waves");
    record.amplitude = number(*range, "amplitude");
    record.fundamental_frequency = number(*range, "fundamental_frequency");
    // Entries are converted last, after every scalar check, so a malformed entry throws instead of
    // giving the default record.
    record.harmonics = ImpedanceJson::entriesFromJson<EisMultiSineTableEntry>(*harmonics);
    record.multisine_wave_in_result = waveInResult;
    record.drift_correction = driftCorrection;
    return record;
}
