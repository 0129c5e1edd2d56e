#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/describe/class.hpp>
#include <boost/json/fwd.hpp>

#include "json_common/job_parameters/jsonrecord.hpp"
#include "ostrel_link_json/jobs/jobnames.hpp"

namespace tinyxml2 {
class XMLElement;
} // namespace tinyxml2

// A condition on which the workstation ends a running DC job early. Conditions
// are shared between Python, jobs and job infos.
class AbstractStopCondition {
public:
    // Virtual, so that a condition may be released through any owner of its base.
    virtual ~AbstractStopCondition() = default;

    virtual const std::string& getType() const = 0;
    // The parameter record with one member per field, in field order.
    virtual boost::json::object getParameterObject() const = 0;
    // Appends <stop-condition> with <type> and <parameters> to the parent.
    virtual void serialize(tinyxml2::XMLElement* parent) const = 0;
};

struct InRangeStopConditionParameters {
    std::string for_dimension;
    double minimum = 0;
    double maximum = 0;
};
BOOST_DESCRIBE_STRUCT(InRangeStopConditionParameters, (), (for_dimension, minimum, maximum))
OSTREL_DECLARE_RECORD_JSON(InRangeStopConditionParameters)

struct IntegratingLimitStopConditionParameters {
    std::string for_dimension;
    std::string over_dimension;
    double maximum = 0;
};
BOOST_DESCRIBE_STRUCT(IntegratingLimitStopConditionParameters, (), (for_dimension, over_dimension, maximum))
OSTREL_DECLARE_RECORD_JSON(IntegratingLimitStopConditionParameters)

struct MaxLimitStopConditionParameters {
    std::string for_dimension;
    double maximum = 0;
};
BOOST_DESCRIBE_STRUCT(MaxLimitStopConditionParameters, (), (for_dimension, maximum))
OSTREL_DECLARE_RECORD_JSON(MaxLimitStopConditionParameters)

struct MinLimitStopConditionParameters {
    std::string for_dimension;
    double minimum = 0;
};
BOOST_DESCRIBE_STRUCT(MinLimitStopConditionParameters, (), (for_dimension, minimum))
OSTREL_DECLARE_RECORD_JSON(MinLimitStopConditionParameters)

struct MinMaxLimitStopConditionParameters {
    std::string for_dimension;
    double minimum = 0;
    double maximum = 0;
};
BOOST_DESCRIBE_STRUCT(MinMaxLimitStopConditionParameters, (), (for_dimension, minimum, maximum))
OSTREL_DECLARE_RECORD_JSON(MinMaxLimitStopConditionParameters)

struct StabilityToleranceLimitStopConditionParameters {
    std::string for_dimension;
    double stability_tolerance = 0;
    double minimum_duration = 0;
};
BOOST_DESCRIBE_STRUCT(StabilityToleranceLimitStopConditionParameters, (),
                      (for_dimension, stability_tolerance, minimum_duration))
OSTREL_DECLARE_RECORD_JSON(StabilityToleranceLimitStopConditionParameters)

// The one implementation: a parameter record P under the type name *Type. The
// six instances are compiled once, in stopcondition.cpp.
template <class P, const char* const* Type>
class StopCondition final : public AbstractStopCondition {
public:
    explicit StopCondition(const P& parameters);

    const std::string& getType() const override;
    boost::json::object getParameterObject() const override;
    void serialize(tinyxml2::XMLElement* parent) const override;

private:
    P parameters;
};

extern template class StopCondition<InRangeStopConditionParameters, &StopConditionTypes::in_range>;
extern template class StopCondition<IntegratingLimitStopConditionParameters, &StopConditionTypes::integrating>;
extern template class StopCondition<MaxLimitStopConditionParameters, &StopConditionTypes::max>;
extern template class StopCondition<MinLimitStopConditionParameters, &StopConditionTypes::min>;
extern template class StopCondition<MinMaxLimitStopConditionParameters, &StopConditionTypes::min_max>;
extern template class StopCondition<StabilityToleranceLimitStopConditionParameters,
                                    &StopConditionTypes::stability_tolerance>;

// Rebuilds stop conditions of a job info by type name. One instance per process,
// built on first use and only read afterwards, so any thread may use it.
class StopConditionFactory {
public:
    // From the "parameters" value of one JSON array element; throws the JSON
    // library's conversion error when the value does not fit the record.
    using JsonBuilder = std::function<std::shared_ptr<AbstractStopCondition>(const boost::json::value&)>;
    // From the <parameters> child of one <stop-condition>; never fails.
    using XmlBuilder = std::function<std::shared_ptr<AbstractStopCondition>(const tinyxml2::XMLElement*)>;
    using Builders = std::pair<JsonBuilder, XmlBuilder>;

    static const StopConditionFactory& getInstance();

    // The builders of a type name, or null when the name is not registered.
    const Builders* find(std::string_view typeName) const;

private:
    StopConditionFactory();

    // Registers *Type with the builders of StopCondition<P, Type>, replacing an earlier entry.
    template <class P, const char* const* Type>
    void registerStopConditionInFactory();

    std::map<std::string, Builders, std::less<>> builders;
};
