#pragma once

// The range, bias, property, clock, firmware and maintenance jobs. Each is
// compiled once, in devicejobs.cpp.

#include "ostrel_link_json/jobs/control/controlparameters_xml.hpp"
#include "ostrel_link_json/jobs/jobnames.hpp"
#include "ostrel_link_json/jobs/measurementjobtemplate.hpp"

using SetActiveCurrentRangesJob =
    MeasurementJobTemplate<SetActiveCurrentRangesParameters, &JobNames::SET_ACTIVE_CURRENT_RANGES_JOB_NAME>;
using SetActiveGainsJob = MeasurementJobTemplate<SetActiveGainsParameters, &JobNames::SET_ACTIVE_GAINS_JOB_NAME>;
using SetBiasJob = MeasurementJobTemplate<SetBiasParameters, &JobNames::SET_BIAS_JOB_NAME>;
using SetCableOptionsJob = MeasurementJobTemplate<SetCableOptionsParameters, &JobNames::SET_CABLE_OPTIONS_JOB_NAME>;
using SetDateTimeJob = MeasurementJobTemplate<SetDateTimeParameters, &JobNames::SET_DATETIME_NAME>;
// The firmware is installed at the next reboot.
using SetFirmwareUpdateJob =
    MeasurementJobTemplate<SetFirmwareUpdateParameters, &JobNames::SET_FIRMWARE_UPDATE_JOB_NAME>;
// The workstation restarts one second after the job and drops its connections.
using RebootJob = MeasurementJobTemplate<AbstractMeasurementJob::Parameterless, &JobNames::REBOOT_JOB_NAME>;
// Needed after the CPU battery was replaced.
using InitializeRtcJob =
    MeasurementJobTemplate<AbstractMeasurementJob::Parameterless, &JobNames::INITIALIZE_RTC_JOB_NAME>;

// Reads a property of a device: "result"."value" as bool, 32-bit int, double or
// text, the first that takes it (3000000000 is a double), none for null
// (HardwarePropertyResult); false before the first run.
class GetHardwarePropertyJob
    : public SingleValueMeasurementJobTemplate<HardwarePropertyValue, GetHardwarePropertyParameters,
                                               &JobNames::GET_HARDWARE_PROPERTY_JOB_NAME> {
public:
    explicit GetHardwarePropertyJob(const GetHardwarePropertyParameters& parameters);

protected:
    JobResultRead extractJobResult(const boost::json::object& reply) override;
};

// Measures one value on a path or source: the number "result"."value", none
// for null (MeasuredIntegral); 0.0 before the first run.
class MeasureIntegralJob
    : public SingleValueMeasurementJobTemplate<double, MeasureIntegralParameters,
                                               &JobNames::MEASURE_INTEGRAL_JOB_NAME> {
public:
    explicit MeasureIntegralJob(const MeasureIntegralParameters& parameters);

protected:
    JobResultRead extractJobResult(const boost::json::object& reply) override;
};

extern template class MeasurementJobTemplate<SetActiveCurrentRangesParameters,
                                             &JobNames::SET_ACTIVE_CURRENT_RANGES_JOB_NAME>;
extern template class MeasurementJobTemplate<SetActiveGainsParameters, &JobNames::SET_ACTIVE_GAINS_JOB_NAME>;
extern template class MeasurementJobTemplate<SetBiasParameters, &JobNames::SET_BIAS_JOB_NAME>;
extern template class MeasurementJobTemplate<SetCableOptionsParameters, &JobNames::SET_CABLE_OPTIONS_JOB_NAME>;
extern template class MeasurementJobTemplate<SetDateTimeParameters, &JobNames::SET_DATETIME_NAME>;
extern template class MeasurementJobTemplate<SetFirmwareUpdateParameters, &JobNames::SET_FIRMWARE_UPDATE_JOB_NAME>;
extern template class MeasurementJobTemplate<AbstractMeasurementJob::Parameterless, &JobNames::REBOOT_JOB_NAME>;
extern template class MeasurementJobTemplate<AbstractMeasurementJob::Parameterless,
                                             &JobNames::INITIALIZE_RTC_JOB_NAME>;
extern template class MeasurementJobTemplate<GetHardwarePropertyParameters,
                                             &JobNames::GET_HARDWARE_PROPERTY_JOB_NAME>;
extern template class MeasurementJobTemplate<MeasureIntegralParameters, &JobNames::MEASURE_INTEGRAL_JOB_NAME>;
extern template class SingleValueMeasurementJobTemplate<HardwarePropertyValue, GetHardwarePropertyParameters,
                                                        &JobNames::GET_HARDWARE_PROPERTY_JOB_NAME>;
extern template class SingleValueMeasurementJobTemplate<double, MeasureIntegralParameters,
                                                        &JobNames::MEASURE_INTEGRAL_JOB_NAME>;
