/*
 * Builds live-data and job-result column headers from workstation JSON, and checks result headers
 * for malformed column descriptions. The tag_invoke readers are lenient at the top level: a value
 * that is not an object, or that lacks a required member or has it with the wrong kind, gives an
 * empty record. Entries inside arrays go through boost::json::value_to, so their conversion errors
 * propagate. The malformed…ColumnDescription functions apply the stricter rules for job results
 * and report the first breach as text. ImpedanceDataHeader derives its display name at
 * construction through makeImpedanceName.
 */
#include "livedataheader.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>
#include <fmt/format.h>

#include "json_common/protocol/jsonfields.hpp"

ColumnHeader::ColumnHeader(std::string dimension, std::string unit, std::string urn)
    : dimension(std::move(dimension)), unit(std::move(unit)), urn(std::move(urn))
{
}

namespace {

std::string textOf(const char* text)
{
    // Guards the std::string constructor, which must not be given a null pointer.
    return text != nullptr ? std::string(text) : std::string();
}

} // namespace

ColumnHeader::ColumnHeader(const char* dimension, const char* unit, const char* urn)
    : dimension(textOf(dimension)), unit(textOf(unit)), urn(textOf(urn))
{
}

LiveDataHeader::LiveDataHeader(std::string measurementType, std::string measurementTypeShort,
                               std::vector<ColumnHeader> columns)
    : measurement_type(std::move(measurementType)), measurement_type_short(std::move(measurementTypeShort)),
      columns(std::move(columns))
{
}

// Example: numerator "a:b" and denominator "c" give "a.b/c"; numerator "a:b" with an empty
// denominator still gives "a.b/", since only two empty paths give an empty name.
std::string makeImpedanceName(std::string_view numerator, std::string_view denominator,
                              std::string_view impedanceName)
{
    if (!impedanceName.empty()) {
        return std::string(impedanceName);
    }
    if (numerator.empty() && denominator.empty()) {
        return {};
    }
    std::string name;
    name.reserve(numerator.size() + 1 + denominator.size());
    name.append(numerator).append("/").append(denominator);
    std::ranges::replace(name, ':', '.');
    return name;
}

ImpedanceDataHeader::ImpedanceDataHeader(std::string numerator, std::string denominator,
                                         std::vector<ColumnHeader> columns, std::string impedanceName)
    : numerator(std::move(numerator)), denominator(std::move(denominator)),
      impedance_name(makeImpedanceName(this->numerator, this->denominator, impedanceName)), columns(std::move(columns))
{
}

PathDataHeader::PathDataHeader(std::string uri, std::string name, std::vector<ColumnHeader> columns,
                               UserPolynomial polynomial)
    : uri(std::move(uri)), name(std::move(name)), columns(std::move(columns)), polynomial(std::move(polynomial))
{
}

PotentiostatDataHeader::PotentiostatDataHeader(std::string uri, std::vector<ColumnHeader> columns,
                                               UserPolynomial polynomial)
    : uri(std::move(uri)), columns(std::move(columns)), polynomial(std::move(polynomial))
{
}

LiveDataHeaderEis::LiveDataHeaderEis(std::string measurementType, std::string measurementTypeShort,
                                     std::vector<ColumnHeader> meta, std::vector<ImpedanceDataHeader> impedances,
                                     std::vector<PathDataHeader> paths, std::vector<PathDataHeader> asyncPaths,
                                     std::vector<PotentiostatDataHeader> potentiostats)
    : LiveDataHeader(std::move(measurementType), std::move(measurementTypeShort), std::move(meta)),
      impedances(std::move(impedances)), paths(std::move(paths)), async_paths(std::move(asyncPaths)),
      potentiostats(std::move(potentiostats))
{
}

bool operator==(const LiveDataHeaderEis& a, const LiveDataHeaderEis& b)
{
    // Uses the element types' own operator==, which compare only paths, uris and columns, so names
    // and polynomials never affect this result.
    return a.impedances == b.impedances && a.paths == b.paths && a.async_paths == b.async_paths &&
           a.potentiostats == b.potentiostats;
}

