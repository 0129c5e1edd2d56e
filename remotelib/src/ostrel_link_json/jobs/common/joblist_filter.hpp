#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

// Reads a REPLY to "/job/list" for the entries of a few jobs, so that a wait
// for one job costs that job's entry and the reply's text, not a document of
// every job the workstation lists.
//
// The text is parsed as parseIncomingJson parses it, and refused where that
// refuses it, but without a document of the whole: of every top-level "jobs"
// array only the first element that is an object whose "job_id" is the text
// of a job asked for is built, for each of those jobs, and the other elements
// are passed over. Everything else of the reply is built as it is. So
// readJobListEntry finds for each of those jobs in what is built what it finds
// in the whole reply.
//
// It also refuses, leaving the text to the general parser: a text that is no
// object with a text "type" "REPLY" and a text "request_id" among `requests`,
// one that names a top-level member twice, and one with an element that names
// "job_id" twice before the jobs asked for are found.
struct FilteredJobList {
    // The reply with the elements kept.
    boost::json::object reply;
    std::string requestId;
};

// `requests`: request id -> the id of the job whose entry its reply is read for.
std::optional<FilteredJobList> filterJobList(std::string_view text, const std::map<std::string, std::string>& requests);
