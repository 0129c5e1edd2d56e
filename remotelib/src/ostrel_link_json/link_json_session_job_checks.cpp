// Job waits after a message that could not be read: the workstation is asked
// about the jobs waited for, so that a JOB_DONE lost that way leaves no wait hanging.
#include "link_json_session.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/jsonfields.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_json.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_reply.hpp"
#include "ostrel_link_json/jobs/measurementjob.hpp"
#include "ostrel_link_json/link_json_session_deliveries.hpp"
#include "ostrel_link_json/message_failures.hpp"

namespace json = boost::json;

namespace {

// Failures that tell nothing of the job: its question went unanswered in time
// (also by the workstation's own account), or could not go out. The job is
// asked again; a lost connection or a cancellation ends its waits meanwhile.
bool tellsNothing(ErrorCodeEnum code)
{
    return code == ErrorCodeEnum::OPERATION_TIMED_OUT || code == ErrorCodeEnum::CONNECTION_WAS_CLOSED ||
           code == ErrorCodeEnum::STOPPED_MANUALLY || code == ErrorCodeEnum::CONNECTION_NOT_ESTABLISHED ||
           code == ErrorCodeEnum::CONNECTION_BROKEN;
}

std::string droppedBecause(const std::string& dropReason)
{
    return "a message from the workstation could not be read (" + dropReason + ")";
}

// The job information of a job whose state could not be learnt.
json::object unreadableJobInfo(const std::string& jobId, const ErrorObject& failure, const std::string& dropReason)
{
    json::object error = ErrorFactory::makeJsonError<ErrorCodeEnum::JSON_MALFORMED>(
        droppedBecause(dropReason) + ", and asking for the state of job '" + jobId +
        "' failed: " + failure.getMessageFormatted());
    json::object jobInfo;
    jobInfo["job_id"] = jobId;
    jobInfo["status"] = "FAILED";
    jobInfo["status_detail"] = "RUNTIME_ERROR";
    jobInfo["error"] = std::move(error);
    return jobInfo;
}

// The JOB_DONE made up for the runs of a job whose state could not be learnt.
json::object failedCheckJobDone(json::object jobInfo)
{
    json::object jobDone{{"type", "JOB_DONE"}, {"request_id", ""}};
    jobDone["error"] = jobInfo.at("error");
    jobDone["job_info"] = std::move(jobInfo);
    return jobDone;
}

} // namespace

void LinkJsonSession::checkAwaitedJobs(const std::string& dropReason)
{
    std::vector<std::string> jobIds;
    {
        std::lock_guard lock(pendingJobDoneMutex);
        for (auto& [requestId, entry] : pendingJobDones) {
            if (isKnownJobId(entry.jobId)) {
                jobIds.push_back(entry.jobId);
            } else if (!entry.checkOnceKnown) {
                entry.checkOnceKnown = dropReason;
            }
        }
    }
    {
        std::lock_guard lock(waiterMutex);
        for (const auto& [watch, watched] : jobEndWatches) {
            jobIds.push_back(watched.jobId);
        }
    }
    for (const auto& jobId : jobIds) {
        beginJobCheck(jobId, dropReason);
    }
}

void LinkJsonSession::beginJobCheck(const std::string& jobId, const std::string& dropReason)
{
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(jobCheckMutex);
        // A job already asked about, or waiting for its next question, is not asked sooner.
        const auto [check, begun] = jobChecks.try_emplace(jobId, JobCheck{dropReason});
        if (!begun) {
            if (!check->second.dropReason) {
                check->second.dropReason = dropReason;
            }
            return;
        }
        generation = jobCheckGeneration;
    }
    askForJobState(jobId, generation);
}

void LinkJsonSession::beginWaitCheck(const std::string& jobId, const BlockingCall* call)
{
    std::uint64_t generation = 0;
    {
        // A cancellation since the call began has ended the wait, and clears the checks after it was counted.
        std::lock_guard lock(jobCheckMutex);
        if ((call != nullptr && cancelledSince(*call)) || !jobChecks.try_emplace(jobId, JobCheck{}).second) {
            return;
        }
        generation = jobCheckGeneration;
    }
    // The job list has just told its state.
    continueJobCheck(jobId, generation);
}

bool LinkJsonSession::jobEndHasCome(const AbstractMeasurementJob& job, const std::string& jobId)
{
    {
        std::lock_guard lock(pendingJobDoneMutex);
        if (std::ranges::any_of(pendingJobDones, [&](const auto& run) { return run.second.jobId == jobId; })) {
            return false;
        }
        if (std::ranges::any_of(runsTakingTheirEnd, [&](const auto& run) { return run.second == jobId; })) {
            return true;
        }
    }
    // Read after the runs, in one step: a run's caller has its job hold the end before its note goes (endTakenRun).
    const JobInfo info = job.getLastJobInfoSnapshot();
    return info.job_id == jobId && (info.status == JobStatusEnum::FINISHED || info.status == JobStatusEnum::FAILED ||
                                    info.status == JobStatusEnum::DELETED);
}

