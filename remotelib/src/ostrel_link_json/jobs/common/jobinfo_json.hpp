#pragma once

#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

#include "jobinfo.hpp"

// Reads a job information object of the workstation's messages. Members that
// are missing or of another kind keep their defaults, and a stop condition or
// parameters that this library has no class for are passed over, each noted in
// the record's left_out; a job info without a text "job_id" is the default one.
// Raises the JSON library's conversion error for a "job_meta" member that is
// not a text, and whatever the parameter and stop-condition builders raise.
JobInfo jobInfoFromJson(const boost::json::object& object);
// Any value other than an object gives the default job information.
JobInfo jobInfoFromJson(const boost::json::value& value);

// Where a job information object comes from. A file's (a snapshot's) keeps what
// it holds around a "job_id" that is no text, which is left out and noted; the
// workstation's names its job by that id, and is the default record without it.
enum class JobInfoSource { workstation, file };

// A job information object read as far as it can be read.
struct GuardedJobInfo {
    // Without the members that could not be read, each noted in its left_out
    // (first) with what else the reading passed over.
    JobInfo jobInfo;
    // The first member that could not be read, and why:
    // member "job_meta" cannot be read: value is not a string
    std::optional<std::string> fault;
};
// Reads the object as jobInfoFromJson does, without raising: a member that the
// strict conversions refuse is left out and described. Memory that runs out is
// raised (std::bad_alloc), never a member left out: the caller gives OUT_OF_MEMORY.
GuardedJobInfo readJobInfoGuarded(const boost::json::object& object,
                                  JobInfoSource source = JobInfoSource::workstation);
