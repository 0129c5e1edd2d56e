// The XML file format version range and the base class of everything the XML
// exporter writes.

#include <cstdint>
#include <memory>

#include "conversions.hpp"
#include "ostrel_link_json/xml/xmlserializable.hpp"
#include "register.hpp"
#include "static_constant.hpp"

namespace {

// Registered with the Python class so that both types map to it; there is no
// constructor, so it is never instantiated.
class PyXmlSerializable : public OXml::XmlSerializable {};

} // namespace

void init_xml_wrap(pybind11::module_& xml)
{
    using OXml::XmlFormatVersion;

    py::class_<XmlFormatVersion> version(xml, "XmlFormatVersion",
                                         "\n    The XML file format version range this library supports.\n");
    defineStaticConstant(version, "CURRENT", XmlFormatVersion::CURRENT, "The file format version this library writes.");
    defineStaticConstant(version, "MINIMUM_SUPPORTED", XmlFormatVersion::MINIMUM_SUPPORTED,
                         "The oldest file format version this library can read.");
    version
        .def_static(
            "is_supported",
            [](std::uint64_t rawVersion) { return XmlFormatVersion::checkSupported(rawVersion, {}).has_value(); },
            py::arg("raw_version"),
            "\n    Whether a file format version can be read by this library.\n\n"
            "    :param raw_version: the value of the ``file-version`` element of a file\n"
            "    :returns: True if the version is within the supported range\n")
        .def_static("supported_range", &XmlFormatVersion::supportedRange,
                    "\n    The supported file format version range, for messages.\n\n"
                    "    :returns: the range as a string\n");

    py::class_<OXml::XmlSerializable, PyXmlSerializable, std::shared_ptr<OXml::XmlSerializable>>(
        xml, "XmlSerializable", "\n    Abstract base class for XML serializable objects.\n");
}
