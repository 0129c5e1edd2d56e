#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "oxmlfile.hpp"
#include "ostrel_link_json/step_apart.hpp"

// The reading side of the XML dataset format: standalone documents from memory
// or files, plain element texts, and the file-info block alone. Every failure
// is an error object; exceptions of the element readers pass through.
namespace OXml {

// Builds the object of one root payload element; null on failure, with or
// without an error recorded in the context.
class AbstractXmlDeserializer {
public:
    virtual ~AbstractXmlDeserializer() = default;
    virtual std::shared_ptr<XmlSerializable> deserialize(const tinyxml2::XMLElement& element,
                                                         XmlReadContext& context) const = 0;
};

// The deserializer of the payload class T (Measurement or DataSet).
template <class T>
class XmlDeserializer final : public AbstractXmlDeserializer {
public:
    std::shared_ptr<XmlSerializable> deserialize(const tinyxml2::XMLElement& element,
                                                 XmlReadContext& context) const override;
};

template <>
std::shared_ptr<XmlSerializable> XmlDeserializer<Measurement>::deserialize(const tinyxml2::XMLElement& element,
                                                                           XmlReadContext& context) const;
template <>
std::shared_ptr<XmlSerializable> XmlDeserializer<DataSet>::deserialize(const tinyxml2::XMLElement& element,
                                                                       XmlReadContext& context) const;

// What a standalone import gives: the payload object and the file's block.
struct ImportedFile {
    std::shared_ptr<XmlSerializable> object;
    OstrelFileInfo file_info;
};

class OXmlImporter {
public:
    // Knows the roots "ostrel-measurement" and "dataset".
    OXmlImporter();

    // The source is named "<memory>" in messages. Each operation gives
    // OUT_OF_MEMORY, and throws nothing, when what it reads does not fit into
    // memory, and STOPPED_MANUALLY once the calling thread's interruption said
    // stop at one of its steps (work_checkpoints.hpp).
    std::expected<ImportedFile, ErrorObject> importFromMemory(std::string_view text) const;
    std::expected<ImportedFile, ErrorObject> importFromFile(const std::filesystem::path& path) const;
    // Checks the file-info block against the root, then the format version,
    // then reads the payload element with the root's deserializer.
    std::expected<ImportedFile, ErrorObject> importDocument(std::string_view text, std::string_view sourceName) const;
    // A plain element text, read as format version 4.
    std::expected<std::shared_ptr<XmlSerializable>, ErrorObject> deserialize(std::string_view text) const;
    // The block alone, which must begin in the first 65,536 bytes of the file
    // and is read to its end, however long its comment; nothing after it is
    // read, and a block that does not end is looked for to the file's end with
    // no more memory than a piece of it. The version is not checked.
    std::expected<OstrelFileInfo, ErrorObject> readFileInfo(const std::filesystem::path& path) const;

private:
    // `owned`, where given, holds the text, which a parse apart then shares.
    std::expected<ImportedFile, ErrorObject> readDocument(std::string_view text,
                                                          std::shared_ptr<const std::string> owned,
                                                          std::string_view sourceName) const;
    std::expected<std::shared_ptr<XmlSerializable>, ErrorObject> deserializeElement(std::string_view text) const;
    std::expected<OstrelFileInfo, ErrorObject> readFileInfoBlock(const std::filesystem::path& path) const;

    std::map<std::string, std::unique_ptr<AbstractXmlDeserializer>, std::less<>> deserializers;
};

// A document parsed from a text, with a root element.
struct ParsedDocument {
    std::unique_ptr<tinyxml2::XMLDocument> document;

    const tinyxml2::XMLElement& root() const;
};
using ParsedXml = Apart<ParsedDocument>;

// Parses the document's bytes into a document with a root element: first
// their text in UTF-8, read in the encoding they declare, of characters XML
// allows (xml_encoding.hpp), which the parser does not check; then the parse,
// of a text of PARSED_APART_FROM bytes or more apart where steps run apart
// (step_apart.hpp), the document's texts and attributes then made ready there
// too (their line ends made one, their references resolved), which the parser
// leaves to their first reading. `owned`, where given, holds the bytes, which
// a parse apart of them then shares; else it shares a copy (copiedForStep).
std::expected<ParsedXml, ErrorObject> parseXmlDocument(std::string_view bytes,
                                                       std::shared_ptr<const std::string> owned = nullptr);
// The root's first <ostrel-fileinfo> child, wherever it stands.
std::expected<OstrelFileInfo, ErrorObject> readFileInfoFromRoot(const tinyxml2::XMLElement& root);

// For the typed imports: the imported object is not of the requested class.
ErrorObject makeObjectTypeMismatchError();

} // namespace OXml
