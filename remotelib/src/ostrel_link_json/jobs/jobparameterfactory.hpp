#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/fwd.hpp>

namespace tinyxml2 {
class XMLElement;
} // namespace tinyxml2

struct MeasurementParameters;

// Rebuilds the typed parameters of a job info by its wire job type name. One
// instance per process, built on first use and only read afterwards, so any
// thread may use it. A name it does not know has no builders.
class JobParameterFactory {
public:
    // From the "parameters" value of a job info; throws the JSON library's
    // conversion error when the value does not fit the job type's record.
    using JsonBuilder = std::function<std::shared_ptr<MeasurementParameters>(const boost::json::value&)>;
    // From the <parameters> element of a job info; never fails, and gives no
    // parameters for the job types whose records are not read from XML.
    using XmlBuilder = std::function<std::shared_ptr<MeasurementParameters>(const tinyxml2::XMLElement*)>;
    using Builders = std::pair<JsonBuilder, XmlBuilder>;

    static const JobParameterFactory& getInstance();

    // The builders of a wire name, or null when the name is not registered.
    const Builders* find(std::string_view jobTypeName) const;

    // Stores the builders of one wire name, replacing an earlier entry.
    void registerBuilder(std::string jobTypeName, Builders jobTypeBuilders);

private:
    JobParameterFactory();

    void registerAllBuilders();

    std::map<std::string, Builders, std::less<>> builders;
};
