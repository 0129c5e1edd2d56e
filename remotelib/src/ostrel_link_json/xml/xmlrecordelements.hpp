#pragma once

// Child elements of a flat described record, one per member in member-list
// order, named like the member. Include only in the sources that define a
// record's XML form.

#include <cstdint>
#include <string>
#include <type_traits>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <tinyxml2.h>

#include "xmlserializable.hpp"

namespace OXml {

// A double in its shortest round-trip text, a bool as "true" or "false", a count
// or 8-bit value in decimal digits. Texts go through setText.
void setElementText(tinyxml2::XMLElement& element, double value);
void setElementText(tinyxml2::XMLElement& element, bool value);
void setElementText(tinyxml2::XMLElement& element, std::uint64_t value);
void setElementText(tinyxml2::XMLElement& element, std::uint8_t value);

// Lenient readers: a double or bool whose text does not read keeps its value; a
// count of a present element starts at 0, so a text that does not read gives 0;
// an 8-bit value is read as a count and keeps its low 8 bits (300 gives 44);
// a text takes the element's text when there is one, as textOf reads it.
void readElementText(const tinyxml2::XMLElement& element, double& value);
void readElementText(const tinyxml2::XMLElement& element, bool& value);
void readElementText(const tinyxml2::XMLElement& element, std::uint64_t& value);
void readElementText(const tinyxml2::XMLElement& element, std::uint8_t& value);
void readElementText(const tinyxml2::XMLElement& element, std::string& value);

template <class R>
void appendRecordElements(tinyxml2::XMLElement& parent, const R& record)
{
    using Members = boost::describe::describe_members<R, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Members>([&](auto member) {
        tinyxml2::XMLElement& element = *parent.InsertNewChildElement(member.name);
        const auto& value = record.*member.pointer;
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::string>) {
            setText(element, value);
        } else {
            setElementText(element, value);
        }
    });
}

// Looks every member up by the first child of its name; unknown and repeated
// children are ignored, and a member without a child keeps its value.
template <class R>
void readRecordElements(const tinyxml2::XMLElement& parent, R& record)
{
    using Members = boost::describe::describe_members<R, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Members>([&](auto member) {
        if (const auto* child = parent.FirstChildElement(member.name)) {
            readElementText(*child, record.*member.pointer);
        }
    });
}

} // namespace OXml
