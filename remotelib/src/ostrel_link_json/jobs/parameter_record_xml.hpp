#pragma once

// Defines the XML form of a flat parameter record: a <parameters> element with
// one child per member in member-list order, doubles in their shortest
// round-trip text. Include only in the source that defines a record's form.

#include "ostrel_link_json/jobs/parameter_object_json.hpp"
#include "ostrel_link_json/xml/xmlrecordelements.hpp"

template <class P>
void writeRecordParametersElement(OXml::XmlWriteContext& context, const P& record)
{
    auto* element = context.document.NewElement("parameters");
    OXml::appendRecordElements(*element, record);
    context.element = element;
}

#define OSTREL_DEFINE_PARAMETER_RECORD_XML(P)                                           \
    void writeParametersElement(OXml::XmlWriteContext& context, const P& record)        \
    {                                                                                   \
        writeRecordParametersElement(context, record);                                  \
    }                                                                                   \
    void readParametersElement(const tinyxml2::XMLElement& element, P& record)          \
    {                                                                                   \
        OXml::readRecordElements(element, record);                                      \
    }                                                                                   \
    template struct SerializableParameterStruct<P>;

#define OSTREL_DEFINE_PARAMETER_RECORD_WITHOUT_XML(P)                                   \
    void writeParametersElement(OXml::XmlWriteContext&, const P&) {}                    \
    template struct SerializableParameterStruct<P>;
