#pragma once

#include <cstdint>
#include <vector>

#include <boost/json/fwd.hpp>

// A preview fragment of the waves being recorded: the samples from offset on of
// waves full_wave_size samples long, one fragment per synchronous path.
struct LiveDataWavesEis {
    std::uint64_t offset = 0;
    std::uint64_t full_wave_size = 0;
    std::vector<std::vector<double>> paths_waves;

    LiveDataWavesEis() = default;
    LiveDataWavesEis(std::vector<std::vector<double>> pathsWaves, std::uint64_t offset, std::uint64_t fullWaveSize);
    LiveDataWavesEis(std::uint64_t offset, std::uint64_t fullWaveSize, std::vector<std::vector<double>> pathsWaves);
};

// The default record unless "paths_waves" is an array. "offset" and
// "full_wave_size" read as 0 when missing or not numbers and raise not_exact
// when not an exact unsigned integer; a malformed wave raises as well.
LiveDataWavesEis tag_invoke(const boost::json::value_to_tag<LiveDataWavesEis>&, const boost::json::value& jv);
