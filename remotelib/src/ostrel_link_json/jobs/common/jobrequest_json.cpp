/*
 * Builds the JSON request that starts a job: "do" with the path, "job" with its four members, then
 * the option members at the top level.
 */
#include "jobrequest_json.hpp"

#include <boost/json/value.hpp>

namespace json = boost::json;

json::object makeJobRequestObject(std::string_view doPath, const std::string& type, const json::object& parameters,
                                  const json::array& stopConditions, const json::object& jobMeta,
                                  const JobOptions& options)
{
    json::object job;
    job["type"] = type;
    job["parameters"] = parameters;
    job["stop_conditions"] = stopConditions;
    job["job_meta"] = jobMeta;

    json::object request;
    request["do"] = doPath;
    request["job"] = std::move(job);
    // Each option member becomes a top-level member of the request, written after "do" and "job".
    const json::value optionMembers = jobOptionsToJson(options);
    for (const auto& option : optionMembers.get_object()) {
        request[option.key()] = option.value();
    }
    return request;
}