bool LinkJsonSession::isRunningJob(const std::string& jobId)
{
    std::lock_guard lock(pendingJobDoneMutex);
    return std::ranges::any_of(pendingJobDones, [&](const auto& run) { return run.second.jobId == jobId; }) ||
           std::ranges::any_of(runsTakingTheirEnd, [&](const auto& run) { return run.second == jobId; });
}

void LinkJsonSession::askForJobState(const std::string& jobId, std::uint64_t generation)
{
    SendingSteps steps;
    // Asked while the gate holds off a cancellation, so that no question leaves after one.
    steps.beforeSending = [this, jobId, generation]() -> std::optional<ErrorObject> {
        std::lock_guard lock(jobCheckMutex);
        if (!jobCheckCurrent(jobId, generation)) {
            return ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>();
        }
        return std::nullopt;
    };
    // Answers may come on any thread, some before the request returns. One
    // that may tell the job's end takes the road of the messages: behind those
    // that came before it, on the delivery thread, as the job's JOB_DONE would,
    // so that it neither overtakes that JOB_DONE and the events before it nor
    // holds up the transport's thread behind a handler.
    sendRequestAsyncThen(
        makeRequestId(), json::object{{"do", "/job/info"}, {"job_id", jobId}},
        [this, jobId, generation](json::object&& reply) {
            if (!answerTellsNothing(reply)) {
                // Its end is noted in the runs as it comes, before what follows it can end them otherwise.
                handleDroppingFailures([&] { storeJobStateAnswer(jobId, generation, reply); });
                DeliveredItem answer{DeliveredJobStateAnswer{jobId, generation, std::move(reply)}};
                if (deliveries->postWhileRunning(answer, 0, false)) {
                    return;
                }
                reply = std::move(std::get<DeliveredJobStateAnswer>(answer).reply);
            }
            answerJobCheck(jobId, generation, reply);
        },
        requestTimeout(), steps);
}

bool LinkJsonSession::answerTellsNothing(const json::object& reply)
{
    return JsonFields::findString(reply, "status") != nullptr && !wasSuccessful(reply) &&
           tellsNothing(extractError(reply).code);
}

void LinkJsonSession::answerJobCheck(const std::string& jobId, std::uint64_t generation, const json::object& reply)
{
    // Also when a cancellation has ended the checks since: the ends it noted came first.
    handleDroppingFailures([&] { tellEndsBeforeTheirTurn(jobId); });
    handleDroppingFailures([&] { takeJobStateAnswer(jobId, generation, reply); });
    continueJobCheck(jobId, generation);
}

void LinkJsonSession::continueJobCheck(const std::string& jobId, std::uint64_t generation)
{
    if (!isJobAwaited(jobId)) {
        endJobCheck(jobId, generation);
        return;
    }
    {
        std::lock_guard lock(jobCheckMutex);
        if (!jobCheckCurrent(jobId, generation)) {
            return;
        }
    }
    // Whatever ended the question, the next one waits: no answer makes the questions come faster.
    timers->startTimeout(jobCheckPauseMs(), [this, jobId, generation] {
        {
            std::lock_guard lock(jobCheckMutex);
            if (!jobCheckCurrent(jobId, generation)) {
                return;
            }
        }
        if (!isJobAwaited(jobId)) {
            endJobCheck(jobId, generation);
            return;
        }
        askForJobState(jobId, generation);
    });
}

bool LinkJsonSession::jobCheckCurrent(const std::string& jobId, std::uint64_t generation) const
{
    return generation == jobCheckGeneration && jobChecks.contains(jobId);
}

void LinkJsonSession::endJobCheck(const std::string& jobId, std::uint64_t generation)
{
    std::lock_guard lock(jobCheckMutex);
    if (generation == jobCheckGeneration) {
        jobChecks.erase(jobId);
    }
}

int LinkJsonSession::jobCheckPauseMs() const
{
    // A pause, not a limit: with no request time-out, the floor.
    const auto limit = requestTimeout().duration();
    return limit ? std::max(static_cast<int>(limit->count()), JOB_CHECK_PAUSE_FLOOR_MS) : JOB_CHECK_PAUSE_FLOOR_MS;
}

