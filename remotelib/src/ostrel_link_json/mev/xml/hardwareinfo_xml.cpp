/*
 * Converts a HardwareInfo to a <hardware-info> element and back, visiting each record's described
 * public members at compile time. writeRecord writes the scalar members as attributes first, then
 * writes each vector member through writeList as a container of item elements. readRecord reverses
 * this with the readAttribute overloads and readList. The member's type picks the overload, and so
 * the text form: numbers through shortestNumberText, flags as "true"/"false", and the mode enum by
 * name. Each list is gathered into a fresh vector and assigned only when every item reads, so a
 * failing part leaves its target untouched while the other parts are still read.
 */
#include "hardwareinfo_xml.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe/enum_to_string.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <tinyxml2.h>

#include "json_common/protocol/jsonfields.hpp"
#include "ostrel_link_json/xml/xmlnumbertext.hpp"
#include "ostrel_link_json/xml/xmlserializable.hpp"

using tinyxml2::XMLElement;

namespace {

// IsList singles out vector members, which become child containers rather than attributes in both
// the writer and the reader.
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

// The item element of a list container: "gain_ranges" holds "gain_range" elements.
std::string itemName(std::string_view containerName)
{
    // The last character is dropped, so "cards" gives "card" and "potentiostats" gives
    // "potentiostat".
    return std::string(containerName.substr(0, containerName.size() - 1));
}

void setAttribute(XMLElement& element, const char* name, double value)
{
    element.SetAttribute(name, OXml::shortestNumberText(value).c_str());
}

void setAttribute(XMLElement& element, const char* name, bool value)
{
    element.SetAttribute(name, value ? "true" : "false");
}

void setAttribute(XMLElement& element, const char* name, std::int32_t value)
{
    element.SetAttribute(name, static_cast<std::int64_t>(value));
}

// The protocol version is written as the unsigned number it stands for.
void setAttribute(XMLElement& element, const char* name, std::int64_t value)
{
    // The matching reader parses the text with QueryUnsigned64Attribute and casts it back to
    // std::int64_t.
    element.SetAttribute(name, static_cast<std::uint64_t>(value));
}

void setAttribute(XMLElement& element, const char* name, WorkstationModeEnum value)
{
    // A value without a described name is written as "NORMAL", and the reader also maps an unknown
    // name to NORMAL.
    element.SetAttribute(name, boost::describe::enum_to_string(value, "NORMAL"));
}

template <class R>
void writeRecord(XMLElement& element, const R& record);

template <class T>
void writeList(XMLElement& parent, const char* containerName, const std::vector<T>& entries)
{
    // The container is written even for an empty vector, because readList fails when the container
    // is missing.
    XMLElement& container = *parent.InsertNewChildElement(containerName);
    const std::string item = itemName(containerName);
    for (const T& entry : entries) {
        writeRecord(*container.InsertNewChildElement(item.c_str()), entry);
    }
}

// The members in member order: scalars as attributes (texts through
// setTextAttribute), then each list as a container of items.
template <class R>
void writeRecord(XMLElement& element, const R& record)
{
    using Members = boost::describe::describe_members<R, boost::describe::mod_public>;
    // The first pass writes every attribute before the second pass adds any child element.
    boost::mp11::mp_for_each<Members>([&](auto member) {
        using M = std::remove_cvref_t<decltype(record.*member.pointer)>;
        if constexpr (std::is_same_v<M, std::string>) {
            OXml::setTextAttribute(element, member.name, record.*member.pointer);
        } else if constexpr (!IsList<M>::value) {
            setAttribute(element, member.name, record.*member.pointer);
        }
    });
    boost::mp11::mp_for_each<Members>([&](auto member) {
        using M = std::remove_cvref_t<decltype(record.*member.pointer)>;
        if constexpr (IsList<M>::value) {
            writeList(element, member.name, record.*member.pointer);
        }
    });
}

// Readers of one attribute. Texts are required: false when missing. Numbers
// and flags are optional: missing or unreadable, they keep their value.
bool readAttribute(const XMLElement& element, const char* name, std::string& value)
{
    auto text = OXml::textAttributeOf(element, name);
    if (!text) {
        return false;
    }
    value = std::move(*text);
    return true;
}

bool readAttribute(const XMLElement& element, const char* name, double& value)
{
    OXml::readNumberText(element.Attribute(name), value);
    return true;
}

bool readAttribute(const XMLElement& element, const char* name, bool& value)
{
    element.QueryBoolAttribute(name, &value);
    return true;
}

bool readAttribute(const XMLElement& element, const char* name, std::int32_t& value)
{
    std::int64_t read = 0;
    // The 64-bit result is narrowed to 32 bits, and the value is changed only when the query
    // succeeds.
    if (element.QueryInt64Attribute(name, &read) == tinyxml2::XML_SUCCESS) {
        value = static_cast<std::int32_t>(read);
    }
    return true;
}

bool readAttribute(const XMLElement& element, const char* name, std::int64_t& value)
{
    std::uint64_t read = 0;
    if (element.QueryUnsigned64Attribute(name, &read) == tinyxml2::XML_SUCCESS) {
        value = static_cast<std::int64_t>(read);
    }
    return true;
}

bool readAttribute(const XMLElement& element, const char* name, WorkstationModeEnum& value)
{
    const char* text = element.Attribute(name);
    // A missing attribute is looked up as an empty name. Any name that enumFromName does not
    // resolve gives NORMAL, so a missing mode resets to NORMAL instead of keeping the old value.
    value = JsonFields::enumFromName<WorkstationModeEnum>(text != nullptr ? text : "")
                .value_or(WorkstationModeEnum::NORMAL);
    return true;
}

template <class R>
bool readRecord(const XMLElement& element, R& record);

// The container must exist and every item must read; otherwise the target stays as it was.
template <class T>
bool readList(const XMLElement& parent, const char* containerName, std::vector<T>& target)
{
    const XMLElement* container = parent.FirstChildElement(containerName);
    if (container == nullptr) {
        return false;
    }
    const std::string item = itemName(containerName);
    std::vector<T> items;
    // Only children named after the item are read, and other child elements are skipped. For
    // example, "paths" walks its <path> children.
    for (const XMLElement* element = container->FirstChildElement(item.c_str()); element != nullptr;
         element = element->NextSiblingElement(item.c_str())) {
        // Each entry starts value-initialized, so a number or flag missing from the XML keeps
        // T{}'s default.
        T entry{};
        if (!readRecord(*element, entry)) {
            return false;
        }
        items.push_back(std::move(entry));
    }
    // The target is replaced only after every item has read.
    target = std::move(items);
    return true;
}

// Every member is looked at before the record is judged, so that one record
// fails once however many of its parts are missing.
template <class R>
bool readRecord(const XMLElement& element, R& record)
{
    bool complete = true;
    boost::mp11::mp_for_each<boost::describe::describe_members<R, boost::describe::mod_public>>([&](auto member) {
        using M = std::remove_cvref_t<decltype(record.*member.pointer)>;
        if constexpr (IsList<M>::value) {
            // The read comes before `&& complete`, so it still runs after an earlier member has
            // failed.
            complete = readList(element, member.name, record.*member.pointer) && complete;
        } else {
            complete = readAttribute(element, member.name, record.*member.pointer) && complete;
        }
    });
    return complete;
}

// Every attribute of <workstation> is optional: a missing text is empty.
bool readWorkstation(const XMLElement& parent, WorkstationInfo& target)
{
    const XMLElement* element = parent.FirstChildElement("workstation");
    if (element == nullptr) {
        return false;
    }
    WorkstationInfo workstation;
    // The result of readRecord is ignored, so only a missing <workstation> element makes this
    // fail.
    readRecord(*element, workstation);
    target = std::move(workstation);
    return true;
}

} // namespace

XMLElement* createHardwareInfoElement(const HardwareInfo& info, OXml::XmlWriteContext& context)
{
    // The document owns the new element, and the caller must insert it.
    XMLElement* element = context.document.NewElement("hardware-info");
    writeRecord(*element->InsertNewChildElement("workstation"), info.workstation);
    writeList(*element, "paths", info.paths);
    writeList(*element, "potentiostats", info.potentiostats);
    writeList(*element, "cards", info.cards);
    return element;
}

bool readHardwareInfoElement(HardwareInfo& info, const XMLElement* element)
{
    if (element == nullptr) {
        return false;
    }
    // All four parts are read before they are combined, so a failure in one part does not stop the
    // others.
    const bool workstation = readWorkstation(*element, info.workstation);
    const bool paths = readList(*element, "paths", info.paths);
    const bool potentiostats = readList(*element, "potentiostats", info.potentiostats);
    const bool cards = readList(*element, "cards", info.cards);
    return workstation && paths && potentiostats && cards;
}
