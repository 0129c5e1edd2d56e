#include "jobinfo_reply.hpp"

#include <boost/json/value_to.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/jsonfields.hpp"
#include "json_common/protocol/replyreader.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_json.hpp"

namespace json = boost::json;

bool isKnownJobId(std::string_view jobId)
{
    return jobId.size() >= 5;
}

ErrorObject unknownJobError(std::string_view jobId)
{
    return ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("job", "job_id", jobId);
}

std::expected<std::optional<JobInfo>, json::object> readJobStartReply(const json::object& reply)
{
    const json::value* status = reply.if_contains("status");
    if (status == nullptr || !status->is_string()) {
        return std::unexpected(ErrorFactory::makeJsonError<ErrorCodeEnum::JSON_MALFORMED>("reply status invalid"));
    }
    if (status->get_string() != "SUCCESS") {
        // An error that is not an object would read as no error at all: a failed
        // start must not look like a successful job.
        const json::object* error = JsonFields::findObject(reply, "error");
        if (error == nullptr) {
            return std::unexpected(
                ErrorFactory::makeJsonError<ErrorCodeEnum::JSON_MALFORMED>("incomplete json object received"));
        }
        return std::unexpected(*error);
    }
    const json::object* jobInfo = JsonFields::findObject(reply, "job_info");
    if (jobInfo == nullptr) {
        return std::nullopt;
    }
    return jobInfoFromJson(*jobInfo);
}

ErrorObject readCheckParametersReply(const json::object& reply)
{
    const json::value* status = reply.if_contains("status");
    if (status == nullptr || !status->is_string()) {
        return ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>("reply status invalid");
    }
    if (status->get_string() == "SUCCESS") {
        return ErrorObject();
    }
    const json::value* error = reply.if_contains("error");
    if (error == nullptr || !error->is_object()) {
        return ErrorFactory::makeError<ErrorCodeEnum::JSON_OBJECT_EXPECTED>();
    }
    return json::value_to<ErrorObject>(*error);
}

std::expected<JobInfo, ErrorObject> readJobInfoReply(const json::object& reply, std::string_view jobId)
{
    if (auto failure = replyFailure(reply)) {
        return std::unexpected(std::move(*failure));
    }
    const json::object* jobInfoObject = JsonFields::findObject(reply, "job_info");
    if (jobInfoObject == nullptr) {
        return std::unexpected(incompleteReplyError());
    }
    JobInfo jobInfo = jobInfoFromJson(*jobInfoObject);
    if (!isKnownJobId(jobInfo.job_id) || jobInfo.job_id != jobId) {
        return std::unexpected(unknownJobError(jobId));
    }
    return jobInfo;
}

std::optional<std::string> describeUnreadableJobDone(const json::object& jobDone)
{
    const json::value* jobInfo = jobDone.if_contains("job_info");
    if (jobInfo == nullptr) {
        return R"(JOB_DONE without "job_info")";
    }
    if (!jobInfo->is_object()) {
        return R"(JOB_DONE whose "job_info" is not an object)";
    }
    if (JsonFields::findString(jobInfo->get_object(), "job_id") == nullptr) {
        return R"(JOB_DONE whose "job_info" has no text "job_id")";
    }
    if (JsonFields::findString(jobInfo->get_object(), "status") == nullptr) {
        return R"(JOB_DONE whose "job_info" has no text "status")";
    }
    return std::nullopt;
}

std::expected<std::vector<JobInfo>, ErrorObject> readJobListReply(const json::object& reply)
{
    if (auto failure = replyFailure(reply)) {
        return std::unexpected(std::move(*failure));
    }
    const json::array* jobs = JsonFields::findArray(reply, "jobs");
    if (jobs == nullptr) {
        return std::unexpected(incompleteReplyError());
    }
    std::vector<JobInfo> jobInfos;
    jobInfos.reserve(jobs->size());
    for (const json::value& element : *jobs) {
        jobInfos.push_back(jobInfoFromJson(element));
    }
    return jobInfos;
}