namespace {

std::vector<ColumnHeader> columnsOf(const boost::json::value& jv)
{
    // Resolves to the vector<ColumnHeader> reader below, so a non-object or a value without both
    // lists gives no columns rather than an error.
    return boost::json::value_to<std::vector<ColumnHeader>>(jv);
}

// A polynomial member: absent gives the default, anything else the polynomial reader's result.
UserPolynomial polynomialOf(const boost::json::value* member)
{
    return member != nullptr ? boost::json::value_to<UserPolynomial>(*member) : UserPolynomial{};
}

// Keeps the array's order and converts every element with value_to, so a malformed element throws
// instead of being skipped.
template <class Element>
std::vector<Element> elementsOf(const boost::json::array& array)
{
    std::vector<Element> elements;
    elements.reserve(array.size());
    for (const auto& element : array) {
        elements.push_back(boost::json::value_to<Element>(element));
    }
    return elements;
}

} // namespace

std::vector<ColumnHeader> tag_invoke(const boost::json::value_to_tag<std::vector<ColumnHeader>>&,
                                     const boost::json::value& jv)
{
    const auto* object = jv.if_object();
    if (object == nullptr) {
        return {};
    }
    const auto* dimensions = JsonFields::findArray(*object, "dimensions");
    const auto* units = JsonFields::findArray(*object, "units");
    // Without both dimensions and units there are no columns at all; "urns" is optional.
    if (dimensions == nullptr || units == nullptr) {
        return {};
    }
    const auto* urns = JsonFields::findArray(*object, "urns");
    // Reads as many columns as the shortest list has; for example, 3 dimensions, 3 units and 2
    // urns give 2 columns, and the rest are dropped without error.
    auto count = std::min(dimensions->size(), units->size());
    if (urns != nullptr) {
        count = std::min(count, urns->size());
    }
    std::vector<ColumnHeader> columns;
    columns.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Each entry must be a JSON string, or value_to throws.
        auto dimension = boost::json::value_to<std::string>((*dimensions)[i]);
        auto unit = boost::json::value_to<std::string>((*units)[i]);
        // Without a urns array every column gets an empty urn, as meta columns do.
        auto urn = urns != nullptr ? boost::json::value_to<std::string>((*urns)[i]) : std::string();
        columns.emplace_back(std::move(dimension), std::move(unit), std::move(urn));
    }
    return columns;
}

LiveDataHeader tag_invoke(const boost::json::value_to_tag<LiveDataHeader>&, const boost::json::value& jv)
{
    const auto* object = jv.if_object();
    if (object == nullptr) {
        return {};
    }
    const auto* type = JsonFields::findString(*object, "measurement_type");
    const auto* typeShort = JsonFields::findString(*object, "measurement_type_short");
    const auto* columns = JsonFields::findObject(*object, "columns");
    // Any missing or wrongly typed member gives a default-constructed header, never a partial one.
    if (type == nullptr || typeShort == nullptr || columns == nullptr) {
        return {};
    }
    // "columns" was found as an object above, so at() cannot throw here.
    return {std::string(JsonFields::view(*type)), std::string(JsonFields::view(*typeShort)),
            columnsOf(object->at("columns"))};
}

