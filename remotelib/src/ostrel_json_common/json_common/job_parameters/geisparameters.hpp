#pragma once

#include <optional>
#include <vector>

#include <boost/describe/class.hpp>

#include "driftcorrection.hpp"
#include "eisparameters.hpp"

// Parameter records of the galvanostatic impedance jobs ("geis_va" and
// "geis_va_table"): the EIS records with a current bias, plus the two limits of
// the current amplitude, which travel at the top level between "bias" and
// "frequency_range". Reading rules as for the EIS records.

struct GeisVaParametersFrequencyTable {
    double bias = 0;
    double minimum_current_amplitude = 0;
    double maximum_current_amplitude = 0;
    std::vector<EisParametersFrequencyTableEntry> spectrum;
    std::optional<DriftCorrection> drift_correction;

    bool operator==(const GeisVaParametersFrequencyTable&) const = default;
};
BOOST_DESCRIBE_STRUCT(GeisVaParametersFrequencyTable, (),
                      (bias, minimum_current_amplitude, maximum_current_amplitude, spectrum, drift_correction))

struct GeisVaParametersGenerate {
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
    // The AC voltage peak amplitude.
    double amplitude = 0;
    double minimum_current_amplitude = 0;
    double maximum_current_amplitude = 0;
    std::optional<DriftCorrection> drift_correction;

    bool operator==(const GeisVaParametersGenerate&) const = default;
};
BOOST_DESCRIBE_STRUCT(GeisVaParametersGenerate, (),
                      (bias, min_frequency, max_frequency, start_frequency, points_per_decade_upper,
                       points_per_decade_lower, pre_duration, pre_waves, meas_duration, meas_waves, amplitude,
                       minimum_current_amplitude, maximum_current_amplitude, drift_correction))

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const GeisVaParametersFrequencyTable& record);
GeisVaParametersFrequencyTable tag_invoke(const boost::json::value_to_tag<GeisVaParametersFrequencyTable>&,
                                          const boost::json::value& jv);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const GeisVaParametersGenerate& record);
GeisVaParametersGenerate tag_invoke(const boost::json::value_to_tag<GeisVaParametersGenerate>&,
                                    const boost::json::value& jv);
