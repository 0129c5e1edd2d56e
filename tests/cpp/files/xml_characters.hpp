#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

// What a strict XML 1.0 reader (expat, Python's ElementTree) refuses of a
// document's characters, told apart from the library's own writer: the first
// byte sequence that is not UTF-8, character outside the Char production
// (tab, LF, CR, U+0020..U+D7FF, U+E000..U+FFFD, U+10000..U+10FFFF) or
// character reference to one (outside CDATA sections, where "&#" is only
// text), with its offset; nothing when there is none.
inline std::optional<std::string> xml10CharacterFault(std::string_view document)
{
    bool inCdata = false;
    const auto isChar = [](std::uint32_t c) {
        return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
               (c >= 0x10000 && c <= 0x10FFFF);
    };
    for (std::size_t at = 0; at < document.size();) {
        const auto lead = static_cast<unsigned char>(document[at]);
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || at + length > document.size()) {
            return fmt::format("byte 0x{:02X} at {} begins no UTF-8 character", lead, at);
        }
        std::uint32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(document[at + i]);
            if ((next >> 6) != 0x2) {
                return fmt::format("byte 0x{:02X} at {} begins no UTF-8 character", lead, at);
            }
            code = (code << 6) | (next & 0x3F);
        }
        constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || !isChar(code)) {
            return fmt::format("U+{:04X} at {} is no XML character", code, at);
        }
        if (document.substr(at, 9) == "<![CDATA[") {
            inCdata = true;
        } else if (inCdata && document.substr(at, 3) == "]]>") {
            inCdata = false;
        } else if (!inCdata && document.substr(at, 2) == "&#") {
            const bool hexadecimal = document.substr(at + 2, 1) == "x";
            const std::size_t digits = at + (hexadecimal ? 3 : 2);
            const std::size_t end = document.find(';', digits);
            const std::string number(document.substr(digits, end - digits));
            if (end == std::string_view::npos || number.empty() ||
                !isChar(static_cast<std::uint32_t>(std::stoul(number, nullptr, hexadecimal ? 16 : 10)))) {
                return fmt::format("the character reference at {} refers to no XML character", at);
            }
        }
        at += length;
    }
    return std::nullopt;
}
