#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/value_from.hpp>
#include <boost/system/result.hpp>

#include "json_common/configuration/hardwaresettings.hpp"
#include "json_common/copysafevariant.hpp"
#include "jsonrecord.hpp"
#include "potentiostatcoupling.hpp"

// Parameter records of the control jobs. Member names are the JSON keys of a
// job's "parameters", in member-list order. A potentiostat is named by its
// locator in URL form ("MAIN:1:POT") or URN form ("354531:POT"), a converter
// ("adc") likewise ("MAIN:1:ADC", "KIR:1:KIR_U").

// The value of a hardware property. Read from JSON, the first alternative that
// takes the value wins: true and false are bools, a number that is exactly a
// 32-bit integer (3.0 too) an int, any other number a double; null, arrays and
// objects fail with exhausted_variants.
using HardwarePropertyValue = CopySafeVariant<bool, std::int32_t, double, std::string>;
// Read and written as the std::variant it is; the writer is a template, so that
// no other value (a text, a number) converts to a property value on its way to JSON.
template <std::same_as<HardwarePropertyValue> Value>
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Value& value)
{
    boost::json::value_from(static_cast<const HardwarePropertyValue::Variant&>(value), jv);
}
boost::system::result<HardwarePropertyValue> tag_invoke(const boost::json::try_value_to_tag<HardwarePropertyValue>&,
                                                        const boost::json::value& jv);

// "switch_on": the workstation checks that the set point is reached and the
// values are in range, and switches off again at once when they are not. The
// range indexes are those of the hardware description.
struct SwitchOnParameters {
    std::string potentiostat;
    PotentiostatCoupling coupling = PotentiostatCoupling::POTENTIOSTATIC;
    // In V or A according to the coupling.
    double bias = 0;
    std::uint64_t voltage_range_index = 0;
    std::uint64_t compliance_range_index = 0;

