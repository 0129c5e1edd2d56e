#pragma once

#include <cstdint>
#include <ostream>

#include "json_common/protocol/errorobject.hpp"

// Failures print as code and formatted message.
inline void PrintTo(const ErrorObject& error, std::ostream* os)
{
    *os << "0x" << std::hex << static_cast<std::int64_t>(error.code) << std::dec << " \"" << error.getMessageFormatted()
        << "\"";
}
