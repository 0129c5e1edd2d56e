/*
 * Compiles the hardware job templates once for the extern declarations in hardwarejobs.hpp.
 * SetHardwareSettingsJob builds on the plain template, and GetHardwareSettingsJob on the
 * single-value one with no parameters.
 */
#include "hardwarejobs.hpp"

#include "ostrel_link_json/jobs/measurementjobtemplate_impl.hpp"

template class MeasurementJobTemplate<SetHardwarePropertyParameters, &JobNames::SET_HARDWARE_PROPERTY_JOB_NAME>;
template class MeasurementJobTemplate<SetLedColorParameters, &JobNames::SET_LED_COLOR_JOB_NAME>;
template class MeasurementJobTemplate<SetVoltageRangeParameters, &JobNames::SET_VOLTAGE_RANGE_JOB_NAME>;
template class MeasurementJobTemplate<SetHardwareSettingsParameters, &JobNames::SET_HARDWARE_SETTINGS_JOB_NAME>;
template class MeasurementJobTemplate<AbstractMeasurementJob::Parameterless,
                                      &JobNames::GET_HARDWARE_SETTINGS_JOB_NAME>;
template class SingleValueMeasurementJobTemplate<HardwareSettings, AbstractMeasurementJob::Parameterless,
                                                 &JobNames::GET_HARDWARE_SETTINGS_JOB_NAME>;

// Setting returns no value, so this job's base is the plain template, unlike the Get job below.
SetHardwareSettingsJob::SetHardwareSettingsJob(const SetHardwareSettingsParameters& parameters)
    : MeasurementJobTemplate(parameters)
{
}

GetHardwareSettingsJob::GetHardwareSettingsJob()
    : SingleValueMeasurementJobTemplate(AbstractMeasurementJob::Parameterless{})
{
}
