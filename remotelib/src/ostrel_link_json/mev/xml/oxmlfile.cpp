#include "oxmlfile.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>
#include <new>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <tinyxml2.h>

#include "csvtable.hpp"
#include "dcdataset_xml.hpp"
#include "eisdataset_xml.hpp"
#include "hardwareinfo_xml.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/systemtext.hpp"
#include "ostrel_link_json/file_replacement.hpp"
#include "ostrel_link_json/mev/filereading.hpp"
#include "ostrel_link_json/save_errors.hpp"
#include "ostrel_link_json/work_checkpoints.hpp"
#include "ostrel_link_json/xml/xmlnumbertext.hpp"
#include "ostrel_link_json/xml/xmlrecordelements.hpp"

using tinyxml2::XMLElement;

namespace OXml {

namespace {

std::string childText(const XMLElement& parent, const char* name)
{
    const XMLElement* child = parent.FirstChildElement(name);
    return child != nullptr ? textOf(*child).value_or("") : "";
}

// A version from its text: a number at the start, rounded half away from
// zero; not positive or unreadable gives INVALID_FILE_VERSION, beyond the
// 64-bit range an unsupported version.
std::uint64_t fileVersionOf(std::string_view text)
{
    double value = 0.0;
    if (readGeneralNumberPrefix(text, value) == 0 || !(value > 0.0)) {
        return OstrelFileInfo::INVALID_FILE_VERSION;
    }
    const double rounded = std::round(value);
    constexpr double beyond = 0x1p64;
    return rounded < beyond ? static_cast<std::uint64_t>(rounded) : std::numeric_limits<std::uint64_t>::max();
}

ErrorObject noElementError()
{
    return makeResourceContentInvalidError("the object has no XML form: it writes no element");
}

// The object's element in the document, not yet inserted; STOPPED_MANUALLY,
// with what was written left to the document, once the calling thread's
// interruption said stop at a step of the writing (work_checkpoints.hpp).
std::expected<XMLElement*, ErrorObject> serializedElement(const XmlSerializable& object,
                                                          tinyxml2::XMLDocument& document)
{
    XmlWriteContext context{document};
    try {
        object.serialize(context);
    } catch (const WorkStopped&) {
        return stoppedManually<std::expected<XMLElement*, ErrorObject>>();
    }
    if (context.error) {
        return std::unexpected(std::move(*context.error));
    }
    if (context.element == nullptr) {
        return std::unexpected(noElementError());
    }
    return context.element;
}

// How an attribute value holds a character that is not printed as it is.
const char* attributeReference(char c)
{
    switch (c) {
    case '\t': return "&#9;";
    case '\n': return "&#10;";
    case '\r': return "&#13;";
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
    }
}

// How an element text holds a character that is not printed as it is.
const char* textReference(char c)
{
    switch (c) {
    case '\r': return "&#13;";
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
    }
}

// White space as XML readers skip it between elements (tinyxml2 as the C
// library's isspace does: blank, tab, line feed, vertical tab, form feed, CR).
bool isBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Prints every attribute value and element text so that XML readers give it
// back as it was. In attribute values a tab, line feed or carriage return is a
// character reference: printed as they are, readers give them back as spaces
// (attribute-value normalisation) or line feeds (line-end handling). In
// element texts a carriage return is one, for the line-end handling, and so is
// the first character of a text of white space only, which readers would
// otherwise drop as the indentation between elements.
//
// Each element and text is a step of the work, and a long text is written a
// piece at a time, each piece a step (work_checkpoints.hpp), so that a print
// is stopped as soon as any work. Into memory, the text goes into blocks of
// their own, so that none is copied whole as it grows, joined once at the end
// a block at a time.
class ExactAttributePrinter : public tinyxml2::XMLPrinter {
public:
    // Into the stream, or, given none, into memory.
    ExactAttributePrinter(std::FILE* stream, bool compact) : XMLPrinter(stream, compact), stream(stream) {}

    // What was printed into memory, joined, the blocks let go of as they are copied.
    std::string printed()
    {
        std::size_t size = 0;
        for (const auto& block : blocks) {
            size += block.size();
        }
        std::string text;
        text.reserve(size);
        for (auto& block : blocks) {
            workCheckpoint();
            text.append(block);
            block = std::string();
        }
        blocks.clear();
        return text;
    }

