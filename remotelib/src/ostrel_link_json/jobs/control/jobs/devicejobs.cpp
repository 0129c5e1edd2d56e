/*
 * Compiles the device job templates once, matching the extern template declarations in
 * devicejobs.hpp. GetHardwarePropertyJob and MeasureIntegralJob each instantiate both template
 * layers and replace the result reading. The reply is read through a result record,
 * HardwarePropertyResult or MeasuredIntegral, and the job keeps only that record's value member.
 */
#include "devicejobs.hpp"

#include "json_common/job_results/queryresults.hpp"
#include "ostrel_link_json/jobs/measurementjobtemplate_impl.hpp"

template class MeasurementJobTemplate<SetActiveCurrentRangesParameters,
                                      &JobNames::SET_ACTIVE_CURRENT_RANGES_JOB_NAME>;
template class MeasurementJobTemplate<SetActiveGainsParameters, &JobNames::SET_ACTIVE_GAINS_JOB_NAME>;
template class MeasurementJobTemplate<SetBiasParameters, &JobNames::SET_BIAS_JOB_NAME>;
template class MeasurementJobTemplate<SetCableOptionsParameters, &JobNames::SET_CABLE_OPTIONS_JOB_NAME>;
template class MeasurementJobTemplate<SetDateTimeParameters, &JobNames::SET_DATETIME_NAME>;
template class MeasurementJobTemplate<SetFirmwareUpdateParameters, &JobNames::SET_FIRMWARE_UPDATE_JOB_NAME>;
// Reboot and the clock initialisation take no parameters; they share Parameterless and differ only
// by their name pointers.
template class MeasurementJobTemplate<AbstractMeasurementJob::Parameterless, &JobNames::REBOOT_JOB_NAME>;
template class MeasurementJobTemplate<AbstractMeasurementJob::Parameterless, &JobNames::INITIALIZE_RTC_JOB_NAME>;
template class MeasurementJobTemplate<GetHardwarePropertyParameters, &JobNames::GET_HARDWARE_PROPERTY_JOB_NAME>;
template class MeasurementJobTemplate<MeasureIntegralParameters, &JobNames::MEASURE_INTEGRAL_JOB_NAME>;
template class SingleValueMeasurementJobTemplate<HardwarePropertyValue, GetHardwarePropertyParameters,
                                                 &JobNames::GET_HARDWARE_PROPERTY_JOB_NAME>;
template class SingleValueMeasurementJobTemplate<double, MeasureIntegralParameters,
                                                 &JobNames::MEASURE_INTEGRAL_JOB_NAME>;

GetHardwarePropertyJob::GetHardwarePropertyJob(const GetHardwarePropertyParameters& parameters)
    : SingleValueMeasurementJobTemplate(parameters)
{
}

JobResultRead GetHardwarePropertyJob::extractJobResult(const boost::json::object& reply)
{
    // The variant value is moved out of the temporary result record, so a text alternative is not
    // copied.
    return extractResultAs<HardwarePropertyResult>(reply,
                                                   [](HardwarePropertyResult&& read) { return std::move(read.value); });
}

MeasureIntegralJob::MeasureIntegralJob(const MeasureIntegralParameters& parameters)
    : SingleValueMeasurementJobTemplate(parameters)
{
}

JobResultRead MeasureIntegralJob::extractJobResult(const boost::json::object& reply)
{
    // The value is a double, so it is returned by copy.
    return extractResultAs<MeasuredIntegral>(reply, [](MeasuredIntegral&& read) { return read.value; });
}
