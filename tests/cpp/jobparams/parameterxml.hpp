#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "ostrel_link_json/jobs/parameter_object_json.hpp"
#include "xmltext.hpp"

// Writes through the parameter object's XML interface and checks that the
// element is handed back unattached.
template <class P>
std::string written(const P& record)
{
    const SerializableParameterStruct<P> parameters(record);
    const MeasurementParameters& object = parameters;
    tinyxml2::XMLDocument document;
    OXml::XmlWriteContext context{document};
    object.serialize(context);
    if (context.element == nullptr) {
        ADD_FAILURE() << "no element";
        return {};
    }
    EXPECT_EQ(context.element->Parent(), nullptr);
    EXPECT_EQ(document.FirstChild(), nullptr);
    return compactText(*context.element);
}

template <class P>
concept ReadableFromXml = requires(const tinyxml2::XMLElement& element, P& record) {
    readParametersElement(element, record);
};

// The record that the reader makes of the element's text.
template <class P>
P readBack(const std::string& xml)
{
    tinyxml2::XMLDocument document;
    const auto object = parametersFromXml<P>(parseRoot(document, xml));
    const auto parameters = std::dynamic_pointer_cast<SerializableParameterStruct<P>>(object);
    if (!parameters) {
        ADD_FAILURE() << "no parameter struct of the record";
        return P{};
    }
    return parameters->parameterRecord();
}