    // A stream that failed (no room, an interrupted wait for a pipe's reader)
    // takes nothing more: the elements still to come are not printed.
    bool VisitExit(const XMLElement& element) override
    {
        XMLPrinter::VisitExit(element);
        return stream == nullptr || std::ferror(stream) == 0;
    }

    bool VisitEnter(const XMLElement& element, const tinyxml2::XMLAttribute* attribute) override
    {
        workStep();
        const XMLElement* parent = element.Parent() != nullptr ? element.Parent()->ToElement() : nullptr;
        OpenElement(element.Name(), CompactMode(parent != nullptr ? *parent : element));
        for (; attribute != nullptr; attribute = attribute->Next()) {
            const std::string_view value(attribute->Value());
            if (value.find_first_of("\t\n\r") == std::string_view::npos) {
                PushAttribute(attribute->Name(), attribute->Value());
                continue;
            }
            Putc(' ');
            Write(attribute->Name());
            Write("=\"");
            for (const char c : value) {
                if (const char* reference = attributeReference(c)) {
                    Write(reference);
                } else {
                    Putc(c);
                }
            }
            Putc('"');
        }
        return true;
    }

    bool Visit(const tinyxml2::XMLText& text) override
    {
        workStep();
        const std::string_view value(text.Value());
        const bool blank = !value.empty() && std::ranges::all_of(value, isBlank);
        if (text.CData() || (!blank && value.find('\r') == std::string_view::npos)) {
            return XMLPrinter::Visit(text);
        }
        // An empty text seals the open element and marks its content as text, so that no indentation is added.
        PushText("");
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (blank && i == 0) {
                Write(fmt::format("&#{};", static_cast<int>(value[i])).c_str());
            } else if (const char* reference = textReference(value[i])) {
                Write(reference);
            } else {
                Putc(value[i]);
            }
        }
        return true;
    }

protected:
    using XMLPrinter::Write;

    void Write(const char* data, std::size_t size) override
    {
        for (std::size_t written = 0; written < size;) {
            if (written > 0) {
                workCheckpoint();
            }
            const std::size_t piece = std::min(size - written, PRINT_PIECE);
            if (stream != nullptr) {
                XMLPrinter::Write(data + written, piece);
            } else {
                room(piece).append(data + written, piece);
            }
            written += piece;
        }
    }

    void Putc(char c) override
    {
        if (stream != nullptr) {
            XMLPrinter::Putc(c);
        } else {
            room(1).push_back(c);
        }
    }

    void Print(const char* format, ...) override
    {
        std::va_list arguments;
        va_start(arguments, format);
        if (stream != nullptr) {
            std::vfprintf(stream, format, arguments);
        } else {
            std::va_list measured;
            va_copy(measured, arguments);
            const int length = std::vsnprintf(nullptr, 0, format, measured);
            va_end(measured);
            if (length > 0) {
                std::string formatted(static_cast<std::size_t>(length), '\0');
                std::vsnprintf(formatted.data(), formatted.size() + 1, format, arguments);
                Write(formatted.data(), formatted.size());
            }
        }
        va_end(arguments);
    }

private:
    // A long text is written in pieces of this size, and memory taken in blocks of it.
    static constexpr std::size_t PRINT_PIECE = std::size_t{4} << 20;

    // The block that takes the next `size` bytes printed into memory.
    std::string& room(std::size_t size)
    {
        if (blocks.empty() || blocks.back().size() + size > blocks.back().capacity()) {
            blocks.emplace_back().reserve(std::max(size, PRINT_PIECE));
        }
        return blocks.back();
    }

