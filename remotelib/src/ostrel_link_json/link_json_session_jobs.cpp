// Jobs: running, checking, stopping and waiting for them, and asking the workstation about them.
#include "link_json_session.hpp"

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/outofmemory.hpp"
#include "json_common/protocol/jsoncodec.hpp"
#include "json_common/protocol/jsonfields.hpp"
#include "ostrel_link_json/call_interruption.hpp"
#include "ostrel_link_json/download_sink.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_reply.hpp"
#include "ostrel_link_json/jobs/common/joblist_filter.hpp"
#include "ostrel_link_json/jobs/common/jobrequest_json.hpp"
#include "ostrel_link_json/jobs/measurementjob.hpp"
#include "ostrel_link_json/message_failures.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/datasets/eisdataset.hpp"
#include "ostrel_link_json/mev/datasets/jobresultheader.hpp"
#include "ostrel_link_json/work_checkpoints.hpp"

namespace json = boost::json;

namespace {

std::span<const std::byte> bytesOf(const std::string& text)
{
    return std::as_bytes(std::span(text.data(), text.size()));
}

// The JOB_DONE the session makes itself for a start that got no job's own.
json::object makeStartJobDone(const json::string& requestId, const json::object& error, std::string_view jobId,
                              std::string_view status, std::string_view statusDetail)
{
    json::object jobInfo;
    jobInfo["job_id"] = jobId;
    jobInfo["status"] = status;
    jobInfo["status_detail"] = statusDetail;
    jobInfo["error"] = error;

    json::object message;
    message["type"] = "JOB_DONE";
    message["error"] = error;
    message["request_id"] = requestId;
    message["job_info"] = std::move(jobInfo);
    return message;
}

// What doJob, and waitForJobToFinish for a job whose end has not come, give
// inside a callback of their own session: the end they wait for comes through
// that very thread, behind the callback, so they end at once.
ErrorObject endComesBehindCallback()
{
    return ErrorFactory::makeError<ErrorCodeEnum::INVALID_PARAMETER>(
        "job", "the job's end comes behind the event handler or status callback running on this thread, which "
               "this call would wait for: run the job, or wait for it, from another thread");
}

// The JOB_DONE of a start that failed: the job was never created.
json::object makeFailedStartJobDone(const json::string& requestId, const json::object& error)
{
    return makeStartJobDone(requestId, error, "void", "FAILED", "FAILED_TO_CREATE");
}

// The JOB_DONE of a start whose reply did not come in time: whether the job
// was created is unknown, so it names no id and no end.
json::object makeTimedOutStartJobDone(const json::string& requestId, const json::object& error)
{
    return makeStartJobDone(requestId, error, "", "UNKNOWN", "NOT_FINISHED");
}

// Takes the job's live-data handlers out of the session on every way out of a run,
// so that none of them outlives the run.
class JobEventHandlersScope {
public:
    JobEventHandlersScope(AbstractMeasurementJob& job, LinkJsonSession& session) : job(job), session(session) {}
    ~JobEventHandlersScope() { job.removeEventHandlers(session); }
    JobEventHandlersScope(const JobEventHandlersScope&) = delete;
    JobEventHandlersScope& operator=(const JobEventHandlersScope&) = delete;

private:
    AbstractMeasurementJob& job;
    LinkJsonSession& session;
};

} // namespace

ErrorObject LinkJsonSession::doJob(AbstractMeasurementJob& job)
{
    return runJob(job, nullptr);
}

ErrorObject LinkJsonSession::doJob(AbstractMeasurementJob& job, const JobRequest& request)
{
    return runJob(job, &request);
}

