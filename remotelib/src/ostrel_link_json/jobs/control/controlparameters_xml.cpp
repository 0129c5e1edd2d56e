/*
 * Gives the control-job parameter records their <parameters> XML forms. The macros generate
 * readers and writers for most records, and these reach the coupling through the
 * setElementText/readElementText overloads here. SetHardwarePropertyParameters is written by hand
 * because its value is a variant of bool, 32-bit integer, double and text. Writing turns the held
 * alternative into plain text. Reading guesses the alternative back from that text in a fixed
 * order, so text that looks like a number or a bool word comes back as that type.
 */
#include "controlparameters_xml.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "json_common/protocol/jsonfields.hpp"
#include "ostrel_link_json/jobs/parameter_record_xml.hpp"
#include "ostrel_link_json/xml/xmlnumbertext.hpp"

// The coupling's element text, found by argument-dependent lookup from the
// record element helpers.
void setElementText(tinyxml2::XMLElement& element, PotentiostatCoupling coupling)
{
    // A coupling without a name leaves the element empty, and reading an empty element keeps the
    // record's coupling.
    if (const char* name = potentiostatCouplingName(coupling)) {
        element.SetText(name);
    }
}

// Only a whole name counts; any other text, and no text, keep the coupling.
void readElementText(const tinyxml2::XMLElement& element, PotentiostatCoupling& coupling)
{
    if (const char* text = element.GetText()) {
        coupling = JsonFields::enumFromName<PotentiostatCoupling>(text).value_or(coupling);
    }
}

// Each macro line defines what the matching declaration in controlparameters_xml.hpp declares, so
// the two lists must name the same records.
OSTREL_DEFINE_PARAMETER_RECORD_XML(SwitchOnParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(SwitchOnQuickParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(SwitchOffParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(GetPotentiostatStateParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(BeepParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(SleepParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(GetAdcStateParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(SetBiasParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(SetCableOptionsParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(MeasureIntegralParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(GetHardwarePropertyParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(SetDateTimeParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(SetLedColorParameters)

OSTREL_DEFINE_PARAMETER_RECORD_WITHOUT_XML(SetVoltageRangeParameters)
OSTREL_DEFINE_PARAMETER_RECORD_WITHOUT_XML(SetActiveCurrentRangesParameters)
OSTREL_DEFINE_PARAMETER_RECORD_WITHOUT_XML(SetActiveGainsParameters)
OSTREL_DEFINE_PARAMETER_RECORD_WITHOUT_XML(SetFirmwareUpdateParameters)
OSTREL_DEFINE_PARAMETER_RECORD_WITHOUT_XML(SetHardwareSettingsParameters)

namespace {

std::string propertyValueText(const HardwarePropertyValue& value)
{
    // There is one overload per variant alternative, and std::visit picks the one for the held
    // type; adding an alternative to HardwarePropertyValue needs an overload here, or the call
    // does not compile.
    struct Text {
        std::string operator()(bool flag) const { return flag ? "true" : "false"; }
        std::string operator()(std::int32_t number) const { return std::to_string(number); }
        std::string operator()(double number) const { return OXml::shortestNumberText(number); }
        std::string operator()(const std::string& text) const { return text; }
    };
    return std::visit(Text{}, value);
}

// An optional sign and decimal digits, nothing else.
bool isIntegerText(std::string_view text)
{
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        text.remove_prefix(1);
    }
    // A lone sign is false once the prefix is removed: "-12" and "+7" pass, while "-", "" and
    // "1.5" do not.
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

HardwarePropertyValue propertyValueOfText(std::string_view text)
{
    // Only these exact spellings are bools; "tRue" falls through to the number and text checks.
    constexpr std::array<std::string_view, 3> trueWords{"true", "True", "TRUE"};
    constexpr std::array<std::string_view, 3> falseWords{"false", "False", "FALSE"};
    if (std::ranges::find(trueWords, text) != trueWords.end()) {
        return true;
    }
    if (std::ranges::find(falseWords, text) != falseWords.end()) {
        return false;
    }
    if (isIntegerText(text)) {
        // from_chars takes no "+"; the sign was checked above.
        const auto digits = text.front() == '+' ? text.substr(1) : text;
        std::int32_t number = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // from_chars reports an error for values outside int32, such as "3000000000", and that
        // text then falls through to the double reading.
        if (error == std::errc{} && end == digits.data() + digits.size()) {
            return number;
        }
    }
    // Integers beyond 32 bits read as doubles, as they do from JSON.
    double number = 0;
    // The copy gives the null-terminated string that c_str needs, which a string_view does not
    // guarantee.
    if (OXml::readWholeNumberText(std::string(text).c_str(), number)) {
        return number;
    }
    // Anything not taken above is kept verbatim as text.
    return std::string(text);
}

} // namespace

void writeParametersElement(OXml::XmlWriteContext& context, const SetHardwarePropertyParameters& record)
{
    auto* element = context.document.NewElement("parameters");
    OXml::setText(*element->InsertNewChildElement("uri"), record.uri);
    OXml::setText(*element->InsertNewChildElement("key"), record.key);
    // The text carries no type, so the reader recovers it only by the order in
    // propertyValueOfText: the string "42" comes back as integer 42, and the string "true" as bool
    // true.
    OXml::setText(*element->InsertNewChildElement("value"), propertyValueText(record.value));
    context.element = element;
}

// A missing child leaves that member unchanged.
void readParametersElement(const tinyxml2::XMLElement& element, SetHardwarePropertyParameters& record)
{
    if (const auto* uri = element.FirstChildElement("uri")) {
        OXml::readElementText(*uri, record.uri);
    }
    if (const auto* key = element.FirstChildElement("key")) {
        OXml::readElementText(*key, record.key);
    }
    if (const auto* value = element.FirstChildElement("value")) {
        // A value element without text is read from the empty text.
        record.value = propertyValueOfText(OXml::textOf(*value).value_or(""));
    }
}

// This explicit instantiation compiles SerializableParameterStruct for this record in this file.
template struct SerializableParameterStruct<SetHardwarePropertyParameters>;
