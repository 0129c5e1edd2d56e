#pragma once

#include <vector>

#include <boost/json/fwd.hpp>

// One impedance point of a running job: per group one value list for each entry
// of the header's group, in header order, and the meta values ordered like the
// header's meta columns. paths_waves holds each synchronous path's wave, empty
// where an earlier row already carried that wave.
struct LiveDataRowEis {
    std::vector<std::vector<double>> impedances;
    std::vector<std::vector<double>> paths;
    std::vector<std::vector<double>> paths_waves;
    std::vector<std::vector<double>> async_paths;
    std::vector<std::vector<double>> potentiostats;
    std::vector<double> meta;

    LiveDataRowEis() = default;
    LiveDataRowEis(std::vector<std::vector<double>> impedances, std::vector<std::vector<double>> paths,
                   std::vector<std::vector<double>> pathsWaves, std::vector<std::vector<double>> asyncPaths,
                   std::vector<std::vector<double>> potentiostats, std::vector<double> meta);
};

// The empty row unless all six members are arrays; raises the JSON library's
// conversion error for an inner value that is not an array or not a number.
LiveDataRowEis tag_invoke(const boost::json::value_to_tag<LiveDataRowEis>&, const boost::json::value& jv);