ErrorObject LinkJsonSession::runJob(AbstractMeasurementJob& job, const JobRequest* given)
{
    // Begun before the job's handlers are added, which waits while an event handler runs.
    const BlockingCallScope scope(*this);
    // Held until the job's error below has been read: the next run may begin once it is let go.
    const JobRunClaim run(job);
    if (!run) {
        return JobRunClaim::alreadyRunning();
    }
    // Taken as the call begins when none was given. The run begins with the
    // options it sends, by which its result is fetched, whatever the job's
    // options are set to by then.
    std::optional<JobRequest> taken;
    if (given == nullptr) {
        taken = job.takeRequest();
    }
    const JobRequest& request = given != nullptr ? *given : *taken;
    const std::shared_ptr<LateJobStart> lateStart = job.beginRun(request.options);
    // Once the run has taken its end, on every way out: a late start's id waits for it.
    struct RunEnd {
        LateJobStart* lateStart;
        ~RunEnd()
        {
            if (lateStart != nullptr) {
                lateStart->runEnded();
            }
        }
    } const runEnd{lateStart.get()};
    // The start request of the run once it is made; on every way out, the waits
    // for the job's end end with what the job then holds, or with the run's
    // own end when that comes later.
    struct TakenRun {
        LinkJsonSession& session;
        const AbstractMeasurementJob& job;
        json::string requestId{};
        ~TakenRun()
        {
            if (requestId.empty()) {
                return;
            }
            try {
                session.endTakenRun(requestId, job);
            } catch (const std::bad_alloc&) {
                // The waits are left to their check or cancellation; a destructor must not throw.
            }
        }
    };
    if (endWouldComeBehindCallback()) {
        ErrorObject error = endComesBehindCallback();
        job.setJobFailed(error, JobStatusDetailEnum::FAILED_TO_CREATE);
        return error;
    }
    try {
        JobEventHandlersScope handlers(job, *this);
        // Gone before the listeners, on every way out (a job that cannot take its end in throws): one called after
        // the end may wait for it inside its call, and their removal waits for that call.
        TakenRun takenRun{*this, job};
        job.setEventHandlers(*this);
        // Interrupted while it waited for a running handler, the run ends before its start, as cancelled.
        if (CallInterruption::stopDue()) {
            cancelBlockingCall(scope.call());
        }
        const JobEnd end = runUntilJobDone(job.getJobName(), request.parameters, request.stopConditions,
                                           request.metaData, request.options, &job, lateStart,
                                           &takenRun.requestId);
        // The job holds the end that came before the run was given up, the
        // workstation's or the interruption's own; one it cannot read fails the
        // job. The waits for that end end once the job holds it (takenRun).
        if (end.rebuiltBecause) {
            job.processRebuiltJobResult(end.jobDone, *end.rebuiltBecause);
        } else {
            job.processJobResult(end.jobDone);
        }
        if (end.interrupted) {
            return ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>();
        }
    } catch (const std::bad_alloc&) {
        // This side lost the run, wherever it was.
        ErrorObject error = ErrorFactory::makeError<ErrorCodeEnum::OUT_OF_MEMORY>();
        job.setJobFailed(error, JobStatusDetailEnum::RUNTIME_ERROR);
        return error;
    }
    // A copy: another thread may mark the job failed meanwhile.
    return job.getLastJobInfoSnapshot().error;
}

json::object LinkJsonSession::doControlJob(const std::string& name, const json::object& parameters,
                                           const json::array& stopConditions, const json::object& metaData,
                                           const JobOptions& options, AbstractMeasurementJob* job)
{
    const BlockingCallScope scope(*this);
    return runUntilJobDone(name, parameters, stopConditions, metaData, options, job).jobDone;
}

LinkJsonSession::JobEnd LinkJsonSession::runUntilJobDone(const std::string& name, const json::object& parameters,
                                                         const json::array& stopConditions,
                                                         const json::object& metaData, const JobOptions& options,
                                                         AbstractMeasurementJob* job,
                                                         std::shared_ptr<LateJobStart> lateStart,
                                                         json::string* takenRunId)
{
    const BlockingCallScope scope(*this);
    // Shared with the callback, which may still be running when the wait below has ended.
    auto done = std::make_shared<std::promise<JobEnd>>();
    auto ended = done->get_future();
    startJob(
        name, parameters,
        [done](const json::object& jobDone, const std::optional<std::string>& rebuiltBecause) {
            done->set_value(JobEnd{jobDone, rebuiltBecause});
        },
        stopConditions, metaData, options, job, &scope.call(), std::move(lateStart), takenRunId);
    // Interrupted, the call's cancellation ends the run's wait.
    const bool interrupted = CallInterruption::awaitFuture(ended, [&] { cancelBlockingCall(scope.call()); });
    JobEnd end = ended.get();
    end.interrupted = interrupted;
    return end;
}

