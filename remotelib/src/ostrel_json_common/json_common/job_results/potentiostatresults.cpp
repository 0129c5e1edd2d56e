/*
 * Defines the described-record JSON conversions of SwitchOnInfo and PotentiostatState.
 */
#include "potentiostatresults.hpp"

#include "json_common/job_parameters/describedrecord.hpp"

OSTREL_DEFINE_DESCRIBED_RECORD_JSON(SwitchOnInfo)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(PotentiostatState)
