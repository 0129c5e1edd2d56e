#pragma once

#include <memory>
#include <string_view>

#include "ostrel_link_json/xml/xmlserializable.hpp"

// The common type under which a job's typed parameters leave the job: the job
// parameter factory and a JobInfo hold them as shared MeasurementParameters.
struct MeasurementParameters : OXml::XmlSerializable {};

// A parameter record P with its XML form. The form comes from the overload
// writeParametersElement(OXml::XmlWriteContext&, const P&) declared with the
// record's XML functions; a record without an XML form stores no element.
template <class P>
struct SerializableParameterStruct : MeasurementParameters, P {
    SerializableParameterStruct(const P& record) : P(record) {}
    SerializableParameterStruct(const SerializableParameterStruct&) = default;

    const P& parameterRecord() const { return *this; }

    void serialize(OXml::XmlWriteContext& context) const override
    {
        writeParametersElement(context, parameterRecord());
    }
};

// Reads a record P from its <parameters> element through the overload
// readParametersElement(const tinyxml2::XMLElement&, P&), starting from the
// record's defaults, and never fails: children that are missing or do not read
// leave their member as it was.
template <class P>
std::shared_ptr<MeasurementParameters> parametersFromXml(const tinyxml2::XMLElement* element)
{
    P record{};
    if (element != nullptr) {
        readParametersElement(*element, record);
    }
    return std::make_shared<SerializableParameterStruct<P>>(record);
}

// The XML reader of records that have no XML reading: no parameters.
std::shared_ptr<MeasurementParameters> noParametersFromXml(const tinyxml2::XMLElement* element);

// The XML form of the parameters of a job that takes none, which depends on the
// job: an empty <parameters> element for some wire names, no element for the rest.
void writeParameterlessElement(OXml::XmlWriteContext& context, std::string_view jobName);

// Declares the XML form of a record whose <parameters> element holds one child
// per member (OSTREL_DEFINE_PARAMETER_RECORD_XML defines it in one source), and
// that its parameter struct is compiled there.
#define OSTREL_DECLARE_PARAMETER_RECORD_XML(P)                                          \
    void writeParametersElement(OXml::XmlWriteContext& context, const P& record);       \
    void readParametersElement(const tinyxml2::XMLElement& element, P& record);         \
    extern template struct SerializableParameterStruct<P>;

// Declares that a record has no XML form: its parameter struct writes no
// element and no reader exists (OSTREL_DEFINE_PARAMETER_RECORD_WITHOUT_XML
// defines it in one source).
#define OSTREL_DECLARE_PARAMETER_RECORD_WITHOUT_XML(P)                                  \
    void writeParametersElement(OXml::XmlWriteContext& context, const P& record);       \
    extern template struct SerializableParameterStruct<P>;