void LinkJsonSession::doControlJob(const std::string& name, const json::object& parameters,
                                   CompletionCallback onJobDone, const json::array& stopConditions,
                                   const json::object& metaData, const JobOptions& options,
                                   AbstractMeasurementJob* job)
{
    startJob(
        name, parameters,
        [onJobDone = std::move(onJobDone)](const json::object& jobDone, const std::optional<std::string>&) {
            onJobDone(json::object(jobDone));
        },
        stopConditions, metaData, options, job, nullptr);
}

void LinkJsonSession::startJob(const std::string& name, const json::object& parameters, JobDoneCallback onJobDone,
                               const json::array& stopConditions, const json::object& metaData,
                               const JobOptions& options, AbstractMeasurementJob* job, const BlockingCall* call,
                               std::shared_ptr<LateJobStart> lateStart, json::string* takenRunId)
{
    const json::string requestId = makeRequestId();
    // Known to the run's caller before its entry is, so that every way out of the run ends its note.
    if (takenRunId != nullptr) {
        *takenRunId = requestId;
    }
    // Interrupted before its start leaves, the call is cancelled: the run is not started.
    if (call != nullptr && CallInterruption::stopDue()) {
        cancelBlockingCall(*call);
    }
    std::optional<CancellationReason> cancelled;
    {
        // The entry exists before the request leaves, so that the reply always finds it.
        std::lock_guard lock(pendingJobDoneMutex);
        if (call != nullptr) {
            cancelled = cancelledSince(*call);
        }
        if (!cancelled) {
            PendingJobDone run{std::move(onJobDone), job};
            run.call = call != nullptr ? call->id : 0;
            run.lateStart = std::move(lateStart);
            run.takenIntoItsJob = takenRunId != nullptr;
            run.startReplyAwaited = true;
            pendingJobDones.insert_or_assign(requestId, std::move(run));
        }
    }
    if (cancelled) {
        onJobDone(makeCancelledJobDone(requestId, PendingJobDone{nullptr, job}, *cancelled), std::nullopt);
        return;
    }
    try {
        json::object request =
            makeJobRequestObject("/job/start", name, parameters, stopConditions, metaData, options);
        request["request_id"] = requestId;
        SendingSteps steps;
        steps.call = call;
        if (const SendTicket ticket = handOverRequest(
                requestId, serializeOutgoingJson(request),
                [this, requestId](const json::object& reply) { handleJobStartReply(requestId, reply); }, steps)) {
            startAnswerWait(requestTimeout(), [this, requestId, ticket](AnswerWait wait) {
                lookAtJobStartWait(requestId, ticket, wait);
            });
        } else {
            // A cancellation that took the run before its start could leave kept its late start: no reply comes.
            std::lock_guard lock(pendingJobDoneMutex);
            lateStarts.erase(requestId);
        }
    } catch (...) {
        // A start that cannot be sent, or timed, for want of memory waits for
        // nothing: its entries go uncalled, since they point to a job its caller may let go.
        takePendingRequest(requestId);
        takePendingJobDone(requestId, cancellingRoad);
        throw;
    }
}

void LinkJsonSession::handleJobStartReply(const json::string& requestId, const json::object& reply)
{
    const auto started = readJobStartReply(reply);
    if (!started) {
        completePendingJobDone(requestId, makeFailedStartJobDone(requestId, started.error()));
        return;
    }
    std::optional<std::string> checkNow;
    bool givenUp = false;
    // A JOB_DONE that came before it, whose turn has come: the reply ends the run with it, or drops it.
    std::optional<PendingJobDone> endsNow;
    std::optional<std::string> dropped;
    {
        // Under the job-done lock: the entry, and with it the job, cannot be completed meanwhile.
        std::lock_guard lock(pendingJobDoneMutex);
        const auto entry = pendingJobDones.find(requestId);
        if (entry == pendingJobDones.end()) {
            // A run given up as its reply came, before its request was taken out with it.
            givenUp = lateStarts.contains(requestId);
        } else {
            PendingJobDone& run = entry->second;
            // Come: the run, if it is given up, waits for no start reply.
            run.lateStart.reset();
            run.startReplyAwaited = false;
            if (started->has_value()) {
                run.jobId = (*started)->job_id;
                if (run.job != nullptr) {
                    run.job->setLastJobInfo(**started);
                }
                if (isKnownJobId(run.jobId)) {
                    checkNow = std::exchange(run.checkOnceKnown, std::nullopt);
                }
            }
            if (judgeEarlyJobDone(requestId, run, started->has_value(), dropped)) {
                noteTaken(requestId, run, jobDonesTurn);
                endsNow = std::move(run);
                pendingJobDones.erase(entry);
            }
        }
    }
    if (givenUp) {
        takeLateStart(requestId, reply);
        return;
    }
    if (endsNow) {
        endRun(requestId, std::move(*endsNow), RunEnd{}, jobDonesTurn);
    }
    if (dropped) {
        std::cerr << "dropped a message from the workstation: " << *dropped << std::endl;
        checkAwaitedJobs(*dropped);
    }
    // A message dropped before the id was known may have been the job's JOB_DONE.
    if (checkNow) {
        beginJobCheck((*started)->job_id, *checkNow);
    }
}

