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
// belongs, or inserts nothing when `element` stays null. A writer whose object
// would not read back as it is (a shape the file cannot tell) records why; the
// exporter then refuses the object instead of writing such a file.
struct XmlWriteContext {
    tinyxml2::XMLDocument& document;
    tinyxml2::XMLElement* element = nullptr;
    std::optional<ErrorObject> error = std::nullopt;

    // Stores RESOURCE_CONTENT_INVALID with the message unless an error is stored already.
    void recordError(std::string_view message);
    // Takes over the error a nested writer recorded in its own context, unless one is stored already.
    void adoptError(XmlWriteContext& nested);
};

// Every text of an object goes into its element through one of these two and
// comes back through one of the two readers below, so that one rule covers
// them all. XML 1.0 has no form for a NUL (the text would end there), for the
// other C0 controls but tab, line feed and carriage return, for U+FFFE, U+FFFF
// and surrogates, nor for bytes that are not UTF-8, which every reader refuses:
// a text holding one is written as the base64 of its bytes, marked by the
// attribute encoding="base64" on its element, or, for an attribute NAME, by the
// attribute NAME-encoding="base64" beside it. Any other text is written as it
// is, so that such files are what they always were. An empty text gives an
// element without text.
void setText(tinyxml2::XMLElement& element, std::string_view text);
void setTextAttribute(tinyxml2::XMLElement& element, const char* name, std::string_view text);

// The text as it was written: a marked one decoded. A marked text that is not
// the base64 of any bytes, or a mark naming another encoding (a file edited by
// hand, another writer's), gives the text as it stands. Nothing for an element
// without text, or for a missing attribute.
std::optional<std::string> textOf(const tinyxml2::XMLElement& element);
std::optional<std::string> textAttributeOf(const tinyxml2::XMLElement& element, const char* name);

// The text with each character or byte that XML has no form for replaced by a
// blank, for texts that are only shown, not read back.
std::string withBlanksForUnwritable(std::string_view text);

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

// The file-info block that identifies a standalone file: the name of its
// payload element, its format version, when and by what it was written.
struct OstrelFileInfo : XmlSerializable {
    static constexpr const char* XML_ELEMENT_NAME = "ostrel-fileinfo";
    // The version of a block whose version text is missing or unusable, and of a default block.
    static constexpr std::uint64_t INVALID_FILE_VERSION = 0;

    std::string type;
    std::uint64_t file_version = INVALID_FILE_VERSION;
    std::string creation_timestamp;
    std::string generator;
    std::string generator_version;
    std::string comment;

    OstrelFileInfo() = default;
    OstrelFileInfo(std::string type, std::uint64_t fileVersion, std::string creationTimestamp, std::string generator,
                   std::string generatorVersion, std::string comment);

    // Writes <ostrel-fileinfo> with one text child per field.
    void serialize(XmlWriteContext& context) const override;
};

// RESOURCE_CONTENT_INVALID with the message as its one parameter (invalid
// UTF-8 in it replaced, as the message may quote file content).
ErrorObject makeResourceContentInvalidError(std::string_view message);

// Handed to every reader during one import. The first recorded error wins.
struct XmlReadContext {
    // The block of the file being read; a default one for a plain element.
    OstrelFileInfo file_info;
    std::uint64_t format_version = XmlFormatVersion::CURRENT;
    std::optional<ErrorObject> error;

    // Stores RESOURCE_CONTENT_INVALID with the message unless an error is stored already.
    void recordError(std::string_view message);
    // The stored error, or the success value when there is none; clears the store.
    ErrorObject takeError();
};

} // namespace OXml
