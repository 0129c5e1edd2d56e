#pragma once

#include <complex>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "calibrationtypes.hpp"

// Parameter records of the calibrate job and of the set-calibration-data service
// job. Both are only written: no job information rebuilds them from JSON.

// Calibration spectra: a complex value per frequency, by ascending frequency.
using CalibrationSpectra = std::map<double, std::complex<double>>;

// The calibrate job's parameters as sent, the calibration type as the
// workstation names it ("dc"). Path, indexes and paths mean what the
// workstation makes of them for the calibration type.
struct CalibrateParametersString {
    std::string calibration_type;
    std::string calibration_path;
    std::vector<std::uint64_t> indexes;
    std::vector<std::string> paths;

    bool operator==(const CalibrateParametersString&) const = default;
};

// The calibrate job's parameters as callers give them; no JSON form of its own.
struct CalibrateParameters {
    CalibrationTypesEnum calibration_type = CalibrationTypesEnum::DUMP;
    std::string calibration_path;
    std::vector<std::uint64_t> indexes;
    std::vector<std::string> paths;

    bool operator==(const CalibrateParameters&) const = default;
};

// One piece of calibration data to store. Only the value member that data_type
// names ("float", "float_vector", "spectra" or "string") is sent.
struct SetCalibrationDataParameters {
    std::string calibration_type;
    std::string calibration_path;
    std::vector<std::uint64_t> indexes;
    std::string data_type;
    double float_data = 0;
    std::vector<double> float_vector_data;
    CalibrationSpectra spectra_data;
    std::string string_data;

    bool operator==(const SetCalibrationDataParameters&) const = default;
};

// {"calibration_type", "calibration_path", "indexes", "paths"}, all four always.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const CalibrateParametersString& record);

// {"calibration_type", "calibration_path", "indexes", "data": {"type", "value"}};
// a data_type other than the four texts writes no "value".
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const SetCalibrationDataParameters& record);

namespace boost::json {

// One member per frequency, by ascending frequency, keyed "{:.15e}"
// (1000 as 1.000000000000000e+03), each {"real", "imag"}. Frequencies that print
// alike share one member, which keeps the place of the first and the value of
// the last. Declared in the library's namespace for argument-dependent lookup.
void tag_invoke(const value_from_tag&, value& jv, const ::CalibrationSpectra& spectra);

// Reads each key as a frequency with std::stod's rules in the "C" locale (" 1000 Hz"
// and "1e3" give 1000); a later key of the same frequency replaces an earlier
// one. Raises the JSON library's conversion error for a value that is not an
// object or a malformed complex value, std::invalid_argument "invalid stod
// argument" for a key with no number at its start or one that reads as NaN, and
// std::out_of_range "stod argument out of range" for one that does not fit.
::CalibrationSpectra tag_invoke(const value_to_tag<::CalibrationSpectra>&, const value& jv);

} // namespace boost::json
