#pragma once

// The one generic JSON conversion of described records: every described member
// is written in member-list order; reading requires every member, converts each
// with the JSON library's own rules, stops at the first failure and ignores keys
// that name no member. Include only where a record's conversion is defined, or
// where a reader names why a record cannot be read (fault).

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <boost/mp11/algorithm.hpp>

#include "jsonrecord.hpp"

namespace DescribedRecord {

template <class R>
using Members = boost::describe::describe_members<R, boost::describe::mod_public>;

template <class R>
void write(boost::json::value& jv, const R& record)
{
    auto& object = jv.emplace_object();
    object.reserve(boost::mp11::mp_size<Members<R>>::value);
    boost::mp11::mp_for_each<Members<R>>([&](auto member) {
        object.emplace(member.name, boost::json::value_from(record.*member.pointer, object.storage()));
    });
}

template <class R>
boost::system::result<R> read(const boost::json::value& jv)
{
    boost::system::error_code ec;
    const auto* object = jv.if_object();
    if (object == nullptr) {
        static constexpr auto location = BOOST_CURRENT_LOCATION;
        ec.assign(boost::json::error::not_object, &location);
        return ec;
    }
    R record{};
    boost::mp11::mp_for_each<Members<R>>([&](auto member) {
        if (ec) {
            return;
        }
        const auto* found = object->if_contains(member.name);
        if (found == nullptr) {
            static constexpr auto location = BOOST_CURRENT_LOCATION;
            ec.assign(boost::json::error::size_mismatch, &location);
            return;
        }
        using Member = std::remove_cvref_t<decltype(record.*member.pointer)>;
        auto converted = boost::json::try_value_to<Member>(*found);
        if (!converted) {
            ec = converted.error();
            return;
        }
        record.*member.pointer = std::move(*converted);
    });
    if (ec) {
        return ec;
    }
    return record;
}

// A record whose JSON conversion is this one (OSTREL_DECLARE_RECORD_JSON).
template <class R>
concept ReadAsDescribedRecord = requires(const R* record) { readAsDescribedRecord(record); };

template <class M>
struct IsListOfRecords : std::false_type {};
template <class E>
struct IsListOfRecords<std::vector<E>> : std::bool_constant<ReadAsDescribedRecord<E>> {};

template <class R>
std::string fault(const boost::json::value& jv);

// Why a member of type M cannot be read: within a record read by this
// conversion, or a list of them, the member and entry inside it that cannot
// be; else what the conversion says.
template <class M>
std::string memberFault(const boost::json::value& jv, const boost::system::error_code& error)
{
    if constexpr (ReadAsDescribedRecord<M>) {
        if (auto inner = fault<M>(jv); !inner.empty()) {
            return inner;
        }
    } else if constexpr (IsListOfRecords<M>::value) {
        if (const auto* entries = jv.if_array()) {
            for (std::size_t i = 0; i < entries->size(); ++i) {
                if (auto entry = fault<typename M::value_type>((*entries)[i]); !entry.empty()) {
                    return "[" + std::to_string(i) + "] " + entry;
                }
            }
        }
    }
    return "cannot be read: " + error.message();
}

// Why `read` refuses the value, in words naming the member, for an error
// text: "is not an object", `member "user_agent" is missing`, `member "busy"
// cannot be read: value is not boolean`, and within a member that is such a
// record or a list of them `member "file" member "content" is missing` or
// `member "paths"[0] member "url" is missing`; empty for a value it takes.
template <class R>
std::string fault(const boost::json::value& jv)
{
    const auto* object = jv.if_object();
    if (object == nullptr) {
        return "is not an object";
    }
    std::string found;
    boost::mp11::mp_for_each<Members<R>>([&](auto member) {
        if (!found.empty()) {
            return;
        }
        const auto* value = object->if_contains(member.name);
        if (value == nullptr) {
            found = std::string("member \"") + member.name + "\" is missing";
            return;
        }
        using Member = std::remove_cvref_t<decltype(std::declval<R&>().*member.pointer)>;
        if (const auto converted = boost::json::try_value_to<Member>(*value); !converted) {
            const std::string why = memberFault<Member>(*value, converted.error());
            found = std::string("member \"") + member.name + (why.starts_with('[') ? "\"" : "\" ") + why;
        }
    });
    return found;
}

} // namespace DescribedRecord

#define OSTREL_DEFINE_DESCRIBED_RECORD_JSON(R)                                                               \
    void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const R& record)             \
    {                                                                                                        \
        DescribedRecord::write(jv, record);                                                                  \
    }                                                                                                        \
    boost::system::result<R> tag_invoke(const boost::json::try_value_to_tag<R>&, const boost::json::value& jv) \
    {                                                                                                        \
        return DescribedRecord::read<R>(jv);                                                                 \
    }
