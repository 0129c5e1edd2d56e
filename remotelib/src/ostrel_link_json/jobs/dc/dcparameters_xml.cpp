#include "dcparameters_xml.hpp"

#include <string>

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
    parent.InsertNewChildElement(name)->SetText(OXml::significant17NumberText(value).c_str());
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
    auto* block = context.document.NewText(values.c_str());
    block->SetCData(true);
    element->InsertNewChildElement("value")->InsertEndChild(block);
    context.element = element;
}

template struct SerializableParameterStruct<WaveParameters>;
