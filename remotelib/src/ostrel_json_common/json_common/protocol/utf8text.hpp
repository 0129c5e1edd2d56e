#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The text with every invalid UTF-8 sequence replaced by U+FFFD, so that a
// message parameter made of file content or a path can always be read as text.
std::string validUtf8Text(std::string_view bytes);

// validUtf8Text for a line of its own: each control character as \xHH, so that
// none (a CR or LF) breaks the line; NUL too unless `keepNul`.
std::string visibleText(std::string_view bytes, bool keepNul = false);

// The offset of the first byte that starts no valid UTF-8 sequence (overlong
// forms, surrogates and code points beyond U+10FFFF are invalid), or none for
// valid text.
std::optional<std::size_t> firstInvalidUtf8Byte(std::string_view bytes);

// The character whose UTF-8 sequence begins at bytes[at] (at < size), as
// firstInvalidUtf8Byte reads it: where invalid, `length` is the longest start
// of a sequence that could have been valid (at least one byte) and `point`
// means nothing.
struct Utf8Character {
    std::size_t length;
    bool valid;
    std::uint32_t point;
};
Utf8Character utf8CharacterAt(std::string_view bytes, std::size_t at);
