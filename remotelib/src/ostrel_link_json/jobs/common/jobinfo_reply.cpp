/*
 * Checks the replies of the job endpoints and the JOB_DONE message, turning them into JobInfo
 * values or error objects. Every job information is read through readJobInfoGuarded. The start
 * reply and the job list keep the partial JobInfo, while the info reply, a JOB_DONE and a single
 * list entry turn its fault into an error. The info and list readers leave a failed reply to
 * replyFailure, while the start and check-parameters readers test "status" themselves.
 * failedJobError and failedWithoutAnError choose the error of a job that ended without finishing.
 */
#include "jobinfo_reply.hpp"

#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/jsonfields.hpp"
#include "json_common/protocol/replyreader.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_json.hpp"
#include "ostrel_link_json/work_checkpoints.hpp"

namespace json = boost::json;

const boost::json::string* namedJobId(const boost::json::object& message)
{
    const boost::json::object* jobInfo = JsonFields::findObject(message, "job_info");
    return jobInfo != nullptr ? JsonFields::findString(*jobInfo, "job_id") : nullptr;
}

bool isKnownJobId(std::string_view jobId)
{
    // Only the length is tested: "" and "abcd" are rejected, "abcde" passes.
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
    // Any text other than "SUCCESS" counts as a failure.
    if (status->get_string() != "SUCCESS") {
        // An error that is not an object would read as no error at all: a failed
        // start must not look like a successful job.
        const json::object* error = JsonFields::findObject(reply, "error");
        if (error == nullptr) {
            return std::unexpected(
                ErrorFactory::makeJsonError<ErrorCodeEnum::JSON_MALFORMED>("incomplete json object received"));
        }
        // Nor may one whose error is the NONE error.
        if (json::value_to<ErrorObject>(json::value(*error)).code == ErrorCodeEnum::NONE) {
            return std::unexpected(ErrorFactory::makeJsonError<ErrorCodeEnum::UNKNOWN_ERR>());
        }
        return std::unexpected(*error);
    }
    const json::object* jobInfo = JsonFields::findObject(reply, "job_info");
    if (jobInfo == nullptr) {
        // A success without job information is still a success: the caller gets an empty optional,
        // not an error.
        return std::nullopt;
    }
    // The fault is dropped: a start reply is accepted even when members could not be read.
    return readJobInfoGuarded(*jobInfo).jobInfo;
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
    // Tested before replyError, so a failure without an error object gives JSON_OBJECT_EXPECTED.
    if (error == nullptr || !error->is_object()) {
        return ErrorFactory::makeError<ErrorCodeEnum::JSON_OBJECT_EXPECTED>();
    }
    return replyError(reply);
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
    GuardedJobInfo read = readJobInfoGuarded(*jobInfoObject);
    // Unlike the start reply, any unreadable member makes the whole reply an error naming
    // "job_info".
    if (read.fault) {
        return std::unexpected(unreadableMemberError("job_info", *read.fault));
    }
    JobInfo& jobInfo = read.jobInfo;
    // Both a rejected id and one that differs from the request give ID_NOT_FOUND, naming the id
    // asked for, not the one read.
    if (!isKnownJobId(jobInfo.job_id) || jobInfo.job_id != jobId) {
        return std::unexpected(unknownJobError(jobId));
    }
    return jobInfo;
}

namespace {

// An "error" member that is an error object other than NONE.
std::optional<ErrorObject> errorMember(const json::object& object)
{
    const json::value* error = object.if_contains("error");
    // A missing error and one of another kind count as none, as does an object converting to code
    // NONE below; value_to may raise for an object it refuses.
    if (error == nullptr || !error->is_object()) {
        return std::nullopt;
    }
    auto read = json::value_to<ErrorObject>(*error);
    if (read.code == ErrorCodeEnum::NONE) {
        return std::nullopt;
    }
    return read;
}

} // namespace

ErrorObject failedJobError(const json::object& jobInfo, const json::object& message)
{
    // The job information's own error wins over the message's.
    if (auto error = errorMember(jobInfo)) {
        return std::move(*error);
    }
    if (auto error = errorMember(message)) {
        return std::move(*error);
    }
    // The status text picks only the wording: "DELETED" says deleted, anything else failed.
    return failedWithoutAnError(JsonFields::textOrEmpty(jobInfo, "job_id"),
                                JsonFields::textOrEmpty(jobInfo, "status") == "DELETED" ? JobStatusEnum::DELETED
                                                                                        : JobStatusEnum::FAILED);
}

