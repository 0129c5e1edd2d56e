#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/describe/enum.hpp>

// Severity of a log line the workstation sends; the enumerator names are its wire texts.
enum class LogSeverityEnum : std::int32_t {
    DEBUG = 0,
    MESSAGE = 1,
    WARNING = 2,
    CRITICAL_ERROR = 3,
};
BOOST_DESCRIBE_ENUM(LogSeverityEnum, DEBUG, MESSAGE, WARNING, CRITICAL_ERROR)

// Exact, case-sensitive match of an enumerator name; nothing for any other text.
std::optional<LogSeverityEnum> parseLogSeverity(std::string_view text) noexcept;
