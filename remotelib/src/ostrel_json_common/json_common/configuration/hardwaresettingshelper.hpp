#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json_common/configuration/userpolynomial.hpp"
#include "json_common/job_parameters/controlparameters.hpp"

// Ready-made sampling configurations for the usual set-ups: the main
// potentiostat, a potentiostat by serial number or by its slot on an external
// potentiostat card (QEV), with extra synchronous channels on KIRO cards.

// A potentiostat in a slot of a QEV card.
struct PotConnection {
    std::uint64_t card_index = 0;
    // The slot.
    std::uint64_t connector_index = 0;

    bool operator==(const PotConnection&) const = default;
};

// One channel of a KIRO card. An empty dimension or unit takes the default of
// the method it is given to.
struct KiroConnection {
    std::uint64_t card_index = 0;
    std::uint64_t connector_index = 0;
    UserPolynomial polynomial;
    std::string dimension;
    std::string unit;

    // The channel's locator: "KIRO:{card}:CH{connector}~KIRO:{card}:ADC{connector}",
    // the connector numbering the ADC as well.
    std::string getPath() const;

    bool operator==(const KiroConnection&) const = default;
};

// Lexicographic over the five members in order: the order of the channels a
// channel-impedance configuration adds.
bool operator<(const KiroConnection& left, const KiroConnection& right);

// An impedance between two KIRO channels; an empty name is made from the
// channel names ("KIRO-2-CH1/KIRO-1-CH3").
struct KiroImpedanceConfiguration {
    KiroConnection numerator;
    KiroConnection denominator;
    std::string impedance_name;

    bool operator==(const KiroImpedanceConfiguration&) const = default;
};

// The configuration a set-hardware-settings job sends, with the methods that
// add KIRO channels to it.
struct UserHardwareSettings : SetHardwareSettingsParameters {
    // One channel measuring current and one impedance per connection, each
    // impedance over the potentiostat's voltage channel (the first channel whose
    // locator holds "KIR_U" and "POT:U"; none gives an empty denominator).
    void addSyncCurrentChannel(const std::vector<KiroConnection>& connections);
    // The same measuring voltage, over the potentiostat's current channel.
    void addSyncVoltageChannel(const std::vector<KiroConnection>& connections);
    // Keeps the first channel of each locator; impedances and potentiostats stay.
    void removeDuplicatesFromChannels();

    bool operator==(const UserHardwareSettings&) const = default;
};

class HardwareSettingsHelper {
public:
    static constexpr std::string_view MAIN_POT = "MAIN:1:POT";
    static constexpr std::string_view KIR_U = "KIR:1:KIR_U";
    static constexpr std::string_view KIR_I = "KIR:1:KIR_I";
    static constexpr std::string_view SEPARATOR = "~";
    static constexpr std::string_view MAIN_POT_U_KIR_U = "MAIN:1:POT:U~KIR:1:KIR_U";
    static constexpr std::string_view MAIN_POT_I_KIR_I = "MAIN:1:POT:I~KIR:1:KIR_I";
    static constexpr std::string_view CHANNELS = "channels";
    static constexpr std::string_view IMPEDANCE_CONFIGURATIONS = "impedance_configurations";
    static constexpr std::string_view OUTPUT_POTENTIOSTATS = "output_potentiostats";

    // The base configuration of a potentiostat: its voltage channel (U on
    // KIR_U), its current channel (I on KIR_I), the impedance U/I without a
    // name and the potentiostat as output, every polynomial the identity.
    static UserHardwareSettings getConfigForMainPotentiostat();
    // A serial number that contains "MAIN:1:POT" is taken as the locator itself.
    static UserHardwareSettings getConfigForPotentiostat(std::string_view serialNumber);
    static UserHardwareSettings getConfigForPotentiostat(const PotConnection& connection);

    // The base configuration with KIRO channels added, duplicates removed.
    static UserHardwareSettings getConfigForMainWithSyncCurrentChannel(const std::vector<KiroConnection>& connections);
    static UserHardwareSettings getConfigForMainWithSyncVoltageChannel(const std::vector<KiroConnection>& connections);
    static UserHardwareSettings getConfigForPotentiostatWithSyncCurrentChannel(
        std::string_view serialNumber, const std::vector<KiroConnection>& connections);
    static UserHardwareSettings getConfigForPotentiostatWithSyncCurrentChannel(
        const PotConnection& potentiostat, const std::vector<KiroConnection>& connections);
    static UserHardwareSettings getConfigForPotentiostatWithSyncVoltageChannel(
        std::string_view serialNumber, const std::vector<KiroConnection>& connections);
    static UserHardwareSettings getConfigForPotentiostatWithSyncVoltageChannel(
        const PotConnection& potentiostat, const std::vector<KiroConnection>& connections);

    // The base configuration, then one channel per distinct KIRO connection in
    // ascending order (named by the connection when it has no dimension) and one
    // impedance per configuration in list order, duplicates removed.
    static UserHardwareSettings getConfigForMainWithSyncChannelImpedance(
        const std::vector<KiroImpedanceConfiguration>& configurations);
    static UserHardwareSettings getConfigForPotentiostatWithSyncChannelImpedance(
        std::string_view serialNumber, const std::vector<KiroImpedanceConfiguration>& configurations);
    static UserHardwareSettings getConfigForPotentiostatWithSyncChannelImpedance(
        const PotConnection& potentiostat, const std::vector<KiroImpedanceConfiguration>& configurations);
};
