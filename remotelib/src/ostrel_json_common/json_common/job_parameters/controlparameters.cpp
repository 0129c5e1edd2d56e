/*
 * Defines the JSON conversions declared with the control job records. Each record listed below
 * gets a writer and a reader from the generic described-record conversion, so reading needs every
 * member present. The hardware property value, the value member of SetHardwarePropertyParameters,
 * has its own reader here.
 */
#include "controlparameters.hpp"

#include "describedrecord.hpp"

boost::system::result<HardwarePropertyValue> tag_invoke(const boost::json::try_value_to_tag<HardwarePropertyValue>&,
                                                        const boost::json::value& jv)
{
    // Reads the value as the underlying std::variant, so the JSON library's own variant rules
    // choose the alternative. An error from a value that no alternative takes is passed back
    // unchanged.
    auto read = boost::json::try_value_to<HardwarePropertyValue::Variant>(jv);
    if (!read) {
        return read.error();
    }
    return HardwarePropertyValue(std::move(*read));
}

// Each line defines one record's writer and reader by forwarding to DescribedRecord::write and
// DescribedRecord::read.
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(SwitchOnParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(SwitchOnQuickParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(SwitchOffParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(GetPotentiostatStateParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(BeepParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(SleepParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(SetBiasParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(SetVoltageRangeParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(SetActiveCurrentRangesParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(SetActiveGainsParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(SetCableOptionsParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(GetAdcStateParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(MeasureIntegralParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(SetFirmwareUpdateParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(SetHardwarePropertyParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(SetHardwareSettingsParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(SetLedColorParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(GetHardwarePropertyParameters)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(SetDateTimeParameters)
