#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errorobject.hpp"

namespace ErrorFormatters {

struct AbstractFormatter {
    virtual std::string format(const ErrorObject& error) const = 0;
};

// Never fails but for memory exhaustion: a message that its parameters cannot
// fill (a workstation's or a file's text with braces of its own, a placeholder
// beyond its parameters, more than six parameters) is given as it came,
// followed by its parameters:
// "{0} of {2} (parameters: "a", "b")", so that every error can be printed;
// as it came alone where that text would pass 64 KiB, as a rendering would.
struct DefaultErrorFormatter : AbstractFormatter {
    std::string format(const ErrorObject& error) const override;
};

// Every text the library makes from an error object goes through this instance.
extern const DefaultErrorFormatter defaultErrorFormatter;

// Renders positional placeholders with at most six parameters; without
// parameters the text is returned untouched. Throws fmt::format_error on more
// parameters, a malformed format string, a spec that does not fit its
// parameter, or a number shown as a character that is no UTF-8 text ("{0:c}"
// of 200). A width or
// precision above 1,024, or a rendered text above 64 KiB, gives the text
// unformatted: the message may come from the workstation. Parameters are not
// rendered beyond that size, so the cost follows the message's length.
std::string formatWithParameters(std::string_view formatString, const std::vector<ErrorParameter>& parameters);

} // namespace ErrorFormatters
