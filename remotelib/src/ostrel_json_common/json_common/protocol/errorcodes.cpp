/*
 * Builds a compile-time table that pairs each ErrorCodeEnum enumerator with its name, in
 * declaration order, using Boost.Describe reflection. The lookups search this table linearly. An
 * unknown code gives the name of the last entry, and an unknown name gives UNKNOWN_ERR. The
 * static_assert makes sure both fallbacks point to that same last entry.
 */
#include "errorcodes.hpp"

#include <array>

#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

namespace {

using Enumerators = boost::describe::describe_enumerators<ErrorCodeEnum>;
constexpr std::size_t enumeratorCount = boost::mp11::mp_size<Enumerators>::value;

constexpr std::array<ErrorCodeName, enumeratorCount> makeTable()
{
    std::array<ErrorCodeName, enumeratorCount> table{};
    std::size_t i = 0;
    // The enumerators are visited in declaration order, so each one's table index equals its
    // position in the enum.
    boost::mp11::mp_for_each<Enumerators>([&](auto D) { table[i++] = {D.value, D.name}; });
    return table;
}

constexpr auto table = makeTable();
static_assert(table.back().value == ErrorCodeEnum::UNKNOWN_ERR, "UNKNOWN_ERR must be the last enumerator");

} // namespace

std::span<const ErrorCodeName> errorCodeNameTable() noexcept
{
    return table;
}

std::string_view errorCodeName(ErrorCodeEnum code) noexcept
{
    for (const auto& entry : table) {
        if (entry.value == code) {
            return entry.name;
        }
    }
    return table.back().name;
}

ErrorCodeEnum errorCodeFromName(std::string_view name) noexcept
{
    for (const auto& entry : table) {
        if (entry.name == name) {
            return entry.value;
        }
    }
    return ErrorCodeEnum::UNKNOWN_ERR;
}
