#include "oxmlimporter.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <tinyxml2.h>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/utf8text.hpp"
#include "ostrel_link_json/mev/filereading.hpp"
#include "ostrel_link_json/work_checkpoints.hpp"
#include "xml_encoding.hpp"

using tinyxml2::XMLElement;

namespace OXml {

template <>
std::shared_ptr<XmlSerializable> XmlDeserializer<Measurement>::deserialize(const XMLElement& element,
                                                                           XmlReadContext& context) const
{
    return readMeasurementElement(element, context);
}

template <>
std::shared_ptr<XmlSerializable> XmlDeserializer<DataSet>::deserialize(const XMLElement& element,
                                                                       XmlReadContext& context) const
{
    return readDatasetElement(element, context);
}

template class XmlDeserializer<Measurement>;
template class XmlDeserializer<DataSet>;

namespace {

constexpr std::size_t FILE_INFO_SEARCH_LIMIT = 65536;

std::string tag(std::string_view name)
{
    return "<" + std::string(name) + ">";
}

// No element of these files has more than 16 attributes (the workstation's
// nine, each of its seven texts with its base64 mark). The parser checks
// each attribute of an element against the ones before it, so that one element
// of n attributes takes time in n squared: an element of more than this many
// is refused before parsing.
constexpr std::size_t MAX_ATTRIBUTES = 64;

// White space and name characters as the parser reads them.
bool isParserSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isNameCharacter(char c)
{
    return static_cast<unsigned char>(c) >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '.' || c == '-';
}

std::size_t nameEndAt(std::string_view text, std::size_t position)
{
    while (position < text.size() && isNameCharacter(text[position])) {
        ++position;
    }
    return position;
}

std::size_t skipSpace(std::string_view text, std::size_t position)
{
    while (position < text.size() && isParserSpace(text[position])) {
        ++position;
    }
    return position;
}

std::size_t lineOf(std::string_view text, std::size_t position)
{
    return static_cast<std::size_t>(std::ranges::count(text.substr(0, position), '\n')) + 1;
}

bool isDecimalDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHexadecimalDigit(char c)
{
    return isDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Longer references are shown by their start in messages.
constexpr std::size_t SHOWN_REFERENCE = 16;

std::string disallowedReferenceMessage(std::string_view text, std::size_t position, std::size_t end)
{
    const std::string_view reference = text.substr(position, end - position);
    return fmt::format("the character reference \"{}\" at {} refers to a character XML does not allow",
                       reference.size() > SHOWN_REFERENCE
                           ? std::string(reference.substr(0, SHOWN_REFERENCE - 3)) + "..."
                           : std::string(reference),
                       placeAfter(text.substr(0, position)));
}

std::string malformedReferenceMessage(std::string_view text, std::size_t position)
{
    return fmt::format("the character reference on line {} is not well formed, which XML writes as \"&#\" and "
                       "decimal digits or \"&#x\" and hexadecimal digits, then \";\"",
                       lineOf(text, position));
}

// Why the first "&#" in text[from, to) that is not a well-formed character
// reference ("&#" and decimal digits, or "&#x" and hexadecimal digits, then
// ";") to a character XML allows is refused, if one is. The parser searches
// from each "&#" for the next ";" through the rest of the text, so that a text
// of many "&#" without it takes time in the square of its length; a lone "&"
// costs it nothing. It resolves a reference to any number, whose character a
// caller could not read as text, or to none.
std::optional<std::string> faultyReference(std::string_view text, std::size_t from, std::size_t to)
{
    const std::string_view part = text.substr(0, to);
    for (std::size_t position = part.find("&#", from); position != std::string_view::npos;
         position = part.find("&#", position)) {
        const bool hexadecimal = position + 2 < part.size() && part[position + 2] == 'x';
        const auto isDigit = hexadecimal ? isHexadecimalDigit : isDecimalDigit;
        const std::size_t digits = position + (hexadecimal ? 3 : 2);
        std::size_t end = digits;
        // Beyond the last character, numbers count as one.
        std::uint32_t point = 0;
        while (end < part.size() && isDigit(part[end])) {
            const char digit = part[end];
            const std::uint32_t value = isDecimalDigit(digit) ? digit - '0' : (digit | 0x20) - 'a' + 10;
            point = std::min<std::uint32_t>(point * (hexadecimal ? 16 : 10) + value, 0x110000);
            ++end;
        }
        if (end == digits || end == part.size() || part[end] != ';') {
            return malformedReferenceMessage(text, position);
        }
        if (!isXmlCharacter(point)) {
            return disallowedReferenceMessage(text, position, end + 1);
        }
        position = end + 1;
    }
    return std::nullopt;
}

// Why the parser would take time out of proportion to the text, if it would:
// an element of more than MAX_ATTRIBUTES attributes, an end tag that holds
// more than its name and white space (the parser reads attributes there too,
// and XML allows none), or a character reference in a text or an attribute
// value that is not well formed (or, which is no cost, refers to a character
// XML does not allow). Reads the markup as the parser does, looking
// at each byte once: up to the first NUL, comments, CDATA sections,
// declarations and the like skipped whole (the parser resolves no references
// there), a quoted text in a start tag read as one attribute value; it stops
// where the parser would fail anyway, since the parser reads nothing beyond
// that. A text that is not well-formed may be counted otherwise, but the
// parser refuses it anyway.
std::optional<std::string> costlyMarkup(std::string_view text)
{
    text = text.substr(0, text.find('\0'));
    constexpr std::pair<std::string_view, std::string_view> skipped[]{
        {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}, {"<!", ">"}};
    std::size_t position = 0;
    // The text between the markup: a text at the end that no '<' follows fails the parser.
    for (std::size_t textStart = 0; (position = text.find('<', position)) != std::string_view::npos;
         textStart = position) {
        workStep();
        if (auto reference = faultyReference(text, textStart, position)) {
            return reference;
        }
        const std::string_view rest = text.substr(position);
        const auto markup =
            std::ranges::find_if(skipped, [&](const auto& pair) { return rest.starts_with(pair.first); });
        if (markup != std::end(skipped)) {
            const std::size_t end = text.find(markup->second, position + markup->first.size());
            if (end == std::string_view::npos) {
                return std::nullopt;
            }
            position = end + markup->second.size();
            continue;
        }
        const std::size_t start = position;
        position = skipSpace(text, position + 1);
        if (position < text.size() && text[position] == '/') {
            const std::size_t nameStart = position + 1;
            const std::size_t nameEnd = nameEndAt(text, nameStart);
            position = skipSpace(text, nameEnd);
            if (nameEnd == nameStart || position == text.size()) {
                return std::nullopt;
            }
            if (text[position] != '>') {
                return fmt::format("</{}> on line {} holds more than its name, which XML does not allow in an end tag",
                                   validUtf8Text(text.substr(nameStart, nameEnd - nameStart)), lineOf(text, start));
            }
            ++position;
            continue;
        }
        const std::string_view name = text.substr(position, nameEndAt(text, position) - position);
        std::size_t attributes = 0;
        for (; position < text.size() && text[position] != '>'; ++position) {
            const char c = text[position];
            if (c != '"' && c != '\'') {
                continue;
            }
            const std::size_t valueStart = position + 1;
            position = text.find(c, valueStart);
            if (position == std::string_view::npos) {
                return std::nullopt;
            }
            if (++attributes > MAX_ATTRIBUTES) {
                return fmt::format("<{}> on line {} has more than {} attributes, far more than any element of "
                                   "these files",
                                   validUtf8Text(name), lineOf(text, start), MAX_ATTRIBUTES);
            }
            if (auto reference = faultyReference(text, valueStart, position)) {
                return reference;
            }
        }
        if (position < text.size()) {
            ++position;
        }
    }
    return std::nullopt;
}

// Reads every text and attribute of the document once, which the parser
// leaves to their first reading: a text's line ends are made one, its
// references resolved, in a pass over it.
void readStringsOnce(const tinyxml2::XMLDocument& document)
{
    const tinyxml2::XMLNode* node = document.FirstChild();
    while (node != nullptr) {
        static_cast<void>(node->Value());
        if (const XMLElement* element = node->ToElement()) {
            for (const tinyxml2::XMLAttribute* attribute = element->FirstAttribute(); attribute != nullptr;
                 attribute = attribute->Next()) {
                static_cast<void>(attribute->Name());
                static_cast<void>(attribute->Value());
            }
        }
        if (node->FirstChild() != nullptr) {
            node = node->FirstChild();
            continue;
        }
        while (node != nullptr && node->NextSibling() == nullptr) {
            node = node->Parent();
        }
        if (node != nullptr) {
            node = node->NextSibling();
        }
    }
}

// The parser's pass over the text; with `readStrings`, readStringsOnce too.
ParsedDocument parsedDocument(std::string_view text, bool readStrings)
{
    ParsedDocument parsed{std::make_unique<tinyxml2::XMLDocument>()};
    // An empty view may point nowhere; the parser reads its first byte.
    const char* start = text.empty() ? "" : text.data();
    if (parsed.document->Parse(start, text.size()) == tinyxml2::XML_SUCCESS && readStrings) {
        readStringsOnce(*parsed.document);
    }
    return parsed;
}

// The object the deserializer made, or the error it recorded, or a plain "could not".
std::expected<std::shared_ptr<XmlSerializable>, ErrorObject> readPayload(const AbstractXmlDeserializer& deserializer,
                                                                         const XMLElement& element,
                                                                         XmlReadContext& context)
{
    auto object = deserializer.deserialize(element, context);
    if (object) {
        return object;
    }
    if (context.error) {
        return std::unexpected(context.takeError());
    }
    return std::unexpected(makeResourceContentInvalidError("could not deserialize " + tag(element.Name())));
}

} // namespace

OXmlImporter::OXmlImporter()
{
    deserializers.emplace(Measurement::XML_ELEMENT_NAME, std::make_unique<XmlDeserializer<Measurement>>());
    deserializers.emplace("dataset", std::make_unique<XmlDeserializer<DataSet>>());
}

std::expected<ImportedFile, ErrorObject> OXmlImporter::importFromMemory(std::string_view text) const
{
    return importDocument(text, "<memory>");
}

std::expected<ImportedFile, ErrorObject> OXmlImporter::importFromFile(const std::filesystem::path& path) const
{
    auto text = readWholeFile(path);
    if (!text) {
        return std::unexpected(text.error());
    }
    return inputWork([&] {
        auto owned = std::make_shared<const std::string>(std::move(*text));
        return readDocument(*owned, owned, pathText(path));
    });
}

std::expected<ImportedFile, ErrorObject> OXmlImporter::importDocument(std::string_view text,
                                                                      std::string_view sourceName) const
{
    return inputWork([&] { return readDocument(text, nullptr, sourceName); });
}

std::expected<ImportedFile, ErrorObject> OXmlImporter::readDocument(std::string_view text,
                                                                    std::shared_ptr<const std::string> owned,
                                                                    std::string_view sourceName) const
{
    const auto parsed = parseXmlDocument(text, std::move(owned));
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    const XMLElement* const root = &(*parsed)->root();
    auto fileInfo = readFileInfoFromRoot(*root);
    if (!fileInfo) {
        return std::unexpected(fileInfo.error());
    }
    const std::string_view name = root->Name();
    if (name != fileInfo->type) {
        return std::unexpected(makeResourceContentInvalidError("root element " + tag(name) +
                                                               " does not match the declared type '" +
                                                               fileInfo->type + "'"));
    }
    const auto version = XmlFormatVersion::checkSupported(fileInfo->file_version, sourceName);
    if (!version) {
        return std::unexpected(version.error());
    }
    const auto found = deserializers.find(name);
    if (found == deserializers.end()) {
        return std::unexpected(
            ErrorFactory::makeError<ErrorCodeEnum::TYPE_NAME_UNKNOWN>("xml file", validUtf8Text(name)));
    }
    const XMLElement* payload = root->FirstChildElement(root->Name());
    if (payload == nullptr) {
        return std::unexpected(
            makeResourceContentInvalidError("no " + tag(name) + " payload element inside the file"));
    }
    XmlReadContext context{*fileInfo, *version, std::nullopt};
    auto object = readPayload(*found->second, *payload, context);
    if (!object) {
        return std::unexpected(std::move(object.error()));
    }
    return ImportedFile{std::move(*object), std::move(*fileInfo)};
}

std::expected<std::shared_ptr<XmlSerializable>, ErrorObject> OXmlImporter::deserialize(std::string_view text) const
{
    return inputWork([&] { return deserializeElement(text); });
}

std::expected<std::shared_ptr<XmlSerializable>, ErrorObject> OXmlImporter::deserializeElement(
    std::string_view text) const
{
    const auto parsed = parseXmlDocument(text);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    const XMLElement& root = (*parsed)->root();
    const std::string_view name = root.Name();
    const auto found = deserializers.find(name);
    if (found == deserializers.end()) {
        return std::unexpected(
            ErrorFactory::makeError<ErrorCodeEnum::TYPE_NAME_UNKNOWN>("xml element", validUtf8Text(name)));
    }
    XmlReadContext context{OstrelFileInfo{}, XmlFormatVersion::CURRENT, std::nullopt};
    return readPayload(*found->second, root, context);
}

std::expected<OstrelFileInfo, ErrorObject> OXmlImporter::readFileInfo(const std::filesystem::path& path) const
{
    return inputWork([&] { return readFileInfoBlock(path); });
}

std::expected<OstrelFileInfo, ErrorObject> OXmlImporter::readFileInfoBlock(const std::filesystem::path& path) const
{
    const std::string opening = "<" + std::string(OstrelFileInfo::XML_ELEMENT_NAME);
    const std::string closing = "</" + std::string(OstrelFileInfo::XML_ELEMENT_NAME) + ">";
    // The writer puts the block right after the root's start tag, but its
    // comment takes its end as far as the comment is long: the block must
    // begin in the first bytes and is read to its end, wherever that is. Its
    // tags are spelled as the file's encoding spells them.
    std::optional<XmlEncoding> encoding;
    const auto found = readFileBlock(path, FILE_INFO_SEARCH_LIMIT,
                                     [&](std::string_view head) -> std::expected<BlockMarks, ErrorObject> {
                                         auto of = XmlEncoding::of(head);
                                         if (!of) {
                                             return std::unexpected(of.error());
                                         }
                                         encoding = std::move(*of);
                                         return BlockMarks{encoding->spelled(opening), encoding->spelled(closing),
                                                           encoding->unit()};
                                     });
    if (!found) {
        return std::unexpected(found.error());
    }
    if (!found->opened) {
        return std::unexpected(makeResourceContentInvalidError(
            "no " + tag(OstrelFileInfo::XML_ELEMENT_NAME) + " element within the first " +
            std::to_string(FILE_INFO_SEARCH_LIMIT) + " bytes, not a standalone Ostrel XML file"));
    }
    if (!found->block) {
        return std::unexpected(makeResourceContentInvalidError("the " + tag(OstrelFileInfo::XML_ELEMENT_NAME) +
                                                               " element does not end before the end of the file, "
                                                               "not a standalone Ostrel XML file"));
    }
    // The block is read as the file's text, so that each place is named as
    // in the file: in its encoding from the file's start, and parsed behind
    // blanks that stand for what comes before it.
    const auto bytes = std::make_shared<const std::string>(found->before + *found->block);
    const auto text = encoding->text(*bytes, bytes);
    if (!text) {
        return std::unexpected(text.error());
    }
    const std::size_t start = text->text.find(opening);
    auto owned = std::make_shared<const std::string>(blankedBefore(text->text.substr(0, start)) +
                                                     std::string(text->text.substr(start)));
    const auto block = parseXmlDocument(*owned, owned);
    if (!block) {
        return std::unexpected(block.error());
    }
    return readFileInfoElement((*block)->root());
}

const XMLElement& ParsedDocument::root() const
{
    return *document->RootElement();
}

std::expected<ParsedXml, ErrorObject> parseXmlDocument(std::string_view bytes, std::shared_ptr<const std::string> owned)
{
    const auto read = xmlText(bytes, std::move(owned));
    if (!read) {
        return std::unexpected(read.error());
    }
    const std::string_view text = read->text;
    if (const auto costly = costlyMarkup(text)) {
        return std::unexpected(makeResourceContentInvalidError(*costly));
    }
    const ParseInput input = parseInput(text, read->owned);
    auto parsed = runApart(
        input.owned, [text = input.text, apart = input.apart] { return parsedDocument(text, apart); }, input.apart);
    const tinyxml2::XMLDocument& document = *parsed->document;
    if (document.Error()) {
        return std::unexpected(makeResourceContentInvalidError(std::string("malformed XML: ") + document.ErrorStr()));
    }
    if (document.RootElement() == nullptr) {
        return std::unexpected(makeResourceContentInvalidError("document has no root element"));
    }
    return parsed;
}

std::expected<OstrelFileInfo, ErrorObject> readFileInfoFromRoot(const XMLElement& root)
{
    const XMLElement* block = root.FirstChildElement(OstrelFileInfo::XML_ELEMENT_NAME);
    if (block == nullptr) {
        return std::unexpected(makeResourceContentInvalidError(
            "no " + tag(OstrelFileInfo::XML_ELEMENT_NAME) + " element found, not a standalone Ostrel XML file"));
    }
    return readFileInfoElement(*block);
}

ErrorObject makeObjectTypeMismatchError()
{
    return makeResourceContentInvalidError("imported object type does not match the requested type");
}

} // namespace OXml
