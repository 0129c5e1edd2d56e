/*
 * Reads a LiveDataWavesEis preview fragment from JSON. The two constructors take the same three
 * values in different orders and fill the same members. The value_to hook requires "paths_waves"
 * to be an array, converts it, and then reads both counts through countOrZero. A missing count
 * therefore becomes 0 while the waves still load.
 */
#include "livedatawaveseis_json.hpp"

#include <string_view>
#include <utility>

#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/protocol/jsonfields.hpp"

LiveDataWavesEis::LiveDataWavesEis(std::vector<std::vector<double>> pathsWaves, std::uint64_t offset,
                                   std::uint64_t fullWaveSize)
    : offset(offset), full_wave_size(fullWaveSize), paths_waves(std::move(pathsWaves))
{
}

LiveDataWavesEis::LiveDataWavesEis(std::uint64_t offset, std::uint64_t fullWaveSize,
                                   std::vector<std::vector<double>> pathsWaves)
    : offset(offset), full_wave_size(fullWaveSize), paths_waves(std::move(pathsWaves))
{
}

namespace {

// A key that is absent or whose value is not a number gives 0, so {"offset": "5"} reads as offset
// 0. A number is converted by value_to.
std::uint64_t countOrZero(const boost::json::object& object, std::string_view key)
{
    const auto* number = JsonFields::findNumber(object, key);
    return number != nullptr ? boost::json::value_to<std::uint64_t>(*number) : 0;
}

} // namespace

LiveDataWavesEis tag_invoke(const boost::json::value_to_tag<LiveDataWavesEis>&, const boost::json::value& jv)
{
    const auto* object = jv.if_object();
    if (object == nullptr) {
        return {};
    }
    const auto* waves = object->if_contains("paths_waves");
    if (waves == nullptr || !waves->is_array()) {
        return {};
    }
    // The waves are converted before the counts are looked up, so a malformed wave raises even
    // when both counts are well formed.
    auto pathsWaves = boost::json::value_to<std::vector<std::vector<double>>>(*waves);
    const auto offset = countOrZero(*object, "offset");
    const auto fullWaveSize = countOrZero(*object, "full_wave_size");
    return {std::move(pathsWaves), offset, fullWaveSize};
}
