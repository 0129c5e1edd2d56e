#include "xmlserializable.hpp"

#include <fmt/format.h>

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
