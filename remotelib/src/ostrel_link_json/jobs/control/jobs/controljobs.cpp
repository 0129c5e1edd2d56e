/*
 * Compiles the control job templates once: each template class line here is the definition behind
 * a matching extern template declaration in controljobs.hpp. Jobs with a single result instantiate
 * both the single-value template and the plain MeasurementJobTemplate with the same parameters and
 * name. The constructors only pass their parameters to the single-value base. GetDateTimeJob reads
 * its reply through DateTimeResult and keeps only the datetime text.
 */
#include "controljobs.hpp"

#include "json_common/job_results/queryresults.hpp"
#include "ostrel_link_json/jobs/measurementjobtemplate_impl.hpp"

template class MeasurementJobTemplate<SleepParameters, &JobNames::SLEEP_JOB_NAME>;
template class MeasurementJobTemplate<BeepParameters, &JobNames::BEEP_JOB_NAME>;
template class MeasurementJobTemplate<SwitchOnQuickParameters, &JobNames::SWITCH_ON_QUICK_JOB_NAME>;
template class MeasurementJobTemplate<SwitchOffParameters, &JobNames::SWITCH_OFF_JOB_NAME>;
// Parameterless jobs differ only by their job-name pointer, so each name makes its own
// instantiation.
template class MeasurementJobTemplate<AbstractMeasurementJob::Parameterless, &JobNames::SWITCH_ALL_OFF_JOB_NAME>;
template class MeasurementJobTemplate<AbstractMeasurementJob::Parameterless,
                                      &JobNames::REENUMERATE_HARDWARE_JOB_NAME>;
template class MeasurementJobTemplate<SwitchOnParameters, &JobNames::SWITCH_ON_JOB_NAME>;
template class MeasurementJobTemplate<GetPotentiostatStateParameters, &JobNames::GET_POTENTIOSTAT_STATE_JOB_NAME>;
template class MeasurementJobTemplate<AbstractMeasurementJob::Parameterless, &JobNames::GET_HARDWARE_INFO_JOB_NAME>;

// The single-value layer is instantiated separately from its plain base above; both are needed by
// SwitchOnJob.
template class SingleValueMeasurementJobTemplate<SwitchOnInfo, SwitchOnParameters, &JobNames::SWITCH_ON_JOB_NAME>;
template class SingleValueMeasurementJobTemplate<PotentiostatState, GetPotentiostatStateParameters,
                                                 &JobNames::GET_POTENTIOSTAT_STATE_JOB_NAME>;
template class SingleValueMeasurementJobTemplate<HardwareInfo, AbstractMeasurementJob::Parameterless,
                                                 &JobNames::GET_HARDWARE_INFO_JOB_NAME>;
template class MeasurementJobTemplate<GetAdcStateParameters, &JobNames::GET_ADC_STATE_JOB_NAME>;
template class MeasurementJobTemplate<AbstractMeasurementJob::Parameterless, &JobNames::GET_DATETIME_NAME>;
template class SingleValueMeasurementJobTemplate<AdcStateInfo, GetAdcStateParameters,
                                                 &JobNames::GET_ADC_STATE_JOB_NAME>;
template class SingleValueMeasurementJobTemplate<std::string, AbstractMeasurementJob::Parameterless,
                                                 &JobNames::GET_DATETIME_NAME>;

SwitchOnJob::SwitchOnJob(const SwitchOnParameters& parameters) : SingleValueMeasurementJobTemplate(parameters) {}

GetPotentiostatStateJob::GetPotentiostatStateJob(const GetPotentiostatStateParameters& parameters)
    : SingleValueMeasurementJobTemplate(parameters)
{
}

// The job takes no parameters, so an empty Parameterless record is passed to the base.
GetHardwareInfoJob::GetHardwareInfoJob() : SingleValueMeasurementJobTemplate(AbstractMeasurementJob::Parameterless{})
{
}

GetAdcStateJob::GetAdcStateJob(const GetAdcStateParameters& parameters) : SingleValueMeasurementJobTemplate(parameters)
{
}

GetDateTimeJob::GetDateTimeJob() : SingleValueMeasurementJobTemplate(AbstractMeasurementJob::Parameterless{}) {}

JobResultRead GetDateTimeJob::extractJobResult(const boost::json::object& reply)
{
    // The lambda takes the DateTimeResult read from the reply and moves its datetime string out as
    // the job's value.
    return extractResultAs<DateTimeResult>(reply, [](DateTimeResult&& read) { return std::move(read.datetime); });
}
