#include "xmlserializable.hpp"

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

// Records that the text, at the place named, cannot be written: its NUL is shown as "\0".
void recordNul(XmlWriteContext& context, std::string_view where, std::string_view text)
{
    std::string shown;
    for (const char c : text) {
        if (c == '\0') {
            shown += "\\0";
        } else {
            shown.push_back(c);
        }
    }
    context.recordError(fmt::format("{} cannot hold \"{}\": XML has no form for its NUL character", where, shown));
}

} // namespace

void setElementText(XmlWriteContext& context, tinyxml2::XMLElement& element, std::string_view text)
{
    if (text.find('\0') != std::string_view::npos) {
        recordNul(context, "the text of " + placeOf(element), text);
    } else if (!text.empty()) {
        element.SetText(std::string(text).c_str());
    }
}

void setTextAttribute(XmlWriteContext& context, tinyxml2::XMLElement& element, const char* name,
                      std::string_view text)
{
    if (text.find('\0') != std::string_view::npos) {
        recordNul(context, fmt::format("the '{}' attribute of {}", name, placeOf(element)), text);
    } else {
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
