#pragma once

// The jobs that change the workstation's hardware configuration: a device
// property, the LED colour, the voltage range and the sampling configuration,
// with the query of the configuration adopted. Each is compiled once, in
// hardwarejobs.cpp.

#include "json_common/configuration/hardwaresettings.hpp"
#include "ostrel_link_json/jobs/control/controlparameters_xml.hpp"
#include "ostrel_link_json/jobs/jobnames.hpp"
#include "ostrel_link_json/jobs/measurementjobtemplate.hpp"

using SetHardwarePropertyJob =
    MeasurementJobTemplate<SetHardwarePropertyParameters, &JobNames::SET_HARDWARE_PROPERTY_JOB_NAME>;
using SetLedColorJob = MeasurementJobTemplate<SetLedColorParameters, &JobNames::SET_LED_COLOR_JOB_NAME>;
// Accepted by the workstation only while the potentiostat is off.
using SetVoltageRangeJob = MeasurementJobTemplate<SetVoltageRangeParameters, &JobNames::SET_VOLTAGE_RANGE_JOB_NAME>;

// Sends the sampling configuration. An impedance without a name is named
// "numerator/denominator" by the workstation.
class SetHardwareSettingsJob
    : public MeasurementJobTemplate<SetHardwareSettingsParameters, &JobNames::SET_HARDWARE_SETTINGS_JOB_NAME> {
public:
    explicit SetHardwareSettingsJob(const SetHardwareSettingsParameters& parameters);
};

// Queries the sampling configuration adopted, its channels split into
// synchronous and asynchronous ones.
class GetHardwareSettingsJob
    : public SingleValueMeasurementJobTemplate<HardwareSettings, AbstractMeasurementJob::Parameterless,
                                               &JobNames::GET_HARDWARE_SETTINGS_JOB_NAME> {
public:
    GetHardwareSettingsJob();
};

extern template class MeasurementJobTemplate<SetHardwarePropertyParameters,
                                             &JobNames::SET_HARDWARE_PROPERTY_JOB_NAME>;
extern template class MeasurementJobTemplate<SetLedColorParameters, &JobNames::SET_LED_COLOR_JOB_NAME>;
extern template class MeasurementJobTemplate<SetVoltageRangeParameters, &JobNames::SET_VOLTAGE_RANGE_JOB_NAME>;
extern template class MeasurementJobTemplate<SetHardwareSettingsParameters,
                                             &JobNames::SET_HARDWARE_SETTINGS_JOB_NAME>;
extern template class MeasurementJobTemplate<AbstractMeasurementJob::Parameterless,
                                             &JobNames::GET_HARDWARE_SETTINGS_JOB_NAME>;
extern template class SingleValueMeasurementJobTemplate<HardwareSettings, AbstractMeasurementJob::Parameterless,
                                                        &JobNames::GET_HARDWARE_SETTINGS_JOB_NAME>;
