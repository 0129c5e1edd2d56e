#pragma once

// The <parameters> XML forms of the control-job records: one child per member
// in member-list order, doubles in their shortest round-trip text, the coupling
// as its name (a value without a name as an empty element), the LED components
// and counts in decimal digits. The records of index lists, the voltage range,
// the hardware settings and the firmware update have no XML form.

#include "json_common/job_parameters/controlparameters.hpp"
#include "ostrel_link_json/jobs/parameter_object_json.hpp"

OSTREL_DECLARE_PARAMETER_RECORD_XML(SwitchOnParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(SwitchOnQuickParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(SwitchOffParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(GetPotentiostatStateParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(BeepParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(SleepParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(GetAdcStateParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(SetBiasParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(SetCableOptionsParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(MeasureIntegralParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(GetHardwarePropertyParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(SetDateTimeParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(SetLedColorParameters)
// The value's text carries no type: reading takes the first that fits of bool
// ("true", "True", "TRUE", "false" ...), integer (one beyond 32 bits as a
// double), any other whole number text as a double, and text. Without a
// "value" child the value stays false.
OSTREL_DECLARE_PARAMETER_RECORD_XML(SetHardwarePropertyParameters)

OSTREL_DECLARE_PARAMETER_RECORD_WITHOUT_XML(SetVoltageRangeParameters)
OSTREL_DECLARE_PARAMETER_RECORD_WITHOUT_XML(SetActiveCurrentRangesParameters)
OSTREL_DECLARE_PARAMETER_RECORD_WITHOUT_XML(SetActiveGainsParameters)
OSTREL_DECLARE_PARAMETER_RECORD_WITHOUT_XML(SetFirmwareUpdateParameters)
OSTREL_DECLARE_PARAMETER_RECORD_WITHOUT_XML(SetHardwareSettingsParameters)
