// Job waits after a message that could not be read: the workstation is asked
// about the jobs waited for, so that a JOB_DONE lost that way leaves no wait hanging.
#include "link_json_session.hpp"

#include <atomic>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/errorformatter.hpp"
#include "json_common/protocol/jsonfields.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_reply.hpp"
#include "ostrel_link_json/jobs/measurementjob.hpp"
#include "ostrel_link_json/message_failures.hpp"

namespace json = boost::json;

namespace {

// Failures of the session's own that a cancellation follows or has followed:
// the cancellation ends the waits with its own error.
bool endsByCancellation(ErrorCodeEnum code)
{
    return code == ErrorCodeEnum::CONNECTION_WAS_CLOSED || code == ErrorCodeEnum::STOPPED_MANUALLY ||
           code == ErrorCodeEnum::CONNECTION_NOT_ESTABLISHED || code == ErrorCodeEnum::CONNECTION_BROKEN;
}

// The job information of a job whose state could not be learnt.
json::object unreadableJobInfo(const std::string& jobId, const ErrorObject& failure, const std::string& dropReason)
{
    json::object error = ErrorFactory::makeJsonError<ErrorCodeEnum::JSON_MALFORMED>(
        "a message from the workstation could not be read (" + dropReason + "), and asking for the state of job '" +
        jobId + "' failed: " + ErrorFormatters::formatOrRawMessage(failure));
    json::object jobInfo;
    jobInfo["job_id"] = jobId;
    jobInfo["status"] = "FAILED";
    jobInfo["status_detail"] = "RUNTIME_ERROR";
    jobInfo["error"] = std::move(error);
    return jobInfo;
}

} // namespace

void LinkJsonSession::addJobEndWatch(std::shared_ptr<JobEndWatch> watch, std::string jobId)
{
    std::lock_guard lock(waiterMutex);
    jobEndWatches.insert_or_assign(std::move(watch), std::move(jobId));
}

void LinkJsonSession::removeJobEndWatch(const std::shared_ptr<JobEndWatch>& watch)
{
    std::lock_guard lock(waiterMutex);
    jobEndWatches.erase(watch);
}

void LinkJsonSession::checkAwaitedJobs(std::string dropReason)
{
    {
        std::lock_guard lock(jobStateCheckMutex);
        if (jobStateCheckRunning) {
            jobStateCheckAgain = std::move(dropReason);
            return;
        }
        jobStateCheckRunning = true;
    }
    startJobStateCheck(dropReason);
}

void LinkJsonSession::startJobStateCheck(const std::string& dropReason)
{
    const std::set<std::string> jobIds = awaitedJobIds();
    if (jobIds.empty()) {
        finishJobStateCheck();
        return;
    }
    // The check ends with the last answer; answers may come on any thread, some before the request returns.
    auto unanswered = std::make_shared<std::atomic<std::size_t>>(jobIds.size());
    auto reason = std::make_shared<const std::string>(dropReason);
    for (const auto& jobId : jobIds) {
        askForJobState(jobId, unanswered, reason);
    }
}

void LinkJsonSession::askForJobState(std::string jobId, std::shared_ptr<std::atomic<std::size_t>> unanswered,
                                     std::shared_ptr<const std::string> dropReason)
{
    json::object request{{"do", "/job/info"}, {"job_id", jobId}};
    sendRequestAsync(std::move(request), [this, jobId = std::move(jobId), unanswered = std::move(unanswered),
                                          dropReason = std::move(dropReason)](const json::object& reply) {
        bool told = true;
        handleDroppingFailures([&] { told = endAwaitedJob(jobId, reply, *dropReason); });
        // A slow workstation has not said that the job failed: it is asked again.
        if (!told && awaitedJobIds().contains(jobId)) {
            askForJobState(jobId, unanswered, dropReason);
            return;
        }
        if (unanswered->fetch_sub(1) == 1) {
            finishJobStateCheck();
        }
    });
}

void LinkJsonSession::finishJobStateCheck()
{
    std::string dropReason;
    {
        std::lock_guard lock(jobStateCheckMutex);
        if (!jobStateCheckAgain) {
            jobStateCheckRunning = false;
            return;
        }
        dropReason = std::move(*jobStateCheckAgain);
        jobStateCheckAgain.reset();
    }
    startJobStateCheck(dropReason);
}

