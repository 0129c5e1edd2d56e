#pragma once

// The <parameters> XML forms of the control-job records: one child per member
// in member-list order, doubles in their shortest round-trip text, the coupling
// as its name (a value without a name as an empty element).

#include "json_common/job_parameters/controlparameters.hpp"
#include "ostrel_link_json/jobs/parameter_object_json.hpp"

OSTREL_DECLARE_PARAMETER_RECORD_XML(SwitchOnParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(SwitchOnQuickParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(SwitchOffParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(GetPotentiostatStateParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(BeepParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(SleepParameters)
