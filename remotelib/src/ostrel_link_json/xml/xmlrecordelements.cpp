/*
 * Writes and reads the text of record member elements by type. Numbers go through the locale-free
 * number texts, bools are written as "true" or "false", and strings go through the base64-aware
 * text reader.
 */
#include "xmlrecordelements.hpp"

#include <utility>

#include "xmlnumbertext.hpp"

namespace OXml {

void setElementText(tinyxml2::XMLElement& element, double value)
{
    element.SetText(shortestNumberText(value).c_str());
}

void setElementText(tinyxml2::XMLElement& element, bool value)
{
    element.SetText(value ? "true" : "false");
}

void setElementText(tinyxml2::XMLElement& element, std::uint64_t value)
{
    element.SetText(decimalText(value).c_str());
}

void setElementText(tinyxml2::XMLElement& element, std::uint8_t value)
{
    // Widened to 64 bits so that the 8-bit value is written as decimal digits rather than as a
    // character.
    setElementText(element, std::uint64_t{value});
}

void readElementText(const tinyxml2::XMLElement& element, double& value)
{
    readNumberText(element.GetText(), value);
}

void readElementText(const tinyxml2::XMLElement& element, bool& value)
{
    element.QueryBoolText(&value);
}

void readElementText(const tinyxml2::XMLElement& element, std::uint64_t& value)
{
    // Zeroing first means a present element whose text QueryUnsigned64Text cannot read gives 0,
    // not the old value.
    value = 0;
    element.QueryUnsigned64Text(&value);
}

void readElementText(const tinyxml2::XMLElement& element, std::uint8_t& value)
{
    std::uint64_t count = 0;
    readElementText(element, count);
    value = static_cast<std::uint8_t>(count & 0xFF);
}

void readElementText(const tinyxml2::XMLElement& element, std::string& value)
{
    if (auto text = textOf(element)) {
        value = std::move(*text);
    }
}

} // namespace OXml
