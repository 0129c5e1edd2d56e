// The sampling configuration a script sends (UserHardwareSettings) and the
// ready configurations for the usual set-ups (HardwareSettingsHelper).

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conversions.hpp"
#include "json_common/configuration/hardwaresettingshelper.hpp"
#include "record_views.hpp"
#include "register.hpp"

using RecordViews::defineListProperty;
using RecordViews::detach;

namespace {

// An argument that must name an object. None converts to a null pointer, which
// is refused the way a reference conversion of None is: with RuntimeError.
template <class T>
const T& required(const T* object, const char* className)
{
    // A pointer parameter lets pybind11 pass None as null instead of rejecting it during overload
    // matching; for example, add_channel(None) reaches here and pybind11 turns the
    // std::runtime_error into RuntimeError "Unable to cast None to a reference to
    // ostrel_link.Channel".
    if (object == nullptr) {
        throw std::runtime_error(std::string("Unable to cast None to a reference to ostrel_link.") + className);
    }
    // The reference aliases the caller's argument, so it is valid only while that argument lives,
    // which means for the duration of the bound call.
    return *object;
}

// Shared by the six PotConnection overloads below, so a None pot_connection names PotConnection in
// the error.
const PotConnection& requiredConnection(const PotConnection* connection)
{
    return required(connection, "PotConnection");
}

void defineUserHardwareSettings(py::module_& top)
{
    py::class_<UserHardwareSettings> settings(top, "UserHardwareSettings");
    // The three lists arrive by value as converted copies of the Python arguments and are moved
    // into the record, so the new object owns its vectors; all three keywords are required, with
    // no defaults.
    settings.def(py::init([](std::vector<Channel> channels, std::vector<ImpedanceConfiguration> impedances,
                             std::vector<PotentiostatConfiguration> outputs) {
                     // Default-constructed first, so any other member of UserHardwareSettings
                     // keeps its default value.
                     UserHardwareSettings result;
                     result.channels = std::move(channels);
                     result.impedance_configurations = std::move(impedances);
                     result.output_potentiostats = std::move(outputs);
                     return result;
                 }),
                 py::arg("channels"), py::arg("impedance_configurations"), py::arg("output_potentiostats"),
                 "\n    Class which contains the information about the sampling configuration to be set\n\n"
                 "    :param channels: channels to be measured during the measurement; asynchronous and synchronous\n"
                 "        channels together, they are split automatically\n"
                 "    :param impedance_configurations: synchronously sampled channels, given as a list of lists from\n"
                 "        which impedances are calculated; the first element (index 0) divided by the second element\n"
                 "        (index 1) is used for the impedance calculation\n"
                 "    :param output_potentiostats: potentiostat on which the measurement is to be output\n");
    // The three list members are exposed through RecordViews under their Python names, each with
    // its docstring.
    defineListProperty<&UserHardwareSettings::channels>(
        settings, "channels",
        "The channels to be measured during the measurement. asynchron and synchron channels together these are "
        "automatically split.");
    defineListProperty<&UserHardwareSettings::impedance_configurations>(
        settings, "impedance_configurations",
        "Configuration of the channels to be divided, for example for impedance measurements.");
    defineListProperty<&UserHardwareSettings::output_potentiostats>(
        settings, "output_potentiostats",
        "Configuration of the output potentiostats to which the measurement methods are to be output.");
    // The changes below move or release records of the lists; views taken
    // before keep the records they had.
    settings
        .def(
            "add_sync_current_channel",
            [](UserHardwareSettings& self, const std::vector<KiroConnection>& connections) {
                // Both lists the call may change are detached before addSyncCurrentChannel runs;
                // output_potentiostats is left as it is. Detaching after the change would leave
                // earlier views seeing the changed records.
                detach(self.channels);
                detach(self.impedance_configurations);
                self.addSyncCurrentChannel(connections);
            },
            py::arg("connections"),
            "\n    Adding a synchronous current channel to the configuration.\n\n"
            "    With the added channels, an impedance is calculated with the main voltage channel.\n\n"
            "    :param connections: synchronous channels\n")
        .def(
            "add_sync_voltage_channel",
            [](UserHardwareSettings& self, const std::vector<KiroConnection>& connections) {
                // Same order as add_sync_current_channel: detach every list the call may change,
                // then change it.
                detach(self.channels);
                detach(self.impedance_configurations);
                self.addSyncVoltageChannel(connections);
            },
            py::arg("connections"),
            "\n    Adding a synchronous voltage channel to the configuration.\n\n"
            "    With the added channels, an impedance is calculated with the main current channel.\n\n"
            "    :param connections: synchronous channels\n")
        .def(
            "add_channel",
            [](UserHardwareSettings& self, const Channel* channel) {
                // Copied first: the channel may be a view of one of these channels.
                Channel added = required(channel, "Channel");
                // push_back can reallocate channels, which would invalidate a reference into it;
                // that is why the copy above is taken before detach and push_back run.
                detach(self.channels);
                self.channels.push_back(std::move(added));
            },
            py::arg("channel"),
            "\n    Adding a channel to the configuration.\n\n"
            "    The channel is automatically classified as synchronous or asynchronous based on the hardware "
            "capabilities.\n"
            "    In Python this appends directly to the internal channels list. Use it instead of appending to the\n"
            "    list read from ``channels``, which does not work because that list is a copy.\n\n"
            "    :param channel: channel to add\n")
        .def(
            "remove_duplicates_from_channels",
            [](UserHardwareSettings& self) {
                // Removing duplicates releases records of channels, so earlier views are detached
                // from it first.
                detach(self.channels);
                self.removeDuplicatesFromChannels();
            },
            "\n    Removal of duplicates from the channels.\n");
}

// Closes every factory docstring; the fragments below each end in a newline and keep the
// four-space indent, so they can be joined in any order.
constexpr const char* settingsReturned = "    :returns: object with the settings\n";
constexpr const char* serialNumberParameter =
    "    :param pot_serial_number: serialnumber of the potentiostat as a string\n";
constexpr const char* slotParameter =
    "    :param pot_connection: slot of the potentiostat on the QEV card with card index and slot number\n";
constexpr const char* kiroConnectionsParameter =
    "    :param connections: list with KIRO connections with card index and connector number\n";
constexpr const char* kiroImpedancesParameter =
    "    :param connections: list of :class:`ostrel_link.KiroImpedanceConfiguration` objects which specify\n"
    "        numerator and denominator as :class:`ostrel_link.KiroConnection` with card index and connector number\n";

// The docstring of a factory: its first line, what the configuration
// measures, the parameters and the result.
std::string factoryDoc(std::string_view firstLine, std::string_view measures, std::string_view parameters)
{
    // For example, factoryDoc("Get X", "    M\n", "") gives "\n    Get X\n\n    M\n\n" followed by
    // settingsReturned; with no parameters, :returns comes straight after the blank line.
    std::string doc = "\n    ";
    doc.append(firstLine).append("\n\n");
    doc.append(measures).append("\n");
    doc.append(parameters).append(settingsReturned);
    return doc;
}

// The two texts for one configuration: one for the serial-number overload and one for the slot
// overload.
struct Measures {
    const char* bySerialNumber;
    const char* bySlot;
};

// The text that begins each per-potentiostat factory docstring; the KIRO fragments below are
// appended to it.
constexpr Measures baseMeasures{
    "    U and I are measured on the potentiostat with the serial number ``pot_serial_number`` and the impedance\n"
    "    is calculated from the two channels.\n",
    "    U and I are measured on the potentiostat in the given slot of the QEV card and the impedance is\n"
    "    calculated from the two channels.\n"};

// Appended after a baseMeasures text for the sync voltage variants.
constexpr const char* voltageKiro =
    "    In addition, an impedance is calculated between each KIRO channel and the current channel of the\n"
    "    potentiostat.\n";
constexpr const char* currentKiro =
    "    In addition, an impedance is calculated between each KIRO channel as current and the voltage channel\n"
    "    of the potentiostat.\n";
// Appended for the sync channel impedance variants, after either mainMeasures or a baseMeasures
// text.
constexpr const char* impedanceKiro = "    In addition, an impedance is calculated between two KIRO channels.\n";

void defineHardwareSettingsHelper(py::module_& top)
{
    using Helper = HardwareSettingsHelper;
    using Connections = const std::vector<KiroConnection>&;
    using Impedances = const std::vector<KiroImpedanceConfiguration>&;
    // Held as std::string so that + can join them; two const char* values cannot be added.
    const std::string slot = std::string(slotParameter);
    const std::string serial = std::string(serialNumberParameter);
    const std::string kiros = std::string(kiroConnectionsParameter);
    const std::string kiroImpedances = std::string(kiroImpedancesParameter);
    const std::string mainMeasures =
        "    U and I channel on the main potentiostat are measured and the impedance is calculated from the two "
        "channels.\n";

    py::class_<Helper> helper(top, "HardwareSettingsHelper");
    // Each Python name below is registered twice, once with a serial-number string and once with a
    // PotConnection; pybind11 tries the overloads in the order defined, so a str matches the first
    // and anything else, None included, falls through to the second.
    helper
        .def_static("get_config_for_main_potentiostat", &Helper::getConfigForMainPotentiostat,
                    factoryDoc("Get the default configuration", mainMeasures, "").c_str())
        .def_static(
            "get_config_for_potentiostat",
            [](std::string_view serialNumber) { return Helper::getConfigForPotentiostat(serialNumber); },
            py::arg("pot_serial_number"),
            factoryDoc("Get the default configuration for a potentiostat with a specific serialnumber.",
                       baseMeasures.bySerialNumber, serial)
                .c_str())
        .def_static(
            "get_config_for_potentiostat",
            [](const PotConnection* connection) {
                // Reached with null when pot_connection is None, so requiredConnection raises
                // RuntimeError instead of dereferencing it.
                return Helper::getConfigForPotentiostat(requiredConnection(connection));
            },
            py::arg("pot_connection"),
            factoryDoc("Get the default configuration for a potentiostat at a specific QEV slot.",
                       baseMeasures.bySlot, slot)
                .c_str())
        .def_static("get_config_for_main_with_sync_voltage_channel", &Helper::getConfigForMainWithSyncVoltageChannel,
                    py::arg("connections"),
                    factoryDoc("Get the default configuration for the main potentiostat with KIRO channels.",
                               mainMeasures +
                                   "    In addition, an impedance is calculated between the KIRO channel and the "
                                   "current of the main potentiostat.\n",
                               kiros)
                        .c_str())
        .def_static(
            "get_config_for_potentiostat_with_sync_voltage_channel",
            [](std::string_view serialNumber, Connections connections) {
                // The lambda fixes the serial-number overload of the helper, which the bare member
                // pointer could not select.
                return Helper::getConfigForPotentiostatWithSyncVoltageChannel(serialNumber, connections);
            },
            py::arg("pot_serial_number"), py::arg("connections"),
            factoryDoc("Get the default configuration for a potentiostat with a specific serialnumber and KIRO "
                       "channels.",
                       std::string(baseMeasures.bySerialNumber) + voltageKiro, serial + kiros)
                .c_str())
        .def_static(
            "get_config_for_potentiostat_with_sync_voltage_channel",
            [](const PotConnection* connection, Connections connections) {
                // The slot variant: a None pot_connection is refused before the helper runs.
                return Helper::getConfigForPotentiostatWithSyncVoltageChannel(requiredConnection(connection),
                                                                              connections);
            },
            py::arg("pot_connection"), py::arg("connections"),
            factoryDoc("Get the default configuration for a potentiostat at a specific QEV slot and KIRO channels.",
                       std::string(baseMeasures.bySlot) + voltageKiro, slot + kiros)
                .c_str())
        .def_static("get_config_for_main_with_sync_current_channel", &Helper::getConfigForMainWithSyncCurrentChannel,
                    py::arg("connections"),
                    factoryDoc("Get the default configuration for the main potentiostat with KIRO channels.",
                               mainMeasures +
                                   "    In addition, an impedance is calculated between the KIRO channel as current "
                                   "and the voltage channel of the main potentiostat.\n",
                               kiros)
                        .c_str())
        .def_static(
            "get_config_for_potentiostat_with_sync_current_channel",
            [](std::string_view serialNumber, Connections connections) {
                // Same pairing as the sync voltage variants, with the current-channel helper and
                // currentKiro.
                return Helper::getConfigForPotentiostatWithSyncCurrentChannel(serialNumber, connections);
            },
            py::arg("pot_serial_number"), py::arg("connections"),
            factoryDoc("Get the default configuration for a potentiostat with a specific serialnumber and KIRO "
                       "channels.",
                       std::string(baseMeasures.bySerialNumber) + currentKiro, serial + kiros)
                .c_str())
        .def_static(
            "get_config_for_potentiostat_with_sync_current_channel",
            [](const PotConnection* connection, Connections connections) {
                // Slot variant of the sync current factory; it uses the same None check as the
                // other slot overloads.
                return Helper::getConfigForPotentiostatWithSyncCurrentChannel(requiredConnection(connection),
                                                                              connections);
            },
            py::arg("pot_connection"), py::arg("connections"),
            factoryDoc("Get the default configuration for a potentiostat at a specific QEV slot and KIRO channels.",
                       std::string(baseMeasures.bySlot) + currentKiro, slot + kiros)
                .c_str())
        .def_static("get_config_for_main_with_sync_channel_impedance",
                    &Helper::getConfigForMainWithSyncChannelImpedance, py::arg("connections"),
                    factoryDoc("Get the default configuration for the main potentiostat with impedance between KIRO "
                               "channels.",
                               mainMeasures + impedanceKiro, kiroImpedances)
                        .c_str())
        .def_static(
            "get_config_for_potentiostat_with_sync_channel_impedance",
            [](std::string_view serialNumber, Impedances connections) {
                // Takes KiroImpedanceConfiguration objects rather than KiroConnection, which is
                // why kiroImpedances and not kiros is appended to its docstring.
                return Helper::getConfigForPotentiostatWithSyncChannelImpedance(serialNumber, connections);
            },
            py::arg("pot_serial_number"), py::arg("connections"),
            factoryDoc("Get the default configuration for a potentiostat with a specific serialnumber and impedance "
                       "between KIRO channels.",
                       std::string(baseMeasures.bySerialNumber) + impedanceKiro, serial + kiroImpedances)
                .c_str())
        .def_static(
            "get_config_for_potentiostat_with_sync_channel_impedance",
            [](const PotConnection* connection, Impedances connections) {
                // Last slot overload; like the others, it is only reached when the argument is not
                // a str.
                return Helper::getConfigForPotentiostatWithSyncChannelImpedance(requiredConnection(connection),
                                                                                connections);
            },
            py::arg("pot_connection"), py::arg("connections"),
            factoryDoc("Get the default configuration for a potentiostat at a specific QEV slot and impedance "
                       "between KIRO channels.",
                       std::string(baseMeasures.bySlot) + impedanceKiro, slot + kiroImpedances)
                .c_str());

    // Names and values of the helper's text constants, kept together so that each one becomes a
    // read-only static property through the single loop below.
    const std::pair<const char*, std::string_view> constants[] = {
        {"CHANNELS", Helper::CHANNELS},
        {"IMPEDANCE_CONFIGURATIONS", Helper::IMPEDANCE_CONFIGURATIONS},
        {"OUTPUT_POTENTIOSTATS", Helper::OUTPUT_POTENTIOSTATS},
        {"MAIN_POT", Helper::MAIN_POT},
        {"KIR_U", Helper::KIR_U},
        {"KIR_I", Helper::KIR_I},
        {"SEPARATOR", Helper::SEPARATOR},
        {"MAIN_POT_U_KIR_U", Helper::MAIN_POT_U_KIR_U},
        {"MAIN_POT_I_KIR_I", Helper::MAIN_POT_I_KIR_I},
    };
    for (const auto& [name, value] : constants) {
        // Each getter captures its own std::string copy and returns it as a Python str on every
        // read; the class argument it receives is ignored.
        helper.def_property_readonly_static(name, [text = std::string(value)](const py::object&) { return text; });
    }
}

} // namespace

void init_user_hardware_settings_wrap(pybind11::module_& top)
{
    // UserHardwareSettings is registered before the helper, so the factories' generated signatures
    // already name it as their return type.
    defineUserHardwareSettings(top);
    defineHardwareSettingsHelper(top);
}