    std::FILE* stream;
    // What was printed into memory.
    std::vector<std::string> blocks;
};

ErrorObject printToFile(const tinyxml2::XMLDocument& document, const std::filesystem::path& path, bool compact)
{
    if (pathHoldsNul(path)) {
        return pathHoldingNulError(path);
    }
    if (ErrorObject folders = makeFoldersAbove(path, SaveWriter::EXPORT); folders.code != ErrorCodeEnum::NONE) {
        return folders;
    }
    FileReplacement file(path);
    if (const auto error = file.open()) {
        return saveOpeningError(path, error, SaveWriter::EXPORT);
    }
    // Printed again where the save starts over.
    const auto print = [&] {
        ExactAttributePrinter printer(file.stream(), compact);
        document.Print(&printer);
        return true;
    };
    try {
        if (const auto failure = file.commit(print)) {
            return saveCommitError(path, *failure, SaveWriter::EXPORT);
        }
    } catch (const WorkStopped&) {
        // The save's file goes with it, leaving the target as it was.
        return stoppedManually<ErrorObject>();
    }
    return ErrorObject{};
}

} // namespace

OstrelFileInfo::OstrelFileInfo(std::string type, std::uint64_t fileVersion, std::string creationTimestamp,
                               std::string generator, std::string generatorVersion, std::string comment)
    : type(std::move(type)), file_version(fileVersion), creation_timestamp(std::move(creationTimestamp)),
      generator(std::move(generator)), generator_version(std::move(generatorVersion)), comment(std::move(comment))
{
}

void OstrelFileInfo::serialize(XmlWriteContext& context) const
{
    XMLElement* element = context.document.NewElement(XML_ELEMENT_NAME);
    setText(*element->InsertNewChildElement("type"), type);
    setElementText(*element->InsertNewChildElement("file-version"), file_version);
    setText(*element->InsertNewChildElement("creation-timestamp"), creation_timestamp);
    setText(*element->InsertNewChildElement("generator"), generator);
    setText(*element->InsertNewChildElement("generator-version"), generator_version);
    setText(*element->InsertNewChildElement("comment"), comment);
    context.element = element;
}

OstrelFileInfo readFileInfoElement(const XMLElement& element)
{
    return OstrelFileInfo(childText(element, "type"), fileVersionOf(childText(element, "file-version")),
                          childText(element, "creation-timestamp"), childText(element, "generator"),
                          childText(element, "generator-version"), childText(element, "comment"));
}

void Measurement::serialize(XmlWriteContext& context) const
{
    XMLElement* element = context.document.NewElement(XML_ELEMENT_NAME);
    if (hardware_info) {
        element->InsertEndChild(createHardwareInfoElement(*hardware_info, context));
    }
    for (const auto& dataset : datasets) {
        if (!dataset) {
            continue;
        }
        XmlWriteContext datasetContext{context.document};
        dataset->serialize(datasetContext);
        context.adoptError(datasetContext);
        if (datasetContext.element != nullptr) {
            element->InsertEndChild(datasetContext.element);
        }
    }
    context.element = element;
}

std::shared_ptr<Measurement> readMeasurementElement(const XMLElement& element, XmlReadContext& context,
                                                    DatasetElementReader readDataset)
{
    auto measurement = std::make_shared<Measurement>();
    if (const XMLElement* hardware = element.FirstChildElement("hardware-info")) {
        HardwareInfo info;
        if (!readHardwareInfoElement(info, hardware)) {
            context.recordError("<hardware-info> is present but could not be parsed");
            return nullptr;
        }
        measurement->hardware_info = std::move(info);
    }
    std::size_t position = 0;
    for (const XMLElement* dataset = element.FirstChildElement("dataset"); dataset != nullptr;
         dataset = dataset->NextSiblingElement("dataset"), ++position) {
        auto read = readDataset(*dataset, context);
        if (!read) {
            context.recordError(fmt::format("<dataset> #{} could not be parsed", position));
            return nullptr;
        }
        measurement->datasets.push_back(std::move(read));
    }
    return measurement;
}

std::shared_ptr<DataSet> readDatasetElement(const XMLElement& element, XmlReadContext& context)
{
    const char* type = element.Attribute("type");
    if (type == nullptr) {
        context.recordError("<dataset> is missing its required 'type' attribute");
        return nullptr;
    }
    const std::string_view kind(type);
    if (kind == "AC") {
        return readAcDatasetElement(element, context);
    }
    if (kind == "DC") {
        return readDcDatasetElement(element, context);
    }
    context.recordError(
        fmt::format(R"(<dataset type="{}"> is not a known dataset type (expected "AC" or "DC"))", kind));
    return nullptr;
}

