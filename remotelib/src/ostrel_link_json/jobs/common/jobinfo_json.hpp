#pragma once

#include <boost/json/fwd.hpp>

#include "jobinfo.hpp"

// Reads a job information object. Members that are missing or of another kind
// keep their defaults; a job info without a text "job_id" is the default one.
// Raises the JSON library's conversion error for a "job_meta" member that is
// not a text, and whatever the parameter and stop-condition builders raise.
JobInfo jobInfoFromJson(const boost::json::object& object);
// Any value other than an object gives the default job information.
JobInfo jobInfoFromJson(const boost::json::value& value);
