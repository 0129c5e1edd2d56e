#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_common/configuration/device/hardwareinfo.hpp"
#include "ostrel_link_json/mev/datasets/dataset.hpp"
#include "ostrel_link_json/xml/xmlserializable.hpp"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

// The frame of the XML dataset format and its writing side: the file-info
// block, the measurement container, standalone documents and files.
namespace OXml {

// The block's children found by name in any order; a missing or unusable
// "file-version" gives INVALID_FILE_VERSION. Never fails.
OstrelFileInfo readFileInfoElement(const tinyxml2::XMLElement& element);

// Datasets (none of them null) and optionally the hardware they were measured on.
struct Measurement : XmlSerializable {
    static constexpr const char* XML_ELEMENT_NAME = "ostrel-measurement";

    std::vector<std::shared_ptr<DataSet>> datasets;
    std::optional<HardwareInfo> hardware_info;

    // <ostrel-measurement>: the <hardware-info> first, then one <dataset> per dataset.
    void serialize(XmlWriteContext& context) const override;
};

// Reads a <dataset> element with the reader of its "type", "AC" or "DC"; null
// after recording the failure in the context.
std::shared_ptr<DataSet> readDatasetElement(const tinyxml2::XMLElement& element, XmlReadContext& context);

using DatasetElementReader = std::shared_ptr<DataSet> (*)(const tinyxml2::XMLElement&, XmlReadContext&);

// Null after recording the first failure in the context; a <dataset> that
// fails without a recorded reason is named by its position. The dataset reader
// is replaceable for tests.
std::shared_ptr<Measurement> readMeasurementElement(const tinyxml2::XMLElement& element, XmlReadContext& context,
                                                    DatasetElementReader readDataset = readDatasetElement);

struct ExportOptions {
    std::string generator = "lib_ostrel_link";
    std::string generator_version = "0.1";
    // Printed without indentation and line breaks.
    bool compact_xml = false;
};

// The local wall-clock time in ISO 8601 extended form without zone, with six
// digits of microseconds only when they are not all zero:
// 2026-03-01T09:05:07 or 2026-03-01T09:05:07.000250.
std::string creationTimestampText(std::chrono::system_clock::time_point time);

// The document as text, indented by four spaces per level unless compact;
// every attribute value and element text printed so that it reads back as it
// was (see OXmlExporter).
std::expected<std::string, ErrorObject> printXmlDocument(const tinyxml2::XMLDocument& document, bool compact);

// Prints the document into a new file beside the path that replaces an
// existing file once it is complete, or into a spool from which it is written
// over it (FileReplacement), after creating missing parent directories.
// NONE on success; a path holding NUL is FILE_COULD_NOT_BE_OPENED before
// anything is created; STOPPED_MANUALLY when the calling thread's
// CallInterruption ended a wait of the save (for a FIFO's reader to read, for
// another save of the file), whose reason the other failures name.
ErrorObject saveXmlDocument(const tinyxml2::XMLDocument& document, const std::filesystem::path& path, bool compact);

// Writes objects as plain element texts, standalone documents and files. The
// options belong to the instance. An object that writes no element (a
// parameter record without an XML form), or one whose file would not read back
// as it is, gives RESOURCE_CONTENT_INVALID and no text or file. A text that XML
// has no form for is written as base64 under a mark (setText); tabs and line
// breaks in attribute values, and carriage returns and texts of white space
// only in elements, are printed as character references, so that every text
// reads back as it was. Writing an object's element gives STOPPED_MANUALLY,
// and no text or file, once the calling thread's interruption said stop at a
// step of it (work_checkpoints.hpp).
class OXmlExporter {
public:
    OXmlExporter() = default;
    explicit OXmlExporter(ExportOptions options);

    const ExportOptions& getOptions() const noexcept;
    void setOptions(ExportOptions newOptions);

    // The object's element alone, without declaration and file-info block.
    std::expected<std::string, ErrorObject> serialize(const XmlSerializable& object) const;
    // The declaration and a root named like the payload holding the file-info block and the payload.
    std::expected<std::string, ErrorObject> serializeAsFileStandalone(const XmlSerializable& object,
                                                                      std::string_view comment) const;
    // The standalone document saved by saveXmlDocument.
    ErrorObject saveAsFileStandalone(const XmlSerializable& object, const std::filesystem::path& path,
                                     std::string_view comment) const;
    // The standalone document that the two above print; it holds copies of the
    // object's texts, so that the object may change while it is saved.
    std::expected<std::unique_ptr<tinyxml2::XMLDocument>, ErrorObject>
    standaloneDocument(const XmlSerializable& object, std::string_view comment) const;
    // Turns a document whose payload element is not yet inserted into the
    // standalone layout.
    void buildStandaloneDocument(tinyxml2::XMLDocument& document, tinyxml2::XMLElement& payload,
                                 std::string_view comment) const;

private:
    ExportOptions options;
};

} // namespace OXml
