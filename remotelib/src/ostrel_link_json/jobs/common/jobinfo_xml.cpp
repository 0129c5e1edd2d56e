/*
 * Writes a JobInfo as a <job-info> XML element and reads one back, using tinyxml2 with OXml
 * helpers for text and attributes. appendJobInfoElement writes each member as a child;
 * jobInfoFromXml finds children by name, so their order does not matter when reading. Reading
 * raises nothing of its own: missing children give empty texts or defaults. Anything it cannot
 * take, such as an enumerator name that names nothing or an unknown stop condition or parameters
 * type, is noted in left_out. The <left-out> children written from a JobInfo's notes are read back
 * first, so a file's own notes follow those it was written with.
 */
#include "jobinfo_xml.hpp"

#include <cstddef>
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
    // The child is created in the parent's document and its text set through OXml::setText.
    OXml::setText(*parent.InsertNewChildElement(name), text);
}

const char* boolText(bool value)
{
    // Spelled out as words so that QueryBoolText and QueryBoolAttribute read it back.
    return value ? "true" : "false";
}

// The text of the first child of that name; empty when there is no child or it has no text.
std::string childText(const XMLElement& parent, const char* name)
{
    const XMLElement* child = parent.FirstChildElement(name);
    // A missing child and a child without text both give "".
    return child != nullptr ? OXml::textOf(*child).value_or("") : "";
}

