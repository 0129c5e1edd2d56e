/*
 * Serialises calibration job parameters to JSON and converts calibration spectra in both
 * directions. Every nested array and object is built on the target value's storage, so the whole
 * result uses one memory resource. A set-calibration-data record writes its value according to
 * data_type. Spectra become an object keyed by frequency text, with real and imaginary parts per
 * entry.
 */
#include "calibrationparameters.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <fmt/format.h>

#include "json_common/cnumbers.hpp"
#include "json_common/complex.hpp"

namespace json = boost::json;

namespace {

json::array indexArray(const std::vector<std::uint64_t>& indexes, const json::storage_ptr& storage)
{
    // Built on the storage passed in, so the array shares the memory resource of the object it is
    // moved into.
    json::array array(storage);
    array.reserve(indexes.size());
    for (const auto index : indexes) {
        array.emplace_back(index);
    }
    return array;
}

} // namespace

void tag_invoke(const json::value_from_tag&, json::value& jv, const CalibrateParametersString& record)
{
    json::array paths(jv.storage());
    paths.reserve(record.paths.size());
    for (const auto& path : record.paths) {
        paths.emplace_back(path);
    }
    // The assignment replaces whatever jv held; its storage is read while building the object,
    // before jv is overwritten.
    jv = json::object({{"calibration_type", record.calibration_type},
                       {"calibration_path", record.calibration_path},
                       {"indexes", indexArray(record.indexes, jv.storage())},
                       {"paths", std::move(paths)}},
                      jv.storage());
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const SetCalibrationDataParameters& record)
{
    json::object data(jv.storage());
    data.emplace("type", record.data_type);
    // An unknown data_type, an empty one included, gives a "data" object with only "type" and no
    // "value".
    if (record.data_type == "float") {
        data.emplace("value", record.float_data);
    } else if (record.data_type == "float_vector") {
        data.emplace("value", json::value_from(record.float_vector_data, jv.storage()));
    } else if (record.data_type == "spectra") {
        data.emplace("value", json::value_from(record.spectra_data, jv.storage()));
    } else if (record.data_type == "string") {
        data.emplace("value", record.string_data);
    }
    jv = json::object({{"calibration_type", record.calibration_type},
                       {"calibration_path", record.calibration_path},
                       {"indexes", indexArray(record.indexes, jv.storage())},
                       {"data", std::move(data)}},
                      jv.storage());
}

namespace boost::json {

void tag_invoke(const value_from_tag&, value& jv, const ::CalibrationSpectra& spectra)
{
    object members(jv.storage());
    members.reserve(spectra.size());
    for (const auto& [frequency, value] : spectra) {
        // "{:.15e}" writes 16 significant digits, so 1000.0 becomes "1.000000000000000e+03"; if
        // two frequencies format to the same text, the later one replaces the earlier.
        members.insert_or_assign(fmt::format("{:.15e}", frequency),
                                 object({{"real", value.real()}, {"imag", value.imag()}}, jv.storage()));
    }
    jv = std::move(members);
}

::CalibrationSpectra tag_invoke(const value_to_tag<::CalibrationSpectra>&, const value& jv)
{
    ::CalibrationSpectra spectra;
    // as_object throws for a value that is not an object; each key is read back as a frequency
    // through CNumbers::stod.
    for (const auto& member : jv.as_object()) {
        const double frequency = CNumbers::stod(std::string(member.key()));
        // NaN has no place in the frequency order.
        if (std::isnan(frequency)) {
            throw std::invalid_argument("invalid stod argument");
        }
        // A repeated frequency keeps the last value, and a member value that does not convert to a
        // complex number throws from value_to.
        spectra.insert_or_assign(frequency, value_to<std::complex<double>>(member.value()));
    }
    return spectra;
}

} // namespace boost::json
