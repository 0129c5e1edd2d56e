// The XML importer: standalone files from bytes or files, typed imports, the
// file-info block alone and plain element texts.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "conversions.hpp"
#include "library_work.hpp"
#include "ostrel_link_json/mev/xml/oxmlimporter.hpp"
#include "register.hpp"

namespace {

using OXml::ImportedFile;
using OXml::OXmlImporter;
using ImportResult = std::expected<ImportedFile, ErrorObject>;

// The file when its object is of class T (or derived from it); else the type
// mismatch error. A failed import keeps its own error.
template <class T>
ImportResult castImportedObject(ImportResult imported)
{
    // A failed import passes through with its own error; only a successful import whose object
    // does not dynamically cast to T is replaced by the mismatch error. A null object also fails
    // the cast, so it too becomes a mismatch.
    if (imported && dynamic_cast<const T*>(imported->object.get()) == nullptr) {
        return std::unexpected(OXml::makeObjectTypeMismatchError());
    }
    // Returned unchanged on a match, so the caller gets the same ImportedFile that the untyped
    // import would have given.
    return imported;
}

// The importer's registry does not change once it is made: the work reads it as it is.
template <class T>
ValueOrError<ImportedFile> importFromMemoryAs(const OXmlImporter& importer, const py::bytes& data)
{
    // The view is taken outside the lambda, before libraryWork starts. The class docstring says
    // the work runs with the interpreter lock released, so the bytes object is read only while the
    // caller still holds it. The view borrows data's buffer, which lives for the whole call.
    const std::string_view text(data);
    // The class check runs inside the work, so a type mismatch reaches Python as an ErrorObject,
    // the same way as any import error.
    return expectedToUnion(libraryWork([&] { return castImportedObject<T>(importer.importFromMemory(text)); }));
}

// The file counterpart of importFromMemoryAs: the path is already converted from the Python
// argument when the work starts.
template <class T>
ValueOrError<ImportedFile> importFromFileAs(const OXmlImporter& importer, const std::filesystem::path& filename)
{
    return expectedToUnion(libraryWork([&] { return castImportedObject<T>(importer.importFromFile(filename)); }));
}

// Attached to the constructor below. Python shows it as the text of OXmlImporter's init.
constexpr const char* xmlImporterDoc = R"(
    Class to import datasets from Ostrel XML format.

    Every method returns the imported data on success or a :class:`ostrel_link.ErrorObject` on
    failure. A file whose ``file-version`` is outside the supported range (see
    :class:`ostrel_link.xml.XmlFormatVersion`) is rejected with
    :attr:`ostrel_link.ErrorCodeEnum.FILE_VERSION_NOT_SUPPORTED` rather than misread.

    A file is read in the encoding it declares (UTF-8, UTF-16, or an 8-bit code page such as ISO-8859-1 or
    windows-1252); bytes that are not what it declares, and characters XML does not allow, are refused with
    :attr:`ostrel_link.ErrorCodeEnum.RESOURCE_CONTENT_INVALID`, whose message names their line and column.

    An import reads and parses with the interpreter lock released: other Python threads run meanwhile, and
    Ctrl-C ends it.
)";

// Argument lines for xmlImportDoc. Each starts with four spaces and ends with a newline, matching
// the indentation that xmlImportDoc gives its own lines.
constexpr const char* xmlDataDoc = "    :param data: the complete XML standalone file as bytes\n";
constexpr const char* xmlFilenameDoc = "    :param filename: full path and file name of the file to be imported\n";

// A docstring of a typed import: the summary, the argument line and the result line.
std::string xmlImportDoc(const char* summary, const char* argument, const char* objectClass)
{
    // Example: ("Create a DcDataset from a file.", xmlFilenameDoc, "ostrel_link.DcDataset") gives
    // a newline and the indented summary, a blank line, the filename line, then ":returns:
    // :class:`ostrel_link.xml.ImportedFile` holding a :class:`ostrel_link.DcDataset` on success,
    // ...". With a null objectClass the "holding" clause is left out.
    return std::string("\n    ") + summary + "\n\n" + argument + "    :returns: :class:`ostrel_link.xml.ImportedFile` " +
           (objectClass != nullptr ? std::string("holding a :class:`") + objectClass + "` " : std::string()) +
           "on success, :class:`ostrel_link.ErrorObject` on failure\n";
}

} // namespace

