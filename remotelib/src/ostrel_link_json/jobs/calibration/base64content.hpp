#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// Decodes base64 text of the standard alphabet (A-Z, a-z, 0-9, "+", "/") up to
// the first "=" or character outside the alphabet; the rest is ignored and
// nothing fails. Every group of four characters gives three bytes, a final
// group of two or three characters one or two, a single leftover character none.
std::vector<std::uint8_t> decodeBase64Content(std::string_view text);