bool LinkJsonSession::isJobAwaited(const std::string& jobId)
{
    {
        std::lock_guard lock(pendingJobDoneMutex);
        for (const auto& [requestId, entry] : pendingJobDones) {
            if (entry.jobId == jobId) {
                return true;
            }
        }
    }
    std::lock_guard lock(waiterMutex);
    return std::ranges::any_of(jobEndWatches, [&](const auto& watched) { return watched.second.jobId == jobId; });
}

// What an answer tells of the job, judged alike on the transport's thread,
// where its end is noted (storeJobStateAnswer), and in its turn.
struct LinkJsonSession::JobStateVerdict {
    JobCheck check;
    // The job's state could not be learnt: the waits fail with this error.
    std::optional<ErrorObject> failure;
    // The job's end, as a JOB_DONE under no request id; set where no failure is.
    json::object jobDone;
    json::object endMessage;
    ErrorObject endError;
    bool finished = false;

    // A finished job whose result only its JOB_DONE carries may have been
    // asked about just before that JOB_DONE went out: its run waits for it one
    // pause more.
    bool leavesToItsJobDone(const PendingJobDone& run) const
    {
        return finished && !check.finishedSeen && run.job != nullptr && run.job->resultComesOnlyWithJobDone();
    }
};

std::optional<LinkJsonSession::JobStateVerdict>
LinkJsonSession::judgeJobStateAnswer(const std::string& jobId, std::uint64_t generation, const json::object& reply)
{
    JobStateVerdict verdict;
    {
        std::lock_guard lock(jobCheckMutex);
        if (!jobCheckCurrent(jobId, generation)) {
            return std::nullopt;
        }
        verdict.check = jobChecks.at(jobId);
    }
    const auto failWith = [&](ErrorObject failure) {
        verdict.failure = std::move(failure);
        return verdict;
    };
    const auto malformed = [](const std::string& fault) {
        return ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(fault);
    };
    if (JsonFields::findString(reply, "status") == nullptr) {
        return failWith(malformed(R"(an answer without a text "status")"));
    }
    if (!wasSuccessful(reply)) {
        ErrorObject error = extractError(reply);
        if (tellsNothing(error.code)) {
            return std::nullopt;
        }
        return failWith(std::move(error));
    }
    // An answer about no job, or about another one, tells nothing of this job.
    const json::object* jobInfo = JsonFields::findObject(reply, "job_info");
    const json::string* answeredJobId = namedJobId(reply);
    if (answeredJobId == nullptr || JsonFields::view(*answeredJobId) != jobId) {
        return std::nullopt;
    }
    const json::string* status = JsonFields::findString(*jobInfo, "status");
    std::optional<std::string> fault;
    if (status == nullptr) {
        fault = R"(an answer whose "job_info" has no text "status")";
    } else if (*status != "FINISHED" && *status != "FAILED" && *status != "DELETED") {
        // Pending, running, or a state this side does not know: its JOB_DONE is still to come.
        return std::nullopt;
    } else if (auto unreadable = readJobInfoGuarded(*jobInfo).fault) {
        fault = R"(an answer whose "job_info" )" + *unreadable;
    }
    if (fault) {
        return failWith(malformed(*fault));
    }

    json::object jobDone{{"type", "JOB_DONE"}, {"request_id", ""}};
    if (const json::value* error = jobInfo->if_contains("error"); error != nullptr && error->is_object()) {
        jobDone["error"] = *error;
    } else {
        jobDone["error"] = ErrorFactory::makeJsonError<ErrorCodeEnum::NONE>();
    }
    jobDone["job_info"] = *jobInfo;
    auto end = readJobDone(jobDone);
    if (!end) {
        return failWith(malformed(end.error()));
    }
    verdict.jobDone = std::move(jobDone);
    verdict.endMessage = std::move(end->message);
    verdict.endError = std::move(end->error);
    verdict.finished = *status == "FINISHED";
    return verdict;
}