void LinkJsonSession::lookAtJobStartWait(const json::string& requestId, SendTicket ticket, AnswerWait wait)
{
    if (!awaitsReply(requestId)) {
        return;
    }
    if (const auto lookIn = nextLook(wait, ticket)) {
        timers->startTimeout(*lookIn,
                             [this, requestId, ticket, wait] { lookAtJobStartWait(requestId, ticket, wait); });
        return;
    }
    handleJobStartTimeout(requestId);
}

void LinkJsonSession::handleJobStartTimeout(const json::string& requestId)
{
    PendingRequest start;
    std::optional<PendingJobDone> run;
    {
        // The request, the run and its late start in one step, so that a
        // reply coming now finds the request, which it answers, or the late start.
        std::lock_guard lock(pendingJobDoneMutex);
        // Gone once the reply has come or the request has ended otherwise.
        start = takeAnsweredRequest(requestId);
        if (!start.callback) {
            return;
        }
        if (const auto entry = pendingJobDones.find(requestId);
            entry != pendingJobDones.end() && entry->second.lateStart) {
            noteTaken(requestId, entry->second, startsEnd);
            run = std::move(entry->second);
            pendingJobDones.erase(entry);
            // Ended by the time-out, not by an end that came first (the connection's, which brings no reply).
            if (!run->end) {
                keepLateStart(requestId, *run, start.ticket);
            }
        }
    }
    const CompletionCallback callback = std::move(start.callback);
    // Once its late start is kept, so that a start taken back keeps none.
    withdrawUnanswered(requestId, start);
    const json::object error = ErrorFactory::makeJsonError<ErrorCodeEnum::OPERATION_TIMED_OUT>();
    if (!run) {
        // A start that no job takes a late id for fails as a request that timed out.
        callback(makeFailedReply(requestId, error));
        return;
    }
    // The job may have been created: the run ends with its outcome unknown, and a late reply gives it its id.
    endRun(requestId, std::move(*run),
           RunEnd{makeTimedOutStartJobDone(requestId, error), std::nullopt,
                  ErrorFactory::makeError<ErrorCodeEnum::OPERATION_TIMED_OUT>()},
           startsEnd);
}

void LinkJsonSession::keepLateStart(const json::string& requestId, PendingJobDone& run,
                                    std::optional<SendTicket> ticket)
{
    if (!run.lateStart) {
        return;
    }
    if (!ticket) {
        std::lock_guard lock(pendingRequestMutex);
        const auto entry = pendingRequests.find(requestId);
        ticket = entry != pendingRequests.end() ? entry->second.ticket : 0;
    }
    lateStarts.insert_or_assign(requestId, std::move(run.lateStart));
    // As long as the start request itself would have waited for its reply,
    // and no less from now: the line's time to carry it does not count, the
    // workstation's does.
    startAnswerWait(requestTimeout(), [this, requestId, ticket = *ticket](AnswerWait wait) {
        lookAtLateStart(requestId, ticket, wait);
    });
}

void LinkJsonSession::lookAtLateStart(const json::string& requestId, SendTicket ticket, AnswerWait wait)
{
    {
        std::lock_guard lock(pendingJobDoneMutex);
        if (!lateStarts.contains(requestId)) {
            return;
        }
    }
    if (const auto lookIn = nextLook(wait, ticket)) {
        timers->startTimeout(*lookIn, [this, requestId, ticket, wait] { lookAtLateStart(requestId, ticket, wait); });
        return;
    }
    std::lock_guard lock(pendingJobDoneMutex);
    lateStarts.erase(requestId);
}

