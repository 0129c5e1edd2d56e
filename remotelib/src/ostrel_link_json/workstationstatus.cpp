/*
 * Defines the JSON conversions declared for both status records.
 */
#include "workstationstatus.hpp"

#include "json_common/job_parameters/describedrecord.hpp"

OSTREL_DEFINE_DESCRIBED_RECORD_JSON(WebsocketConnectionInfo)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(WorkstationStatus)
