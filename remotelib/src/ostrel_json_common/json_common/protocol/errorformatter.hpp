#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errorobject.hpp"

namespace ErrorFormatters {

struct AbstractFormatter {
    virtual std::string format(const ErrorObject& error) const = 0;
};

struct DefaultErrorFormatter : AbstractFormatter {
    std::string format(const ErrorObject& error) const override;
};

// Every text the library makes from an error object goes through this instance.
extern const DefaultErrorFormatter defaultErrorFormatter;

// Renders positional placeholders with at most six parameters; without
// parameters the text is returned untouched. Throws fmt::format_error on a
// malformed format string or a spec that does not fit its parameter. A width or
// precision above 1,024, or a rendered text above 64 KiB, gives the text
// unformatted: the message may come from the workstation.
std::string formatWithParameters(std::string_view formatString, const std::vector<ErrorParameter>& parameters);

// The formatted text, or the unformatted message when formatting fails.
std::string formattedOrUnformatted(const ErrorObject& error);

} // namespace ErrorFormatters
