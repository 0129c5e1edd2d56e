#include "devicejobs.hpp"

#include "ostrel_link_json/jobs/measurementjobtemplate_impl.hpp"

template class MeasurementJobTemplate<SetActiveCurrentRangesParameters,
                                      &JobNames::SET_ACTIVE_CURRENT_RANGES_JOB_NAME>;
template class MeasurementJobTemplate<SetActiveGainsParameters, &JobNames::SET_ACTIVE_GAINS_JOB_NAME>;
template class MeasurementJobTemplate<SetBiasParameters, &JobNames::SET_BIAS_JOB_NAME>;
template class MeasurementJobTemplate<SetCableOptionsParameters, &JobNames::SET_CABLE_OPTIONS_JOB_NAME>;
template class MeasurementJobTemplate<SetDateTimeParameters, &JobNames::SET_DATETIME_NAME>;
template class MeasurementJobTemplate<SetFirmwareUpdateParameters, &JobNames::SET_FIRMWARE_UPDATE_JOB_NAME>;
template class MeasurementJobTemplate<AbstractMeasurementJob::Parameterless, &JobNames::REBOOT_JOB_NAME>;
template class MeasurementJobTemplate<AbstractMeasurementJob::Parameterless, &JobNames::INITIALIZE_RTC_JOB_NAME>;
template class MeasurementJobTemplate<GetHardwarePropertyParameters, &JobNames::GET_HARDWARE_PROPERTY_JOB_NAME>;
template class MeasurementJobTemplate<MeasureIntegralParameters, &JobNames::MEASURE_INTEGRAL_JOB_NAME>;
template class SingleValueMeasurementJobTemplate<HardwarePropertyValue, GetHardwarePropertyParameters,
                                                 &JobNames::GET_HARDWARE_PROPERTY_JOB_NAME>;
template class SingleValueMeasurementJobTemplate<double, MeasureIntegralParameters,
                                                 &JobNames::MEASURE_INTEGRAL_JOB_NAME>;

namespace {

// The member "value" of the reply's "result" object, or null when there is none.
const boost::json::value* resultValue(const boost::json::object& reply)
{
    const auto* found = reply.if_contains("result");
    if (found == nullptr || !found->is_object()) {
        return nullptr;
    }
    return found->get_object().if_contains("value");
}

} // namespace

GetHardwarePropertyJob::GetHardwarePropertyJob(const GetHardwarePropertyParameters& parameters)
    : SingleValueMeasurementJobTemplate(parameters)
{
}

JobResultUpdate GetHardwarePropertyJob::extractJobResult(const boost::json::object& reply)
{
    const auto* value = resultValue(reply);
    if (value == nullptr || value->is_null() || value->is_array() || value->is_object()) {
        return {};
    }
    return resultUpdate(boost::json::value_to<HardwarePropertyValue>(*value));
}

MeasureIntegralJob::MeasureIntegralJob(const MeasureIntegralParameters& parameters)
    : SingleValueMeasurementJobTemplate(parameters)
{
}

JobResultUpdate MeasureIntegralJob::extractJobResult(const boost::json::object& reply)
{
    if (const auto* value = resultValue(reply); value != nullptr && value->is_number()) {
        return resultUpdate(value->to_number<double>());
    }
    return {};
}