std::set<std::string> LinkJsonSession::awaitedJobIds()
{
    std::set<std::string> jobIds;
    {
        std::lock_guard lock(pendingJobDoneMutex);
        for (const auto& [requestId, entry] : pendingJobDones) {
            if (isKnownJobId(entry.jobId)) {
                jobIds.insert(entry.jobId);
            }
        }
    }
    std::lock_guard lock(waiterMutex);
    for (const auto& [watch, jobId] : jobEndWatches) {
        jobIds.insert(jobId);
    }
    return jobIds;
}

bool LinkJsonSession::endAwaitedJob(const std::string& jobId, const json::object& reply, const std::string& dropReason)
{
    std::optional<ErrorObject> failure;
    const json::object* jobInfo = JsonFields::findObject(reply, "job_info");
    if (!wasSuccessful(reply)) {
        failure = extractError(reply);
    } else if (jobInfo == nullptr) {
        failure = ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>("incomplete json object received");
    }
    if (failure && failure->code == ErrorCodeEnum::OPERATION_TIMED_OUT) {
        return false;
    }
    if (failure && endsByCancellation(failure->code)) {
        return true;
    }
    if (!failure) {
        const json::string* answeredJobId = JsonFields::findString(*jobInfo, "job_id");
        if (answeredJobId == nullptr || JsonFields::view(*answeredJobId) != jobId) {
            return true;
        }
        const json::string* status = JsonFields::findString(*jobInfo, "status");
        if (status == nullptr) {
            failure = ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                R"(an answer whose "job_info" has no text "status")");
        } else if (*status == "PENDING" || *status == "RUNNING") {
            // Its JOB_DONE is still to come.
            return true;
        }
    }

    json::object jobDone{{"type", "JOB_DONE"}, {"request_id", ""}};
    if (failure) {
        json::object failedInfo = unreadableJobInfo(jobId, *failure, dropReason);
        jobDone["error"] = failedInfo.at("error");
        jobDone["job_info"] = std::move(failedInfo);
    } else {
        const json::value* error = jobInfo->if_contains("error");
        if (error != nullptr && error->is_object()) {
            jobDone["error"] = *error;
        } else {
            jobDone["error"] = ErrorFactory::makeJsonError<ErrorCodeEnum::NONE>();
        }
        jobDone["job_info"] = *jobInfo;
    }
    // Whatever the JOB_DONE carried besides the job information is gone with it.
    jobDone[AbstractMeasurementJob::REBUILT_BECAUSE] =
        "a message from the workstation could not be read (" + dropReason + ")";

    std::vector<json::string> requestIds;
    {
        std::lock_guard lock(pendingJobDoneMutex);
        for (const auto& [requestId, entry] : pendingJobDones) {
            if (entry.jobId == jobId) {
                requestIds.push_back(requestId);
            }
        }
    }
    for (const auto& requestId : requestIds) {
        jobDone["request_id"] = requestId;
        // What the workstation reports goes where its JOB_DONE would have gone;
        // a state made up here only ends the wait, as a cancellation does.
        if (failure) {
            completePendingJobDone(requestId, jobDone);
        } else {
            handleJobDone(jobDone);
        }
    }
    endJobEndWatches(jobId, json::value_to<ErrorObject>(jobDone.at("error")));
    return true;
}

void LinkJsonSession::endUnreadableJobDone(const json::string& requestId, const json::object& message,
                                          const std::string& fault)
{
    const ErrorObject failure = ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(fault);
    const json::value error = json::value_from(failure);
    if (auto entry = takePendingJobDone(requestId)) {
        json::object jobInfo{
            {"job_id", entry->jobId}, {"status", "FAILED"}, {"status_detail", "RUNTIME_ERROR"}, {"error", error}};
        entry->callback(json::object{
            {"type", "JOB_DONE"}, {"error", error}, {"request_id", requestId}, {"job_info", std::move(jobInfo)}});
    }
    // A JOB_DONE that names its job still ends the waits for that job.
    const json::object* jobInfo = JsonFields::findObject(message, "job_info");
    const json::string* jobId = jobInfo != nullptr ? JsonFields::findString(*jobInfo, "job_id") : nullptr;
    if (jobId != nullptr) {
        endJobEndWatches(std::string(JsonFields::view(*jobId)), failure);
    }
}

void LinkJsonSession::endJobEndWatches(const std::string& jobId, const ErrorObject& error)
{
    std::vector<std::shared_ptr<JobEndWatch>> watches;
    {
        std::lock_guard lock(waiterMutex);
        for (const auto& [watch, watchedJobId] : jobEndWatches) {
            if (watchedJobId == jobId) {
                watches.push_back(watch);
            }
        }
    }
    for (const auto& watch : watches) {
        (*watch)(error);
    }
}
