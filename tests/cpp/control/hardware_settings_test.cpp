/*
 * Checks the factory functions that build hardware settings for one potentiostat, with or without
 * extra KIRO channels. Each result's channels, impedance configurations and output potentiostats
 * are compared with a configuration assembled here. base gives the potentiostat's voltage and
 * current channels, one impedance of voltage over current, and identity polynomials. extended
 * appends the channels and impedances a factory is expected to add after those. Further tests add
 * sync channels to a settings object directly, remove duplicate channels, and check the ordering
 * of polynomials and KIRO connections and the path text a connection produces.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "json_common/configuration/hardwaresettingshelper.hpp"
#include "support/json_test_helpers.hpp"

namespace json = boost::json;
using JsonTest::parse;

namespace {

using Helper = HardwareSettingsHelper;

// A default-constructed polynomial. The control record tests show it written as [0.0,1.0].
const UserPolynomial identity{};

Channel voltageChannel(const std::string& potentiostat)
{
    // The locator joins the potentiostat, :U and the KIR voltage input with a tilde. For
    // MAIN:1:POT this gives MAIN:1:POT:U~KIR:1:KIR_U.
    return {potentiostat + ":U~KIR:1:KIR_U", "voltage", "V", identity};
}

Channel currentChannel(const std::string& potentiostat)
{
    return {potentiostat + ":I~KIR:1:KIR_I", "current", "A", identity};
}

// The base configuration of a potentiostat, written out.
UserHardwareSettings base(const std::string& potentiostat)
{
    UserHardwareSettings settings;
    settings.channels = {voltageChannel(potentiostat), currentChannel(potentiostat)};
    // The base impedance divides the voltage channel by the current channel and has an empty name.
    settings.impedance_configurations = {{voltageChannel(potentiostat).uri, currentChannel(potentiostat).uri, ""}};
    // The potentiostat itself uses identity for both its potentiostatic and galvanostatic
    // polynomials.
    settings.output_potentiostats = {{potentiostat, identity, identity}};
    return settings;
}

// A base configuration with channels and impedances appended.
UserHardwareSettings extended(const std::string& potentiostat, const std::vector<Channel>& channels,
                              const std::vector<ImpedanceConfiguration>& impedances)
{
    auto settings = base(potentiostat);
    // The expected order puts the base entries first and the added ones after them.
    settings.channels.insert(settings.channels.end(), channels.begin(), channels.end());
    settings.impedance_configurations.insert(settings.impedance_configurations.end(), impedances.begin(),
                                             impedances.end());
    return settings;
}

// Coefficients 0.5 and 2.0, different from identity, so a copied polynomial is visible in the
// results.
const UserPolynomial scaled{{0.5, 2.0}};
// Card 1, connector 2, with empty dimension and unit, so the factories fill in their defaults.
const KiroConnection kiro12{1, 2, scaled, "", ""};
// The path card 1 connector 2 produces, with the connector number used for both CH and ADC.
const char* const kiro12Uri = "KIRO:1:CH2~KIRO:1:ADC2";
const char* const mainU = "MAIN:1:POT:U~KIR:1:KIR_U";
const char* const mainI = "MAIN:1:POT:I~KIR:1:KIR_I";

} // namespace

struct HelperCase {
    const char* name;
    // Building is deferred to the test body, so a factory that throws fails its own test.
    std::function<UserHardwareSettings()> build;
    UserHardwareSettings expected;
};

namespace {

class HardwareSettingsHelperFactory : public testing::TestWithParam<HelperCase> {};

} // namespace

TEST_P(HardwareSettingsHelperFactory, BuildsTheConfiguration)
{
    const auto built = GetParam().build();
    // The three lists are compared separately, so a failure names the one that differs.
    EXPECT_EQ(built.channels, GetParam().expected.channels);
    EXPECT_EQ(built.impedance_configurations, GetParam().expected.impedance_configurations);
    EXPECT_EQ(built.output_potentiostats, GetParam().expected.output_potentiostats);
}

// A serial gains :POT, so 354531 becomes 354531:POT. Text that holds MAIN:1:POT is kept as given.
// PotConnection {2, 3} becomes QEV:2:EXT3:POT. A sync current channel with no dimension is named
// current-KIRO-1-CH2, in A, and divided by the potentiostat's voltage channel; a sync voltage
// channel is named voltage-KIRO-1-CH2, in V, and divided by its current channel. A dimension and
// unit that are given are kept. A connection listed twice adds one channel but two impedances.
INSTANTIATE_TEST_SUITE_P(
    Cases, HardwareSettingsHelperFactory,
    testing::Values(
        HelperCase{"main_potentiostat", [] { return Helper::getConfigForMainPotentiostat(); }, base("MAIN:1:POT")},
        HelperCase{"serial_main_locator", [] { return Helper::getConfigForPotentiostat("MAIN:1:POT"); },
                   base("MAIN:1:POT")},
        HelperCase{"serial_number", [] { return Helper::getConfigForPotentiostat("354531"); }, base("354531:POT")},
        HelperCase{"serial_containing_main_locator",
                   [] { return Helper::getConfigForPotentiostat("QEV/MAIN:1:POT"); }, base("QEV/MAIN:1:POT")},
        HelperCase{"qev_slot", [] { return Helper::getConfigForPotentiostat(PotConnection{2, 3}); },
                   base("QEV:2:EXT3:POT")},
        HelperCase{"main_sync_current_defaults",
                   [] { return Helper::getConfigForMainWithSyncCurrentChannel({kiro12}); },
                   extended("MAIN:1:POT", {{kiro12Uri, "current-KIRO-1-CH2", "A", scaled}},
                            {{kiro12Uri, mainU, "KIRO-1-CH2"}})},
        HelperCase{"main_sync_voltage_defaults",
                   [] { return Helper::getConfigForMainWithSyncVoltageChannel({kiro12}); },
                   extended("MAIN:1:POT", {{kiro12Uri, "voltage-KIRO-1-CH2", "V", scaled}},
                            {{kiro12Uri, mainI, "KIRO-1-CH2"}})},
        HelperCase{"own_dimension_and_unit_kept",
                   [] { return Helper::getConfigForMainWithSyncVoltageChannel({{3, 0, identity, "temperature", "K"}}); },
                   extended("MAIN:1:POT", {{"KIRO:3:CH0~KIRO:3:ADC0", "temperature", "K", identity}},
                            {{"KIRO:3:CH0~KIRO:3:ADC0", mainI, "KIRO-3-CH0"}})},
        HelperCase{"connection_listed_twice",
                   [] { return Helper::getConfigForMainWithSyncCurrentChannel({kiro12, kiro12}); },
                   extended("MAIN:1:POT", {{kiro12Uri, "current-KIRO-1-CH2", "A", scaled}},
                            {{kiro12Uri, mainU, "KIRO-1-CH2"}, {kiro12Uri, mainU, "KIRO-1-CH2"}})},
        HelperCase{"serial_sync_current",
                   [] { return Helper::getConfigForPotentiostatWithSyncCurrentChannel("354531", {kiro12}); },
                   extended("354531:POT", {{kiro12Uri, "current-KIRO-1-CH2", "A", scaled}},
                            {{kiro12Uri, "354531:POT:U~KIR:1:KIR_U", "KIRO-1-CH2"}})},
        HelperCase{"qev_sync_voltage",
                   [] { return Helper::getConfigForPotentiostatWithSyncVoltageChannel(PotConnection{1, 2}, {kiro12}); },
                   extended("QEV:1:EXT2:POT", {{kiro12Uri, "voltage-KIRO-1-CH2", "V", scaled}},
                            {{kiro12Uri, "QEV:1:EXT2:POT:I~KIR:1:KIR_I", "KIRO-1-CH2"}})},
        // Sorted by connection, named by the channel names, units left empty.
        HelperCase{"channel_impedance_order_and_names",
                   [] {
                       // The connections are card 2 connector 1 and card 1 connector 3. Sorting
                       // lists KIRO-1-CH3 first among the channels, but the impedance keeps the
                       // pair's own order, first over second, and joins their names with a slash.
                       return Helper::getConfigForMainWithSyncChannelImpedance(
                           {{{2, 1, identity, "", ""}, {1, 3, identity, "", ""}, ""}});
                   },
                   extended("MAIN:1:POT",
                            {{"KIRO:1:CH3~KIRO:1:ADC3", "KIRO-1-CH3", "", identity},
                             {"KIRO:2:CH1~KIRO:2:ADC1", "KIRO-2-CH1", "", identity}},
                            {{"KIRO:2:CH1~KIRO:2:ADC1", "KIRO:1:CH3~KIRO:1:ADC3", "KIRO-2-CH1/KIRO-1-CH3"}})},
        HelperCase{"channel_impedance_own_name_shared_channel",
                   [] {
                       // The reference is shared by both pairs yet appears once among the
                       // channels, first, since connector 0 sorts before 1 and 2.
                       const KiroConnection reference{1, 0, identity, "current", "A"};
                       // A given impedance name, cell 1, is kept, and an empty one becomes the two
                       // channel names joined by a slash. A given unit V is kept even where the
                       // dimension is empty and takes the path name.
                       return Helper::getConfigForPotentiostatWithSyncChannelImpedance(
                           PotConnection{1, 1}, {{{1, 1, scaled, "voltage", "V"}, reference, "cell 1"},
                                                 {{1, 2, identity, "", "V"}, reference, ""}});
                   },
                   extended("QEV:1:EXT1:POT",
                            {{"KIRO:1:CH0~KIRO:1:ADC0", "current", "A", identity},
                             {"KIRO:1:CH1~KIRO:1:ADC1", "voltage", "V", scaled},
                             {"KIRO:1:CH2~KIRO:1:ADC2", "KIRO-1-CH2", "V", identity}},
                            {{"KIRO:1:CH1~KIRO:1:ADC1", "KIRO:1:CH0~KIRO:1:ADC0", "cell 1"},
                             {"KIRO:1:CH2~KIRO:1:ADC2", "KIRO:1:CH0~KIRO:1:ADC0", "KIRO-1-CH2/KIRO-1-CH0"}})},
        // Both enter the ordered set and give one locator; the one that sorts first stays.
        HelperCase{"connections_differing_only_in_dimension",
                   [] {
                       // The impedance's numerator and denominator are then the same locator.
                       return Helper::getConfigForPotentiostatWithSyncChannelImpedance(
                           "354531", {{{1, 1, identity, "b", ""}, {1, 1, identity, "a", ""}, ""}});
                   },
                   extended("354531:POT", {{"KIRO:1:CH1~KIRO:1:ADC1", "a", "", identity}},
                            {{"KIRO:1:CH1~KIRO:1:ADC1", "KIRO:1:CH1~KIRO:1:ADC1", "KIRO-1-CH1/KIRO-1-CH1"}})}),
    CaseName());

// There is no output potentiostat, so there is no reference channel, and every sync impedance has
// an empty denominator.
TEST(UserHardwareSettings, SyncChannelsOnAnEmptyConfigurationHaveNoReference)
{
    UserHardwareSettings settings;
    // Two connections at once: kiro12 as a current channel and card 2 connector 0 with default
    // names.
    settings.addSyncCurrentChannel({kiro12, {2, 0, identity, "", ""}});
    settings.addSyncVoltageChannel({kiro12});
    EXPECT_EQ(settings.channels.size(), 3u) << "duplicates stay until removed";
    EXPECT_EQ(settings.impedance_configurations,
              (std::vector<ImpedanceConfiguration>{{kiro12Uri, "", "KIRO-1-CH2"},
                                                   {"KIRO:2:CH0~KIRO:2:ADC0", "", "KIRO-2-CH0"},
                                                   {kiro12Uri, "", "KIRO-1-CH2"}}));
    EXPECT_TRUE(settings.output_potentiostats.empty());

    // The first channel for a locator is kept, here the current one from the first call, and the
    // impedances are left untouched.
    settings.removeDuplicatesFromChannels();
    ASSERT_EQ(settings.channels.size(), 2u);
    EXPECT_EQ(settings.channels[0], (Channel{kiro12Uri, "current-KIRO-1-CH2", "A", scaled}));
    EXPECT_EQ(settings.channels[1].uri, "KIRO:2:CH0~KIRO:2:ADC0");
    EXPECT_EQ(settings.impedance_configurations.size(), 3u);
}

TEST(UserHardwareSettings, TheReferenceIsThePotentiostatsOwnChannel)
{
    // A KIRO channel whose locator happens to hold "KIR_U" is not the reference.
    auto settings = Helper::getConfigForPotentiostat("354531");
    // Placed before the potentiostat's own channels, so it is met first in the list.
    settings.channels.insert(settings.channels.begin(), Channel{"KIRO:1:CH1~KIR_U", "voltage", "V", {}});
    settings.addSyncCurrentChannel({kiro12});
    // The new impedance still divides by the potentiostat's own voltage channel.
    EXPECT_EQ(settings.impedance_configurations.back().denominator, "354531:POT:U~KIR:1:KIR_U");
}

TEST(HardwareSettingsHelper, NamedConstants)
{
    EXPECT_EQ(Helper::MAIN_POT, "MAIN:1:POT");
    EXPECT_EQ(Helper::KIR_U, "KIR:1:KIR_U");
    EXPECT_EQ(Helper::KIR_I, "KIR:1:KIR_I");
    EXPECT_EQ(Helper::SEPARATOR, "~");
    // The combined constants equal the same locator text that the local builders form for
    // MAIN:1:POT.
    EXPECT_EQ(Helper::MAIN_POT_U_KIR_U, mainU);
    EXPECT_EQ(Helper::MAIN_POT_I_KIR_I, mainI);
    EXPECT_EQ(Helper::CHANNELS, "channels");
    EXPECT_EQ(Helper::IMPEDANCE_CONFIGURATIONS, "impedance_configurations");
    EXPECT_EQ(Helper::OUTPUT_POTENTIOSTATS, "output_potentiostats");
}

// less is the expected left < right and greater the expected right < left.
struct PolynomialOrderCase {
    const char* name;
    std::vector<double> left;
    std::vector<double> right;
    bool less;
    bool greater;
};

namespace {

class UserPolynomialOrder : public testing::TestWithParam<PolynomialOrderCase> {};

} // namespace

// Both directions are checked, so an equal or unordered pair must give false both ways.
TEST_P(UserPolynomialOrder, IsLexicographicAndStopsAtAnUnorderedPair)
{
    const UserPolynomial left{GetParam().left};
    const UserPolynomial right{GetParam().right};
    EXPECT_EQ(left < right, GetParam().less);
    EXPECT_EQ(right < left, GetParam().greater);
}

// The first pair of coefficients that differ decides, and a shorter prefix sorts first. A NaN pair
// is neither less nor greater and ends the comparison with false both ways, even when later
// coefficients differ. A NaN after a deciding pair changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserPolynomialOrder,
    testing::Values(PolynomialOrderCase{"second_coefficient", {0, 1}, {0, 2}, true, false},
                    PolynomialOrderCase{"equal", {0, 1}, {0, 1}, false, false},
                    PolynomialOrderCase{"prefix_first", {0}, {0, 1}, true, false},
                    PolynomialOrderCase{"first_coefficient_decides", {1, 0}, {0, 5}, false, true},
                    PolynomialOrderCase{"unordered_pair_ends", {NAN, 0}, {NAN, 1}, false, false},
                    PolynomialOrderCase{"ordered_before_unordered", {1, NAN}, {2, NAN}, true, false}),
    CaseName());

// Card decides before connector: card 1 connector 9 sorts before card 2 connector 0. Then the
// polynomial, so identity sorts before scaled whatever the dimensions. Then dimension, then unit.
TEST(KiroConnection, OrdersByCardConnectorPolynomialDimensionUnit)
{
    const KiroConnection first{1, 9, scaled, "z", "z"};
    EXPECT_LT(first, (KiroConnection{2, 0, identity, "", ""}));
    EXPECT_LT((KiroConnection{1, 2, identity, "z", ""}), (KiroConnection{1, 2, scaled, "a", ""}));
    EXPECT_LT((KiroConnection{1, 2, identity, "a", "z"}), (KiroConnection{1, 2, identity, "b", "a"}));
    EXPECT_LT((KiroConnection{1, 2, identity, "a", "A"}), (KiroConnection{1, 2, identity, "a", "V"}));
    // A connection is not less than itself.
    EXPECT_FALSE(first < first);
}

TEST(KiroConnection, PathNamesChannelAndAdcByTheConnector)
{
    // The connector number names both the CH and the ADC part.
    EXPECT_EQ((KiroConnection{1, 3, scaled, "voltage", "V"}).getPath(), "KIRO:1:CH3~KIRO:1:ADC3");
    EXPECT_EQ((KiroConnection{0, 0, identity, "", ""}).getPath(), "KIRO:0:CH0~KIRO:0:ADC0");
    // Card and connector print as full unsigned decimals, so UINT64_MAX appears digit for digit.
    EXPECT_EQ((KiroConnection{UINT64_MAX, 10, identity, "", ""}).getPath(),
              "KIRO:18446744073709551615:CH10~KIRO:18446744073709551615:ADC10");
}
