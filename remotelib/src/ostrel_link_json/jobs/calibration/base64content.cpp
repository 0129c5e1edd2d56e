/*
 * Decodes base64 by looking each character up in a sextet table built at compile time. The sextets
 * are shifted into a bit accumulator, which gives off a byte each time eight or more bits are
 * pending.
 */
#include "base64content.hpp"

#include <array>

namespace {

constexpr std::int8_t notInAlphabet = -1;

// Every byte value outside the 64-character alphabet, "=" included, maps to -1, and the loop below
// stops on it.
constexpr std::array<std::int8_t, 256> sextets = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(notInAlphabet);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}();

} // namespace

std::vector<std::uint8_t> decodeBase64Content(std::string_view text)
{
    // Room for a final group without padding too.
    std::vector<std::uint8_t> bytes;
    bytes.reserve((text.size() + 3) / 4 * 3);
    std::uint32_t bits = 0;
    int pending = 0;
    for (const char character : text) {
        const std::int8_t sextet = sextets[static_cast<unsigned char>(character)];
        if (sextet == notInAlphabet) {
            break;
        }
        // Only the low pending+6 bits matter, and the unsigned shift simply drops older bits. For
        // example, three characters give pending 6, then 12 (one byte out, 4 left), then 10 (a
        // second byte, 2 left).
        bits = (bits << 6) | static_cast<std::uint32_t>(sextet);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            bytes.push_back(static_cast<std::uint8_t>(bits >> pending));
        }
    }
    return bytes;
}
