/*
 * Builds user hardware settings from potentiostat and KIRO connection descriptions: channels,
 * impedance pairs and the output potentiostat. Each builder starts from baseConfiguration, which
 * makes the potentiostat's voltage and current channels and one impedance between them. It may
 * then add KIRO sync channels, each with an impedance against a reference channel, or explicit
 * KIRO impedance pairs. Last, it removes channels with a repeated uri, keeping the first. Locators
 * are assembled with fmt from fixed patterns and the helper's constants.
 */
#include "hardwaresettingshelper.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

namespace {

// A locator of a potentiostat named by its serial number.
std::string potentiostatLocator(std::string_view serialNumber)
{
    // A serial number that already contains MAIN_POT is taken as a full locator. Any other gets
    // ":POT" appended, e.g. "1234" gives "1234:POT".
    if (serialNumber.find(HardwareSettingsHelper::MAIN_POT) != std::string_view::npos) {
        return std::string(serialNumber);
    }
    return fmt::format("{}:POT", serialNumber);
}

std::string potentiostatLocator(const PotConnection& connection)
{
    // Example: card 2, connector 1 gives "QEV:2:EXT1:POT".
    return fmt::format("QEV:{}:EXT{}:POT", connection.card_index, connection.connector_index);
}

// A potentiostat's output ("U" or "I") sampled by the KIR input.
std::string potentiostatChannel(std::string_view potentiostat, std::string_view output, std::string_view kirInput)
{
    // Example: potentiostat "P:POT", output "U" and input KIR_U give "P:POT:U", then SEPARATOR,
    // then KIR_U.
    return fmt::format("{}:{}{}{}", potentiostat, output, HardwareSettingsHelper::SEPARATOR, kirInput);
}

std::string kiroChannelName(const KiroConnection& connection)
{
    // Example: card 3, connector 0 gives "KIRO-3-CH0".
    return fmt::format("KIRO-{}-CH{}", connection.card_index, connection.connector_index);
}

std::string kiroImpedanceName(const KiroImpedanceConfiguration& configuration)
{
    // A given impedance name wins; otherwise the name joins both channel names, e.g.
    // "KIRO-1-CH0/KIRO-1-CH2".
    if (!configuration.impedance_name.empty()) {
        return configuration.impedance_name;
    }
    return kiroChannelName(configuration.numerator) + "/" + kiroChannelName(configuration.denominator);
}

UserHardwareSettings baseConfiguration(const std::string& potentiostat)
{
    UserHardwareSettings settings;
    // Voltage is the numerator and current the denominator of the one impedance. Both uris are
    // copied into it before the channels are moved, since a moved-from uri would be empty.
    Channel voltage{potentiostatChannel(potentiostat, "U", HardwareSettingsHelper::KIR_U), "voltage", "V", {}};
    Channel current{potentiostatChannel(potentiostat, "I", HardwareSettingsHelper::KIR_I), "current", "A", {}};
    settings.impedance_configurations = {{voltage.uri, current.uri, ""}};
    settings.channels = {std::move(voltage), std::move(current)};
    // The same potentiostat is also the single output potentiostat, with default polynomials.
    settings.output_potentiostats = {{potentiostat, {}, {}}};
    return settings;
}

// What distinguishes the current from the voltage variant of the sync channels.
struct SyncKind {
    // "current" or "voltage", the start of the default dimension.
    std::string_view quantity;
    std::string_view defaultUnit;
    // The reference channel's locator holds both texts.
    std::string_view referenceInput;
    std::string_view referenceOutput;
};

// The current variant uses the potentiostat's voltage channel (KIR_U with POT:U) as the impedance
// denominator.
constexpr SyncKind currentKind{"current", "A", "KIR_U", "POT:U"};
// The voltage variant uses the current channel (KIR_I with POT:I) as the denominator.
constexpr SyncKind voltageKind{"voltage", "V", "KIR_I", "POT:I"};

void addSyncChannels(UserHardwareSettings& settings, const std::vector<KiroConnection>& connections,
                     const SyncKind& kind)
{
    for (const auto& connection : connections) {
        // A connection without a dimension gets one such as "current-KIRO-1-CH2"; one without a
        // unit gets the kind's default unit.
        settings.channels.push_back(
            {connection.getPath(),
             connection.dimension.empty()
                 ? fmt::format("{}-KIRO-{}-CH{}", kind.quantity, connection.card_index, connection.connector_index)
                 : connection.dimension,
             connection.unit.empty() ? std::string(kind.defaultUnit) : connection.unit, connection.polynomial});
    }
    // The search covers every channel, including those just added; the first uri that contains
    // both texts is the reference.
    const auto reference = std::ranges::find_if(settings.channels, [&](const Channel& channel) {
        return channel.uri.find(kind.referenceInput) != std::string::npos &&
               channel.uri.find(kind.referenceOutput) != std::string::npos;
    });
    // Without a reference, each impedance still gets added, with an empty denominator.
    const std::string denominator = reference == settings.channels.end() ? std::string() : reference->uri;
    for (const auto& connection : connections) {
        settings.impedance_configurations.push_back(
            {connection.getPath(), denominator, kiroChannelName(connection)});
    }
}

UserHardwareSettings withSyncChannels(const std::string& potentiostat,
                                      const std::vector<KiroConnection>& connections, const SyncKind& kind)
{
    auto settings = baseConfiguration(potentiostat);
    addSyncChannels(settings, connections, kind);
    // Only channels are deduplicated; the impedance configurations stay as they were added.
    settings.removeDuplicatesFromChannels();
    return settings;
}

UserHardwareSettings withChannelImpedances(const std::string& potentiostat,
                                           const std::vector<KiroImpedanceConfiguration>& configurations)
{
    // The set, ordered by operator<, merges connections that are equal in every compared field, so
    // a channel shared by several impedances is added once. Connections that differ only in
    // dimension, unit or polynomial stay apart until removeDuplicatesFromChannels keeps the first
    // of them with that uri.
    std::set<KiroConnection> connections;
    for (const auto& configuration : configurations) {
        connections.insert(configuration.numerator);
        connections.insert(configuration.denominator);
    }
    auto settings = baseConfiguration(potentiostat);
    for (const auto& connection : connections) {
        // Unlike the sync variants, an empty unit stays empty.
        settings.channels.push_back(
            {connection.getPath(), connection.dimension.empty() ? kiroChannelName(connection) : connection.dimension,
             connection.unit, connection.polynomial});
    }
    for (const auto& configuration : configurations) {
        settings.impedance_configurations.push_back({configuration.numerator.getPath(),
                                                     configuration.denominator.getPath(),
                                                     kiroImpedanceName(configuration)});
    }
    settings.removeDuplicatesFromChannels();
    return settings;
}

} // namespace

