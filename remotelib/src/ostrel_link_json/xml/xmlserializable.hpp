#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json_common/protocol/errorobject.hpp"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

namespace OXml {

// Handed to every writer. The writer creates its element in `document` without
// attaching it and stores it in `element`; the caller inserts it where it
// belongs, or inserts nothing when `element` stays null.
struct XmlWriteContext {
    tinyxml2::XMLDocument& document;
    tinyxml2::XMLElement* element = nullptr;
};

// Everything that has a form in the XML dataset format.
class XmlSerializable {
public:
    virtual ~XmlSerializable() = default;
    virtual void serialize(XmlWriteContext& context) const = 0;
};

struct XmlFormatVersion {
    static constexpr std::uint64_t MINIMUM_SUPPORTED = 1;
    static constexpr std::uint64_t CURRENT = 4;

    // The version itself when it can be read, else FILE_VERSION_NOT_SUPPORTED
    // naming the file, the version and the supported range.
    static std::expected<std::uint64_t, ErrorObject> checkSupported(std::uint64_t version, std::string_view fileName);
    // "1..4"
    static std::string supportedRange();
};

// RESOURCE_CONTENT_INVALID with the message as its one parameter.
ErrorObject makeResourceContentInvalidError(std::string_view message);

// Handed to every reader during one import. The first recorded error wins.
struct XmlReadContext {
    std::uint64_t format_version = XmlFormatVersion::CURRENT;
    std::optional<ErrorObject> error;

    // Stores RESOURCE_CONTENT_INVALID with the message unless an error is stored already.
    void recordError(std::string_view message);
    // The stored error, or the success value when there is none; clears the store.
    ErrorObject takeError();
};

} // namespace OXml