// Registers OXmlImporter on the xml submodule. Every method takes the importer by const reference,
// so no call changes it.
void init_xml_importer_wrap(pybind11::module_& xml)
{
    using Measurement = OXml::Measurement;
    // The holder is std::shared_ptr, so Python objects own the importer through shared ownership.
    py::class_<OXmlImporter, std::shared_ptr<OXmlImporter>>(xml, "OXmlImporter")
        .def(py::init<>(), xmlImporterDoc)
        .def(
            "import_from_memory",
            [](const OXmlImporter& self, const py::bytes& data) {
                const std::string_view text(data);
                // Untyped: the object is returned whatever its class, with no castImportedObject
                // check.
                return expectedToUnion(libraryWork([&] { return self.importFromMemory(text); }));
            },
            py::arg("data"), xmlImportDoc("Create an XmlSerializable from bytes in memory.", xmlDataDoc, nullptr).c_str())
        .def(
            "import_from_file",
            [](const OXmlImporter& self, const std::filesystem::path& filename) {
                // Same libraryWork and union conversion as the memory import, so file errors reach
                // Python as ErrorObject.
                return expectedToUnion(libraryWork([&] { return self.importFromFile(filename); }));
            },
            py::arg("filename"), xmlImportDoc("Create an XmlSerializable from a file.", xmlFilenameDoc, nullptr).c_str())
        .def("import_from_memory_as_measurement", &importFromMemoryAs<Measurement>, py::arg("data"),
             xmlImportDoc("Create a Measurement from bytes in memory.", xmlDataDoc, "ostrel_link.xml.Measurement").c_str())
        .def("import_from_memory_as_dc_dataset", &importFromMemoryAs<DcDataset>, py::arg("data"),
             xmlImportDoc("Create a DcDataset from bytes in memory.", xmlDataDoc, "ostrel_link.DcDataset").c_str())
        .def("import_from_memory_as_eis_dataset", &importFromMemoryAs<EisDataset>, py::arg("data"),
             xmlImportDoc("Create an EisDataset from bytes in memory.", xmlDataDoc, "ostrel_link.EisDataset").c_str())
        .def("import_from_file_as_measurement", &importFromFileAs<Measurement>, py::arg("filename"),
             xmlImportDoc("Create a Measurement from a file.", xmlFilenameDoc, "ostrel_link.xml.Measurement").c_str())
        .def("import_from_file_as_dc_dataset", &importFromFileAs<DcDataset>, py::arg("filename"),
             xmlImportDoc("Create a DcDataset from a file.", xmlFilenameDoc, "ostrel_link.DcDataset").c_str())
        .def("import_from_file_as_eis_dataset", &importFromFileAs<EisDataset>, py::arg("filename"),
             xmlImportDoc("Create an EisDataset from a file.", xmlFilenameDoc, "ostrel_link.EisDataset").c_str())
        .def(
            "read_file_info",
            [](const OXmlImporter& self, const std::filesystem::path& filename) {
                // Goes through the same libraryWork path as the imports, although the result is an
                // OstrelFileInfo rather than an ImportedFile.
                return expectedToUnion(libraryWork([&] { return self.readFileInfo(filename); }));
            },
            py::arg("filename"),
            "\n    Read only the ``<ostrel-fileinfo>`` block of a file.\n\n"
            "    Only the block is read, which begins in the first 64 KiB and ends where its comment ends, so\n"
            "    this stays fast for multi gigabyte datasets; a block that does not end is looked for to the end of\n"
            "    the file, a piece at a time. Unlike the import methods it does *not* reject unsupported format\n"
            "    versions - reporting the version of a file this library cannot read is the point. Check it with\n"
            "    :meth:`ostrel_link.xml.XmlFormatVersion.is_supported`.\n\n"
            "    :param filename: full path and file name of the file to inspect\n"
            "    :returns: :class:`ostrel_link.xml.OstrelFileInfo` on success, :class:`ostrel_link.ErrorObject` "
            "on failure\n")
        .def(
            "deserialize",
            [](const OXmlImporter& self, const py::bytes& data) {
                // The view is taken outside the work for the same reason as in import_from_memory.
                const std::string_view text(data);
                return expectedToUnion(libraryWork([&] { return self.deserialize(text); }));
            },
            py::arg("data"),
            "\n    Deserialize a plain XmlSerializable XML element from bytes.\n\n"
            "    The element carries no ``<ostrel-fileinfo>``, so the current format version is assumed - which is\n"
            "    what :meth:`ostrel_link.xml.OXmlExporter.serialize` writes.\n\n"
            "    :param data: bytes containing the XML element\n"
            "    :returns: The deserialized object on success, :class:`ostrel_link.ErrorObject` on failure\n");
}
