#include "errorformatter.hpp"

#include "utf8text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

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

// What the parameters of one message have rendered so far. Once that passes
// maxRenderedSize the message is given unformatted whatever follows, so later
// placeholders are only checked, not rendered: rendering a long parameter at
// every placeholder would cost its size each time.
struct RenderBudget {
    std::size_t renderedByParameters = 0;

    bool spent() const { return renderedByParameters > maxRenderedSize; }
};

// A parameter as the message's format arguments hold it.
struct BudgetedParameter {
    const ErrorParameter& parameter;
    RenderBudget& budget;
};

// Renders one parameter with the standard formatter of its alternative. The
// spec is kept from parse() because the alternative is known only here.
struct ParameterFormatter {
    fmt::string_view spec;

    template <class T>
    auto formatValue(const T& value, fmt::format_context& ctx, RenderBudget& budget) const
    {
        if (!specWithinBounds(std::string_view(spec.data(), spec.size()))) {
            throw SpecBeyondBounds{};
        }
        if constexpr (std::is_same_v<T, double>) {
            if (spec.size() == 0) {
                if (budget.spent()) {
                    return ctx.out();
                }
                // Shortest text that reads back exactly, as std::format writes it.
                char buffer[32];
                const auto result = std::to_chars(std::begin(buffer), std::end(buffer), value);
                budget.renderedByParameters += static_cast<std::size_t>(result.ptr - buffer);
                return std::copy(buffer, result.ptr, ctx.out());
            }
        }
        fmt::formatter<T> formatter;
        fmt::format_parse_context parseContext(spec);
        const auto* stop = formatter.parse(parseContext);
        if (stop != spec.end() && *stop != '}') {
            throw fmt::format_error("Missing '}' in format string.");
        }
        if (budget.spent()) {
            return ctx.out();
        }
        // Rendered apart first, so that its size is known.
        fmt::memory_buffer rendered;
        fmt::format_context renderContext(fmt::appender(rendered), ctx.args(), ctx.locale());
        formatter.format(value, renderContext);
        // A number shown as a character ("{0:c}" of 200) may be a byte that is
        // no text, which no script could print.
        if constexpr (!std::is_same_v<T, fmt::string_view>) {
            if (firstInvalidUtf8Byte(std::string_view(rendered.data(), rendered.size()))) {
                throw fmt::format_error("a parameter renders as no text");
            }
        }
        budget.renderedByParameters += rendered.size();
        return std::copy(rendered.begin(), rendered.end(), ctx.out());
    }
};

} // namespace

template <>
struct fmt::formatter<BudgetedParameter> {
    ParameterFormatter impl;

    constexpr auto parse(format_parse_context& ctx)
    {
        const auto* end = std::find(ctx.begin(), ctx.end(), '}');
        impl.spec = fmt::string_view(ctx.begin(), static_cast<std::size_t>(end - ctx.begin()));
        return end;
    }

    auto format(const BudgetedParameter& budgeted, fmt::format_context& ctx) const
    {
        return std::visit(
            [&](const auto& value) {
                if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
                    return impl.formatValue(fmt::string_view(value), ctx, budgeted.budget);
                } else {
                    return impl.formatValue(value, ctx, budgeted.budget);
                }
            },
            budgeted.parameter);
    }
};

namespace ErrorFormatters {

constinit const DefaultErrorFormatter defaultErrorFormatter{};

namespace {

// A parameter as the formatter writes it with an empty spec; a text in double quotes.
void appendParameterText(std::string& text, const ErrorParameter& parameter)
{
    std::visit(
        [&](const auto& value) {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, bool>) {
                text += value ? "true" : "false";
            } else if constexpr (std::is_same_v<V, double>) {
                char buffer[32];
                const auto result = std::to_chars(std::begin(buffer), std::end(buffer), value);
                text.append(buffer, result.ptr);
            } else if constexpr (std::is_same_v<V, std::string>) {
                text.append("\"").append(value).append("\"");
            } else {
                text += std::to_string(value);
            }
        },
        parameter);
}

// The message as it came, with its parameters after it; alone where that
// text would pass maxRenderedSize, as a rendering would, so that the cost
// follows that bound, not the number or size of the parameters.
std::string asItCame(const ErrorObject& error)
{
    std::string text = error.message + " (parameters: ";
    for (std::size_t i = 0; i < error.message_parameters.size() && text.size() <= maxRenderedSize; ++i) {
        if (i > 0) {
            text += ", ";
        }
        const auto* longText = std::get_if<std::string>(&error.message_parameters[i]);
        if (longText != nullptr && text.size() + longText->size() > maxRenderedSize) {
            return error.message;
        }
        appendParameterText(text, error.message_parameters[i]);
    }
    text += ")";
    return text.size() > maxRenderedSize ? error.message : text;
}

} // namespace

std::string DefaultErrorFormatter::format(const ErrorObject& error) const
{
    try {
        return formatWithParameters(error.message, error.message_parameters);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return asItCame(error);
    }
}

namespace {

// Renders into at most maxRenderedSize characters; a longer text gives the
// unformatted message. The rest of a longer text is checked and counted, not
// stored, and its parameters are not rendered once they alone pass the bound.
std::string renderBounded(std::string_view formatString, fmt::format_args arguments, const RenderBudget& budget)
{
    std::string text;
    try {
        const auto result =
            fmt::vformat_to_n(std::back_inserter(text), maxRenderedSize,
                              fmt::string_view(formatString.data(), formatString.size()), arguments);
        if (result.size > maxRenderedSize || budget.spent()) {
            return std::string(formatString);
        }
    } catch (const SpecBeyondBounds&) {
        return std::string(formatString);
    }
    return text;
}

} // namespace

std::string formatWithParameters(std::string_view formatString, const std::vector<ErrorParameter>& parameters)
{
    if (parameters.size() > maxParameters) {
        throw fmt::format_error("more parameters than a message is filled with");
    }
    if (parameters.empty()) {
        return std::string(formatString);
    }
    RenderBudget budget;
    std::vector<BudgetedParameter> budgeted;
    budgeted.reserve(parameters.size());
    for (const auto& parameter : parameters) {
        budgeted.push_back(BudgetedParameter{parameter, budget});
    }
    const auto& p = budgeted;
    switch (p.size()) {
    case 1:
        return renderBounded(formatString, fmt::make_format_args(p[0]), budget);
    case 2:
        return renderBounded(formatString, fmt::make_format_args(p[0], p[1]), budget);
    case 3:
        return renderBounded(formatString, fmt::make_format_args(p[0], p[1], p[2]), budget);
    case 4:
        return renderBounded(formatString, fmt::make_format_args(p[0], p[1], p[2], p[3]), budget);
    case 5:
        return renderBounded(formatString, fmt::make_format_args(p[0], p[1], p[2], p[3], p[4]), budget);
    default:
        return renderBounded(formatString, fmt::make_format_args(p[0], p[1], p[2], p[3], p[4], p[5]), budget);
    }
}

} // namespace ErrorFormatters

std::string ErrorObject::getMessageFormatted() const
{
    return ErrorFormatters::defaultErrorFormatter.format(*this);
}
