#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/describe/class.hpp>

#include "driftcorrection.hpp"
#include "jsonrecord.hpp"

// Parameter records of the potentiostatic impedance jobs ("eis" and "eis_table").
// Their "parameters" carry the bias at the top level, the frequencies in the
// nested "frequency_range" object and the drift correction last, when set.
// Readers give the default record, silently, when a top-level or range member is
// missing or of another kind, but raise the JSON library's conversion error for
// a count that is not an exact unsigned integer or a malformed table entry.

// One frequency point of a table; a described record.
struct EisParametersFrequencyTableEntry {
    double frequency = 0;
    double amplitude = 0;
    double pre_duration = 0;
    std::uint64_t pre_waves = 0;
    double meas_duration = 0;
    std::uint64_t meas_waves = 0;

    bool operator==(const EisParametersFrequencyTableEntry&) const = default;
};
BOOST_DESCRIBE_STRUCT(EisParametersFrequencyTableEntry, (),
                      (frequency, amplitude, pre_duration, pre_waves, meas_duration, meas_waves))
OSTREL_DECLARE_RECORD_JSON(EisParametersFrequencyTableEntry)

struct EisParametersFrequencyTable {
    double bias = 0;
    std::vector<EisParametersFrequencyTableEntry> spectrum;
    std::optional<DriftCorrection> drift_correction;

    bool operator==(const EisParametersFrequencyTable&) const = default;
};
BOOST_DESCRIBE_STRUCT(EisParametersFrequencyTable, (), (bias, spectrum, drift_correction))

struct EisParametersGenerate {
    double bias = 0;
    double min_frequency = 0;
    double max_frequency = 0;
    double start_frequency = 0;
    std::uint64_t points_per_decade_upper = 0;
    std::uint64_t points_per_decade_lower = 0;
    double pre_duration = 0;
    std::uint64_t pre_waves = 0;
    double meas_duration = 0;
    std::uint64_t meas_waves = 0;
    double amplitude = 0;
    std::optional<DriftCorrection> drift_correction;

    bool operator==(const EisParametersGenerate&) const = default;
};
BOOST_DESCRIBE_STRUCT(EisParametersGenerate, (),
                      (bias, min_frequency, max_frequency, start_frequency, points_per_decade_upper,
                       points_per_decade_lower, pre_duration, pre_waves, meas_duration, meas_waves, amplitude,
                       drift_correction))

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const EisParametersFrequencyTable& record);
EisParametersFrequencyTable tag_invoke(const boost::json::value_to_tag<EisParametersFrequencyTable>&,
                                       const boost::json::value& jv);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const EisParametersGenerate& record);
EisParametersGenerate tag_invoke(const boost::json::value_to_tag<EisParametersGenerate>&,
                                 const boost::json::value& jv);