bool LinkJsonSession::takeLateStart(const json::string& requestId, const json::object& reply)
{
    std::shared_ptr<LateJobStart> lateStart;
    {
        std::lock_guard lock(pendingJobDoneMutex);
        const auto found = lateStarts.find(requestId);
        if (found == lateStarts.end()) {
            return false;
        }
        lateStart = std::move(found->second);
        lateStarts.erase(found);
    }
    // A start that failed, or whose reply cannot be read, leaves the job without an id.
    std::optional<std::string> jobId;
    try {
        if (const auto started = readJobStartReply(reply); started && started->has_value()) {
            jobId = std::move((*started)->job_id);
        }
    } catch (...) {
        return true;
    }
    if (jobId && isKnownJobId(*jobId)) {
        lateStart->takeJobId(std::move(*jobId));
    }
    return true;
}

ErrorObject LinkJsonSession::checkJobParameters(AbstractMeasurementJob& job)
{
    const BlockingCallScope scope(*this);
    return checkJobParameters(job, job.takeRequest());
}

ErrorObject LinkJsonSession::checkJobParameters(AbstractMeasurementJob& job, const JobRequest& request)
{
    const BlockingCallScope scope(*this);
    return readCheckParametersReply(
        sendRequest(makeJobRequestObject("/job/check_parameters", job.getJobName(), request.parameters,
                                         request.stopConditions, request.metaData, request.options)));
}

ErrorObject LinkJsonSession::sendStop(QueueStopModeEnum queueStopMode)
{
    if (transport == nullptr || !transportEstablished) {
        return ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_NOT_ESTABLISHED>();
    }
    std::string text = R"({"do":"/stop"})";
    if (queueStopMode == QueueStopModeEnum::QUEUE_STOP_MODE_FLUSH) {
        text = R"({"do":"/stop","queue":"flush"})";
    } else if (queueStopMode == QueueStopModeEnum::QUEUE_STOP_MODE_CONTINUE) {
        text = R"({"do":"/stop","queue":"continue"})";
    }
    // Nothing waits for an answer; the caller learns only whether the stop left.
    if (!transport->send(text)) {
        return ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_BROKEN>();
    }
    return {};
}

class LinkJsonSession::JobListEntryRequest {
public:
    JobListEntryRequest(LinkJsonSession& session, const json::string& requestId, const std::string& jobId)
        : session(session), requestId(requestId)
    {
        std::lock_guard lock(session.jobListEntryMutex);
        session.jobListEntryRequests.emplace(this->requestId, jobId);
        session.jobListEntryRequestCount.fetch_add(1, std::memory_order_relaxed);
    }
    ~JobListEntryRequest()
    {
        std::lock_guard lock(session.jobListEntryMutex);
        session.jobListEntryRequests.erase(requestId);
        session.jobListEntryRequestCount.fetch_sub(1, std::memory_order_relaxed);
    }
    JobListEntryRequest(const JobListEntryRequest&) = delete;
    JobListEntryRequest& operator=(const JobListEntryRequest&) = delete;

private:
    LinkJsonSession& session;
    const std::string requestId;
};

bool LinkJsonSession::dispatchJobListEntries(const std::string& text)
{
    std::map<std::string, std::string> requests;
    {
        std::lock_guard lock(jobListEntryMutex);
        requests = jobListEntryRequests;
    }
    std::optional<FilteredJobList> filtered;
    try {
        filtered = filterJobList(text, requests);
    } catch (const std::bad_alloc&) {
        // The road of a JSON document then meets the same shortage, as for any message.
        return false;
    }
    if (!filtered) {
        return false;
    }
    handleDroppingFailures([&] { handleReply(std::move(filtered->reply)); });
    return true;
}

