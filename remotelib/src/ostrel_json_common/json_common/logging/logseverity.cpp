/*
 * Parses a log severity wire text by matching it against the enumerator names.
 */
#include "logseverity.hpp"

#include "json_common/protocol/jsonfields.hpp"

std::optional<LogSeverityEnum> parseLogSeverity(std::string_view text) noexcept
{
    return JsonFields::enumFromName<LogSeverityEnum>(text);
}