std::string KiroConnection::getPath() const
{
    // Example: card 1, connector 2 gives "KIRO:1:CH2~KIRO:1:ADC2".
    return fmt::format("KIRO:{0}:CH{1}~KIRO:{0}:ADC{1}", card_index, connector_index);
}

bool operator<(const KiroConnection& left, const KiroConnection& right)
{
    // Ordered field by field in this order. This needs UserPolynomial to support <, and it is what
    // lets the set in withChannelImpedances merge equal connections.
    return std::tie(left.card_index, left.connector_index, left.polynomial, left.dimension, left.unit) <
           std::tie(right.card_index, right.connector_index, right.polynomial, right.dimension, right.unit);
}

void UserHardwareSettings::addSyncCurrentChannel(const std::vector<KiroConnection>& connections)
{
    // Adds to these settings without removing duplicates. The reference is looked for among the
    // channels already present.
    addSyncChannels(*this, connections, currentKind);
}

void UserHardwareSettings::addSyncVoltageChannel(const std::vector<KiroConnection>& connections)
{
    addSyncChannels(*this, connections, voltageKind);
}

void UserHardwareSettings::removeDuplicatesFromChannels()
{
    std::unordered_set<std::string> seen;
    // The first channel with each uri stays and later ones are erased; the order of the rest is
    // kept.
    std::erase_if(channels, [&seen](const Channel& channel) { return !seen.insert(channel.uri).second; });
}

UserHardwareSettings HardwareSettingsHelper::getConfigForMainPotentiostat()
{
    return baseConfiguration(std::string(MAIN_POT));
}

UserHardwareSettings HardwareSettingsHelper::getConfigForPotentiostat(std::string_view serialNumber)
{
    return baseConfiguration(potentiostatLocator(serialNumber));
}

UserHardwareSettings HardwareSettingsHelper::getConfigForPotentiostat(const PotConnection& connection)
{
    return baseConfiguration(potentiostatLocator(connection));
}

UserHardwareSettings HardwareSettingsHelper::getConfigForMainWithSyncCurrentChannel(
    const std::vector<KiroConnection>& connections)
{
    return withSyncChannels(std::string(MAIN_POT), connections, currentKind);
}

UserHardwareSettings HardwareSettingsHelper::getConfigForMainWithSyncVoltageChannel(
    const std::vector<KiroConnection>& connections)
{
    return withSyncChannels(std::string(MAIN_POT), connections, voltageKind);
}

UserHardwareSettings HardwareSettingsHelper::getConfigForPotentiostatWithSyncCurrentChannel(
    std::string_view serialNumber, const std::vector<KiroConnection>& connections)
{
    return withSyncChannels(potentiostatLocator(serialNumber), connections, currentKind);
}

UserHardwareSettings HardwareSettingsHelper::getConfigForPotentiostatWithSyncCurrentChannel(
    const PotConnection& potentiostat, const std::vector<KiroConnection>& connections)
{
    return withSyncChannels(potentiostatLocator(potentiostat), connections, currentKind);
}

UserHardwareSettings HardwareSettingsHelper::getConfigForPotentiostatWithSyncVoltageChannel(
    std::string_view serialNumber, const std::vector<KiroConnection>& connections)
{
    return withSyncChannels(potentiostatLocator(serialNumber), connections, voltageKind);
}

UserHardwareSettings HardwareSettingsHelper::getConfigForPotentiostatWithSyncVoltageChannel(
    const PotConnection& potentiostat, const std::vector<KiroConnection>& connections)
{
    return withSyncChannels(potentiostatLocator(potentiostat), connections, voltageKind);
}

UserHardwareSettings HardwareSettingsHelper::getConfigForMainWithSyncChannelImpedance(
    const std::vector<KiroImpedanceConfiguration>& configurations)
{
    // MAIN_POT contains itself, so potentiostatLocator returns it unchanged, as the other Main
    // builders use it.
    return withChannelImpedances(potentiostatLocator(MAIN_POT), configurations);
}

UserHardwareSettings HardwareSettingsHelper::getConfigForPotentiostatWithSyncChannelImpedance(
    std::string_view serialNumber, const std::vector<KiroImpedanceConfiguration>& configurations)
{
    return withChannelImpedances(potentiostatLocator(serialNumber), configurations);
}

UserHardwareSettings HardwareSettingsHelper::getConfigForPotentiostatWithSyncChannelImpedance(
    const PotConnection& potentiostat, const std::vector<KiroImpedanceConfiguration>& configurations)
{
    // Same as above, with the potentiostat named by its QEV connector locator.
    return withChannelImpedances(potentiostatLocator(potentiostat), configurations);
}