void LinkJsonSession::takeJobStateAnswer(const std::string& jobId, std::uint64_t generation,
                                         const json::object& reply)
{
    auto verdict = judgeJobStateAnswer(jobId, generation, reply);
    if (!verdict) {
        return;
    }
    const JobCheck& check = verdict->check;
    if (verdict->failure) {
        if (check.dropReason) {
            failAwaitedJob(jobId, unreadableJobInfo(jobId, *verdict->failure, *check.dropReason), *check.dropReason);
        } else {
            endJobEndWatches(jobId, *verdict->failure);
        }
        return;
    }
    // Checks that no dropped message began leave the runs to their own JOB_DONE.
    if (!check.dropReason) {
        endJobEndWatches(jobId, verdict->endError);
        return;
    }

    bool waitsForItsJobDone = false;
    std::vector<json::string> requestIds;
    {
        std::lock_guard lock(pendingJobDoneMutex);
        for (const auto& [requestId, entry] : pendingJobDones) {
            if (entry.jobId != jobId) {
                continue;
            }
            if (verdict->leavesToItsJobDone(entry)) {
                waitsForItsJobDone = true;
            } else {
                requestIds.push_back(requestId);
            }
        }
    }
    if (waitsForItsJobDone) {
        std::lock_guard lock(jobCheckMutex);
        if (jobCheckCurrent(jobId, generation)) {
            jobChecks.at(jobId).finishedSeen = true;
        }
    }
    // What the workstation reports goes where its JOB_DONE would have gone,
    // which ends the waits for the job's end too; whatever that JOB_DONE
    // carried besides the job information is gone with it.
    const std::string rebuiltBecause = droppedBecause(*check.dropReason);
    json::object& jobDone = verdict->jobDone;
    bool runsEnded = false;
    for (const auto& requestId : requestIds) {
        auto run = takePendingJobDone(requestId, checksTurn);
        if (!run) {
            continue;
        }
        // A run whose own JOB_DONE came first ends with it, which its turn tells the handlers.
        const bool itsJobDonesEnd = run->end && run->end->turn == EndTurn::JOB_DONE;
        json::object runJobDone = verdict->endMessage;
        runJobDone["request_id"] = requestId;
        endRun(requestId, std::move(*run), RunEnd{std::move(runJobDone), rebuiltBecause, verdict->endError},
               checksTurn);
        runsEnded = true;
        if (itsJobDonesEnd) {
            continue;
        }
        jobDone["request_id"] = requestId;
        // Its own JOB_DONE, should it come after all, tells the handlers nothing more.
        noteJobDoneTold(requestId);
        callEventHandlers(EventTypeEnum::JOB_DONE, jobDone);
    }
    if (!runsEnded) {
        endJobEndWatches(jobId, verdict->endError);
    }
}

void LinkJsonSession::storeJobStateAnswer(const std::string& jobId, std::uint64_t generation,
                                          const json::object& reply)
{
    auto verdict = judgeJobStateAnswer(jobId, generation, reply);
    if (!verdict) {
        return;
    }
    const JobCheck& check = verdict->check;
    const ErrorObject& error = verdict->failure ? *verdict->failure : verdict->endError;
    if (!check.dropReason) {
        writeWatchEnds(jobId, error);
        return;
    }
    const std::string rebuiltBecause = droppedBecause(*check.dropReason);
    bool runsNoted = false;
    {
        std::lock_guard lock(pendingJobDoneMutex);
        for (auto& [requestId, entry] : pendingJobDones) {
            if (entry.jobId != jobId || entry.end) {
                continue;
            }
            RunEnd end;
            end.rebuiltBecause = rebuiltBecause;
            end.error = error;
            end.turn = EndTurn::JOB_CHECK;
            if (verdict->failure) {
                // Told to no JOB_DONE handler, as failAwaitedJob tells none.
                end.jobDone = failedCheckJobDone(unreadableJobInfo(jobId, error, *check.dropReason));
            } else {
                if (verdict->leavesToItsJobDone(entry)) {
                    continue;
                }
                end.jobDone = verdict->endMessage;
                end.toTell = verdict->jobDone;
                (*end.toTell)["request_id"] = requestId;
            }
            end.jobDone["request_id"] = requestId;
            writeRunEnd(requestId, entry, std::move(end));
            runsNoted = true;
        }
    }
    if (!runsNoted) {
        writeWatchEnds(jobId, error);
    }
}

void LinkJsonSession::failAwaitedJob(const std::string& jobId, json::object jobInfo, const std::string& dropReason)
{
    const ErrorObject failure = json::value_to<ErrorObject>(jobInfo.at("error"));
    json::object jobDone = failedCheckJobDone(std::move(jobInfo));
    std::vector<json::string> requestIds;
    {
        std::lock_guard lock(pendingJobDoneMutex);
        for (const auto& [requestId, entry] : pendingJobDones) {
            if (entry.jobId == jobId) {
                requestIds.push_back(requestId);
            }
        }
    }
    // A state made up here only ends the waits, as a cancellation does: no JOB_DONE handler gets it.
    bool runsEnded = false;
    for (const auto& requestId : requestIds) {
        if (auto run = takePendingJobDone(requestId, checksTurn)) {
            jobDone["request_id"] = requestId;
            endRun(requestId, std::move(*run), RunEnd{jobDone, droppedBecause(dropReason), failure}, checksTurn);
            runsEnded = true;
        }
    }
    if (!runsEnded) {
        endJobEndWatches(jobId, failure);
    }
}

