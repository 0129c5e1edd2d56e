#pragma once

#include <string>
#include <string_view>

namespace OXml {

// The text with every invalid UTF-8 sequence replaced by U+FFFD, so that a
// message parameter made of file content or a path can always be read as text.
std::string validUtf8Text(std::string_view bytes);

} // namespace OXml
