/*
 * Reads a LiveDataRowEis from JSON. The constructor moves its six vectors into place. The value_to
 * hook first checks that all six members are present as arrays and only then converts them, so an
 * incomplete object gives the default, empty row rather than a partly filled one.
 */
#include "livedataroweis_json.hpp"

#include <utility>

#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/protocol/jsonfields.hpp"

LiveDataRowEis::LiveDataRowEis(std::vector<std::vector<double>> impedances, std::vector<std::vector<double>> paths,
                               std::vector<std::vector<double>> pathsWaves,
                               std::vector<std::vector<double>> asyncPaths,
                               std::vector<std::vector<double>> potentiostats, std::vector<double> meta)
    : impedances(std::move(impedances)), paths(std::move(paths)), paths_waves(std::move(pathsWaves)),
      async_paths(std::move(asyncPaths)), potentiostats(std::move(potentiostats)), meta(std::move(meta))
{
}

LiveDataRowEis tag_invoke(const boost::json::value_to_tag<LiveDataRowEis>&, const boost::json::value& jv)
{
    const auto* object = jv.if_object();
    if (object == nullptr) {
        return {};
    }
    // One member missing or not an array, for example an object without "meta", empties the whole
    // row. The types of the elements are left to the conversions below.
    for (const auto* key : {"impedances", "paths", "paths_waves", "async_paths", "potentiostats", "meta"}) {
        if (JsonFields::findArray(*object, key) == nullptr) {
            return {};
        }
    }
    using Lists = std::vector<std::vector<double>>;
    // The members are converted in the constructor's parameter order, so the list here must match
    // it one to one. "paths_waves" goes to pathsWaves and "async_paths" to asyncPaths.
    return {boost::json::value_to<Lists>(object->at("impedances")),
            boost::json::value_to<Lists>(object->at("paths")),
            boost::json::value_to<Lists>(object->at("paths_waves")),
            boost::json::value_to<Lists>(object->at("async_paths")),
            boost::json::value_to<Lists>(object->at("potentiostats")),
            boost::json::value_to<std::vector<double>>(object->at("meta"))};
}
