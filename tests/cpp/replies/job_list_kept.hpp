#pragma once

// What filterJobList is to build of a job list reply, made from the whole
// reply's document: the reply with, of "jobs", only the first object element
// whose "job_id" is each job asked for.

#include <map>
#include <string>

#include <boost/json.hpp>

namespace JobListKept {

// `requests`: request id -> job id, as filterJobList takes them.
inline boost::json::object keptOf(const boost::json::object& reply, const std::map<std::string, std::string>& requests)
{
    boost::json::object kept = reply;
    boost::json::value* jobs = kept.if_contains("jobs");
    if (jobs == nullptr || !jobs->is_array()) {
        return kept;
    }
    std::map<std::string, bool> found;
    for (const auto& [request, jobId] : requests) {
        found[jobId] = false;
    }
    boost::json::array entries;
    for (const boost::json::value& element : jobs->get_array()) {
        const boost::json::value* id = element.is_object() ? element.get_object().if_contains("job_id") : nullptr;
        if (id == nullptr || !id->is_string()) {
            continue;
        }
        const auto wanted = found.find(std::string(id->get_string()));
        if (wanted != found.end() && !wanted->second) {
            wanted->second = true;
            entries.push_back(element);
        }
    }
    *jobs = std::move(entries);
    return kept;
}

} // namespace JobListKept
