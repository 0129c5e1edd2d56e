// The workstation's hardware description (the device tree): its signal paths,
// potentiostats and cards with their ranges, and the conversion of locators
// between url and urn form. Range, path, potentiostat and card objects exist
// in Python only as views of the records inside their owner.

#include "conversions.hpp"
#include "json_common/configuration/device/hardwareinfo.hpp"
#include "record_views.hpp"
#include "register.hpp"

using RecordViews::defineListProperty;

namespace {

// None of these range records gets a py::init, so Python cannot construct them and only receives
// them through their owners' list properties.
void defineRanges(py::module_& top)
{
    // def_readwrite writes straight into the C++ record, so assigning index on a range reached
    // through a list changes that element.
    py::class_<BandwidthRange>(top, "BandwidthRange")
        .def_readwrite("index", &BandwidthRange::index, "index of the bandwidth");
    py::class_<CurrentRange>(top, "CurrentRange")
        .def_readwrite("index", &CurrentRange::index, "index of the range")
        .def_readwrite("current", &CurrentRange::current, "maximum current")
        .def_readwrite("resistance", &CurrentRange::resistance, "nominal shunt resistance");
    py::class_<VoltageRange>(top, "VoltageRange")
        .def_readwrite("index", &VoltageRange::index, "index of the range")
        .def_readwrite("voltage", &VoltageRange::voltage, "maximum voltage");
    py::class_<ComplianceRange>(top, "ComplianceRange")
        .def_readwrite("index", &ComplianceRange::index, "index of the range")
        .def_readwrite("compliance", &ComplianceRange::compliance, "maximum compliance voltage");
    // enabled flags a gain range as usable, and nominal_gain is the factor it applies; a filter
    // range uses the same index and enabled pair.
    py::class_<GainRange>(top, "GainRange")
        .def_readwrite("index", &GainRange::index, "index of the range")
        .def_readwrite("enabled", &GainRange::enabled, "is enabled")
        .def_readwrite("nominal_gain", &GainRange::nominal_gain, "nominal gain factor");
    py::class_<FilterRange>(top, "FilterRange")
        .def_readwrite("index", &FilterRange::index, "index of the range")
        .def_readwrite("enabled", &FilterRange::enabled, "is enabled")
        .def_readwrite("frequency", &FilterRange::frequency, "maximum impedance frequnecy");
}

// PathInfo gets its scalar fields as read-write attributes and its two range lists through
// defineListProperty.
void definePaths(py::module_& top)
{
    // No constructor is bound, so a PathInfo reaches Python only from HardwareInfo.paths.
    py::class_<PathInfo> path(top, "PathInfo");
    // String fields such as url come back as new Python str objects, so changing the returned
    // value leaves the record alone; only assignment writes back.
    path.def_readwrite("url", &PathInfo::url, "path in url notation")
        .def_readwrite("urn", &PathInfo::urn, "path in urn notation")
        .def_readwrite("sampling", &PathInfo::sampling,
                       "\n    Sampling type of the path:\n\n"
                       "    * `simultan` for parallel channels like KIR and KIRO that are sampled at the same time\n"
                       "    * `acq` for sequential aquisition channels that are sampled after the parallel channels "
                       "one after the other\n"
                       "    * `high_precision` for slow high precision 32 bit channels\n")
        .def_readwrite("source", &PathInfo::source,
                       "\n    Description of where the signal is measured from:\n\n"
                       "    * `shunt` current channel of a potentiostat,\n"
                       "    * `voltage` voltage channel of a potentiostat\n"
                       "    * `input` analog input like KIRO\n")
        .def_readwrite("relevance", &PathInfo::relevance,
                       "\n    Hint how relevant is the channel.\n\n"
                       "    * 1.0 is the best 0 is worst\n"
                       "    * current, voltage and speed make a signal relevant\n");
    // The member pointer is a template argument, so the property is fixed to PathInfo::gain_ranges
    // at compile time.
    defineListProperty<&PathInfo::gain_ranges>(
        path, "gain_ranges",
        "\n    Gain factor ranges of the path.\n\n"
        "    Contains an array with the index and the nominal Gain factor of the path.\n"
        "    The user does not have to adjust anything on the gains.\n");
    defineListProperty<&PathInfo::filter_ranges>(
        path, "filter_ranges",
        "\n    Filter ranges of the path.\n\n"
        "    Contains an array with the index and the maximum filter frequency used for impedance measurements.\n"
        "    The user does not have to adjust anything on the filter.\n");
}

// PotentiostatInfo gets the same pattern as PathInfo: scalar attributes, then one list property
// for each range kind.
void definePotentiostats(py::module_& top)
{
    // A string literal, so it lives for the whole program; it is appended to both the voltage and
    // compliance docstrings.
    const char* const userSetsTheRange =
        "    Contain an Index for the index of the range and the maximum voltage of the range.\n"
        "    This measurement configuration must be set by the user and is never set automatically by the device.\n";
    // No constructor is bound, so a PotentiostatInfo reaches Python only from
    // HardwareInfo.potentiostats.
    py::class_<PotentiostatInfo> potentiostat(top, "PotentiostatInfo");
    potentiostat.def_readwrite("url", &PotentiostatInfo::url, "path in url notation")
        .def_readwrite("urn", &PotentiostatInfo::urn, "path in urn notation")
        .def_readwrite("identifier", &PotentiostatInfo::identifier, "unique identification of the potentiostat")
        .def_readwrite("serialnumber", &PotentiostatInfo::serialnumber, "serial number of the potentiostat")
        .def_readwrite("has_calibration_data", &PotentiostatInfo::has_calibration_data,
                       "flag if there is calibration data, if false no measurements are possible")
        .def_readwrite("software", &PotentiostatInfo::software, "software version of the potentiostat")
        .def_readwrite("dac_resolution", &PotentiostatInfo::dac_resolution,
                       "resolution of the dac that is used for output values in bits");
    // Current ranges are documented as selectable by the user, unlike the voltage and compliance
    // ranges, whose docstrings require the user to set them.
    defineListProperty<&PotentiostatInfo::current_ranges>(
        potentiostat, "current_ranges",
        "\n    Array with json objects, that describe the current ranges.\n\n"
        "    Contain an Index for the index of the range and the maximum current and resistor value of the range.\n"
        "    The user could select individual current ranges via the API, but this is rarely required.\n");
    // The concatenated std::string is a temporary that dies at the end of this statement, so its
    // c_str() is usable only while defineListProperty runs.
    defineListProperty<&PotentiostatInfo::voltage_ranges>(
        potentiostat, "voltage_ranges",
        (std::string("\n    Array with objects, that describe the voltage ranges.\n\n") + userSetsTheRange).c_str());
    defineListProperty<&PotentiostatInfo::compliance_ranges>(
        potentiostat, "compliance_ranges",
        (std::string("\n    Array with objects, that describe the compliance ranges.\n\n") + userSetsTheRange).c_str());
    // bandwidth_ranges is the one list property here given no docstring.
    defineListProperty<&PotentiostatInfo::bandwidth_ranges>(potentiostat, "bandwidth_ranges");
}

// CardInfo has only string attributes and, like the other elements, no Python constructor.
void defineCards(py::module_& top)
{
    py::class_<CardInfo>(top, "CardInfo")
        .def_readwrite("name", &CardInfo::name, "name of the card")
        .def_readwrite("symbol", &CardInfo::symbol, "symbol of the card")
        .def_readwrite("serialnumber", &CardInfo::serialnumber, "serial number of the card")
        .def_readwrite("firmware", &CardInfo::firmware, "firmware version of the card")
        .def_readwrite("hardware", &CardInfo::hardware, "hardware revision of the card");
}

// HardwareInfo holds the path, potentiostat and card lists, and its methods look up and convert
// locators against that tree.
void defineHardwareInfo(py::module_& top)
{
    // Bound after the element classes that its lists hold.
    py::class_<HardwareInfo> info(top, "HardwareInfo");
    // pybind11's def_readwrite getter returns the nested record by reference tied to this object,
    // so edits made through it change this HardwareInfo; assignment copies a whole record in.
    info.def_readwrite("workstation", &HardwareInfo::workstation, ":class:`ostrel_link.WorkstationInfo` object");
    // paths, potentiostats and cards all use defineListProperty with a member pointer, like the
    // range lists above.
    defineListProperty<&HardwareInfo::paths>(info, "paths", "list of :class:`ostrel_link.PathInfo` objects");
    defineListProperty<&HardwareInfo::potentiostats>(info, "potentiostats",
                                                     "list of :class:`ostrel_link.PotentiostatInfo` objects");
    defineListProperty<&HardwareInfo::cards>(info, "cards", "list of :class:`ostrel_link.CardInfo` objects");
    // The Python names are bound exactly as written, constains_urn and constains_url, and callers
    // must use those spellings; each takes one keyword argument.
    info.def("constains_urn", &HardwareInfo::containsUrn, py::arg("urn"),
             "\n    Verify that the object contains the urn.\n\n"
             "    :param urn: the urn to look for\n"
             "    :returns: True if the urn exists\n")
        .def("constains_url", &HardwareInfo::containsUrl, py::arg("url"),
             "\n    Verify that the object contains the url.\n\n"
             "    The device tree must first be retrieved from the device before this method is used.\n\n"
             "    :param url: the url to look for\n"
             "    :returns: True if the url exists\n")
        .def("convert_urn_to_url", &HardwareInfo::convertUrnToUrl, py::arg("urn"),
             "\n    Convert an urn to a url with the device tree.\n\n"
             "    :param urn: the urn to convert\n"
             "    :returns: url or an empty string\n")
        .def("convert_url_to_urn", &HardwareInfo::convertUrlToUrn, py::arg("url"),
             "\n    Convert an url to a urn with the device tree.\n\n"
             "    :param url: the url to convert\n"
             "    :returns: urn or an empty string\n");
}

} // namespace

// Binds the device tree classes, leaves first, so that each class a later property refers to is
// already registered.
void init_hardware_info_wrap(pybind11::module_& top)
{
    // Ranges come first, since paths and potentiostats list them.
    defineRanges(top);
    definePaths(top);
    definePotentiostats(top);
    defineCards(top);
    // HardwareInfo comes last, after the paths, potentiostats and cards it lists.
    defineHardwareInfo(top);
}
