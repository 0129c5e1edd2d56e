/*
 * Defines the described-record JSON conversions declared for AdcStateInfo.
 */
#include "adcstateinfo.hpp"

#include "json_common/job_parameters/describedrecord.hpp"

OSTREL_DEFINE_DESCRIBED_RECORD_JSON(AdcStateInfo)
