/*
 * Helpers that look a key up in a JSON object and return the member only when it has the wanted
 * kind, and a null pointer otherwise, so a reader tests once and falls back to its default. Text
 * comes back as a view into the object's own storage, valid only while the object lives;
 * textOrEmpty copies it. Enum members are read by exact enumerator name through Boost.Describe.
 */
#pragma once

// Member access for the hand-written, lenient readers: a member that is missing
// or of another kind reads as absent, never as an error. Include only in sources.

#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/enumerators.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

namespace JsonFields {

inline std::string_view view(const boost::json::string& text)
{
    return {text.data(), text.size()};
}

inline const boost::json::string* findString(const boost::json::object& object, std::string_view key)
{
    const auto* found = object.if_contains(key);
    // if_contains gives null for a missing key and if_string gives null for a member of another
    // kind, so the caller sees both cases as the same null.
    return found != nullptr ? found->if_string() : nullptr;
}

inline const boost::json::object* findObject(const boost::json::object& object, std::string_view key)
{
    const auto* found = object.if_contains(key);
    return found != nullptr ? found->if_object() : nullptr;
}

inline const boost::json::array* findArray(const boost::json::object& object, std::string_view key)
{
    const auto* found = object.if_contains(key);
    return found != nullptr ? found->if_array() : nullptr;
}

inline const boost::json::value* findNumber(const boost::json::object& object, std::string_view key)
{
    const auto* found = object.if_contains(key);
    // Any JSON number kind passes (signed, unsigned or double); the caller converts it and checks
    // its range.
    return found != nullptr && found->is_number() ? found : nullptr;
}

inline std::string textOrEmpty(const boost::json::object& object, std::string_view key)
{
    const auto* text = findString(object, key);
    return text != nullptr ? std::string(view(*text)) : std::string();
}

// The described enumerator whose name equals the text exactly (case-sensitive).
template <class E>
std::optional<E> enumFromName(std::string_view name)
{
    std::optional<E> result;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto enumerator) {
        // The !result test keeps the first match and skips the comparison once one is found.
        if (!result && name == enumerator.name) {
            result = enumerator.value;
        }
    });
    return result;
}

template <class E>
std::optional<E> enumMember(const boost::json::object& object, std::string_view key)
{
    const auto* text = findString(object, key);
    // A string that names no enumerator reads as absent, the same as a missing member.
    return text != nullptr ? enumFromName<E>(view(*text)) : std::nullopt;
}

} // namespace JsonFields
