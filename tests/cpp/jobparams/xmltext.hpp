#pragma once

#include <string>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "ostrel_link_json/xml/xmlserializable.hpp"

// The compact text of one node and its subtree.
inline std::string compactText(const tinyxml2::XMLNode& node)
{
    tinyxml2::XMLPrinter printer(nullptr, true);
    node.Accept(&printer);
    return printer.CStr();
}

// Parses a text into a document that processes entities and keeps whitespace,
// as the dataset files are read, and returns its root element.
inline const tinyxml2::XMLElement* parseRoot(tinyxml2::XMLDocument& document, const std::string& text)
{
    EXPECT_EQ(document.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
    return document.RootElement();
}

// The element the object writes into the document, checked to be handed back
// unattached; null (and a failure) when it writes none.
inline tinyxml2::XMLElement* serializedElement(const OXml::XmlSerializable& object, tinyxml2::XMLDocument& document)
{
    OXml::XmlWriteContext context{document};
    object.serialize(context);
    if (context.element == nullptr) {
        ADD_FAILURE() << "no element";
        return nullptr;
    }
    EXPECT_EQ(context.element->Parent(), nullptr);
    return context.element;
}