namespace {

// Gives nothing for a non-object and leaves that case to the caller. A missing dimensions or units
// list counts as length 0, so 3 dimensions and no units report "lists 3 dimensions and 0 units".
std::optional<std::string> unevenColumnLists(const boost::json::value& description, std::string_view where)
{
    const auto* object = description.if_object();
    if (object == nullptr) {
        return std::nullopt;
    }
    const auto lengthOf = [&](std::string_view key) {
        const auto* list = JsonFields::findArray(*object, key);
        return list != nullptr ? list->size() : 0;
    };
    const std::size_t dimensions = lengthOf("dimensions");
    const std::size_t units = lengthOf("units");
    const auto* urns = JsonFields::findArray(*object, "urns");
    // When both lists are missing they count as even here; missingColumnLists reports that case
    // afterwards.
    if (dimensions == units && (urns == nullptr || urns->size() == dimensions)) {
        return std::nullopt;
    }
    if (urns == nullptr) {
        return fmt::format("the column description '{}' lists {} dimensions and {} units: its lists differ in length",
                           where, dimensions, units);
    }
    return fmt::format("the column description '{}' lists {} dimensions, {} units and {} urns: its lists differ in "
                       "length",
                       where, dimensions, units, urns->size());
}

// A member name paired with the JSON kind it must have.
struct RequiredMember {
    std::string_view key;
    boost::json::kind kind;
};

// The first member of a data header that is missing or of another kind, named with the kind it needs.
std::optional<std::string> missingMember(const boost::json::object& header, std::initializer_list<RequiredMember> members)
{
    for (const auto& [key, kind] : members) {
        const auto* member = header.if_contains(key);
        if (member == nullptr || member->kind() != kind) {
            // The callers only require string, object or array, so any kind that is not string or
            // object is named as an array.
            const std::string_view kindName = kind == boost::json::kind::string   ? "text"
                                              : kind == boost::json::kind::object ? "object"
                                                                                  : "array";
            return fmt::format("the data header has no {} '{}'", kindName, key);
        }
    }
    return std::nullopt;
}

// The column object `where` names without both of its lists, which it needs to describe its columns.
std::optional<std::string> missingColumnLists(const boost::json::object& description, std::string_view where)
{
    // Checks dimensions before units, so a description lacking both is reported for dimensions.
    for (const std::string_view key : {"dimensions", "units"}) {
        if (JsonFields::findArray(description, key) == nullptr) {
            return fmt::format("the column description '{}' has no array '{}'", where, key);
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> malformedDcColumnDescription(const boost::json::value& header)
{
    const auto* object = header.if_object();
    if (object == nullptr) {
        return std::nullopt;
    }
    // Checking members first ensures "columns" exists and is an object, so the at() and
    // get_object() below cannot fail.
    if (auto missing = missingMember(*object, {{"measurement_type", boost::json::kind::string},
                                               {"measurement_type_short", boost::json::kind::string},
                                               {"columns", boost::json::kind::object}})) {
        return missing;
    }
    const auto& columns = object->at("columns");
    // Length mismatches are reported first; missingColumnLists then catches a list that is absent
    // while its partner is empty or also absent, which reads as even.
    if (auto uneven = unevenColumnLists(columns, "columns")) {
        return uneven;
    }
    return missingColumnLists(columns.get_object(), "columns");
}

std::optional<std::string> malformedEisColumnDescription(const boost::json::value& header)
{
    const auto* object = header.if_object();
    if (object == nullptr) {
        return std::nullopt;
    }
    if (auto missing = missingMember(*object, {{"measurement_type", boost::json::kind::string},
                                               {"measurement_type_short", boost::json::kind::string},
                                               {"meta", boost::json::kind::object},
                                               {"impedances", boost::json::kind::array},
                                               {"paths", boost::json::kind::array},
                                               {"async_paths", boost::json::kind::array},
                                               {"potentiostats", boost::json::kind::array}})) {
        return missing;
    }
    const auto& meta = object->at("meta");
    if (auto uneven = unevenColumnLists(meta, "meta")) {
        return uneven;
    }
    if (auto missing = missingColumnLists(meta.get_object(), "meta")) {
        return missing;
    }
    // Groups are checked in this order and entries by index, and the first failure is returned,
    // for example "paths[1]". Entries only need even lists here, not the presence of both lists.
    for (const std::string_view group : {"impedances", "paths", "async_paths", "potentiostats"}) {
        const auto* entries = JsonFields::findArray(*object, group);
        for (std::size_t i = 0; entries != nullptr && i < entries->size(); ++i) {
            if (!(*entries)[i].is_object()) {
                return fmt::format("the column description '{}[{}]' is not an object", group, i);
            }
            if (auto uneven = unevenColumnLists((*entries)[i], fmt::format("{}[{}]", group, i))) {
                return uneven;
            }
        }
    }
    return std::nullopt;
}

LiveDataHeaderEis tag_invoke(const boost::json::value_to_tag<LiveDataHeaderEis>&, const boost::json::value& jv)
{
    const auto* object = jv.if_object();
    if (object == nullptr) {
        return {};
    }
    const auto* type = JsonFields::findString(*object, "measurement_type");
    const auto* typeShort = JsonFields::findString(*object, "measurement_type_short");
    const auto* meta = JsonFields::findObject(*object, "meta");
    const auto* impedances = JsonFields::findArray(*object, "impedances");
    const auto* paths = JsonFields::findArray(*object, "paths");
    const auto* asyncPaths = JsonFields::findArray(*object, "async_paths");
    const auto* potentiostats = JsonFields::findArray(*object, "potentiostats");
    // Same lenient rule as the DC reader: any missing or mistyped member gives an empty header,
    // while a bad array element still throws through elementsOf.
    if (type == nullptr || typeShort == nullptr || meta == nullptr || impedances == nullptr || paths == nullptr ||
        asyncPaths == nullptr || potentiostats == nullptr) {
        return {};
    }
    // Path order is kept as sent, because the n-th synchronous path matches the n-th wave in each
    // row.
    return {std::string(JsonFields::view(*type)),
            std::string(JsonFields::view(*typeShort)),
            columnsOf(object->at("meta")),
            elementsOf<ImpedanceDataHeader>(*impedances),
            elementsOf<PathDataHeader>(*paths),
            elementsOf<PathDataHeader>(*asyncPaths),
            elementsOf<PotentiostatDataHeader>(*potentiostats)};
}

ImpedanceDataHeader tag_invoke(const boost::json::value_to_tag<ImpedanceDataHeader>&, const boost::json::value& jv)
{
    const auto* object = jv.if_object();
    if (object == nullptr) {
        return {};
    }
    std::string numerator;
    std::string denominator;
    // The two path texts are kept only together; if either is missing, both stay empty and the
    // name falls back to "impedance_name" or to empty.
    if (const auto* paths = JsonFields::findObject(*object, "paths")) {
        const auto* numeratorText = JsonFields::findString(*paths, "numerator");
        const auto* denominatorText = JsonFields::findString(*paths, "denominator");
        if (numeratorText != nullptr && denominatorText != nullptr) {
            numerator = JsonFields::view(*numeratorText);
            denominator = JsonFields::view(*denominatorText);
        }
    }
    // The columns are read from the impedance entry itself, whose column lists sit beside "paths".
    return {std::move(numerator), std::move(denominator), columnsOf(jv),
            JsonFields::textOrEmpty(*object, "impedance_name")};
}

PathDataHeader tag_invoke(const boost::json::value_to_tag<PathDataHeader>&, const boost::json::value& jv)
{
    const auto* object = jv.if_object();
    if (object == nullptr) {
        return {};
    }
    const auto* name = JsonFields::findString(*object, "name");
    // A missing or non-text name becomes "unnamed"; the columns come from the path entry itself.
    return {JsonFields::textOrEmpty(*object, "uri"), name != nullptr ? std::string(JsonFields::view(*name)) : "unnamed",
            columnsOf(jv), polynomialOf(object->if_contains("polynomial"))};
}

PotentiostatDataHeader tag_invoke(const boost::json::value_to_tag<PotentiostatDataHeader>&,
                                  const boost::json::value& jv)
{
    const auto* object = jv.if_object();
    if (object == nullptr) {
        return {};
    }
    // Older messages name the polynomial "potentiostatic_polynomial".
    const auto* polynomial = object->if_contains("polynomial");
    // When both members are present, "polynomial" wins.
    if (polynomial == nullptr) {
        polynomial = object->if_contains("potentiostatic_polynomial");
    }
    return {JsonFields::textOrEmpty(*object, "uri"), columnsOf(jv), polynomialOf(polynomial)};
}
