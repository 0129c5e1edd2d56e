/*
 * Shared helpers that let each impedance record's tag_invoke overloads write and read the
 * frequency_range object in one way. Readers first test keys with allNumbers, then convert with
 * number and count, which rely on that test; writers build ranges on the caller's storage so the
 * nested object can be moved into place.
 */
#pragma once

// Pieces shared by the JSON conversions of the impedance parameter records.
// Include only in sources.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "eisparameters.hpp"
#include "json_common/protocol/jsonfields.hpp"

namespace ImpedanceJson {

// Stops at the first key not found as a number; an empty key list returns true.
inline bool allNumbers(const boost::json::object& object, std::span<const std::string_view> keys)
{
    for (const auto key : keys) {
        if (JsonFields::findNumber(object, key) == nullptr) {
            return false;
        }
    }
    return true;
}

// The span views the list's backing array, which lives until the end of the full expression,
// longer than this call.
inline bool allNumbers(const boost::json::object& object, std::initializer_list<std::string_view> keys)
{
    return allNumbers(object, std::span(keys.begin(), keys.size()));
}

// Callers have checked that the member is a number.
inline double number(const boost::json::object& object, std::string_view key)
{
    // object.at throws when the key is absent, so skipping the allNumbers check turns a missing
    // member into an exception.
    return object.at(key).to_number<double>();
}

// Raises not_exact for a negative, fractional or out-of-range count.
inline std::uint64_t count(const boost::json::object& object, std::string_view key)
{
    // A double holding an integer, such as 3.0, is accepted as 3; 2.5 or -1 throws.
    return boost::json::value_to<std::uint64_t>(object.at(key));
}

inline boost::json::object tableRange(const std::vector<EisParametersFrequencyTableEntry>& spectrum,
                                      const boost::json::storage_ptr& storage)
{
    // Entries are built on the caller's storage so the array can move into the range and then into
    // the parent.
    boost::json::array entries(storage);
    entries.reserve(spectrum.size());
    for (const auto& entry : spectrum) {
        entries.push_back(boost::json::value_from(entry, storage));
    }
    boost::json::object range(storage);
    range.reserve(2);
    range.emplace("type", "table");
    range.emplace("spectrum", std::move(entries));
    return range;
}

// Raises the conversion error of the first malformed entry.
template <class Entry>
std::vector<Entry> entriesFromJson(const boost::json::array& array)
{
    std::vector<Entry> entries;
    // On a throwing element the partly filled vector is discarded and nothing is returned.
    entries.reserve(array.size());
    for (const auto& element : array) {
        entries.push_back(boost::json::value_to<Entry>(element));
    }
    return entries;
}

// The range keys that the generated EIS and GEIS records share.
inline constexpr std::array<std::string_view, 10> generateRangeKeys = {
    "min_frequency", "max_frequency", "start_frequency", "points_per_decade_upper", "points_per_decade_lower",
    "pre_duration",  "pre_waves",     "meas_duration",   "meas_waves",              "amplitude"};

template <class R>
boost::json::object generateRange(const R& record, const boost::json::storage_ptr& storage)
{
    boost::json::object range(storage);
    // 11 keys: type plus the 10 of generateRangeKeys.
    range.reserve(11);
    range.emplace("type", "generate");
    range.emplace("min_frequency", record.min_frequency);
    range.emplace("max_frequency", record.max_frequency);
    range.emplace("start_frequency", record.start_frequency);
    range.emplace("points_per_decade_upper", record.points_per_decade_upper);
    range.emplace("points_per_decade_lower", record.points_per_decade_lower);
    range.emplace("pre_duration", record.pre_duration);
    range.emplace("pre_waves", record.pre_waves);
    range.emplace("meas_duration", record.meas_duration);
    range.emplace("meas_waves", record.meas_waves);
    range.emplace("amplitude", record.amplitude);
    return range;
}

// The range must hold every key of generateRangeKeys as a number.
template <class R>
void readGenerateRange(const boost::json::object& range, R& record)
{
    // Works for any record with these members, such as the EIS and GEIS generated records.
    record.min_frequency = number(range, "min_frequency");
    record.max_frequency = number(range, "max_frequency");
    record.start_frequency = number(range, "start_frequency");
    record.points_per_decade_upper = count(range, "points_per_decade_upper");
    record.points_per_decade_lower = count(range, "points_per_decade_lower");
    record.pre_duration = number(range, "pre_duration");
    record.pre_waves = count(range, "pre_waves");
    record.meas_duration = number(range, "meas_duration");
    record.meas_waves = count(range, "meas_waves");
    record.amplitude = number(range, "amplitude");
}

} // namespace ImpedanceJson
