// The export options and the XML exporter: objects written as element texts,
// standalone documents, files and ElementTree elements.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <tinyxml2.h>

#include "conversions.hpp"
#include "ostrel_link_json/mev/xml/oxmlfile.hpp"
#include "register.hpp"
#include "library_work.hpp"

namespace {

using OXml::ExportOptions;
using OXml::OXmlExporter;
using OXml::XmlSerializable;

// The options are replaced whole, so one member is changed on a copy.
template <class Change>
void changeOptions(OXmlExporter& exporter, Change change)
{
    // set_generator, set_generator_version and set_compact_xml all go through here, so each
    // changes its one member and hands the other two back unchanged. The copy is moved into
    // setOptions because it is not used afterwards.
    ExportOptions options = exporter.getOptions();
    change(options);
    exporter.setOptions(std::move(options));
}

// The standalone document parsed again by Python's ElementTree; a failed export
// raises ValueError with the formatted error.
py::object toElementTree(const OXmlExporter& exporter, const XmlSerializable& serializable,
                         const std::string& userComment)
{
    // The export works on a copy of the exporter, so the options written are those in effect when
    // the call begins, whatever other calls do to the same exporter while it runs. The serialize
    // and save bindings below copy it the same way.
    const OXmlExporter copied = exporter;
    // The lambda writes the object that writtenAsWork passes in, not serializable itself, and its
    // result is what writtenAsWork returns.
    auto document = writtenAsWork(serializable, [&](const XmlSerializable& object) {
        return copied.serializeAsFileStandalone(object, userComment);
    });
    // The result tests false on failure. Here the failure is raised, since an element is the only
    // result this method gives, whereas serialize_as_file_standalone returns the same failure as a
    // value.
    if (!document) {
        throw py::value_error(document.error().getMessageFormatted());
    }
    // ElementTree is imported on every call. py::str decodes the document text as UTF-8, and
    // fromstring returns the root element of the parsed document.
    const py::object fromString = py::module_::import("xml.etree.ElementTree").attr("fromstring");
    return fromString(py::str(*document));
}

// This text is attached to the no-argument constructor rather than passed to py::class_, so it
// appears among the __init__ overload docstrings; the other constructors carry their own.
constexpr const char* exporterDoc = R"(
    Class to export datasets to Ostrel XML format.

    The exporter always writes :attr:`ostrel_link.xml.XmlFormatVersion.CURRENT`. There is no way to write an
    older version: the element writers have no version branches, and an older version number would contradict
    the payload of the file.

    Options are per instance - there is no process-wide state to configure.

    An export builds, prints and writes its document with the interpreter lock released, from a copy of the
    object taken as the call begins: other Python threads run meanwhile, and Ctrl-C ends it.
)";

} // namespace

