// The hardware settings records: the settings the workstation adopted, the
// channels, impedance pairs and output potentiostats a script describes, the
// KIRO channels and the correction polynomial they all carry. A polynomial or
// connection read from a record, and an item of a record's list, is a view of
// the record's own member.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "conversions.hpp"
#include "json_common/configuration/hardwaresettings.hpp"
#include "json_common/configuration/hardwaresettingshelper.hpp"
#include "json_common/configuration/userpolynomial.hpp"
#include "record_views.hpp"
#include "register.hpp"

using RecordViews::defineListProperty;

namespace {

// Built from numbers, an empty list stands for the identity.
UserPolynomial polynomialOf(std::vector<double> coefficients)
{
    // For an empty list the default-constructed UserPolynomial is returned untouched, so whatever
    // coefficients its own initialiser gives are kept. A non-empty list replaces them whole: {2.0,
    // 3.0} becomes exactly [2.0, 3.0].
    UserPolynomial polynomial;
    if (!coefficients.empty()) {
        polynomial.coefficients = std::move(coefficients);
    }
    return polynomial;
}

// A polynomial argument of PotentiostatConfiguration: a sequence of numbers
// (an empty one is the identity), or a UserPolynomial, copied as it is.
UserPolynomial userPolynomialFromObject(const py::handle& object)
{
    // The sequence test runs before the isinstance test, so an object that passes isItemSequence
    // is always read item by item. Anything that passes neither test raises Python's TypeError.
    // The default [0.0, 1.0] from definePotentiostatConfiguration takes this branch and yields the
    // coefficients 0.0 and 1.0.
    if (isItemSequence(object.ptr())) {
        std::vector<double> coefficients;
        for (const py::handle item : object) {
            // Each item must convert to a float. A non-numeric item makes the cast throw, so the
            // whole constructor call fails and no partly filled polynomial is built.
            coefficients.push_back(item.cast<double>());
        }
        // An empty sequence reaches polynomialOf with no coefficients and so keeps the default
        // ones.
        return polynomialOf(std::move(coefficients));
    }
    if (py::isinstance<UserPolynomial>(object)) {
        // The value is returned, so the new configuration holds its own UserPolynomial. Later
        // edits to the caller's object do not reach it.
        return object.cast<const UserPolynomial&>();
    }
    throw py::type_error("Expected sequence or UserPolynomial");
}

// The eight-space indentation nests these bullets under a ':param polynomial:' line inside a
// constructor docstring. The Channel and KiroConnection constructors both use it.
constexpr const char* channelPolynomialLines = "        * polynomial used to calculate the DC value of this channel\n"
                                               "        * it is also included in the impedance calculation\n";

// These are the same bullets at four spaces with a leading newline. They serve the stand-alone
// docstring of the polynomial property of Channel and KiroConnection, where there is no parameter
// line to nest under.
constexpr const char* channelPolynomialDoc = "\n    * polynomial used to calculate the DC value of this channel\n"
                                             "    * it is also included in the impedance calculation\n";

void defineHardwareSettings(py::module_& top)
{
    // No constructor is bound, so Python code cannot create a HardwareSettings itself. Instances
    // only reach Python when C++ code returns one.
    py::class_<HardwareSettings> settings(top, "HardwareSettings",
                                          "\n    Class which contains the settings adopted by the VQ3.\n\n"
                                          "    The VQ3 has sorted the channels into the synchronous and the "
                                          "asynchronous list.\n");
    // Each member pointer is passed as a template argument, so each property is fixed to one
    // vector member of the record.
    defineListProperty<&HardwareSettings::sync_channels>(settings, "sync_channels",
                                                         "channels which are sampled synchronous");
    defineListProperty<&HardwareSettings::impedance_configurations>(
        settings, "impedance_configurations", "configuration of the channels to be divided for impedance measurements");
    defineListProperty<&HardwareSettings::async_channels>(
        settings, "async_channels",
        "\n    * channels which are sampled sequentially after the synchronous channels\n"
        "    * async_channels can only be measured sequentially, which slows down the internal oversampling\n");
    defineListProperty<&HardwareSettings::output_potentiostats>(
        settings, "output_potentiostats", "output potentiostats to which the measurement methods are to be output");
}

void defineUserPolynomial(py::module_& top)
{
    // Both constructors go through polynomialOf, so an empty argument gives the default
    // coefficients either way. Of the comparisons, only __lt__ is bound, which is enough for
    // Python's sorted and list.sort.
    py::class_<UserPolynomial>(top, "UserPolynomial")
        .def(py::init([](std::vector<double> coefficients) { return polynomialOf(std::move(coefficients)); }),
             py::arg("coefficients"),
             "\n    Class which contains the polynomial for the channel configuration.\n\n"
             "    :param coefficients: array containing the coefficients of the polynomial\n")
        .def(py::init([](const ItemSequence& items) {
            std::vector<double> coefficients;
            // Reserving the item count up front keeps the loop from reallocating. Items are read
            // by index and each is cast to double, so one non-numeric item aborts the
            // construction.
            coefficients.reserve(items.size());
            for (std::size_t i = 0; i < items.size(); ++i) {
                coefficients.push_back(items[i].cast<double>());
            }
            return polynomialOf(std::move(coefficients));
        }))
        .def("__lt__", [](const UserPolynomial& left, const UserPolynomial& right) { return left < right; })
        .def_property(
            "coefficients", [](const UserPolynomial& polynomial) { return polynomial.coefficients; },
            [](UserPolynomial& polynomial, std::vector<double> coefficients) {
                // The setter stores the converted list as it is and bypasses polynomialOf.
                // Assigning an empty list therefore leaves the polynomial with no coefficients,
                // unlike the constructor, where [] keeps the default ones.
                polynomial.coefficients = std::move(coefficients);
            },
            "Array containing the coefficients of the polynomial.");
}

void defineChannel(py::module_& top)
{
    py::class_<Channel>(top, "Channel")
        .def(py::init([](std::string uri, std::string dimension, std::string unit, const UserPolynomial& polynomial) {
                 // Braced initialisation fills the members in declaration order, so the argument
                 // order uri, dimension, unit, polynomial has to follow the order of Channel's
                 // fields. The strings are moved in and the polynomial is copied.
                 return Channel{std::move(uri), std::move(dimension), std::move(unit), polynomial};
             }),
             py::arg("uri"), py::arg("dimension"), py::arg("unit"), py::arg("polynomial"),
             (std::string("\n    Class which contains the settings of a channel.\n\n"
                          "    :param uri: identifier of the channel as URI\n"
                          "    :param dimension: dimension of the channel\n"
                          "    :param unit: unit of the channel\n"
                          "    :param polynomial:\n\n") +
              channelPolynomialLines)
                 .c_str())
        .def_readwrite("uri", &Channel::uri, "identifier of the channel as URI")
        .def_readwrite("dimension", &Channel::dimension, "dimension of the channel")
        .def_readwrite("unit", &Channel::unit, "unit of the channel")
        .def_readwrite("polynomial", &Channel::polynomial, channelPolynomialDoc);
}

void defineImpedanceConfigurations(py::module_& top)
{
    py::class_<ImpedanceConfiguration>(top, "ImpedanceConfiguration")
        .def(py::init([](std::string numerator, std::string denominator, std::string impedanceName) {
                 // The aggregate is filled in member order, so numerator, denominator and
                 // impedance_name must stay in the order of ImpedanceConfiguration's fields. The
                 // empty default name is stored as it is; this binding derives no name itself.
                 return ImpedanceConfiguration{std::move(numerator), std::move(denominator), std::move(impedanceName)};
             }),
             py::arg("numerator"), py::arg("denominator"), py::arg("impedance_name") = "",
             "\n    Class that contains the impedance configuration for a pair of channels.\n\n"
             "    Numerator and denominator can be any parallel signal paths in the system.\n"
             "    For example, the numerator does not necessarily have to be U.\n"
             "    For each impedance configuration the VQ3 returns the numerator divided by the denominator as a\n"
             "    complex number, so that special cases such as admittance spectra can be measured directly.\n\n"
             "    :param numerator: numerator for the impedance calculation\n"
             "    :param denominator: denominator for the impedance calculation\n"
             "    :param impedance_name: human readable name of this impedance, for example the cell it belongs to;\n"
             "        optional: left empty, the VQ3 names the impedance by numerator and denominator joined with\n"
             "        \"/\", and the name is reported back by \"get_hardware_settings\", in the live data, in every\n"
             "        dataset and in every file written from it\n")
        .def_readwrite("numerator", &ImpedanceConfiguration::numerator, "numerator for the impedance calculation")
        .def_readwrite("denominator", &ImpedanceConfiguration::denominator,
                       "denominator for the impedance calculation")
        .def_readwrite("impedance_name", &ImpedanceConfiguration::impedance_name,
                       "human readable name of this impedance");

    py::class_<KiroImpedanceConfiguration>(top, "KiroImpedanceConfiguration")
        .def(py::init([](const KiroConnection& numerator, const KiroConnection& denominator,
                         std::string impedanceName) {
                 // Both KiroConnection arguments are copied into the new record, so later changes
                 // to the caller's objects do not reach it. Reading the properties afterwards goes
                 // to the record's own members.
                 return KiroImpedanceConfiguration{numerator, denominator, std::move(impedanceName)};
             }),
             py::arg("numerator"), py::arg("denominator"), py::arg("impedance_name") = "",
             "\n    Class that contains the impedance configuration for a pair of KIRO channels.\n\n"
             "    :param numerator: numerator for the impedance calculation\n"
             "    :param denominator: denominator for the impedance calculation\n"
             "    :param impedance_name: human readable name of this impedance; optional: left empty, a name is\n"
             "        derived from the KIRO card and connector indices of the two channels\n")
        .def_readwrite("numerator", &KiroImpedanceConfiguration::numerator, "numerator for the impedance calculation")
        .def_readwrite("denominator", &KiroImpedanceConfiguration::denominator,
                       "denominator for the impedance calculation")
        .def_readwrite("impedance_name", &KiroImpedanceConfiguration::impedance_name,
                       "human readable name of this impedance");
}

void definePotentiostatConfiguration(py::module_& top)
{
    // Each text is used twice, once in the constructor's parameter list and once as a property
    // docstring, so both places read the same.
    const char* const potentiostaticDoc =
        "polynomial to calculate potentiostatic output for reference electrode and FRA";
    const char* const galvanostaticDoc = "polynomial to calculate galvanostatic output for FRA";
    // The default for both polynomial arguments is this Python list [0.0, 1.0]. It goes through
    // userPolynomialFromObject like any list a caller passes, giving the coefficients 0.0 and 1.0.
    py::list identity;
    identity.append(0.0);
    identity.append(1.0);
    py::class_<PotentiostatConfiguration>(top, "PotentiostatConfiguration")
        .def(py::init([](std::string uri, const py::object& potentiostatic, const py::object& galvanostatic) {
                 // Both arguments are converted before the record is built, so a TypeError from
                 // either one leaves no half-built configuration behind.
                 UserPolynomial potentiostaticPolynomial = userPolynomialFromObject(potentiostatic);
                 UserPolynomial galvanostaticPolynomial = userPolynomialFromObject(galvanostatic);
                 return PotentiostatConfiguration{std::move(uri), std::move(potentiostaticPolynomial),
                                                  std::move(galvanostaticPolynomial)};
             }),
             py::arg("uri"), py::arg("potentiostatic_polynomial") = identity,
             py::arg("galvanostatic_polynomial") = identity,
             (std::string("\n    :param uri: identifier of the potentiostat as URI\n"
                          "    :param potentiostatic_polynomial: ") +
              potentiostaticDoc + "\n    :param galvanostatic_polynomial: " + galvanostaticDoc + "\n")
                 .c_str())
        .def("__assign__",
             [](PotentiostatConfiguration& self, std::string uri) {
                 // Only the uri changes; both polynomials keep their values. Because the lambda's
                 // return type is deduced as the plain struct type, the updated configuration is
                 // handed back by value.
                 self.uri = std::move(uri);
                 return self;
             })
        .def_readwrite("uri", &PotentiostatConfiguration::uri, "identifier of the potentiostat as uri")
        .def_readwrite("potentiostatic_polynomial", &PotentiostatConfiguration::potentiostatic_polynomial,
                       potentiostaticDoc)
        .def_readwrite("galvanostatic_polynomial", &PotentiostatConfiguration::galvanostatic_polynomial,
                       galvanostaticDoc);
}

void definePotConnection(py::module_& top)
{
    py::class_<PotConnection>(top, "PotConnection")
        .def(py::init([](std::uint64_t cardIndex, std::uint64_t connectorIndex) {
                 // The indices are std::uint64_t, so pybind11 rejects a negative Python int at
                 // conversion and the call raises TypeError instead of wrapping around.
                 return PotConnection{cardIndex, connectorIndex};
             }),
             py::arg("card_index"), py::arg("connector_index"),
             "\n    Class which describes the connection of a potentiostat to an QEV card.\n\n"
             "    :param card_index: index of the card to which the potentiostat is connected\n"
             "    :param connector_index: index of the connector on the card to which the potentiostat is connected\n")
        .def_readwrite("card_index", &PotConnection::card_index,
                       "index of the card to which the potentiostat is connected")
        .def_readwrite("connector_index", &PotConnection::connector_index,
                       "index of the connector on the card to which the potentiostat is connected");
}

void defineKiroConnection(py::module_& top)
{
    // The UserPolynomial{} default is converted to a Python object when this definition runs, and
    // that needs UserPolynomial to be registered already. init_hardware_settings_wrap therefore
    // calls defineUserPolynomial before defineKiroConnection.
    py::class_<KiroConnection>(top, "KiroConnection")
        .def(py::init([](std::uint64_t cardIndex, std::uint64_t connectorIndex, const UserPolynomial& polynomial,
                         std::string dimension, std::string unit) {
                 // The aggregate is filled in field order. Dimension and unit default to empty
                 // strings, which are stored as they are.
                 return KiroConnection{cardIndex, connectorIndex, polynomial, std::move(dimension), std::move(unit)};
             }),
             py::arg("card_index"), py::arg("connector_index"), py::arg("polynomial") = UserPolynomial{},
             py::arg("dimension") = "", py::arg("unit") = "",
             (std::string("\n    Class which contains the settings of a KIRO channel.\n\n"
                          "    :param card_index: index of the KIRO card\n"
                          "    :param connector_index: index of the connector on the KIRO card\n"
                          "    :param polynomial:\n\n") +
              channelPolynomialLines +
              "\n    :param dimension: dimension of the channel\n"
              "    :param unit: unit of the channel\n")
                 .c_str())
        .def_readwrite("card_index", &KiroConnection::card_index, "index of the KIRO card")
        .def_readwrite("connector_index", &KiroConnection::connector_index, "index of the connector on the KIRO card")
        .def_readwrite("polynomial", &KiroConnection::polynomial, channelPolynomialDoc)
        .def_readwrite("dimension", &KiroConnection::dimension, "dimension of the channel")
        .def_readwrite("unit", &KiroConnection::unit, "unit of the channel")
        .def("__lt__", [](const KiroConnection& left, const KiroConnection& right) { return left < right; })
        .def("getPath", &KiroConnection::getPath,
             "\n    Get the path of the KIRO as string.\n\n"
             "    :returns: path as string\n");
}

} // namespace

void init_hardware_settings_wrap(pybind11::module_& top)
{
    // UserPolynomial must be registered before defineKiroConnection runs, because that function
    // uses a UserPolynomial default argument. Keep defineUserPolynomial ahead of it when
    // reordering these calls.
    defineHardwareSettings(top);
    defineUserPolynomial(top);
    defineChannel(top);
    defineImpedanceConfigurations(top);
    definePotentiostatConfiguration(top);
    definePotConnection(top);
    defineKiroConnection(top);
}
