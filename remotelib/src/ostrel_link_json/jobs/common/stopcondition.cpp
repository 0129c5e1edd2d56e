/*
 * Implements the stop conditions declared in the header and the factory that rebuilds them from a
 * job info. Each condition is a StopCondition over one parameter record and a type name,
 * instantiated here for six types, and writes its record out as a JSON object or an XML element.
 * The factory maps each type name to two builders, one reading a JSON "parameters" value and one
 * reading an XML <parameters> element, both ending in the same constructor. A name is looked up
 * with find, and the caller picks the builder for its format.
 */
#include "stopcondition.hpp"

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/job_parameters/describedrecord.hpp"
#include "ostrel_link_json/xml/xmlrecordelements.hpp"

// The conversions declared with OSTREL_DECLARE_RECORD_JSON in the header, defined once here for
// each parameter record.
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(InRangeStopConditionParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(IntegratingLimitStopConditionParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(MaxLimitStopConditionParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(MinLimitStopConditionParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(MinMaxLimitStopConditionParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(StabilityToleranceLimitStopConditionParameters)

template <class P, const char* const* Type>
StopCondition<P, Type>::StopCondition(const P& parameters) : parameters(parameters)
{
}

// The same text the factory registers under, so a type name written out finds its builders when
// read back.
template <class P, const char* const* Type>
const std::string& StopCondition<P, Type>::getType() const
{
    return staticNameText<Type>();
}

template <class P, const char* const* Type>
boost::json::object StopCondition<P, Type>::getParameterObject() const
{
    // Moving out of jv hands over the converted members without copying them.
    auto jv = boost::json::value_from(parameters);
    return std::move(jv.as_object());
}

template <class P, const char* const* Type>
void StopCondition<P, Type>::serialize(tinyxml2::XMLElement* parent) const
{
    // The parent is dereferenced, so it must not be null; stopConditionFromXml reads the
    // <parameters> child back with readRecordElements.
    auto* element = parent->InsertNewChildElement("stop-condition");
    element->InsertNewChildElement("type")->SetText(*Type);
    OXml::appendRecordElements(*element->InsertNewChildElement("parameters"), parameters);
}

// These match the header's extern declarations, so only these six StopCondition types exist
// outside this file.
template class StopCondition<InRangeStopConditionParameters, &StopConditionTypes::in_range>;
template class StopCondition<IntegratingLimitStopConditionParameters, &StopConditionTypes::integrating>;
template class StopCondition<MaxLimitStopConditionParameters, &StopConditionTypes::max>;
template class StopCondition<MinLimitStopConditionParameters, &StopConditionTypes::min>;
template class StopCondition<MinMaxLimitStopConditionParameters, &StopConditionTypes::min_max>;
template class StopCondition<StabilityToleranceLimitStopConditionParameters, &StopConditionTypes::stability_tolerance>;

namespace {

// Every field is required; the record's own conversion raises the first failure.
template <class P, const char* const* Type>
std::shared_ptr<AbstractStopCondition> stopConditionFromJson(const boost::json::value& parameters)
{
    // A conversion error from value_to is not caught here and reaches the caller.
    return std::make_shared<StopCondition<P, Type>>(boost::json::value_to<P>(parameters));
}

// Texts start empty and doubles at zero; a missing or unreadable child leaves its field so.
template <class P, const char* const* Type>
std::shared_ptr<AbstractStopCondition> stopConditionFromXml(const tinyxml2::XMLElement* parameters)
{
    P record{};
    // A <stop-condition> without <parameters> still gives a condition, with every field at its
    // default.
    if (parameters != nullptr) {
        OXml::readRecordElements(*parameters, record);
    }
    return std::make_shared<StopCondition<P, Type>>(record);
}

} // namespace

const StopConditionFactory& StopConditionFactory::getInstance()
{
    // Never destroyed: job infos may still be read while the process shuts down.
    static const StopConditionFactory* const instance = new StopConditionFactory();
    return *instance;
}

namespace {

// Made as the library is loaded, not by the first job info read (a transport
// thread's, perhaps), which a fork taken meanwhile would leave half made in the child.
[[maybe_unused]] const StopConditionFactory& stopConditionFactoryMadeAtLoad = StopConditionFactory::getInstance();

} // namespace

// The transparent comparator looks the view up without building a string; the pointer stays valid
// because the map is filled only by the constructor of an instance that is never destroyed.
const StopConditionFactory::Builders* StopConditionFactory::find(std::string_view typeName) const
{
    const auto found = builders.find(typeName);
    return found == builders.end() ? nullptr : &found->second;
}

template <class P, const char* const* Type>
void StopConditionFactory::registerStopConditionInFactory()
{
    builders.insert_or_assign(staticNameText<Type>(),
                              Builders{&stopConditionFromJson<P, Type>, &stopConditionFromXml<P, Type>});
}

// A new condition type needs its record, an instantiation here and in the header, and a line here.
StopConditionFactory::StopConditionFactory()
{
    registerStopConditionInFactory<InRangeStopConditionParameters, &StopConditionTypes::in_range>();
    registerStopConditionInFactory<IntegratingLimitStopConditionParameters, &StopConditionTypes::integrating>();
    registerStopConditionInFactory<MaxLimitStopConditionParameters, &StopConditionTypes::max>();
    registerStopConditionInFactory<MinLimitStopConditionParameters, &StopConditionTypes::min>();
    registerStopConditionInFactory<MinMaxLimitStopConditionParameters, &StopConditionTypes::min_max>();
    registerStopConditionInFactory<StabilityToleranceLimitStopConditionParameters,
                                   &StopConditionTypes::stability_tolerance>();
}
