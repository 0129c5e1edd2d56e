/*
 * Holds the one rule for XML texts: a text with a character XML 1.0 cannot carry is written as
 * base64 with an encoding mark, and it is decoded back only when the mark is present and the bytes
 * round-trip. The write and read contexts keep the first RESOURCE_CONTENT_INVALID error and drop
 * any later ones. The version check compares against the supported range.
 */
#include "xmlserializable.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <tinyxml2.h>

#include "json_common/protocol/base64.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/utf8text.hpp"

namespace OXml {

std::expected<std::uint64_t, ErrorObject> XmlFormatVersion::checkSupported(std::uint64_t version,
                                                                          std::string_view fileName)
{
    // A version outside 1 to 4, including 0 for a block without a usable version, gives
    // FILE_VERSION_NOT_SUPPORTED.
    if (version >= MINIMUM_SUPPORTED && version <= CURRENT) {
        return version;
    }
    return std::unexpected(
        ErrorFactory::makeError<ErrorCodeEnum::FILE_VERSION_NOT_SUPPORTED>(fileName, version, supportedRange()));
}

std::string XmlFormatVersion::supportedRange()
{
    return fmt::format("{}..{}", MINIMUM_SUPPORTED, CURRENT);
}

ErrorObject makeResourceContentInvalidError(std::string_view message)
{
    return ErrorFactory::makeError<ErrorCodeEnum::RESOURCE_CONTENT_INVALID>(validUtf8Text(message));
}

void XmlWriteContext::recordError(std::string_view message)
{
    if (!error) {
        error = makeResourceContentInvalidError(message);
    }
}

void XmlWriteContext::adoptError(XmlWriteContext& nested)
{
    // The nested error moves over only when this context holds none, so the first error recorded
    // anywhere wins.
    if (nested.error && !error) {
        error = std::move(nested.error);
    }
}

namespace {

// Whether the text at `at` begins with what XML 1.0 has no form for: a C0
// control other than tab, line feed and carriage return, U+FFFE, U+FFFF, a
// surrogate, or a byte that begins no UTF-8 character. Its length in bytes,
// the whole character's or the one byte's, goes to `length`.
bool unwritableAt(std::string_view text, std::size_t at, std::size_t& length)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    length = 1;
    if (lead < 0x80) {
        return lead < 0x20 && lead != '\t' && lead != '\n' && lead != '\r';
    }
    // The lead byte fixes the length: 0xF0 and above is four bytes, 0xE0 and above three, anything
    // else two. The mask 0x7F >> length keeps its payload bits, so lead 0xE2 with length 3 keeps
    // 0x02.
    length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    const std::uint32_t smallest = length == 4 ? 0x10000 : length == 3 ? 0x800 : 0x80;
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= text.size() || (byte(at + i) & 0xC0) != 0x80) {
            length = 1;
            return true;
        }
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // Overlong forms fail here, such as C0 80, which decodes to 0 below 0x80. So do leads above
    // 0xF4, codes past U+10FFFF, and a lone continuation byte taken as a lead, since it is below
    // 0xC2.
    if (lead < 0xC2 || lead > 0xF4 || code < smallest || code > 0x10FFFF) {
        length = 1;
        return true;
    }
    return (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF;
}

bool holdsUnwritable(std::string_view text)
{
    std::size_t length = 1;
    for (std::size_t at = 0; at < text.size(); at += length) {
        if (unwritableAt(text, at, length)) {
            return true;
        }
    }
    return false;
}

constexpr const char* ENCODING = "encoding";
constexpr std::string_view BASE64 = "base64";

std::string markOf(const char* attribute)
{
    return std::string(attribute) + "-" + ENCODING;
}

// The text as written under its mark: decoded only where the mark says base64
// and the text is the base64 of some bytes, which encode to it again.
std::string unmarked(const char* text, const char* mark)
{
    if (mark == nullptr || std::string_view(mark) != BASE64) {
        return text;
    }
    std::string decoded = Base64::decode<std::string>(text);
    // The decoded bytes are used only if encoding them gives back exactly the stored text;
    // otherwise the text stands as written.
    if (Base64::encode(decoded) != text) {
        return text;
    }
    return decoded;
}

} // namespace

void setText(tinyxml2::XMLElement& element, std::string_view text)
{
    // An empty text leaves the element with neither text nor mark, so textOf then gives nothing.
    if (text.empty()) {
        return;
    }
    if (holdsUnwritable(text)) {
        element.SetAttribute(ENCODING, BASE64.data());
        element.SetText(Base64::encode(text).c_str());
        return;
    }
    element.SetText(std::string(text).c_str());
}

void setTextAttribute(tinyxml2::XMLElement& element, const char* name, std::string_view text)
{
    // Unlike setText, an empty text still writes the attribute, so textAttributeOf gives an empty
    // string rather than nothing.
    if (holdsUnwritable(text)) {
        element.SetAttribute(name, Base64::encode(text).c_str());
        element.SetAttribute(markOf(name).c_str(), BASE64.data());
        return;
    }
    element.SetAttribute(name, std::string(text).c_str());
}

std::optional<std::string> textOf(const tinyxml2::XMLElement& element)
{
    const char* text = element.GetText();
    if (text == nullptr) {
        return std::nullopt;
    }
    return unmarked(text, element.Attribute(ENCODING));
}

std::optional<std::string> textAttributeOf(const tinyxml2::XMLElement& element, const char* name)
{
    const char* text = element.Attribute(name);
    if (text == nullptr) {
        return std::nullopt;
    }
    return unmarked(text, element.Attribute(markOf(name).c_str()));
}

std::string withBlanksForUnwritable(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    std::size_t length = 1;
    for (std::size_t at = 0; at < text.size(); at += length) {
        // A surrogate's three bytes give one blank, while each byte of a broken sequence gives a
        // blank of its own.
        if (unwritableAt(text, at, length)) {
            shown.push_back(' ');
        } else {
            shown.append(text.substr(at, length));
        }
    }
    return shown;
}

void XmlReadContext::recordError(std::string_view message)
{
    if (!error) {
        error = makeResourceContentInvalidError(message);
    }
}

ErrorObject XmlReadContext::takeError()
{
    // With nothing stored, a default ErrorObject stands for success.
    if (!error) {
        return ErrorObject{};
    }
    ErrorObject taken = std::move(*error);
    error.reset();
    return taken;
}

} // namespace OXml
