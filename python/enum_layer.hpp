#pragma once

// The enumerations of the core as Python enum.Enum classes, shared by every
// register function that declares one.

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>

#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

#include "conversions.hpp"

// Members stay in their class; none is put into the module. Declaring the class
// records it as the Python form of E for every conversion.

template <class E>
struct EnumMember {
    const char* name;
    E value;
    const char* doc = nullptr;
};

// A member named exactly as the enumerator, with an optional docstring.
#define ENUM_MEMBER(Enum, name, ...) EnumMember<Enum>{#name, Enum::name __VA_OPT__(, ) __VA_ARGS__}

// For the conversions of a callable's arguments (conversions_detail::callArgument).
template <class E>
void recordMembers(py::module_& scope, const char* name)
{
    py::object members = scope.attr(name).attr("_value2member_map_");
    conversions_detail::enumMembers<E> = members.release().ptr();
}

// An enumeration the core does not describe: the members in the order given.
template <class E>
void addEnum(py::module_& scope, const char* name, const char* doc, std::initializer_list<EnumMember<E>> members)
{
    py::native_enum<E> pythonEnum(scope, name, "enum.Enum", doc);
    for (const auto& member : members) {
        pythonEnum.value(member.name, member.value, member.doc);
    }
    pythonEnum.finalize();
    recordMembers<E>(scope, name);
}

struct MemberDoc {
    const char* name;
    const char* doc;
};

// An enumeration the core describes: its enumerators in declaration order,
// named by construction; memberDocs gives the docstrings of some of them.
template <class E>
    requires boost::describe::has_describe_enumerators<E>::value
void addDescribedEnum(py::module_& scope, const char* name, const char* doc,
                      std::initializer_list<MemberDoc> memberDocs = {})
{
    py::native_enum<E> pythonEnum(scope, name, "enum.Enum", doc);
    std::size_t documented = 0;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto enumerator) {
        const char* memberDoc = nullptr;
        for (const auto& entry : memberDocs) {
            if (std::strcmp(entry.name, enumerator.name) == 0) {
                memberDoc = entry.doc;
                ++documented;
            }
        }
        pythonEnum.value(enumerator.name, enumerator.value, memberDoc);
    });
    if (documented != memberDocs.size()) {
        py::pybind11_fail(std::string("member docstring for no member of ") + name);
    }
    pythonEnum.finalize();
    recordMembers<E>(scope, name);
}
