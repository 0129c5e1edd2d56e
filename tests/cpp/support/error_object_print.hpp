#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>

#include "json_common/protocol/errorobject.hpp"

// Failures print as code and formatted message.
inline void PrintTo(const ErrorObject& error, std::ostream* os)
{
    *os << "0x" << std::hex << static_cast<std::int64_t>(error.code) << std::dec << " \"" << error.getMessageFormatted()
        << "\"";
}

// The first message parameter as text, "" when there is none: the detail most errors carry.
inline std::string firstTextParameter(const ErrorObject& error)
{
    return error.message_parameters.empty() ? std::string() : std::get<std::string>(error.message_parameters[0]);
}
