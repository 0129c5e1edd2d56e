#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "ostrel_link_json/jobs/parameter_object_json.hpp"
#include "support/comma_locale.hpp"
#include "xmltext.hpp"

// Writes through the parameter object's XML interface and checks that the
// element is handed back unattached.
template <class P>
std::string written(const P& record)
{
    const SerializableParameterStruct<P> parameters(record);
    const MeasurementParameters& object = parameters;
    tinyxml2::XMLDocument document;
    const tinyxml2::XMLElement* element = serializedElement(object, document);
    if (element == nullptr) {
        return {};
    }
    EXPECT_EQ(document.FirstChild(), nullptr);
    return compactText(*element);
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

// A table case of the XML tests: `check` runs against the case's text.
struct XmlRecordCase {
    const char* name;
    std::function<void(const std::string& expected)> check;
    std::string xml;
};

// The written text must match; a record that has a reader must read it back
// equal and write the same text again, also while the process's numeric
// locale has a comma as decimal separator.
template <class P>
XmlRecordCase writeCase(const char* name, const P& record, std::string xml)
{
    return XmlRecordCase{name,
                         [record](const std::string& expected) {
                             EXPECT_EQ(written(record), expected);
                             if constexpr (ReadableFromXml<P>) {
                                 const P reread = readBack<P>(expected);
                                 EXPECT_EQ(reread, record);
                                 EXPECT_EQ(written(reread), expected);
                                 const CommaNumericLocale commaLocale;
                                 if (commaLocale.active()) {
                                     EXPECT_EQ(readBack<P>(expected), record) << "with a comma locale";
                                     EXPECT_EQ(written(record), expected) << "with a comma locale";
                                 }
                             }
                         },
                         std::move(xml)};
}
