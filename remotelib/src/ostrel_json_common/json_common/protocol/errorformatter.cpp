#include "errorformatter.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <iterator>
#include <new>
#include <string_view>

#include <fmt/format.h>

namespace {

constexpr std::size_t maxParameters = 6;

// A message comes from the workstation: what it may make us render is bounded.
// A width or precision above maxSpecNumber, or a text longer than maxRenderedSize,
// gives the unformatted message instead.
constexpr std::uint64_t maxSpecNumber = 1'024;
constexpr std::size_t maxRenderedSize = 64 * 1024;

struct SpecBeyondBounds {};

// Width and precision are the only numbers of a spec with more than one digit
// (a fill character is one), so any run of digits above the bound is one of them.
bool specWithinBounds(std::string_view spec)
{
    std::uint64_t number = 0;
    for (const char c : spec) {
        if (c < '0' || c > '9') {
            number = 0;
            continue;
        }
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
        if (number > maxSpecNumber) {
            return false;
        }
    }
    return true;
}

// Renders one parameter with the standard formatter of its alternative. The
// spec is kept from parse() because the alternative is known only here.
struct ParameterFormatter {
    fmt::string_view spec;

    template <class T, class FormatContext>
    auto formatValue(const T& value, FormatContext& ctx) const
    {
        if (!specWithinBounds(std::string_view(spec.data(), spec.size()))) {
            throw SpecBeyondBounds{};
        }
        if constexpr (std::is_same_v<T, double>) {
            if (spec.size() == 0) {
                // Shortest text that reads back exactly, as std::format writes it.
                char buffer[32];
                const auto result = std::to_chars(std::begin(buffer), std::end(buffer), value);
                return std::copy(buffer, result.ptr, ctx.out());
            }
        }
        fmt::formatter<T> formatter;
        fmt::format_parse_context parseContext(spec);
        const auto* stop = formatter.parse(parseContext);
        if (stop != spec.end() && *stop != '}') {
            throw fmt::format_error("Missing '}' in format string.");
        }
        return formatter.format(value, ctx);
    }
};

} // namespace

template <>
struct fmt::formatter<ErrorParameter> {
    ParameterFormatter impl;

    constexpr auto parse(format_parse_context& ctx)
    {
        const auto* end = std::find(ctx.begin(), ctx.end(), '}');
        impl.spec = fmt::string_view(ctx.begin(), static_cast<std::size_t>(end - ctx.begin()));
        return end;
    }

    template <class FormatContext>
    auto format(const ErrorParameter& parameter, FormatContext& ctx) const
    {
        return std::visit(
            [&](const auto& value) {
                if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
                    return impl.formatValue(fmt::string_view(value), ctx);
                } else {
                    return impl.formatValue(value, ctx);
                }
            },
            parameter);
    }
};

namespace ErrorFormatters {

constinit const DefaultErrorFormatter defaultErrorFormatter{};

std::string DefaultErrorFormatter::format(const ErrorObject& error) const
{
    return formatWithParameters(error.message, error.message_parameters);
}

namespace {

// Renders into at most maxRenderedSize characters; a longer text gives the
// unformatted message. The rest of a longer text is counted, not stored.
std::string renderBounded(std::string_view formatString, fmt::format_args arguments)
{
    std::string text;
    try {
        const auto result =
            fmt::vformat_to_n(std::back_inserter(text), maxRenderedSize,
                              fmt::string_view(formatString.data(), formatString.size()), arguments);
        if (result.size > maxRenderedSize) {
            return std::string(formatString);
        }
    } catch (const SpecBeyondBounds&) {
        return std::string(formatString);
    }
    return text;
}

} // namespace

std::string formatOrRawMessage(const ErrorObject& error)
{
    try {
        return defaultErrorFormatter.format(error);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return error.message;
    }
}

std::string formatWithParameters(std::string_view formatString, const std::vector<ErrorParameter>& parameters)
{
    const auto& p = parameters;
    switch (p.size()) {
    case 0:
        return std::string(formatString);
    case 1:
        return renderBounded(formatString, fmt::make_format_args(p[0]));
    case 2:
        return renderBounded(formatString, fmt::make_format_args(p[0], p[1]));
    case 3:
        return renderBounded(formatString, fmt::make_format_args(p[0], p[1], p[2]));
    case 4:
        return renderBounded(formatString, fmt::make_format_args(p[0], p[1], p[2], p[3]));
    case 5:
        return renderBounded(formatString, fmt::make_format_args(p[0], p[1], p[2], p[3], p[4]));
    case maxParameters:
        return renderBounded(formatString, fmt::make_format_args(p[0], p[1], p[2], p[3], p[4], p[5]));
    default:
        return fmt::format("Error: Too many parameters ({} > {}). Format string: '{}'", p.size(), maxParameters,
                           formatString);
    }
}

} // namespace ErrorFormatters

std::string ErrorObject::getMessageFormatted() const
{
    return ErrorFormatters::defaultErrorFormatter.format(*this);
}
