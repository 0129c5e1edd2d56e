// The XML file format version range, the base class of everything the XML
// exporter writes, the file-info block, the imported file and the measurement
// container.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "conversions.hpp"
#include "ostrel_link_json/mev/xml/oxmlimporter.hpp"
#include "ostrel_link_json/xml/xmlserializable.hpp"
#include "register.hpp"
#include "static_constant.hpp"

// The cast below is defined inside pybind11's detail namespace, where pybind11 looks up type
// casters, so it applies to every std::shared_ptr<XmlSerializable> that a bound function returns
// to Python.
PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)
PYBIND11_NAMESPACE_BEGIN(detail)

handle type_caster<std::shared_ptr<OXml::XmlSerializable>>::cast(const std::shared_ptr<OXml::XmlSerializable>& src,
                                                                return_value_policy policy, handle parent)
{
    // The concrete class is found by trying dynamic casts in turn: DataSet, then Measurement, then
    // OstrelFileInfo. The first that succeeds passes the object to that class's caster with the
    // same policy and parent, so Python gets the subclass and its methods instead of the bare
    // base.
    if (auto dataset = std::dynamic_pointer_cast<DataSet>(src)) {
        return make_caster<std::shared_ptr<DataSet>>::cast(dataset, policy, parent);
    }
    if (auto measurement = std::dynamic_pointer_cast<OXml::Measurement>(src)) {
        return make_caster<std::shared_ptr<OXml::Measurement>>::cast(measurement, policy, parent);
    }
    if (auto fileInfo = std::dynamic_pointer_cast<OXml::OstrelFileInfo>(src)) {
        return make_caster<std::shared_ptr<OXml::OstrelFileInfo>>::cast(fileInfo, policy, parent);
    }
    // Null reads as None; a class Python does not know as the plain base.
    return copyable_holder_caster<OXml::XmlSerializable, std::shared_ptr<OXml::XmlSerializable>>::cast(src, policy,
                                                                                                      parent);
}

PYBIND11_NAMESPACE_END(detail)
PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)

namespace {

using OXml::Measurement;

// Registered with the Python class so that both types map to it; there is no
// constructor, so it is never instantiated.
class PyXmlSerializable : public OXml::XmlSerializable {};

// These docstrings are shared. withDatasetDoc and withBothDoc each serve an EIS overload and a DC
// overload, so both overloads show the same text in help().
constexpr const char* withHardwareInfoDoc = "\n    Create an XML measurement with a hardware info\n\n"
                                            "    :param hardware_info: HardwareInfo object to be included in the XML file\n";
constexpr const char* withDatasetDoc = "\n    Create an XML measurement with a dataset\n\n"
                                       "    :param dataset: dataset to be included in the XML file\n";
constexpr const char* withBothDoc = "\n    Create an XML measurement with a hardware info and a dataset\n\n"
                                    "    :param hardware_info: HardwareInfo object to be included in the XML file\n"
                                    "    :param dataset: dataset to be included in the XML file\n";

// The measurement holds the dataset itself, not a copy.
std::shared_ptr<Measurement> measurementWith(std::optional<HardwareInfo> hardwareInfo,
                                             std::shared_ptr<DataSet> dataset)
{
    auto measurement = std::make_shared<Measurement>();
    measurement->hardware_info = std::move(hardwareInfo);
    // The dataset-specific pointer converts to the list's element type on push_back. A nullopt
    // hardware info leaves the measurement without one. Callers bind the dataset with none(false),
    // so no null pointer arrives here from Python.
    measurement->datasets.push_back(std::move(dataset));
    return measurement;
}

// Constructors 3 to 6 of one dataset class; None is refused, as the list holds datasets only.
template <class Dataset>
void defineDatasetConstructors(py::class_<Measurement, OXml::XmlSerializable, std::shared_ptr<Measurement>>& cls)
{
    // With one overload per dataset class, pybind11 tries the overloads in registration order. It
    // calls the one whose parameter type the given dataset converts to.
    cls.def(py::init([](std::shared_ptr<Dataset> dataset) { return measurementWith(std::nullopt, std::move(dataset)); }),
            py::arg("dataset").none(false), withDatasetDoc);
}

template <class Dataset>
void defineDatasetAndHardwareConstructors(
    py::class_<Measurement, OXml::XmlSerializable, std::shared_ptr<Measurement>>& cls)
{
    // The hardware info is taken by const reference and copied into measurementWith's optional.
    // The measurement therefore owns its hardware info but shares the dataset object with the
    // caller.
    cls.def(py::init([](const HardwareInfo& hardwareInfo, std::shared_ptr<Dataset> dataset) {
                return measurementWith(hardwareInfo, std::move(dataset));
            }),
            py::arg("hardware_info").none(false), py::arg("dataset").none(false), withBothDoc);
}

// A copy of the dataset goes into the list.
template <class Dataset>
void appendCopy(Measurement& measurement, const Dataset& dataset)
{
    // make_shared copy-constructs a fresh dataset, so later changes to the Python dataset do not
    // show in the measurement. Appending the same dataset twice adds two independent entries at
    // the end of the list.
    measurement.datasets.push_back(std::make_shared<Dataset>(dataset));
}

} // namespace