ErrorObject LinkJsonSession::waitForJobToFinish(AbstractMeasurementJob& job)
{
    const BlockingCallScope scope(*this);
    // The wait reports its failures to its caller alone: it writes nothing into
    // the job, whose information belongs to the job's runs.
    const std::string jobId = job.getLastJobId();
    if (!isKnownJobId(jobId)) {
        return unknownJobError(jobId);
    }
    // Inside a callback only an end that has come is waited for: any other comes behind the callback.
    const bool inCallback = endWouldComeBehindCallback();
    if (inCallback && !jobEndHasCome(job, jobId)) {
        return endComesBehindCallback();
    }

    // Shared with the watch, which a JOB_DONE may end while this call is still under way.
    auto outcome = std::make_shared<std::promise<ErrorObject>>();
    auto finished = outcome->get_future();
    const json::string requestId = makeRequestId();
    // Ended once, by whatever takes it out of jobEndWatches: a JOB_DONE naming
    // the job, readable or not, the end of a run of the job, a check that finds
    // the job ended, or a cancellation. The job list then tells the wait
    // nothing more: its request is taken back, so that the wait ends now,
    // not once the list comes (a slow workstation, no time limit).
    const auto watch = std::make_shared<JobEndWatch>([this, outcome, requestId](const ErrorObject& error) {
        outcome->set_value(error);
        completePendingRequest(requestId,
                               makeFailedReply(requestId, ErrorFactory::makeJsonError<ErrorCodeEnum::STOPPED_MANUALLY>()));
    });

    // In place before the list is asked for, so that a JOB_DONE arriving
    // meanwhile still ends the wait; gone on every way out.
    struct Registration {
        LinkJsonSession& session;
        const std::shared_ptr<JobEndWatch>& watch;
        ~Registration() { session.removeJobEndWatch(watch); }
    };
    if (const auto cancelled = addJobEndWatch(watch, jobId, scope.call())) {
        return cancellationError(*cancelled);
    }
    const Registration registration{*this, watch};

    // Only the job's own entry is read, and only it is built: another job's
    // cannot fail this wait, and a list of many costs its text, not its entries.
    const JobListEntryRequest entryRequest(*this, requestId, jobId);
    // A list asked for once the watch has ended does not leave: the watch takes back only one already asked for.
    SendingSteps listing;
    const auto watchEnded = [&finished] { return finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    listing.beforeSending = [&watchEnded]() -> std::optional<ErrorObject> {
        if (watchEnded()) {
            return ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>();
        }
        return std::nullopt;
    };
    // One the watch's end took as it was handed over, before its ticket was
    // noted, is taken back now that the ticket is known.
    listing.onSent = [&](SendTicket ticket) {
        if (watchEnded()) {
            withdrawUnanswered(requestId, PendingRequest{{}, 0, ticket});
        }
    };
    const auto listed = readJobListEntry(
        sendRequestThen(requestId, json::object{{"do", "/job/list"}, {"exclude_finished", false}}, requestTimeout(),
                        listing),
        jobId);
    // What the list tells ends the wait, unless an end reached the wait first
    // (its job's JOB_DONE as the list was out, a cancel, the connection's
    // end): the wait then ends with that (endWaitWith).
    std::optional<ErrorObject> told;
    if (!listed) {
        told = listed.error();
    } else if (listed->unreadable) {
        // An entry that cannot be read ends the wait as a JOB_DONE that cannot be read ends a run.
        told = *listed->unreadable;
    } else if (!listed->entry) {
        told = unknownJobError(jobId);
    } else {
        const JobInfo& entry = *listed->entry;
        // A run of this session ends the wait once its job holds its end, which the
        // list may tell before: the wait then waits for that run.
        const bool running = isRunningJob(jobId);
        // Only an end ends the wait; a state this side does not know reads as UNKNOWN and is none.
        if (entry.status == JobStatusEnum::FINISHED && !running) {
            told = entry.error;
        } else if ((entry.status == JobStatusEnum::FAILED || entry.status == JobStatusEnum::DELETED) && !running) {
            told = entry.error.code != ErrorCodeEnum::NONE ? entry.error : failedWithoutAnError(jobId, entry.status);
        } else if (!running) {
            // The workstation sends a job's JOB_DONE to the connection that started it only.
            // Told by the checks' answers, which come behind the callback.
            if (inCallback) {
                return endComesBehindCallback();
            }
            beginWaitCheck(jobId, &scope.call());
        }
    }
    if (told) {
        if (auto end = endWaitWith(watch, std::move(*told))) {
            return *end;
        }
    }
    // Interrupted, the call's cancellation ends the watch; interrupted as the
    // end came, the call ends as interrupted all the same.
    if (CallInterruption::awaitFuture(finished, [&] { cancelBlockingCall(scope.call()); })) {
        return ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>();
    }
    return finished.get();
}

std::expected<JobInfo, ErrorObject> LinkJsonSession::getJobInfo(AbstractMeasurementJob& job)
{
    const BlockingCallScope scope(*this);
    const std::string jobId = job.getLastJobId();
    if (!isKnownJobId(jobId)) {
        return std::unexpected(unknownJobError(jobId));
    }
    const json::object reply = sendRequest(json::object{{"do", "/job/info"}, {"job_id", jobId}});
    return readJobInfoReply(reply, jobId);
}

std::expected<std::vector<JobInfo>, ErrorObject> LinkJsonSession::getJobInfoList(bool excludeFinished)
{
    const BlockingCallScope scope(*this);
    const json::object reply = sendRequest(json::object{{"do", "/job/list"}, {"exclude_finished", excludeFinished}});
    // Read an entry at a time, the caller's stop (Ctrl-C, a cancel, a
    // disconnect) heard between two; a connection lost once the list came takes nothing from it.
    const CallInterruption stops([&] { return stoppedByCallerSince(scope.call()); }, nullptr,
                                 CallInterruption::Outer::ASKED);
    return inputWork([&] { return readJobListReply(reply); });
}

std::expected<std::shared_ptr<DataSet>, ErrorObject> LinkJsonSession::getJobResultData(AbstractMeasurementJob& job)
{
    const BlockingCallScope scope(*this);
    return outOfMemoryAsError([&] { return fetchJobResultData(job); });
}

std::expected<std::shared_ptr<DataSet>, ErrorObject> LinkJsonSession::fetchJobResultData(AbstractMeasurementJob& job)
{
    const BlockingCallScope scope(*this);
    // The run's id and options in one step: another thread may begin the next run meanwhile.
    const LastRun run = job.getLastRun();
    const std::string& jobId = run.jobId;
    if (!isKnownJobId(jobId)) {
        return std::unexpected(unknownJobError(jobId));
    }
    if (run.options.discard_result_data) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::RESULT_DATA_DISCARDED>());
    }
    // Each part of the reply goes once it is taken: the result takes its header
    // from the list, the list goes once the result is found, the result's
    // header JSON once it is read, and the column header then moves into the
    // dataset, so that a header of many entries is held once.
    Resource result;
    {
        auto found = findJobResult(jobId);
        if (!found) {
            return std::unexpected(std::move(found.error()));
        }
        if (!*found) {
            return std::unexpected(
                ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("job result resource", "job_id", jobId));
        }
        result = std::move(**found);
    }
    auto header = readJobResultHeader(result);
    result.header.reset();
    if (!header) {
        return std::unexpected(std::move(header.error()));
    }
    if (auto* dc = std::get_if<DcResultHeader>(&header->data); dc != nullptr && !dc->columns.columns.empty()) {
        // Decoded while it arrives: each column goes straight into its track.
        const auto tracks = std::make_shared<DcTracksDownloadSink>(dc->columns.columns.size());
        bool received = false;
        if (auto error = downloadFullResource(result, tracks, 0, received); error.code != ErrorCodeEnum::NONE) {
            return std::unexpected(std::move(error));
        }
        if (tracks->holdsDeclaredRows()) {
            return std::make_shared<DcDataset>(std::move(dc->columns), header->jobInfo, tracks->takeTracks());
        }
        // A payload of another length than declared: its columns lie elsewhere.
        const std::string payload = tracks->takeBytes();
        return std::make_shared<DcDataset>(bytesOf(payload), std::move(dc->columns), header->jobInfo);
    }
    std::string payload;
    if (auto error = retrieveFullResource(result, payload, 0); error.code != ErrorCodeEnum::NONE) {
        return std::unexpected(std::move(error));
    }
    if (auto* dc = std::get_if<DcResultHeader>(&header->data)) {
        return std::make_shared<DcDataset>(bytesOf(payload), std::move(dc->columns), header->jobInfo);
    }
    auto& eis = std::get<EisResultHeader>(header->data);
    // The waves' layout follows the version: without the workstation's word for it, the payload is not read.
    const auto protocolVersion = getWorkstationProtocolVersion();
    if (!protocolVersion) {
        return std::unexpected(protocolVersion.error());
    }
    // Cancelled meanwhile, the call ends with its cancellation rather than a result.
    if (const auto cancelled = cancelledSince(scope.call())) {
        return std::unexpected(cancellationError(*cancelled));
    }
    // A negative version is none of the older ones.
    const auto version = static_cast<std::uint64_t>(*protocolVersion);
    return resultHeldAsDeclared(
        std::make_shared<EisDataset>(bytesOf(payload), std::move(eis.columns), eis.numberOfRows, header->jobInfo, version),
        version);
}