ErrorObject failedWithoutAnError(std::string_view jobId, JobStatusEnum status)
{
    return ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
        "the workstation reported job '" + std::string(jobId) + "' " +
        (status == JobStatusEnum::DELETED ? "deleted" : "failed") + " without an error");
}

std::expected<JobDoneEnd, std::string> readJobDone(const json::object& jobDone)
{
    // The checks run in a fixed order, so the string returned names the first problem found.
    const json::value* found = jobDone.if_contains("job_info");
    if (found == nullptr) {
        return std::unexpected(R"(JOB_DONE without "job_info")");
    }
    if (!found->is_object()) {
        return std::unexpected(R"(JOB_DONE whose "job_info" is not an object)");
    }
    const json::object& jobInfo = found->get_object();
    const json::string* jobId = JsonFields::findString(jobInfo, "job_id");
    if (jobId == nullptr) {
        return std::unexpected(R"(JOB_DONE whose "job_info" has no text "job_id")");
    }
    const json::string* status = JsonFields::findString(jobInfo, "status");
    if (status == nullptr) {
        return std::unexpected(R"(JOB_DONE whose "job_info" has no text "status")");
    }
    if (*status != "FINISHED" && *status != "FAILED" && *status != "DELETED") {
        return std::unexpected(R"(JOB_DONE whose "job_info" has the status ")" + std::string(JsonFields::view(*status)) +
                               R"(", which ends no job)");
    }
    // The guarded reading is used only for its fault; its JobInfo is not kept.
    if (auto fault = readJobInfoGuarded(jobInfo).fault) {
        return std::unexpected(R"(JOB_DONE whose "job_info" )" + *fault);
    }
    // For a finished job without an error object the error stays the default ErrorObject.
    JobDoneEnd end{jobDone, std::string(JsonFields::view(*jobId)), ErrorObject()};
    if (*status == "FINISHED") {
        // A finished job takes its error object as written, even one of code NONE.
        if (const json::value* error = jobInfo.if_contains("error"); error != nullptr && error->is_object()) {
            end.error = json::value_to<ErrorObject>(*error);
        }
        return end;
    }
    end.error = failedJobError(jobInfo, jobDone);
    // When the error came from the message or was made up, it is written into end.message's
    // job_info so the stored message carries it; jobDone itself is const and left as is.
    if (!errorMember(jobInfo)) {
        end.message["job_info"].as_object()["error"] = json::value_from(end.error);
    }
    return end;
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
        // An entry is a step of the work: a list of many is stopped between two (work_checkpoints.hpp).
        workCheckpoint();
        const json::object* entry = element.if_object();
        if (entry == nullptr) {
            // An element that is not an object still takes a slot, so positions match the reply's
            // array.
            jobInfos.emplace_back();
            continue;
        }
        // Without the members it cannot read, as a start reply's: one job the
        // library cannot read whole (another program's) hides none of the others.
        jobInfos.push_back(std::move(readJobInfoGuarded(*entry).jobInfo));
    }
    return jobInfos;
}

std::expected<ListedJob, ErrorObject> readJobListEntry(const json::object& reply, std::string_view jobId)
{
    if (auto failure = replyFailure(reply)) {
        return std::unexpected(std::move(*failure));
    }
    const json::array* jobs = JsonFields::findArray(reply, "jobs");
    if (jobs == nullptr) {
        return std::unexpected(incompleteReplyError());
    }
    for (const json::value& element : *jobs) {
        const json::object* entry = element.if_object();
        const json::string* id = entry != nullptr ? JsonFields::findString(*entry, "job_id") : nullptr;
        // Elements that are not objects, or have no text id or another one, are passed over
        // without being read.
        if (id == nullptr || JsonFields::view(*id) != jobId) {
            continue;
        }
        const std::string where = "the entry of job '" + std::string(jobId) + "' in the job list";
        // The status is required here as in readJobDone, and tested before the guarded read.
        if (JsonFields::findString(*entry, "status") == nullptr) {
            return ListedJob{std::nullopt, ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                                               where + R"( has no text "status")")};
        }
        GuardedJobInfo read = readJobInfoGuarded(*entry);
        if (read.fault) {
            return ListedJob{std::nullopt,
                             ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(where + ": " + *read.fault)};
        }
        return ListedJob{std::move(read.jobInfo), std::nullopt};
    }
    // No element matched: both entry and unreadable are empty.
    return ListedJob{};
}
