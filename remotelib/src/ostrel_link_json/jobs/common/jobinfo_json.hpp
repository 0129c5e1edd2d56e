#pragma once

#include <boost/json/fwd.hpp>

#include "ostrel_link_json/jobs/common/jobinfo.hpp"

// The job information the workstation sends. Lenient: a member that is missing
// or of another kind keeps its default (status UNKNOWN and detail
// FAILED_TO_CREATE included), and without a string "job_id" the result is the
// default JobInfo. Raises the JSON library's conversion error for a "job_meta"
// value that is not a string, and passes on what the parameter and
// stop-condition builders raise.
JobInfo jobInfoFromJson(const boost::json::object& object);
// A value that is not an object gives the default JobInfo.
JobInfo jobInfoFromJson(const boost::json::value& value);