// XmlSerializable is registered before OstrelFileInfo and Measurement because pybind11 needs a
// base class to be registered before a class that names it as base is defined.
void init_xml_wrap(pybind11::module_& xml)
{
    using OXml::XmlFormatVersion;

    // No constructor is bound, so Python cannot instantiate XmlFormatVersion; it only holds the
    // constants and static functions below.
    py::class_<XmlFormatVersion> version(xml, "XmlFormatVersion",
                                         "\n    The XML file format version range this library supports.\n");
    defineStaticConstant(version, "CURRENT", XmlFormatVersion::CURRENT, "The file format version this library writes.");
    defineStaticConstant(version, "MINIMUM_SUPPORTED", XmlFormatVersion::MINIMUM_SUPPORTED,
                         "The oldest file format version this library can read.");
    // The raw version is taken as std::uint64_t. A negative or too large Python int therefore
    // fails argument conversion and raises TypeError before checkSupported runs. Only whether
    // checkSupported's result holds a value is returned, as a bool.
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

    // The holder is std::shared_ptr, the same as the derived classes below, which pybind11
    // requires of a base and its subclasses. With no init bound, calling XmlSerializable() from
    // Python raises TypeError.
    py::class_<OXml::XmlSerializable, PyXmlSerializable, std::shared_ptr<OXml::XmlSerializable>>(
        xml, "XmlSerializable", "\n    Abstract base class for XML serializable objects.\n");

    // No constructor is bound and the default holder is used, so Python receives ImportedFile
    // objects only from C++ calls. The object property returns the member by value through a
    // lambda, while file_info is exposed by reference.
    py::class_<OXml::ImportedFile>(xml, "ImportedFile",
                                   "\n    An object read from a Ostrel XML file, together with the file's metadata.\n\n"
                                   "    Returned by every :class:`ostrel_link.xml.OXmlImporter` import method.\n")
        .def_property_readonly(
            "object", [](const OXml::ImportedFile& self) { return self.object; }, "The imported object.")
        // A view of the file's own block: it keeps the file alive and writes through.
        .def_readonly("file_info", &OXml::ImportedFile::file_info, py::return_value_policy::reference_internal,
                      "The ``<ostrel-fileinfo>`` block of the file it came from.");

    using OXml::OstrelFileInfo;
    py::class_<OstrelFileInfo, OXml::XmlSerializable, std::shared_ptr<OstrelFileInfo>> fileInfo(xml,
                                                                                              "OstrelFileInfo");
    fileInfo.def(py::init<>());
    // The element name is copied into a std::string so the constant holds an owned string; nullptr
    // gives neither constant a docstring.
    defineStaticConstant(fileInfo, "XML_ELEMENT_NAME", std::string(OstrelFileInfo::XML_ELEMENT_NAME), nullptr);
    defineStaticConstant(fileInfo, "INVALID_FILE_VERSION", OstrelFileInfo::INVALID_FILE_VERSION, nullptr);
    // Each field is read-write and has no docstring; assigning from Python writes straight into
    // the C++ member.
    fileInfo.def_readwrite("type", &OstrelFileInfo::type)
        .def_readwrite("file_version", &OstrelFileInfo::file_version)
        .def_readwrite("creation_timestamp", &OstrelFileInfo::creation_timestamp)
        .def_readwrite("generator", &OstrelFileInfo::generator)
        .def_readwrite("generator_version", &OstrelFileInfo::generator_version)
        .def_readwrite("comment", &OstrelFileInfo::comment);

    py::class_<Measurement, OXml::XmlSerializable, std::shared_ptr<Measurement>> measurement(xml, "Measurement");
    measurement.def(py::init<>())
        .def(py::init([](const HardwareInfo& hardwareInfo) {
                 // This is constructor 2: the hardware info is copied in and no dataset is added.
                 // Because none(false) refuses None, a measurement without hardware info comes
                 // only from the no-argument constructor.
                 auto made = std::make_shared<Measurement>();
                 made->hardware_info = hardwareInfo;
                 return made;
             }),
             py::arg("hardware_info").none(false), withHardwareInfoDoc);
    // Registration order fixes the overload order. After constructors 1 and 2 above come the
    // dataset-only forms for EIS and DC, then the hardware-and-dataset forms, as constructors 3 to
    // 6.
    defineDatasetConstructors<EisDataset>(measurement);
    defineDatasetConstructors<DcDataset>(measurement);
    defineDatasetAndHardwareConstructors<EisDataset>(measurement);
    defineDatasetAndHardwareConstructors<DcDataset>(measurement);
    // The two append_dataset overloads share one Python name and are chosen by the argument's
    // type; unlike the dataset constructors, they append a copy. get_datasets converts a copy of
    // the list, so changing the returned Python list leaves the measurement unchanged.
    // set_hardware_info refuses None, so it can replace the hardware info but not remove it.
    // get_hardware_info returns a copy, so edits to it take effect only through set_hardware_info.
    measurement
        .def("append_dataset", &appendCopy<EisDataset>, py::arg("dataset").none(false),
             "\n    Append the measurement with an EIS dataset\n\n    :param dataset: EIS dataset to append\n")
        .def("append_dataset", &appendCopy<DcDataset>, py::arg("dataset").none(false),
             "\n    Append the measurement with an DC dataset\n\n    :param dataset: DC dataset to append\n")
        .def(
            "get_datasets", [](const Measurement& self) { return self.datasets; },
            "\n    Get the datasets included in the measurement\n\n    :returns: a list of datasets\n")
        .def(
            "set_hardware_info",
            [](Measurement& self, const HardwareInfo& hardwareInfo) { self.hardware_info = hardwareInfo; },
            py::arg("hardware_info").none(false),
            "\n    Set the hardware info to be included in the XML file\n\n"
            "    :param hardware_info: HardwareInfo object to be included in the XML file\n")
        .def(
            "get_hardware_info", [](const Measurement& self) { return self.hardware_info; },
            "\n    Get the used hardware info in the XML file\n\n    :returns: a HardwareInfo object\n");
}
