#pragma once

#include <boost/json/fwd.hpp>

// Execution options sent with a job; an option that is not set travels as absent.
struct JobOptions {
    // Run at once instead of appending to the workstation's job queue.
    bool bypass_queue = false;
    // Keep no result data, so no job-result resource is created.
    bool discard_result_data = false;
};

// Each option is true only for a JSON true; never fails.
JobOptions jobOptionsFromJson(const boost::json::object& object);

// An object with only the options that are set, "bypass_queue" first.
boost::json::value jobOptionsToJson(const JobOptions& options);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const JobOptions& options);
