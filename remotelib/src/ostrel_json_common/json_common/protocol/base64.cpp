/*
 * Encodes bytes as base64 text and decodes it back; both directions write into a caller-supplied
 * buffer and return the count written. Encoding maps each three-byte group to four characters and
 * pads a short tail with "=". Decoding looks characters up in a compile-time table built from the
 * same alphabet and stops at the first character outside it.
 */
#include "base64.hpp"

#include <array>

namespace Base64 {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six-bit value of each character; -1 for the characters outside the alphabet.
constexpr std::array<std::int8_t, 256> sextets = [] {
    std::array<std::int8_t, 256> table{};
    // Filling first leaves every byte outside the alphabet, "=" included, at -1 before the 64
    // alphabet entries are set.
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}();

} // namespace

std::size_t encode(std::span<const std::uint8_t> bytes, char* out)
{
    char* const begin = out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        *out++ = alphabet[(group >> 18) & 0x3F];
        *out++ = alphabet[(group >> 12) & 0x3F];
        *out++ = alphabet[(group >> 6) & 0x3F];
        *out++ = alphabet[group & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One leftover byte gives two characters and "=="; two give three characters and "=". For
        // example, bytes 0x4D 0x61 form the group 0x4D6100 and the text "TWE=".
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        *out++ = alphabet[(group >> 18) & 0x3F];
        *out++ = alphabet[(group >> 12) & 0x3F];
        *out++ = rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
        *out++ = '=';
    }
    return static_cast<std::size_t>(out - begin);
}

std::size_t decode(std::string_view text, std::uint8_t* out)
{
    std::uint8_t* const begin = out;
    std::uint32_t group = 0;
    int count = 0;
    for (const char c : text) {
        const std::int8_t sextet = sextets[static_cast<unsigned char>(c)];
        // "=" is outside the alphabet too.
        if (sextet < 0) {
            break;
        }
        group = (group << 6) | static_cast<std::uint32_t>(sextet);
        if (++count == 4) {
            *out++ = static_cast<std::uint8_t>(group >> 16);
            *out++ = static_cast<std::uint8_t>(group >> 8);
            *out++ = static_cast<std::uint8_t>(group);
            group = 0;
            count = 0;
        }
    }
    // Two characters carry one whole byte, three carry two.
    if (count >= 2) {
        // Left-aligns the partial group as if it were padded. With count 2, the 12 bits shift left
        // by 12 so the whole byte sits in bits 16-23, and the leftover low bits are dropped.
        group <<= 6 * (4 - count);
        *out++ = static_cast<std::uint8_t>(group >> 16);
        if (count == 3) {
            *out++ = static_cast<std::uint8_t>(group >> 8);
        }
    }
    return static_cast<std::size_t>(out - begin);
}

} // namespace Base64
