#pragma once

#include <cstddef>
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
