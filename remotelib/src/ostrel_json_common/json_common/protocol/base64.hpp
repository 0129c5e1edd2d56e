#pragma once

// Base64 with the standard alphabet and "=" padding, the form in which binary
// data travels inside JSON texts and HTTP credentials.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Base64 {

// Four characters for every three bytes begun.
constexpr std::size_t encodedSize(std::size_t byteCount)
{
    return (byteCount + 2) / 3 * 4;
}

// Writes encodedSize(bytes.size()) characters to out; returns that count.
std::size_t encode(std::span<const std::uint8_t> bytes, char* out);

// The text of the bytes, as any string type with resize and data.
template <class Text = std::string>
Text encode(std::span<const std::uint8_t> bytes)
{
    Text text;
    text.resize(encodedSize(bytes.size()));
    encode(bytes, text.data());
    return text;
}

inline std::string encode(std::string_view bytes)
{
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Room for what a text of that length can decode to, a last group without
// padding included.
constexpr std::size_t decodedCapacity(std::size_t textLength)
{
    return (textLength + 3) / 4 * 3;
}

// Decodes up to the first "=" or character outside the alphabet, without error;
// a last group of two or three characters gives one or two bytes, a lone last
// character nothing. Writes at most decodedCapacity(text.size()) bytes to out
// and returns how many it wrote.
std::size_t decode(std::string_view text, std::uint8_t* out);

// The decoded bytes, as any container of bytes with resize and data.
template <class Bytes = std::vector<std::uint8_t>>
Bytes decode(std::string_view text)
{
    Bytes bytes;
    bytes.resize(decodedCapacity(text.size()));
    bytes.resize(decode(text, reinterpret_cast<std::uint8_t*>(bytes.data())));
    return bytes;
}

} // namespace Base64
