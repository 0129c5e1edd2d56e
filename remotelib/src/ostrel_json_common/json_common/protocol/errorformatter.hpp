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

// The formatted message, or the raw format string when it does not format: a
// format string may come from a workstation or a file. Only memory exhaustion
// passes through.
std::string formatOrRawMessage(const ErrorObject& error);

// Renders positional placeholders with at most six parameters; without
// parameters the text is returned untouched. Throws fmt::format_error on a
// malformed format string or a spec that does not fit its parameter. A width or
// precision above 1,024, or a rendered text above 64 KiB, gives the text
// unformatted: the message may come from the workstation. Parameters are not
// rendered beyond that size, so the cost follows the message's length.
std::string formatWithParameters(std::string_view formatString, const std::vector<ErrorParameter>& parameters);

} // namespace ErrorFormatters
