/*
 * Declares the control jobs. Jobs without a result value are aliases of MeasurementJobTemplate,
 * keyed by parameter record and job-name pointer. Jobs that return a value derive from
 * SingleValueMeasurementJobTemplate, with the result type first. The extern template declarations
 * at the end stop every includer from instantiating these templates itself, so their members come
 * only from controljobs.cpp. Only GetDateTimeJob replaces how its result is read from the reply.
 */
#pragma once

// The control job classes: switching potentiostats, the hardware description,
// beep, sleep, the converter state and the clock. Each is compiled once, in
// controljobs.cpp.

#include <string>

#include "json_common/configuration/device/hardwareinfo.hpp"
#include "json_common/job_results/adcstateinfo.hpp"
#include "json_common/job_results/potentiostatresults.hpp"
#include "ostrel_link_json/jobs/control/controlparameters_xml.hpp"
#include "ostrel_link_json/jobs/jobnames.hpp"
#include "ostrel_link_json/jobs/measurementjobtemplate.hpp"

using SleepJob = MeasurementJobTemplate<SleepParameters, &JobNames::SLEEP_JOB_NAME>;
using BeepJob = MeasurementJobTemplate<BeepParameters, &JobNames::BEEP_JOB_NAME>;
using SwitchOnQuickJob = MeasurementJobTemplate<SwitchOnQuickParameters, &JobNames::SWITCH_ON_QUICK_JOB_NAME>;
using SwitchOffJob = MeasurementJobTemplate<SwitchOffParameters, &JobNames::SWITCH_OFF_JOB_NAME>;
using SwitchAllOffJob =
    MeasurementJobTemplate<AbstractMeasurementJob::Parameterless, &JobNames::SWITCH_ALL_OFF_JOB_NAME>;
// Makes the workstation find newly connected or removed external potentiostats;
// the hardware settings must be sent again afterwards.
using ReenumerateHardwareJob =
    MeasurementJobTemplate<AbstractMeasurementJob::Parameterless, &JobNames::REENUMERATE_HARDWARE_JOB_NAME>;

// Switches a potentiostat on with checks; the result is what was applied.
class SwitchOnJob
    : public SingleValueMeasurementJobTemplate<SwitchOnInfo, SwitchOnParameters, &JobNames::SWITCH_ON_JOB_NAME> {
public:
    // Explicit, so a SwitchOnParameters record never converts into a job implicitly.
    explicit SwitchOnJob(const SwitchOnParameters& parameters);
};

class GetPotentiostatStateJob
    : public SingleValueMeasurementJobTemplate<PotentiostatState, GetPotentiostatStateParameters,
                                               &JobNames::GET_POTENTIOSTAT_STATE_JOB_NAME> {
public:
    explicit GetPotentiostatStateJob(const GetPotentiostatStateParameters& parameters);
};

// Queries the device tree: every path, potentiostat and card with its ranges.
class GetHardwareInfoJob
    : public SingleValueMeasurementJobTemplate<HardwareInfo, AbstractMeasurementJob::Parameterless,
                                               &JobNames::GET_HARDWARE_INFO_JOB_NAME> {
public:
    // Takes no arguments; the base receives an empty Parameterless record.
    GetHardwareInfoJob();
};

// Queries which gains a converter uses in measurements.
class GetAdcStateJob
    : public SingleValueMeasurementJobTemplate<AdcStateInfo, GetAdcStateParameters,
                                               &JobNames::GET_ADC_STATE_JOB_NAME> {
public:
    explicit GetAdcStateJob(const GetAdcStateParameters& parameters);
};

// Queries the workstation's clock: the text of "result"."datetime" as sent
// ("2025-01-01T00:00:00"), never checked; none for null (DateTimeResult).
class GetDateTimeJob
    : public SingleValueMeasurementJobTemplate<std::string, AbstractMeasurementJob::Parameterless,
                                               &JobNames::GET_DATETIME_NAME> {
public:
    GetDateTimeJob();

protected:
    // Overrides the base's reading of the reply so that only the datetime text is kept as the
    // job's value.
    JobResultRead extractJobResult(const boost::json::object& reply) override;
};

// Each extern template line needs a matching template class line in controljobs.cpp; without it,
// code that includes this header cannot link against that template's members.
extern template class MeasurementJobTemplate<SleepParameters, &JobNames::SLEEP_JOB_NAME>;
extern template class MeasurementJobTemplate<BeepParameters, &JobNames::BEEP_JOB_NAME>;
extern template class MeasurementJobTemplate<SwitchOnQuickParameters, &JobNames::SWITCH_ON_QUICK_JOB_NAME>;
extern template class MeasurementJobTemplate<SwitchOffParameters, &JobNames::SWITCH_OFF_JOB_NAME>;
extern template class MeasurementJobTemplate<AbstractMeasurementJob::Parameterless,
                                             &JobNames::SWITCH_ALL_OFF_JOB_NAME>;
extern template class MeasurementJobTemplate<AbstractMeasurementJob::Parameterless,
                                             &JobNames::REENUMERATE_HARDWARE_JOB_NAME>;
// The plain bases of the single-value jobs are declared extern as well, because each single-value
// template derives from one with the same parameters and name.
extern template class MeasurementJobTemplate<SwitchOnParameters, &JobNames::SWITCH_ON_JOB_NAME>;
extern template class MeasurementJobTemplate<GetPotentiostatStateParameters,
                                             &JobNames::GET_POTENTIOSTAT_STATE_JOB_NAME>;
extern template class MeasurementJobTemplate<AbstractMeasurementJob::Parameterless,
                                             &JobNames::GET_HARDWARE_INFO_JOB_NAME>;

// These are the single-value templates themselves, one per job class above.
extern template class SingleValueMeasurementJobTemplate<SwitchOnInfo, SwitchOnParameters,
                                                        &JobNames::SWITCH_ON_JOB_NAME>;
extern template class SingleValueMeasurementJobTemplate<PotentiostatState, GetPotentiostatStateParameters,
                                                        &JobNames::GET_POTENTIOSTAT_STATE_JOB_NAME>;
extern template class SingleValueMeasurementJobTemplate<HardwareInfo, AbstractMeasurementJob::Parameterless,
                                                        &JobNames::GET_HARDWARE_INFO_JOB_NAME>;
extern template class MeasurementJobTemplate<GetAdcStateParameters, &JobNames::GET_ADC_STATE_JOB_NAME>;
// GET_DATETIME_NAME has no _JOB_ in its name, and it must be spelled the same way here and in the
// .cpp.
extern template class MeasurementJobTemplate<AbstractMeasurementJob::Parameterless, &JobNames::GET_DATETIME_NAME>;
extern template class SingleValueMeasurementJobTemplate<AdcStateInfo, GetAdcStateParameters,
                                                        &JobNames::GET_ADC_STATE_JOB_NAME>;
extern template class SingleValueMeasurementJobTemplate<std::string, AbstractMeasurementJob::Parameterless,
                                                        &JobNames::GET_DATETIME_NAME>;
