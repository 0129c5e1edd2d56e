/*
 * Implements JobInfo's constructor, status update and left-out lookup. It also provides free
 * helpers that quote text as JSON, report left-out parts on standard error and name status
 * enumerators through Boost.Describe.
 */
#include "jobinfo.hpp"

#include <algorithm>
#include <iostream>
#include <utility>

#include <boost/describe/enum_to_string.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

JobInfo::JobInfo(std::string_view job_id, JobStatusEnum status, JobStatusDetailEnum status_detail,
                 std::string_view created, std::string_view started, std::string_view ended,
                 const std::map<std::string, std::string>& job_meta, ErrorObject error, std::string_view type,
                 std::shared_ptr<MeasurementParameters> parameters,
                 std::vector<std::shared_ptr<AbstractStopCondition>> stop_conditions, const JobOptions& options)
    : job_id(job_id), status(status), status_detail(status_detail), created(created), started(started), ended(ended),
      job_meta(job_meta), error(std::move(error)), type(type), parameters(std::move(parameters)),
      stop_conditions(std::move(stop_conditions)), options(options)
{
}

// Returns a reference to the member, so a caller can replace or reset the shared record in place.
std::shared_ptr<MeasurementParameters>& JobInfo::getParameters() noexcept
{
    return parameters;
}

void JobInfo::setStatus(ErrorObject newError, JobStatusDetailEnum newStatusDetail, JobStatusEnum newStatus)
{
    status = newStatus;
    status_detail = newStatusDetail;
    error = std::move(newError);
}

std::string quotedText(std::string_view text)
{
    // Serializing a json::string gives the text in double quotes with JSON escapes, so a"b becomes
    // "a\"b".
    return boost::json::serialize(boost::json::string(text));
}

bool JobInfo::leftOut(std::string_view member) const noexcept
{
    // Compares whole member names, so a query for "stop_conditions" matches a part recorded under
    // exactly that member.
    return std::ranges::any_of(left_out, [&](const LeftOutPart& part) { return part.member == member; });
}

void nameLeftOut(std::string_view source, const JobInfo& jobInfo)
{
    // Prints nothing when left_out is empty. std::endl flushes after each line.
    for (const LeftOutPart& part : jobInfo.left_out) {
        std::cerr << source << " job information read in part: " << part.description << std::endl;
    }
}

std::string_view jobStatusToString(JobStatusEnum status) noexcept
{
    // enum_to_string returns its second argument, here empty, for a value that has no described
    // enumerator.
    return boost::describe::enum_to_string(status, "");
}

std::string_view jobStatusDetailToString(JobStatusDetailEnum statusDetail) noexcept
{
    return boost::describe::enum_to_string(statusDetail, "");
}
