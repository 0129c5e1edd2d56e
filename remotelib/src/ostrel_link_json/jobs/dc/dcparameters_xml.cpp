/*
 * Gives the DC technique records their XML forms: the macros cover most of them, and
 * WaveParameters is handled by hand. Writing puts each scalar in its own child as
 * 17-significant-digit text, with repetitions in decimal digits. The value list follows, joined by
 * ";" inside one CDATA block. Reading takes each scalar child that is present. It replaces the
 * value list only when every entry parses, so a malformed list leaves the record's list as it was.
 */
#include "dcparameters_xml.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel_link_json/jobs/parameter_record_xml.hpp"
#include "ostrel_link_json/xml/xmlnumbertext.hpp"

OSTREL_DEFINE_PARAMETER_RECORD_XML(CvParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(AcCvParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(DpvParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(FastCyclingParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(NpvParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(OcvParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(PogaParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(RampParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(SteadyStairsParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(SwvParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(WaveFileParameters)

namespace {

void appendNumber17(tinyxml2::XMLElement& parent, const char* name, double value)
{
    // Seventeen significant digits are enough for every double to read back as the same value.
    parent.InsertNewChildElement(name)->SetText(OXml::significant17NumberText(value).c_str());
}

template <class T>
void readChild(const tinyxml2::XMLElement& parent, const char* name, T& value)
{
    // An absent child leaves the member as it was.
    if (const auto* child = parent.FirstChildElement(name)) {
        OXml::readElementText(*child, value);
    }
}

constexpr std::string_view BLANKS = " \t\r\n";

// The entries of the list between the ";", each exactly one number with
// blanks around it allowed; nothing when one is not, a text of blanks only
// the empty list.
std::optional<std::vector<double>> valuesOfText(std::string_view text)
{
    std::vector<double> values;
    // Blank or empty text is the empty list; without this early return, the split below would see
    // one empty entry and reject it.
    if (text.find_first_not_of(BLANKS) == std::string_view::npos) {
        return values;
    }
    // The bound includes size, so text ending in ";" yields a final empty entry. For example, "1;"
    // fails, "1; 2 " gives 1 and 2, and "1;;2" fails.
    for (std::size_t start = 0; start <= text.size();) {
        // With no further ";", find returns npos and the entry runs to the end of the text.
        const std::size_t end = std::min(text.find(';', start), text.size());
        std::string_view entry = text.substr(start, end - start);
        start = end + 1;
        entry.remove_prefix(std::min(entry.find_first_not_of(BLANKS), entry.size()));
        // For an entry that is already empty, npos + 1 wraps to 0 and nothing more is removed.
        entry.remove_suffix(entry.size() - (entry.find_last_not_of(BLANKS) + 1));
        double value = 0;
        // The whole entry must be consumed, so "2x" or "1 2" rejects the list.
        if (entry.empty() || OXml::readGeneralNumberPrefix(entry, value) != entry.size()) {
            return std::nullopt;
        }
        values.push_back(value);
    }
    return values;
}

} // namespace

// The element order differs from the member order: the value list comes last,
// as one CDATA block of 17-digit numbers separated by ";".
void writeParametersElement(OXml::XmlWriteContext& context, const WaveParameters& record)
{
    auto* element = context.document.NewElement("parameters");
    appendNumber17(*element, "output_data_rate", record.output_data_rate);
    appendNumber17(*element, "value_rate", record.value_rate);
    element->InsertNewChildElement("repetitions")->SetText(OXml::decimalText(record.repetitions).c_str());
    appendNumber17(*element, "current_range", record.current_range);
    appendNumber17(*element, "bias", record.bias);

    std::string values;
    for (const double value : record.values) {
        if (!values.empty()) {
            values += ';';
        }
        values += OXml::significant17NumberText(value);
    }
    // CDATA keeps the list as one raw text block; an empty list still writes an empty value
    // element.
    auto* block = context.document.NewText(values.c_str());
    block->SetCData(true);
    element->InsertNewChildElement("value")->InsertEndChild(block);
    context.element = element;
}

void readParametersElement(const tinyxml2::XMLElement& element, WaveParameters& record)
{
    readChild(element, "output_data_rate", record.output_data_rate);
    readChild(element, "value_rate", record.value_rate);
    readChild(element, "repetitions", record.repetitions);
    readChild(element, "current_range", record.current_range);
    readChild(element, "bias", record.bias);
    if (const auto* list = element.FirstChildElement("value")) {
        const char* text = list->GetText();
        // An empty value element gives a null text, which is read as the empty list.
        if (auto values = valuesOfText(text != nullptr ? text : "")) {
            record.values = std::move(*values);
        }
    }
}

// This explicit instantiation compiles SerializableParameterStruct for WaveParameters in this
// file.
template struct SerializableParameterStruct<WaveParameters>;
