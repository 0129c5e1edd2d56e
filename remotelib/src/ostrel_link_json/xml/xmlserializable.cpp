#include "xmlserializable.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <tinyxml2.h>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/utf8text.hpp"

namespace OXml {

std::expected<std::uint64_t, ErrorObject> XmlFormatVersion::checkSupported(std::uint64_t version,
                                                                          std::string_view fileName)
{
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
    if (nested.error && !error) {
        error = std::move(nested.error);
    }
}

namespace {

// "<entry> in <meta>": the element, and its parent when it has one yet.
std::string placeOf(const tinyxml2::XMLElement& element)
{
    const tinyxml2::XMLNode* parent = element.Parent();
    const tinyxml2::XMLElement* parentElement = parent != nullptr ? parent->ToElement() : nullptr;
    if (parentElement == nullptr) {
        return fmt::format("<{}>", element.Name());
    }
    return fmt::format("<{}> in <{}>", element.Name(), parentElement->Name());
}

// The first character of the text at `at` that XML 1.0 has no form for (a C0
// control other than tab, line feed and carriage return, U+FFFE, U+FFFF, a
// surrogate), or a byte that begins no UTF-8 character; its length in bytes
// goes to `length` and its code point, or the byte, to `code`.
bool unwritableAt(std::string_view text, std::size_t at, std::size_t& length, std::uint32_t& code)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    length = 1;
    code = lead;
    if (lead < 0x80) {
        return lead < 0x20 && lead != '\t' && lead != '\n' && lead != '\r';
    }
    length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    const std::uint32_t smallest = length == 4 ? 0x10000 : length == 3 ? 0x800 : 0x80;
    code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= text.size() || (byte(at + i) & 0xC0) != 0x80) {
            length = 1;
            code = lead;
            return true;
        }
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    if (lead < 0xC2 || lead > 0xF4 || code < smallest || code > 0x10FFFF) {
        length = 1;
        code = lead;
        return true;
    }
    return (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF;
}

// Records that the text, at the place named, cannot be written when it holds
// what XML has no form for: a NUL is shown as "\0", another such character as
// "\uXXXX", a byte that is no UTF-8 as "\xXX"; whether it did.
bool refusedUnwritable(XmlWriteContext& context, std::string_view where, std::string_view text)
{
    std::string shown;
    std::string first;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 1;
        std::uint32_t code = 0;
        if (!unwritableAt(text, at, length, code)) {
            shown.append(text.substr(at, length));
        } else if (code == 0) {
            shown += "\\0";
            first = first.empty() ? "NUL character" : first;
        } else if (length == 1 && code >= 0x80) {
            shown += fmt::format("\\x{:02X}", code);
            first = first.empty() ? fmt::format("byte 0x{:02X}, which begins no UTF-8 character", code) : first;
        } else {
            shown += fmt::format("\\u{:04X}", code);
            first = first.empty() ? fmt::format("character U+{:04X}", code) : first;
        }
        at += length;
    }
    if (!first.empty()) {
        context.recordError(fmt::format("{} cannot hold \"{}\": XML has no form for its {}", where, shown, first));
    }
    return !first.empty();
}

} // namespace

void setElementText(XmlWriteContext& context, tinyxml2::XMLElement& element, std::string_view text)
{
    if (!refusedUnwritable(context, "the text of " + placeOf(element), text) && !text.empty()) {
        element.SetText(std::string(text).c_str());
    }
}

void setTextAttribute(XmlWriteContext& context, tinyxml2::XMLElement& element, const char* name,
                      std::string_view text)
{
    if (!refusedUnwritable(context, fmt::format("the '{}' attribute of {}", name, placeOf(element)), text)) {
        element.SetAttribute(name, std::string(text).c_str());
    }
}

void XmlReadContext::recordError(std::string_view message)
{
    if (!error) {
        error = makeResourceContentInvalidError(message);
    }
}

ErrorObject XmlReadContext::takeError()
{
    if (!error) {
        return ErrorObject{};
    }
    ErrorObject taken = std::move(*error);
    error.reset();
    return taken;
}

} // namespace OXml
