#include "jobinfo_xml.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tinyxml2.h>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/jsonfields.hpp"
#include "ostrel_link_json/jobs/common/stopcondition.hpp"
#include "ostrel_link_json/jobs/jobparameterfactory.hpp"
#include "ostrel_link_json/jobs/parameter_object_json.hpp"
#include "ostrel_link_json/xml/xmlnumbertext.hpp"
#include "ostrel_link_json/xml/xmlrecordelements.hpp"

using tinyxml2::XMLElement;

namespace {

void appendTextElement(XMLElement& parent, const char* name, std::string_view text)
{
    OXml::setText(*parent.InsertNewChildElement(name), text);
}

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

// The text of the first child of that name; empty when there is no child or it has no text.
std::string childText(const XMLElement& parent, const char* name)
{
    const XMLElement* child = parent.FirstChildElement(name);
    return child != nullptr ? OXml::textOf(*child).value_or("") : "";
}

void appendParameterElement(XMLElement& parent, const ErrorParameter& parameter)
{
    XMLElement& element = *parent.InsertNewChildElement("parameter");
    switch (parameter.index()) {
    case 0:
        element.SetAttribute("type", "bool");
        element.SetText(boolText(std::get<0>(parameter)));
        break;
    case 1:
        element.SetAttribute("type", "double");
        element.SetText(OXml::significant17NumberText(std::get<1>(parameter)).c_str());
        break;
    case 2:
        element.SetAttribute("type", "int");
        element.SetText(std::get<2>(parameter));
        break;
    case 3:
        element.SetAttribute("type", "uint");
        element.SetText(std::get<3>(parameter));
        break;
    default:
        element.SetAttribute("type", "string");
        OXml::setText(element, std::get<4>(parameter));
        break;
    }
}

// Appends the parameter the element holds; a type it does not know or a text
// that does not convert adds nothing. A string without text is the empty
// string, so that the later parameters keep their placeholders.
void readParameter(const XMLElement& element, std::vector<ErrorParameter>& parameters)
{
    const char* type = element.Attribute("type");
    if (type == nullptr) {
        return;
    }
    const std::string_view kind(type);
    if (kind == "bool") {
        bool value = false;
        if (element.QueryBoolText(&value) == tinyxml2::XML_SUCCESS) {
            parameters.emplace_back(std::in_place_index<0>, value);
        }
    } else if (kind == "double") {
        double value = 0.0;
        if (OXml::readNumberText(element.GetText(), value)) {
            parameters.emplace_back(std::in_place_index<1>, value);
        }
    } else if (kind == "int") {
        std::int64_t value = 0;
        if (element.QueryInt64Text(&value) == tinyxml2::XML_SUCCESS) {
            parameters.emplace_back(std::in_place_index<2>, value);
        }
    } else if (kind == "uint") {
        std::uint64_t value = 0;
        if (element.QueryUnsigned64Text(&value) == tinyxml2::XML_SUCCESS) {
            parameters.emplace_back(std::in_place_index<3>, value);
        }
    } else if (kind == "string") {
        parameters.emplace_back(std::in_place_index<4>, OXml::textOf(element).value_or(""));
    }
}

// Only when the type is known and the element has content; otherwise null.
std::shared_ptr<MeasurementParameters> typedParametersFromXml(std::string_view type, const XMLElement* element)
{
    if (type.empty() || element == nullptr || element->NoChildren()) {
        return nullptr;
    }
    const auto* builders = JobParameterFactory::getInstance().find(type);
    return builders != nullptr ? builders->second(element) : nullptr;
}

// The first entry of a name wins; entries without name or value are skipped.
std::map<std::string, std::string> metaFromXml(const XMLElement* meta)
{
    std::map<std::string, std::string> entries;
    if (meta == nullptr) {
        return entries;
    }
    for (const XMLElement* entry = meta->FirstChildElement("entry"); entry != nullptr;
         entry = entry->NextSiblingElement("entry")) {
        auto name = OXml::textAttributeOf(*entry, "name");
        auto value = OXml::textAttributeOf(*entry, "value");
        if (name && value) {
            entries.try_emplace(std::move(*name), std::move(*value));
        }
    }
    return entries;
}

// A later option of a name replaces an earlier one; options without a name or
// a boolean value are skipped, other names have no effect.
JobOptions optionsFromXml(const XMLElement* options)
{
    JobOptions read;
    if (options == nullptr) {
        return read;
    }
    for (const XMLElement* option = options->FirstChildElement("option"); option != nullptr;
         option = option->NextSiblingElement("option")) {
        const char* name = option->Attribute("name");
        bool value = false;
        if (name == nullptr || option->QueryBoolAttribute("value", &value) != tinyxml2::XML_SUCCESS) {
            continue;
        }
        const std::string_view flag(name);
        if (flag == "bypass_queue") {
            read.bypass_queue = value;
        } else if (flag == "discard_result_data") {
            read.discard_result_data = value;
        }
    }
    return read;
}

} // namespace

