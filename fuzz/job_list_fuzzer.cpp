// A wait's job list reply, two roads against each other: the bytes are one
// incoming text, filtered for the entries of two jobs, and parsed into a whole
// document. Where the filter builds a reply, the general parser must read the
// text too, and the filtered reply must be the whole one with only the first
// entry of each job kept: the same members, the same entries, and what the
// wait reads of each job the same; and the whole list gives every job. A
// difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "fuzz_target.hpp"
#include "json_common/protocol/jsoncodec.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_reply.hpp"
#include "ostrel_link_json/jobs/common/joblist_filter.hpp"
#include "replies/job_list_kept.hpp"

namespace json = boost::json;

namespace {

// What a wait reads of one job, as a text: its entry's state, or why it cannot.
std::string readOf(const json::object& reply, const std::string& jobId)
{
    try {
        const auto listed = readJobListEntry(reply, jobId);
        if (!listed) {
            return "error " + listed.error().getMessageFormatted();
        }
        if (listed->unreadable) {
            return "unreadable " + listed->unreadable->getMessageFormatted();
        }
        if (!listed->entry) {
            return "absent";
        }
        const JobInfo& entry = *listed->entry;
        return "entry " + entry.job_id + " " + std::to_string(static_cast<int>(entry.status)) + " " +
               std::to_string(static_cast<int>(entry.status_detail)) + " " + entry.error.getMessageFormatted() + " " +
               entry.type + " " + std::to_string(entry.parameters != nullptr);
    } catch (const std::exception& e) {
        return std::string("raised ") + e.what();
    }
}

} // namespace

OSTREL_FUZZ_TARGET(job_list)(const std::uint8_t* data, std::size_t size)
{
    static const std::map<std::string, std::string> requests{{"req-1", "job-0001"}, {"req-2", "job-0002"}};
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto filtered = filterJobList(text, requests);
    if (!filtered) {
        return 0;
    }
    boost::system::error_code ec;
    const json::value whole = parseIncomingJson(text, ec);
    if (ec || !whole.is_object()) {
        std::abort();
    }
    const json::object& reply = whole.get_object();
    const json::value* requestId = reply.if_contains("request_id");
    if (requestId == nullptr || !requestId->is_string() || requestId->get_string() != filtered->requestId) {
        std::abort();
    }
    if (serializeOutgoingJson(filtered->reply) != serializeOutgoingJson(JobListKept::keptOf(reply, requests))) {
        std::abort();
    }
    for (const auto& [request, jobId] : requests) {
        if (readOf(filtered->reply, jobId) != readOf(reply, jobId)) {
            std::abort();
        }
    }
    // The whole list gives every job, one it cannot read whole too.
    const auto listed = readJobListReply(reply);
    const json::value* jobs = reply.if_contains("jobs");
    if (listed && (jobs == nullptr || !jobs->is_array() || listed->size() != jobs->get_array().size())) {
        std::abort();
    }
    return 0;
}
