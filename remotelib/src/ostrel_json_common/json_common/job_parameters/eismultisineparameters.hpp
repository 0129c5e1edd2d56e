/*
 * Declares the generated and table multisine parameter records and the table entry, each described
 * with BOOST_DESCRIBE_STRUCT and compared member by member through a defaulted operator==. The two
 * parameter records get hand-written tag_invoke conversions in the matching source because their
 * JSON nests members under frequency_range, while the entry uses the described-record conversion
 * through OSTREL_DECLARE_RECORD_JSON.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/describe/class.hpp>

#include "driftcorrection.hpp"
#include "jsonrecord.hpp"

// Parameter records of the multisine impedance jobs ("eis_multisine" and
// "eis_multisine_table"). Same JSON pattern and reading rules as the EIS records;
// "multisine_wave_in_result" and "drift_correction" follow "frequency_range" at
// the top level, each only when set. The workstation checks every limit.

struct EisMultisineParametersGenerate {
    double bias = 0;
    double min_frequency = 0;
    double max_frequency = 0;
    double start_frequency = 0;
    // Counts are unsigned 64-bit, so the readers accept only exact non-negative integers here.
    std::uint64_t points_per_decade_upper = 0;
    std::uint64_t points_per_decade_lower = 0;
    double pre_duration = 0;
    std::uint64_t pre_waves = 0;
    double amplitude = 0;
    double meas_duration = 0;
    std::uint64_t meas_waves = 0;
    std::uint64_t multisine_pre_waves = 0;
    std::uint64_t multisine_meas_waves = 0;
    std::uint64_t multisine_decades = 0;
    std::uint64_t multisine_starting_harmonic = 0;
    // Unset and false differ: unset omits the key, false writes it.
    std::optional<bool> multisine_wave_in_result;
    std::optional<DriftCorrection> drift_correction;

    // Compares the optionals too, so a failed read equals a default-constructed record.
    bool operator==(const EisMultisineParametersGenerate&) const = default;
};
// Lists all 17 members in declaration order.
BOOST_DESCRIBE_STRUCT(EisMultisineParametersGenerate, (),
                      (bias, min_frequency, max_frequency, start_frequency, points_per_decade_upper,
                       points_per_decade_lower, pre_duration, pre_waves, amplitude, meas_duration, meas_waves,
                       multisine_pre_waves, multisine_meas_waves, multisine_decades, multisine_starting_harmonic,
                       multisine_wave_in_result, drift_correction))

// One excited harmonic of the multisine; a described record.
struct EisMultiSineTableEntry {
    std::uint64_t harmonic = 0;
    double weight = 0;

    bool operator==(const EisMultiSineTableEntry&) const = default;
};
// Only the entry is marked for the described-record conversion; the parameter records are
// converted by the tag_invoke overloads below.
BOOST_DESCRIBE_STRUCT(EisMultiSineTableEntry, (), (harmonic, weight))
OSTREL_DECLARE_RECORD_JSON(EisMultiSineTableEntry)

struct EisMultiSineTable {
    double bias = 0;
    double pre_duration = 0;
    std::uint64_t pre_waves = 0;
    double meas_duration = 0;
    std::uint64_t meas_waves = 0;
    double amplitude = 0;
    double fundamental_frequency = 0;
    // Written as the harmonics array inside frequency_range, in vector order.
    std::vector<EisMultiSineTableEntry> harmonics;
    std::optional<bool> multisine_wave_in_result;
    std::optional<DriftCorrection> drift_correction;

    bool operator==(const EisMultiSineTable&) const = default;
};
BOOST_DESCRIBE_STRUCT(EisMultiSineTable, (),
                      (bias, pre_duration, pre_waves, meas_duration, meas_waves, amplitude, fundamental_frequency,
                       harmonics, multisine_wave_in_result, drift_correction))

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const EisMultisineParametersGenerate& record);
// Reports failure by returning the default record or by throwing, never through a result type.
EisMultisineParametersGenerate tag_invoke(const boost::json::value_to_tag<EisMultisineParametersGenerate>&,
                                          const boost::json::value& jv);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const EisMultiSineTable& record);
EisMultiSineTable tag_invoke(const boost::json::value_to_tag<EisMultiSineTable>&, const boost::json::value& jv);