    bool operator==(const SwitchOnParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(SwitchOnParameters, (),
                      (potentiostat, coupling, bias, voltage_range_index, compliance_range_index))
OSTREL_DECLARE_RECORD_JSON(SwitchOnParameters)

// "switch_on_quick": as "switch_on", without the checks.
struct SwitchOnQuickParameters {
    std::string potentiostat;
    PotentiostatCoupling coupling = PotentiostatCoupling::POTENTIOSTATIC;
    double bias = 0;
    std::uint64_t voltage_range_index = 0;
    std::uint64_t compliance_range_index = 0;

    bool operator==(const SwitchOnQuickParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(SwitchOnQuickParameters, (),
                      (potentiostat, coupling, bias, voltage_range_index, compliance_range_index))
OSTREL_DECLARE_RECORD_JSON(SwitchOnQuickParameters)

struct SwitchOffParameters {
    std::string potentiostat;

    bool operator==(const SwitchOffParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(SwitchOffParameters, (), (potentiostat))
OSTREL_DECLARE_RECORD_JSON(SwitchOffParameters)

struct GetPotentiostatStateParameters {
    std::string potentiostat;

    bool operator==(const GetPotentiostatStateParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetPotentiostatStateParameters, (), (potentiostat))
OSTREL_DECLARE_RECORD_JSON(GetPotentiostatStateParameters)

struct BeepParameters {
    double frequency = 0;
    double duration = 0;

    bool operator==(const BeepParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(BeepParameters, (), (frequency, duration))
OSTREL_DECLARE_RECORD_JSON(BeepParameters)

// duration in seconds.
struct SleepParameters {
    double duration = 0;

    bool operator==(const SleepParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(SleepParameters, (), (duration))
OSTREL_DECLARE_RECORD_JSON(SleepParameters)

// "set_bias": sets only the bias, in V or A according to the coupling, ranging if needed.
struct SetBiasParameters {
    std::string potentiostat;
    double bias = 0;

    bool operator==(const SetBiasParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(SetBiasParameters, (), (potentiostat, bias))
OSTREL_DECLARE_RECORD_JSON(SetBiasParameters)

// "set_voltage_range": only while the potentiostat is off; index 0 is the
// smallest range of the hardware description.
struct SetVoltageRangeParameters {
    std::string potentiostat;
    std::uint64_t index = 0;

    bool operator==(const SetVoltageRangeParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(SetVoltageRangeParameters, (), (potentiostat, index))
OSTREL_DECLARE_RECORD_JSON(SetVoltageRangeParameters)

// "set_active_current_ranges": the shunt indexes measurements may use; an empty
// list allows every current range of the hardware.
struct SetActiveCurrentRangesParameters {
    std::string potentiostat;
    std::vector<std::uint64_t> indexes;

    bool operator==(const SetActiveCurrentRangesParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(SetActiveCurrentRangesParameters, (), (potentiostat, indexes))
OSTREL_DECLARE_RECORD_JSON(SetActiveCurrentRangesParameters)

// "set_active_gains": the gain indexes the converter may use; an empty list
// allows every gain of the hardware.
struct SetActiveGainsParameters {
    std::string adc;
    std::vector<std::uint64_t> indexes;

    bool operator==(const SetActiveGainsParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(SetActiveGainsParameters, (), (adc, indexes))
OSTREL_DECLARE_RECORD_JSON(SetActiveGainsParameters)

// "set_cable_options": the additional capacitance of the CE cable in farad
// (105e-12 for the standard 1 m cable of 105 pF per metre).
struct SetCableOptionsParameters {
    std::string potentiostat;
    double additional_ce_capacitance = 0;

    bool operator==(const SetCableOptionsParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(SetCableOptionsParameters, (), (potentiostat, additional_ce_capacitance))
OSTREL_DECLARE_RECORD_JSON(SetCableOptionsParameters)

struct GetAdcStateParameters {
    std::string adc;

    bool operator==(const GetAdcStateParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetAdcStateParameters, (), (adc))
OSTREL_DECLARE_RECORD_JSON(GetAdcStateParameters)

// "measure_integral": one value measured during `duration`; the channel is a
// locator ("MAIN:1:POT:U") or a dimension ("voltage", "current").
struct MeasureIntegralParameters {
    std::string channel;
    double duration = 0;

    bool operator==(const MeasureIntegralParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(MeasureIntegralParameters, (), (channel, duration))
OSTREL_DECLARE_RECORD_JSON(MeasureIntegralParameters)

// "set_firmware_update": a kuv firmware file uploaded before as a resource,
// installed at the next reboot.
struct SetFirmwareUpdateParameters {
    std::string resource_id;

    bool operator==(const SetFirmwareUpdateParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(SetFirmwareUpdateParameters, (), (resource_id))
OSTREL_DECLARE_RECORD_JSON(SetFirmwareUpdateParameters)

// "set_hardware_property": a property of a device such as a WEXR or YLD accessory.
struct SetHardwarePropertyParameters {
    // The device, such as "YLD:1" or "WEXR16:1".
    std::string uri;
    // Such as "DIGITAL_OUT" or "MUX_CHANNEL".
    std::string key;
    HardwarePropertyValue value = false;

    bool operator==(const SetHardwarePropertyParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(SetHardwarePropertyParameters, (), (uri, key, value))
OSTREL_DECLARE_RECORD_JSON(SetHardwarePropertyParameters)

// "set_hardware_settings": the sampling configuration. Each channel lowers the
// sampling rate slightly, so only the channels needed are listed. The members
// travel, and are read, as output_potentiostats, channels, impedance_configurations.
struct SetHardwareSettingsParameters {
    // Synchronous and asynchronous channels together; the workstation sorts them.
    std::vector<Channel> channels;
    std::vector<ImpedanceConfiguration> impedance_configurations;
    std::vector<PotentiostatConfiguration> output_potentiostats;

    bool operator==(const SetHardwareSettingsParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(SetHardwareSettingsParameters, (), (output_potentiostats, channels, impedance_configurations))
OSTREL_DECLARE_RECORD_JSON(SetHardwareSettingsParameters)

// "set_led_color": the lower RGB LED, the only one that can be set.
struct SetLedColorParameters {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;

    bool operator==(const SetLedColorParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(SetLedColorParameters, (), (red, green, blue))
OSTREL_DECLARE_RECORD_JSON(SetLedColorParameters)

struct GetHardwarePropertyParameters {
    std::string uri;
    std::string key;

    bool operator==(const GetHardwarePropertyParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetHardwarePropertyParameters, (), (uri, key))
OSTREL_DECLARE_RECORD_JSON(GetHardwarePropertyParameters)

// "set_date_time": an ISO 8601 text such as "2025-01-01T00:00:00".
struct SetDateTimeParameters {
    std::string datetime;

    bool operator==(const SetDateTimeParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(SetDateTimeParameters, (), (datetime))
OSTREL_DECLARE_RECORD_JSON(SetDateTimeParameters)