void appendParameterElement(XMLElement& parent, const ErrorParameter& parameter)
{
    XMLElement& element = *parent.InsertNewChildElement("parameter");
    // The variant index picks the type attribute that readParameter reverses: 0 bool, 1 double, 2
    // int, 3 uint, and the default string.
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
    // An element without a type attribute adds nothing, and neither does an unknown one such as
    // "float".
    const char* type = element.Attribute("type");
    if (type == nullptr) {
        return;
    }
    const std::string_view kind(type);
    if (kind == "bool") {
        bool value = false;
        if (element.QueryBoolText(&value) == tinyxml2::XML_SUCCESS) {
            // in_place_index picks the alternative by position, matching the index
            // appendParameterElement wrote.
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

// Only when the type is known and the element has content; otherwise null,
// and a <parameters> with content is noted as left out.
std::shared_ptr<MeasurementParameters> typedParametersFromXml(std::string_view type, const XMLElement* element,
                                                              std::vector<LeftOutPart>& leftOut)
{
    // An absent or empty <parameters> gives null without a note.
    if (element == nullptr || element->NoChildren()) {
        return nullptr;
    }
    if (type.empty()) {
        leftOut.push_back({"parameters", "<parameters> comes without the <type> of its job"});
        return nullptr;
    }
    const auto* builders = JobParameterFactory::getInstance().find(type);
    // The second builder of the pair is handed the element; a type without a builder and a builder
    // returning null get the same note.
    auto parameters = builders != nullptr ? builders->second(element) : nullptr;
    if (parameters == nullptr) {
        leftOut.push_back({"parameters", "<parameters> is of the job type " + quotedText(type) +
                                             ", whose parameters this library cannot read from XML"});
    }
    return parameters;
}

// The first entry of a name wins; entries without name or value are skipped.
// Both are noted as left out.
std::map<std::string, std::string> metaFromXml(const XMLElement* meta, std::vector<LeftOutPart>& leftOut)
{
    std::map<std::string, std::string> entries;
    if (meta == nullptr) {
        return entries;
    }
    std::size_t index = 0;
    // index counts only <entry> children, and it is the number in the notes.
    for (const XMLElement* entry = meta->FirstChildElement("entry"); entry != nullptr;
         entry = entry->NextSiblingElement("entry"), ++index) {
        auto name = OXml::textAttributeOf(*entry, "name");
        auto value = OXml::textAttributeOf(*entry, "value");
        if (!name || !value) {
            leftOut.push_back({"job_meta", "<meta> <entry>[" + std::to_string(index) + "] lacks its name or its value"});
        } else if (!entries.try_emplace(*name, std::move(*value)).second) {
            leftOut.push_back({"job_meta", "<meta> <entry>[" + std::to_string(index) + "] repeats the name " +
                                               quotedText(*name) + ": its value is left out"});
        }
    }
    return entries;
}

// A later option of a name replaces an earlier one; options without a name or
// a boolean value are skipped and noted as left out, other names have no effect.
JobOptions optionsFromXml(const XMLElement* options, std::vector<LeftOutPart>& leftOut)
{
    JobOptions read;
    if (options == nullptr) {
        return read;
    }
    std::size_t index = 0;
    for (const XMLElement* option = options->FirstChildElement("option"); option != nullptr;
         option = option->NextSiblingElement("option"), ++index) {
        const char* name = option->Attribute("name");
        bool value = false;
        // A missing name, or a value attribute that is missing or not a boolean, gives a note with
        // the option's position among the <option> siblings.
        if (name == nullptr || option->QueryBoolAttribute("value", &value) != tinyxml2::XML_SUCCESS) {
            leftOut.push_back(
                {"options", "<options> <option>[" + std::to_string(index) + "] lacks its name or a boolean value"});
            continue;
        }
        const std::string_view flag(name);
        // Names other than these two are ignored without a note.
        if (flag == "bypass_queue") {
            read.bypass_queue = value;
        } else if (flag == "discard_result_data") {
            read.discard_result_data = value;
        }
    }
    return read;
}

// The enumerator the child names; a text that names none is noted as left out.
template <class E>
E enumeratorFromXml(const XMLElement& parent, const char* name, const char* member, E fallback,
                    std::vector<LeftOutPart>& leftOut)
{
    const std::string text = childText(parent, name);
    // Unlike the JSON reading, an absent or empty child gives the fallback silently.
    if (text.empty()) {
        return fallback;
    }
    const auto found = JsonFields::enumFromName<E>(text);
    if (!found) {
        // The member is the JSON name, such as "status_detail", while the description names the
        // element, <status-detail>.
        leftOut.push_back({member, "<" + std::string(name) + "> names none of its values: " + quotedText(text)});
    }
    return found.value_or(fallback);
}

// What the job information the file was written from had left out, as its
// <left-out> children say, so that a file keeps it as a snapshot gave it.
std::vector<LeftOutPart> leftOutFromXml(const XMLElement& element)
{
    std::vector<LeftOutPart> leftOut;
    for (const XMLElement* part = element.FirstChildElement("left-out"); part != nullptr;
         part = part->NextSiblingElement("left-out")) {
        auto member = OXml::textAttributeOf(*part, "member");
        // A <left-out> without a member attribute is dropped; one without text keeps an empty
        // description.
        if (member) {
            leftOut.push_back({std::move(*member), OXml::textOf(*part).value_or("")});
        }
    }
    return leftOut;
}

} // namespace

void appendJobInfoElement(const JobInfo& jobInfo, XMLElement& parent)
{
    XMLElement& element = *parent.InsertNewChildElement("job-info");
    // Every scalar member is written, even when empty; status and detail go through
    // jobStatusToString and jobStatusDetailToString.
    appendTextElement(element, "job-id", jobInfo.job_id);
    appendTextElement(element, "status", jobStatusToString(jobInfo.status));
    appendTextElement(element, "status-detail", jobStatusDetailToString(jobInfo.status_detail));
    appendTextElement(element, "created", jobInfo.created);
    appendTextElement(element, "started", jobInfo.started);
    appendTextElement(element, "ended", jobInfo.ended);
    appendTextElement(element, "type", jobInfo.type);

    if (jobInfo.parameters) {
        // The parameters write themselves into a context tied to this document; only an element
        // they produce is attached.
        OXml::XmlWriteContext parametersContext{*element.GetDocument()};
        jobInfo.parameters->serialize(parametersContext);
        if (parametersContext.element != nullptr) {
            element.InsertEndChild(parametersContext.element);
        }
    }

    // <stop-conditions> is written even when there are none; null entries are skipped.
    XMLElement& stopConditions = *element.InsertNewChildElement("stop-conditions");
    for (const auto& condition : jobInfo.stop_conditions) {
        if (condition) {
            condition->serialize(&stopConditions);
        }
    }

    XMLElement& meta = *element.InsertNewChildElement("meta");
    // job_meta is a std::map, so entries come out sorted by name without repeats.
    for (const auto& [name, value] : jobInfo.job_meta) {
        XMLElement& entry = *meta.InsertNewChildElement("entry");
        OXml::setTextAttribute(entry, "name", name);
        OXml::setTextAttribute(entry, "value", value);
    }

    // Both options are written whatever their values.
    appendJobOptionsElement(jobInfo.options, element);
    // The formatted message is not read back by jobInfoFromXml; the error comes from <last-error>.
    appendTextElement(element, "message", jobInfo.error.getMessageFormatted());
    appendLastErrorElement(jobInfo.error, element);
    // Each note becomes a <left-out> element that leftOutFromXml reads back.
    for (const LeftOutPart& part : jobInfo.left_out) {
        XMLElement& leftOut = *element.InsertNewChildElement("left-out");
        OXml::setTextAttribute(leftOut, "member", part.member);
        OXml::setText(leftOut, part.description);
    }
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
    // <number> holds the numeric code; lastErrorFromXml reads the name in <code> instead.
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
    // Notes from the file come first; those made during this reading are appended after them.
    std::vector<LeftOutPart> leftOut = leftOutFromXml(element);
    // A status or detail that names no enumerator keeps the value of a default job info.
    const JobInfo defaults;
    const auto status = enumeratorFromXml(element, "status", "status", defaults.status, leftOut);
    const auto statusDetail = enumeratorFromXml(element, "status-detail", "status_detail", defaults.status_detail, leftOut);
    const std::string type = childText(element, "type");

    std::vector<std::shared_ptr<AbstractStopCondition>> stopConditions;
    if (const XMLElement* conditions = element.FirstChildElement("stop-conditions")) {
        stopConditions = stopConditionsFromXml(*conditions, leftOut);
    }
    const XMLElement* lastError = element.FirstChildElement("last-error");
    // A file without <last-error> reads as UNKNOWN_ERR, not as no error.
    ErrorObject error =
        lastError != nullptr ? lastErrorFromXml(*lastError) : ErrorFactory::makeError<ErrorCodeEnum::UNKNOWN_ERR>();

    // The type is read above first, since the parameters builder is chosen by it.
    auto parameters = typedParametersFromXml(type, element.FirstChildElement("parameters"), leftOut);
    auto meta = metaFromXml(element.FirstChildElement("meta"), leftOut);
    const JobOptions options = optionsFromXml(element.FirstChildElement("options"), leftOut);
    // Missing children give empty texts; the job id is taken as written, with no check.
    JobInfo info(childText(element, "job-id"), status, statusDetail, childText(element, "created"),
                 childText(element, "started"), childText(element, "ended"), meta, std::move(error), type,
                 std::move(parameters), std::move(stopConditions), options);
    info.left_out = std::move(leftOut);
    return info;
}

ErrorObject lastErrorFromXml(const XMLElement& element)
{
    const XMLElement* code = element.FirstChildElement("code");
    if (code == nullptr) {
        // Without <code> the error is UNKNOWN_ERR, and its message and parameters are not read.
        return ErrorFactory::makeError<ErrorCodeEnum::UNKNOWN_ERR>();
    }
    ErrorObject error;
    // A <code> without text hands "" to errorCodeFromName.
    error.code = errorCodeFromName(OXml::textOf(*code).value_or(""));
    error.message = childText(element, "message");
    if (const XMLElement* parameters = element.FirstChildElement("message-parameters")) {
        for (const XMLElement* parameter = parameters->FirstChildElement("parameter"); parameter != nullptr;
             parameter = parameter->NextSiblingElement("parameter")) {
            // Parameters are read in order; those readParameter rejects are left out, so later
            // ones move forward.
            readParameter(*parameter, error.message_parameters);
        }
    }
    return error;
}

std::vector<std::shared_ptr<AbstractStopCondition>> stopConditionsFromXml(const XMLElement& element,
                                                                          std::vector<LeftOutPart>& leftOut)
{
    std::vector<std::shared_ptr<AbstractStopCondition>> conditions;
    std::size_t index = 0;
    for (const XMLElement* condition = element.FirstChildElement("stop-condition"); condition != nullptr;
         condition = condition->NextSiblingElement("stop-condition"), ++index) {
        // index counts only <stop-condition> children, so the path matches their position among
        // them.
        const std::string path = "<stop-condition>[" + std::to_string(index) + "]";
        const XMLElement* type = condition->FirstChildElement("type");
        const XMLElement* parameters = condition->FirstChildElement("parameters");
        // A <type> without text counts as missing.
        const auto name = type != nullptr ? OXml::textOf(*type) : std::nullopt;
        if (!name || parameters == nullptr) {
            leftOut.push_back({"stop_conditions", path + " lacks its <type> or its <parameters>"});
            continue;
        }
        const auto* builders = StopConditionFactory::getInstance().find(*name);
        if (builders == nullptr) {
            leftOut.push_back({"stop_conditions", path + " is of the type " + quotedText(*name) +
                                                      ", which this library has no class for"});
            continue;
        }
        // A null result from the XML builder drops the condition without a note.
        if (auto built = builders->second(parameters)) {
            conditions.push_back(std::move(built));
        }
    }
    return conditions;
}
