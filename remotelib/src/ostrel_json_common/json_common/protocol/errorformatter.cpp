#include "errorformatter.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <new>

#include <fmt/format.h>

namespace {

constexpr std::size_t maxParameters = 6;

// Renders one parameter with the standard formatter of its alternative. The
// spec is kept from parse() because the alternative is known only here.
struct ParameterFormatter {
    fmt::string_view spec;

    template <class T, class FormatContext>
    auto formatValue(const T& value, FormatContext& ctx) const
    {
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
    const fmt::string_view text(formatString.data(), formatString.size());
    const auto& p = parameters;
    switch (p.size()) {
    case 0:
        return std::string(formatString);
    case 1:
        return fmt::vformat(text, fmt::make_format_args(p[0]));
    case 2:
        return fmt::vformat(text, fmt::make_format_args(p[0], p[1]));
    case 3:
        return fmt::vformat(text, fmt::make_format_args(p[0], p[1], p[2]));
    case 4:
        return fmt::vformat(text, fmt::make_format_args(p[0], p[1], p[2], p[3]));
    case 5:
        return fmt::vformat(text, fmt::make_format_args(p[0], p[1], p[2], p[3], p[4]));
    case maxParameters:
        return fmt::vformat(text, fmt::make_format_args(p[0], p[1], p[2], p[3], p[4], p[5]));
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