std::string creationTimestampText(std::chrono::system_clock::time_point time)
{
    const auto micros = std::chrono::floor<std::chrono::microseconds>(time);
    const auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
    const std::time_t wholeSeconds = std::chrono::system_clock::to_time_t(seconds);
    std::tm local{};
    localtime_r(&wholeSeconds, &local);
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                   local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    const auto fraction = (micros - seconds).count();
    if (fraction != 0) {
        text += fmt::format(".{:06}", fraction);
    }
    return text;
}

std::expected<std::string, ErrorObject> printXmlDocument(const tinyxml2::XMLDocument& document, bool compact)
{
    try {
        ExactAttributePrinter printer(nullptr, compact);
        document.Print(&printer);
        return printer.printed();
    } catch (const WorkStopped&) {
        return stoppedManually<std::expected<std::string, ErrorObject>>();
    } catch (const std::bad_alloc&) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::OUT_OF_MEMORY>());
    } catch (const std::exception& exception) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::UNEXPECTED_EXCEPTION>(exception.what()));
    }
}

OXmlExporter::OXmlExporter(ExportOptions options) : options(std::move(options))
{
}

const ExportOptions& OXmlExporter::getOptions() const noexcept
{
    return options;
}

void OXmlExporter::setOptions(ExportOptions newOptions)
{
    options = std::move(newOptions);
}

std::expected<std::string, ErrorObject> OXmlExporter::serialize(const XmlSerializable& object) const
{
    TableKeepingDocument document;
    const auto element = serializedElement(object, document);
    if (!element) {
        return std::unexpected(element.error());
    }
    document.InsertEndChild(*element);
    return printXmlDocument(document, options.compact_xml);
}

std::expected<std::string, ErrorObject> OXmlExporter::serializeAsFileStandalone(const XmlSerializable& object,
                                                                                std::string_view comment) const
{
    auto document = standaloneDocument(object, comment);
    if (!document) {
        return std::unexpected(std::move(document.error()));
    }
    return printXmlDocument(**document, options.compact_xml);
}

ErrorObject OXmlExporter::saveAsFileStandalone(const XmlSerializable& object, const std::filesystem::path& path,
                                               std::string_view comment) const
{
    auto document = standaloneDocument(object, comment);
    if (!document) {
        return std::move(document.error());
    }
    return saveXmlDocument(**document, path, options.compact_xml);
}

std::expected<std::unique_ptr<tinyxml2::XMLDocument>, ErrorObject>
OXmlExporter::standaloneDocument(const XmlSerializable& object, std::string_view comment) const
{
    std::unique_ptr<tinyxml2::XMLDocument> document = std::make_unique<TableKeepingDocument>();
    const auto element = serializedElement(object, *document);
    if (!element) {
        return std::unexpected(element.error());
    }
    buildStandaloneDocument(*document, **element, comment);
    return document;
}

ErrorObject saveXmlDocument(const tinyxml2::XMLDocument& document, const std::filesystem::path& path, bool compact)
{
    try {
        return printToFile(document, path, compact);
    } catch (const std::bad_alloc&) {
        return ErrorFactory::makeError<ErrorCodeEnum::OUT_OF_MEMORY>();
    } catch (const std::exception& exception) {
        // A file-system error's text holds the paths as they are, and the system's reason.
        return ErrorFactory::makeError<ErrorCodeEnum::UNEXPECTED_EXCEPTION>(localeText(exception.what()));
    }
}

void OXmlExporter::buildStandaloneDocument(tinyxml2::XMLDocument& document, XMLElement& payload,
                                           std::string_view comment) const
{
    document.InsertFirstChild(document.NewDeclaration(R"(xml version="1.0" encoding="utf-8" standalone="yes")"));
    XMLElement* root = document.NewElement(payload.Name());
    document.InsertEndChild(root);
    const OstrelFileInfo fileInfo(payload.Name(), XmlFormatVersion::CURRENT,
                                  creationTimestampText(std::chrono::system_clock::now()), options.generator,
                                  options.generator_version, std::string(comment));
    XmlWriteContext context{document};
    fileInfo.serialize(context);
    root->InsertEndChild(context.element);
    root->InsertEndChild(&payload);
}

} // namespace OXml
