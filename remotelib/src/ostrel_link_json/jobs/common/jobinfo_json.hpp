#pragma once

#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

#include "jobinfo.hpp"

// Reads a job information object. Members that are missing or of another kind
// keep their defaults; a job info without a text "job_id" is the default one.
// Raises the JSON library's conversion error for a "job_meta" member that is
// not a text, and whatever the parameter and stop-condition builders raise.
JobInfo jobInfoFromJson(const boost::json::object& object);
// Any value other than an object gives the default job information.
JobInfo jobInfoFromJson(const boost::json::value& value);

// A job information object read as far as it can be read.
struct GuardedJobInfo {
    // Without the members that could not be read.
    JobInfo jobInfo;
    // The first member that could not be read, and why:
    // member "job_meta" cannot be read: value is not a string
    std::optional<std::string> fault;
};
// Reads the object as jobInfoFromJson does, without raising: a member that the
// strict conversions refuse is left out and described. Memory that runs out is
// raised (std::bad_alloc), never a member left out: the caller gives OUT_OF_MEMORY.
GuardedJobInfo readJobInfoGuarded(const boost::json::object& object);