void appendJobInfoElement(const JobInfo& jobInfo, XMLElement& parent)
{
    XMLElement& element = *parent.InsertNewChildElement("job-info");
    appendTextElement(element, "job-id", jobInfo.job_id);
    appendTextElement(element, "status", jobStatusToString(jobInfo.status));
    appendTextElement(element, "status-detail", jobStatusDetailToString(jobInfo.status_detail));
    appendTextElement(element, "created", jobInfo.created);
    appendTextElement(element, "started", jobInfo.started);
    appendTextElement(element, "ended", jobInfo.ended);
    appendTextElement(element, "type", jobInfo.type);

    if (jobInfo.parameters) {
        OXml::XmlWriteContext parametersContext{*element.GetDocument()};
        jobInfo.parameters->serialize(parametersContext);
        if (parametersContext.element != nullptr) {
            element.InsertEndChild(parametersContext.element);
        }
    }

    XMLElement& stopConditions = *element.InsertNewChildElement("stop-conditions");
    for (const auto& condition : jobInfo.stop_conditions) {
        if (condition) {
            condition->serialize(&stopConditions);
        }
    }

    XMLElement& meta = *element.InsertNewChildElement("meta");
    for (const auto& [name, value] : jobInfo.job_meta) {
        XMLElement& entry = *meta.InsertNewChildElement("entry");
        OXml::setTextAttribute(entry, "name", name);
        OXml::setTextAttribute(entry, "value", value);
    }

    appendJobOptionsElement(jobInfo.options, element);
    appendTextElement(element, "message", jobInfo.error.getMessageFormatted());
    appendLastErrorElement(jobInfo.error, element);
}

void appendJobOptionsElement(const JobOptions& options, XMLElement& parent)
{
    XMLElement& element = *parent.InsertNewChildElement("options");
    const auto appendOption = [&](const char* name, bool value) {
        XMLElement& option = *element.InsertNewChildElement("option");
        option.SetAttribute("name", name);
        option.SetAttribute("value", boolText(value));
    };
    appendOption("bypass_queue", options.bypass_queue);
    appendOption("discard_result_data", options.discard_result_data);
}

void appendLastErrorElement(const ErrorObject& error, XMLElement& parent)
{
    XMLElement& element = *parent.InsertNewChildElement("last-error");
    element.InsertNewChildElement("number")->SetText(static_cast<std::uint64_t>(error.code));
    appendTextElement(element, "code", errorCodeName(error.code));
    appendTextElement(element, "message", error.message);
    XMLElement& parameters = *element.InsertNewChildElement("message-parameters");
    for (const auto& parameter : error.message_parameters) {
        appendParameterElement(parameters, parameter);
    }
}

JobInfo jobInfoFromXml(const XMLElement& element)
{
    // A status or detail that names no enumerator keeps the value of a default job info.
    const JobInfo defaults;
    const auto status = JsonFields::enumFromName<JobStatusEnum>(childText(element, "status")).value_or(defaults.status);
    const auto statusDetail = JsonFields::enumFromName<JobStatusDetailEnum>(childText(element, "status-detail"))
                                  .value_or(defaults.status_detail);
    const std::string type = childText(element, "type");

    std::vector<std::shared_ptr<AbstractStopCondition>> stopConditions;
    if (const XMLElement* conditions = element.FirstChildElement("stop-conditions")) {
        stopConditions = stopConditionsFromXml(*conditions);
    }
    const XMLElement* lastError = element.FirstChildElement("last-error");
    ErrorObject error =
        lastError != nullptr ? lastErrorFromXml(*lastError) : ErrorFactory::makeError<ErrorCodeEnum::UNKNOWN_ERR>();

    return JobInfo(childText(element, "job-id"), status, statusDetail, childText(element, "created"),
                   childText(element, "started"), childText(element, "ended"),
                   metaFromXml(element.FirstChildElement("meta")), std::move(error), type,
                   typedParametersFromXml(type, element.FirstChildElement("parameters")), std::move(stopConditions),
                   optionsFromXml(element.FirstChildElement("options")));
}

ErrorObject lastErrorFromXml(const XMLElement& element)
{
    const XMLElement* code = element.FirstChildElement("code");
    if (code == nullptr) {
        return ErrorFactory::makeError<ErrorCodeEnum::UNKNOWN_ERR>();
    }
    ErrorObject error;
    error.code = errorCodeFromName(OXml::textOf(*code).value_or(""));
    error.message = childText(element, "message");
    if (const XMLElement* parameters = element.FirstChildElement("message-parameters")) {
        for (const XMLElement* parameter = parameters->FirstChildElement("parameter"); parameter != nullptr;
             parameter = parameter->NextSiblingElement("parameter")) {
            readParameter(*parameter, error.message_parameters);
        }
    }
    return error;
}

std::vector<std::shared_ptr<AbstractStopCondition>> stopConditionsFromXml(const XMLElement& element)
{
    std::vector<std::shared_ptr<AbstractStopCondition>> conditions;
    for (const XMLElement* condition = element.FirstChildElement("stop-condition"); condition != nullptr;
         condition = condition->NextSiblingElement("stop-condition")) {
        const XMLElement* type = condition->FirstChildElement("type");
        const XMLElement* parameters = condition->FirstChildElement("parameters");
        const auto name = type != nullptr ? OXml::textOf(*type) : std::nullopt;
        if (!name || parameters == nullptr) {
            continue;
        }
        const auto* builders = StopConditionFactory::getInstance().find(*name);
        if (builders == nullptr) {
            continue;
        }
        if (auto built = builders->second(parameters)) {
            conditions.push_back(std::move(built));
        }
    }
    return conditions;
}
