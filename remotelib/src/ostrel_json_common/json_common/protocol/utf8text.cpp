/*
 * Validates UTF-8 by the strict rules: utf8CharacterAt decodes one sequence, or reports how many
 * bytes its invalid start spans, and the other three functions walk a string with it.
 * validUtf8Text copies valid sequences and puts one U+FFFD per invalid start. visibleText escapes
 * the control bytes of that result. firstInvalidUtf8Byte stops at the first bad offset and skips
 * ASCII eight bytes at a time.
 */
#include "utf8text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

Utf8Character utf8CharacterAt(std::string_view bytes, std::size_t i)
{
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // The sequence length the lead byte announces, and the range of the second
    // byte that excludes overlong forms, surrogates and code points beyond U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    std::uint32_t point = lead;
    if (lead < 0x80) {
        return {1, true, point};
    }
    // Continuation bytes 80..BF, the overlong leads C0 and C1, and leads F5 and above match no
    // branch, so length stays 0 and the byte is one invalid unit.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0Fu;
        // E0 needs A0..BF so the value reaches at least U+0800, and ED stops at 9F to exclude the
        // surrogates U+D800..U+DFFF.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07u;
        // F0 needs 90 or more to reach U+10000, and F4 stops at 8F to stay within U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    std::size_t valid = length == 0 ? 0 : 1;
    while (valid < length && i + valid < bytes.size()) {
        const auto next = static_cast<unsigned char>(bytes[i + valid]);
        const bool fits = valid == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
        if (!fits) {
            break;
        }
        point = (point << 6) | (next & 0x3Fu);
        ++valid;
    }
    if (length != 0 && valid == length) {
        return {length, true, point};
    }
    // Example: E2 82 followed by 'A' stops with valid 2, so the two bytes become one invalid unit
    // and 'A' is read next; a stray continuation byte gives length 1.
    return {std::max<std::size_t>(valid, 1), false, 0};
}


std::string validUtf8Text(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Utf8Character sequence = utf8CharacterAt(bytes, i);
        if (sequence.valid) {
            text.append(bytes.substr(i, sequence.length));
        } else {
            // One replacement character for the longest start of a sequence that could have been valid.
            text.append("\xEF\xBF\xBD");
        }
        i += sequence.length;
    }
    return text;
}

std::string visibleText(std::string_view bytes, bool keepNul)
{
    std::string visible;
    for (const char c : validUtf8Text(bytes)) {
        // Testing bytes rather than characters works because every byte of a multibyte UTF-8
        // sequence is 0x80 or above.
        if ((static_cast<unsigned char>(c) < 0x20 || c == 0x7f) && !(keepNul && c == '\0')) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", static_cast<unsigned>(c));
            visible += escaped;
        } else {
            visible += c;
        }
    }
    return visible;
}

std::optional<std::size_t> firstInvalidUtf8Byte(std::string_view bytes)
{
    constexpr std::uint64_t highBits = 0x8080808080808080u;
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Text is mostly ASCII: eight bytes at a time while none has its high bit set.
        std::uint64_t word = 0;
        // When fewer than eight bytes are left, the code falls through to the per-character read.
        if (i + sizeof word <= bytes.size()) {
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & highBits) == 0) {
                i += sizeof word;
                continue;
            }
        }
        const Utf8Character sequence = utf8CharacterAt(bytes, i);
        if (!sequence.valid) {
            return i;
        }
        i += sequence.length;
    }
    return std::nullopt;
}