void init_xml_exporter_wrap(pybind11::module_& xml)
{
    // These are plain option values. get_options returns a copy, so setting a field on what it
    // returns changes nothing until that object is passed to set_options.
    py::class_<ExportOptions>(
        xml, "ExportOptions", "\n    What goes into the ``<ostrel-fileinfo>`` block, plus the output formatting.\n")
        .def(py::init<>())
        .def_readwrite("generator", &ExportOptions::generator, "Name of the producing application.")
        .def_readwrite("generator_version", &ExportOptions::generator_version,
                       "Version of the producing application.")
        .def_readwrite("compact_xml", &ExportOptions::compact_xml, "Omit indentation and line breaks.");

    // The shared_ptr holder lets the init lambdas below return std::make_shared results directly.
    // The constructors are tried in registration order: no argument, then an ExportOptions, then
    // the three separate values.
    py::class_<OXmlExporter, std::shared_ptr<OXmlExporter>>(xml, "OXmlExporter")
        .def(py::init<>(), exporterDoc)
        .def(py::init([](const ExportOptions& options) { return std::make_shared<OXmlExporter>(options); }),
             py::arg("options").none(false),
             "\n    Create an exporter with explicit options.\n\n"
             "    :param options: the :class:`ostrel_link.xml.ExportOptions` to use\n")
        .def(py::init([](std::string generator, std::string generatorVersion, bool compactXml) {
                 // The braced values go in the order generator, generator_version, compact_xml.
                 // Swapping the two strings would still compile and mislabel the written files, so
                 // this order has to follow ExportOptions.
                 return std::make_shared<OXmlExporter>(
                     ExportOptions{std::move(generator), std::move(generatorVersion), compactXml});
             }),
             py::arg("generator"), py::arg("generator_version"), py::arg("compact_xml") = false,
             "\n    Create an exporter that identifies your application in the written files.\n\n"
             "    :param generator: name of your application\n"
             "    :param generator_version: version of your application\n"
             "    :param compact_xml: True to omit indentation and line breaks\n")
        .def(
            "get_options", [](const OXmlExporter& self) { return self.getOptions(); },
            "\n    Get the options this exporter writes with.\n\n"
            "    :returns: a copy of the :class:`ostrel_link.xml.ExportOptions`\n")
        .def(
            "set_options", [](OXmlExporter& self, const ExportOptions& options) { self.setOptions(options); },
            py::arg("options").none(false),
            "\n    Set the options this exporter writes with.\n\n"
            "    :param options: the :class:`ostrel_link.xml.ExportOptions` to use\n")
        .def(
            "get_generator", [](const OXmlExporter& self) { return self.getOptions().generator; },
            "\n    Get the used XML generator\n\n    :returns: a string with the used generator\n")
        .def(
            "set_generator",
            [](OXmlExporter& self, std::string generator) {
                // The argument is taken by value and moved into the options copy through the
                // reference-capturing lambda. That lambda runs inside changeOptions, before the
                // argument goes out of scope.
                changeOptions(self, [&](ExportOptions& options) { options.generator = std::move(generator); });
            },
            py::arg("generator"),
            "\n    Set the used XML generator\n\n"
            "    This is for the customer, who can then enter his application as a generator if necessary.\n\n"
            "    :param generator: string with the used generator\n")
        .def(
            "get_generator_version", [](const OXmlExporter& self) { return self.getOptions().generator_version; },
            "\n    Get the used XML generator version\n\n    :returns: a string with the used generator version\n")
        .def(
            "set_generator_version",
            [](OXmlExporter& self, std::string version) {
                // This works like set_generator, but only generator_version changes in the copied
                // options.
                changeOptions(self, [&](ExportOptions& options) { options.generator_version = std::move(version); });
            },
            py::arg("generator_version"),
            "\n    Set the used XML generator version\n\n"
            "    This is for the customer, who can then enter his application as a generator if necessary.\n\n"
            "    :param generator_version: string with the used generator version\n")
        .def_static(
            "get_file_version", [] { return OXml::XmlFormatVersion::CURRENT; },
            "\n    Get the file format version written into every standalone file.\n\n"
            "    Always :attr:`ostrel_link.xml.XmlFormatVersion.CURRENT`.\n\n"
            "    :returns: the file format version as an integer\n")
        .def(
            "produces_compact_xml", [](const OXmlExporter& self) { return self.getOptions().compact_xml; },
            "\n    Get the compact XML state.\n\n"
            "    Compact XML means that unnecessary whitespace is removed.\n\n"
            "    :returns: True if the compact format is enabled\n")
        .def(
            "set_compact_xml",
            [](OXmlExporter& self, bool compactXml) {
                // The flag defaults to True, so set_compact_xml() with no argument turns the
                // compact format on, and passing False brings back indentation and line breaks.
                changeOptions(self, [&](ExportOptions& options) { options.compact_xml = compactXml; });
            },
            py::arg("compact_xml") = true,
            "\n    Set compact XML format.\n\n"
            "    Compact XML means that unnecessary whitespace is removed.\n\n"
            "    :param compact_xml: True to enable the compact format\n")
        .def(
            "serialize",
            [](const OXmlExporter& self, const XmlSerializable& serializable) {
                // The object is written by copied.serialize inside writtenAsWork, and the result
                // goes through expectedToUnion. A failure therefore comes back to Python as a
                // returned error object, not as an exception as in get_xml_element_tree.
                const OXmlExporter copied = self;
                return expectedToUnion(writtenAsWork(
                    serializable, [&](const XmlSerializable& object) { return copied.serialize(object); }));
            },
            py::arg("serializable").none(false),
            "\n    Serialize a plain XmlSerializable XML element to a string.\n\n"
            "    The result carries no ``<ostrel-fileinfo>``; read it back with\n"
            "    :meth:`ostrel_link.xml.OXmlImporter.deserialize`.\n\n"
            "    :param serializable: the object to write\n"
            "    :returns: the content as a string, or :class:`ostrel_link.ErrorObject` on failure\n")
        .def(
            "serialize_as_file_standalone",
            [](const OXmlExporter& self, const XmlSerializable& serializable, const std::string& userComment) {
                // userComment defaults to an empty string and is captured by reference, which
                // holds because the lambda runs only during this call. Errors are handled as in
                // serialize.
                const OXmlExporter copied = self;
                return expectedToUnion(writtenAsWork(serializable, [&](const XmlSerializable& object) {
                    return copied.serializeAsFileStandalone(object, userComment);
                }));
            },
            py::arg("serializable").none(false), py::arg("user_comment") = std::string(),
            "\n    Create the complete XML file content as a string.\n\n"
            "    :param serializable: the object to write\n"
            "    :param user_comment: optional user comment\n"
            "    :returns: the file content as a string, or :class:`ostrel_link.ErrorObject` on failure\n")
        .def(
            "save_as_file_standalone",
            [](const OXmlExporter& self, const XmlSerializable& serializable, const std::filesystem::path& filename,
               const std::string& userComment) {
                // writtenAsWork's result is returned with no expectedToUnion step. filename
                // arrives already converted to std::filesystem::path and, like userComment, is
                // captured by reference and lives for the whole call.
                const OXmlExporter copied = self;
                return writtenAsWork(serializable, [&](const XmlSerializable& object) {
                    return copied.saveAsFileStandalone(object, filename, userComment);
                });
            },
            py::arg("serializable").none(false), py::arg("filename"), py::arg("user_comment") = std::string(),
            "\n    Save the XML file standalone, creating missing parent directories.\n\n"
            "    The new content is made whole before an existing file is touched. A new file takes the existing\n"
            "    one's place only where it keeps all its users see (owner, group, mode, ACL, extended\n"
            "    attributes, hard links) and the folder allows it; otherwise the existing file is written in\n"
            "    place, and only a failure of that writing can leave it partly written, which the error then\n"
            "    says. The name is opened as any program's open for writing opens it: through a symbolic\n"
            "    link, the file the link points to is written in place. A file the process may not write, or\n"
            "    a FIFO without a reader, is left as it is: the result is then\n"
            "    :attr:`ostrel_link.ErrorCodeEnum.FILE_COULD_NOT_BE_OPENED`. While the save builds its document\n"
            "    and while it waits (for the reader of a pipe, FIFO or device, for another save writing the same\n"
            "    file in place), other Python threads run, and Ctrl-C ends it.\n\n"
            "    :param serializable: the object to write\n"
            "    :param filename: file name with the path to save to\n"
            "    :param user_comment: optional user comment\n"
            "    :returns: :class:`ostrel_link.ErrorObject` that is falsy on success\n")
        .def("get_xml_element_tree", &toElementTree, py::arg("serializable").none(false),
             py::arg("user_comment") = std::string(),
             "\n    Get the XML as Python `xml.etree.ElementTree "
             "<https://docs.python.org/3/library/xml.etree.elementtree.html>`_ object\n\n"
             "    :param serializable: the object to write\n"
             "    :param user_comment: optional user comment\n"
             "    :returns: the `xml.etree.ElementTree <https://docs.python.org/3/library/xml.etree.elementtree.html>`_ "
             "element of the whole file\n"
             "    :raises ValueError: if the object could not be serialized\n");
}
