// The one end of each run and each wait for a job's end: written once, by the
// first road that reaches it, and read by every road that comes after it,
// which then only carries it on.
//
// The roads that write a run's end as they reach the session, ending the run
// later in their turn on the delivery thread, behind the messages before
// them: its JOB_DONE and a job check's answer (storeJobDone,
// storeJobStateAnswer, on the transport's thread), the start reply that shows
// a JOB_DONE come before it to be the run's (judgeEarlyJobDone), and the
// connection's end as the transport reports it (writeConnectionEnd). The
// roads that end a run at once, writing its end where none came first: a
// failed start reply, the start's time-out, a cancel, a disconnect, an
// interruption. Every one of them takes the run out under pendingJobDoneMutex
// (noteTaken) and ends it through endRun, which takes the run's own end where
// one was written. A JOB_DONE that comes before its run's start reply is no
// end until that reply shows whose it is: a road that ends the run before
// ends it with its own.
//
// A wait for a job's end (a watch of waitForJobToFinish) has its end written
// as the run's is: by its job's JOB_DONE or a check's answer as they come, by
// the end of a run of this session of its job as that end is written (held by
// that run where its caller takes it into the job: the wait then ends once
// the job holds it, endTakenRun), by the connection's end, by its job list,
// by a cancel or an interruption. Written under waiterMutex, taken inside
// pendingJobDoneMutex where a run's end goes with it, so that no road finds a
// run's end written and its waits without it.
#include "link_json_session.hpp"

#include <algorithm>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value_from.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/jsonfields.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_reply.hpp"
#include "ostrel_link_json/jobs/measurementjob.hpp"

namespace json = boost::json;

namespace {

constexpr const char* unreadableJobDoneReason = "its JOB_DONE could not be read";

// What a JOB_DONE whose job information cannot be read ends its run with: the
// run's job, or the one it names where the run's is not known yet, FAILED.
json::object unreadableJobDone(const json::string& requestId, std::string jobId, const json::string* named,
                               const ErrorObject& failure)
{
    if (jobId.empty() && named != nullptr) {
        jobId = JsonFields::view(*named);
    }
    const json::value error = json::value_from(failure);
    json::object jobInfo{
        {"job_id", std::move(jobId)}, {"status", "FAILED"}, {"status_detail", "RUNTIME_ERROR"}, {"error", error}};
    return json::object{
        {"type", "JOB_DONE"}, {"error", error}, {"request_id", requestId}, {"job_info", std::move(jobInfo)}};
}

// Whether a run's end that came as a JOB_DONE names that job, or no job; one
// made up for a JOB_DONE that could not be read names the job that one named.
bool endNamesJob(const LinkJsonSession::RunEnd& end, std::string_view jobId)
{
    const json::string* named = namedJobId(end.jobDone);
    return named == nullptr || JsonFields::view(*named) == jobId || (end.rebuiltBecause && named->empty());
}

// A JOB_DONE under a run's start request whose run's job is not known yet: its
// start reply has yet to show whose it is.
bool awaitsItsJudge(const LinkJsonSession::PendingJobDone& run)
{
    return run.startReplyAwaited && !isKnownJobId(run.jobId);
}

// Keeps a JOB_DONE that came before its run's start reply, unless one naming
// the same job came before it, or the run keeps as many as it may: the one kept
// for its job, if any.
LinkJsonSession::EarlyJobDone* keepEarly(std::vector<LinkJsonSession::EarlyJobDone>& early,
                                         const json::string* named, const LinkJsonSession::RunEnd& end)
{
    std::optional<std::string> job;
    if (named != nullptr) {
        job = JsonFields::view(*named);
    }
    const auto kept = std::ranges::find(early, job, &LinkJsonSession::EarlyJobDone::named);
    if (kept != early.end()) {
        return &*kept;
    }
    if (early.size() == LinkJsonSession::maxEarlyJobDones) {
        return nullptr;
    }
    return &early.emplace_back(LinkJsonSession::EarlyJobDone{std::move(job), end});
}

} // namespace

std::optional<LinkJsonSession::CancellationReason>
LinkJsonSession::addJobEndWatch(std::shared_ptr<JobEndWatch> watch, std::string jobId, const BlockingCall& call)
{
    std::lock_guard runs(pendingJobDoneMutex);
    std::lock_guard lock(waiterMutex);
    if (const auto cancelled = cancelledSince(call)) {
        return cancelled;
    }
    WatchedJob watched{std::move(jobId), call.id};
    for (const auto& [requestId, run] : pendingJobDones) {
        if (run.end && run.end->isTheJobs() && run.jobId == watched.jobId) {
            watched.end = run.end->error;
            if (run.takenIntoItsJob) {
                watched.heldBy = requestId;
            }
            break;
        }
    }
    // The caller of a run that ended with its job's end takes it into the job now.
    if (!watched.written()) {
        const auto taking = std::ranges::find(runsTakingTheirEnd, watched.jobId, &decltype(runsTakingTheirEnd)::value_type::second);
        if (taking != runsTakingTheirEnd.end()) {
            watched.heldBy = taking->first;
        }
    }
    jobEndWatches.insert_or_assign(std::move(watch), std::move(watched));
    return std::nullopt;
}

void LinkJsonSession::removeJobEndWatch(const std::shared_ptr<JobEndWatch>& watch)
{
    std::lock_guard lock(waiterMutex);
    jobEndWatches.erase(watch);
}

void LinkJsonSession::storeJobDone(const json::object& message)
{
    const json::string* requestId = JsonFields::findString(message, "request_id");
    if (requestId == nullptr) {
        return;
    }
    auto end = readJobDone(message);
    const json::string* named = namedJobId(message);
    const ErrorObject error =
        end ? end->error : ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(end.error());
    std::string runJobId;
    {
        std::lock_guard lock(pendingJobDoneMutex);
        const auto found = pendingJobDones.find(*requestId);
        if (found != pendingJobDones.end()) {
            PendingJobDone& run = found->second;
            // One naming another job than the run's is no end of it (takeRunInItsTurn).
            if (named != nullptr && isKnownJobId(run.jobId) && JsonFields::view(*named) != run.jobId) {
                return;
            }
            RunEnd asItCame = end ? RunEnd{std::move(end->message), std::nullopt, error, EndTurn::JOB_DONE}
                                  : RunEnd{unreadableJobDone(*requestId, run.jobId, named, error),
                                           unreadableJobDoneReason, error, EndTurn::JOB_DONE};
            if (awaitsItsJudge(run)) {
                keepEarly(run.early, named, asItCame);
                return;
            }
            writeRunEnd(*requestId, run, std::move(asItCame));
            runJobId = run.jobId;
        }
    }
    if (named != nullptr && JsonFields::view(*named) != runJobId) {
        writeWatchEnds(std::string(JsonFields::view(*named)), error);
    }
}

void LinkJsonSession::writeRunEnd(const json::string& requestId, PendingJobDone& run, RunEnd end)
{
    if (run.end) {
        return;
    }
    run.end = std::move(end);
    if (!isKnownJobId(run.jobId)) {
        return;
    }
    std::lock_guard lock(waiterMutex);
    for (auto& [watch, watched] : jobEndWatches) {
        if (watched.jobId != run.jobId || watched.written()) {
            continue;
        }
        watched.end = run.end->error;
        if (run.takenIntoItsJob) {
            watched.heldBy = requestId;
        }
    }
}

void LinkJsonSession::writeWatchEnds(const std::string& jobId, const ErrorObject& error)
{
    std::lock_guard lock(waiterMutex);
    for (auto& [watch, watched] : jobEndWatches) {
        if (watched.jobId == jobId && !watched.written()) {
            watched.end = error;
        }
    }
}

void LinkJsonSession::writeConnectionEnd(CancellationReason reason)
{
    std::lock_guard runs(pendingJobDoneMutex);
    for (auto& [requestId, run] : pendingJobDones) {
        if (!run.end) {
            run.end = cancelledEnd(requestId, run, reason);
        }
    }
    std::lock_guard lock(waiterMutex);
    for (auto& [watch, watched] : jobEndWatches) {
        if (!watched.written()) {
            watched.end = cancellationError(reason);
        }
    }
}

bool LinkJsonSession::judgeEarlyJobDone(const json::string& requestId, PendingJobDone& run, bool replyNamesAJob,
                                        std::optional<std::string>& dropped)
{
    std::vector<EarlyJobDone> early = std::exchange(run.early, {});
    // The first that names the run's job, or, where the reply names none, the first.
    const auto own = std::ranges::find_if(
        early, [&](const EarlyJobDone& kept) { return !replyNamesAJob || endNamesJob(kept.end, run.jobId); });
    for (auto other = early.begin(); other != early.end() && !dropped; ++other) {
        if (other != own && other->turnHad) {
            dropped = "a JOB_DONE under the request of job '" + run.jobId + "' names job '" +
                      std::string(JsonFields::view(*namedJobId(other->end.jobDone))) + "'";
        }
    }
    if (own == early.end()) {
        return false;
    }
    RunEnd end = std::move(own->end);
    // One made up for a JOB_DONE that could not be read names the run's job, as it would have after the reply.
    if (json::object* jobInfo = end.jobDone["job_info"].if_object();
        end.rebuiltBecause && jobInfo != nullptr && (*jobInfo)["job_id"] == "") {
        (*jobInfo)["job_id"] = run.jobId;
    }
    writeRunEnd(requestId, run, std::move(end));
    return own->turnHad;
}

std::optional<LinkJsonSession::PendingJobDone>
LinkJsonSession::takeRunInItsTurn(const json::string& requestId, const json::object& message, const RunEnd& asEarly,
                                  bool& leftToItsStartReply, std::optional<std::string>& namesAnother)
{
    const json::string* named = namedJobId(message);
    std::lock_guard lock(pendingJobDoneMutex);
    const auto found = pendingJobDones.find(requestId);
    if (found == pendingJobDones.end()) {
        return std::nullopt;
    }
    const std::string& runJobId = found->second.jobId;
    if (named != nullptr && isKnownJobId(runJobId) && JsonFields::view(*named) != runJobId) {
        namesAnother = "a JOB_DONE under the request of job '" + runJobId + "' names job '" +
                       std::string(JsonFields::view(*named)) + "'";
        return std::nullopt;
    }
    if (awaitsItsJudge(found->second)) {
        if (EarlyJobDone* early = keepEarly(found->second.early, named, asEarly)) {
            early->turnHad = true;
        }
        leftToItsStartReply = true;
        return std::nullopt;
    }
    noteTaken(requestId, found->second, jobDonesTurn);
    PendingJobDone taken = std::move(found->second);
    pendingJobDones.erase(found);
    return taken;
}

std::optional<LinkJsonSession::PendingJobDone> LinkJsonSession::takePendingJobDone(const json::string& requestId,
                                                                                   EndingRoad road)
{
    std::lock_guard lock(pendingJobDoneMutex);
    const auto entry = pendingJobDones.find(requestId);
    if (entry == pendingJobDones.end()) {
        return std::nullopt;
    }
    noteTaken(requestId, entry->second, road);
    PendingJobDone taken = std::move(entry->second);
    pendingJobDones.erase(entry);
    return taken;
}

void LinkJsonSession::noteTaken(const json::string& requestId, PendingJobDone& run, EndingRoad road)
{
    // Noted before the entry goes, so that the job is never seen neither
    // running nor taking its end; a note that cannot be made leaves the entry.
    if (run.end && run.end->turn != EndTurn::NONE && run.end->turn != road.turn) {
        runsEndedBeforeTheirTurn.insert_or_assign(
            requestId, EndedBeforeItsTurn{run.jobId, run.end->turn == EndTurn::JOB_CHECK, run.end->toTell});
    }
    // Its caller ends the waits for the job once the job holds the job's end; the connection's end reaches them itself.
    if (run.takenIntoItsJob && isKnownJobId(run.jobId) && (run.end ? run.end->isTheJobs() : road.tellsTheJobsEnd)) {
        runsTakingTheirEnd.insert_or_assign(requestId, run.jobId);
        run.takingItsEnd = true;
    }
}

LinkJsonSession::RunEnd LinkJsonSession::cancelledEnd(const json::string& requestId, const PendingJobDone& run,
                                                      CancellationReason reason)
{
    return RunEnd{makeCancelledJobDone(requestId, run, reason), std::nullopt, cancellationError(reason)};
}

std::string LinkJsonSession::endRun(const json::string& requestId, PendingJobDone run, RunEnd end, EndingRoad road)
{
    const bool itsOwn = run.end.has_value();
    if (itsOwn) {
        end = std::move(*run.end);
    }
    run.callback(end.jobDone, end.rebuiltBecause);
    if (!isKnownJobId(run.jobId)) {
        return {};
    }
    // Its caller ends the waits once the job holds the end (endTakenRun); the connection's end reaches them itself.
    if (!run.takingItsEnd && (itsOwn ? end.isTheJobs() : road.tellsTheJobsEnd)) {
        endJobEndWatches(run.jobId, end.error, requestId);
    }
    return run.jobId;
}

void LinkJsonSession::endJobEndWatches(const std::string& jobId, const ErrorObject& error, const json::string& byRun)
{
    std::map<std::shared_ptr<JobEndWatch>, WatchedJob> ended;
    {
        std::lock_guard lock(waiterMutex);
        for (auto watched = jobEndWatches.begin(); watched != jobEndWatches.end();) {
            const WatchedJob& w = watched->second;
            if (w.jobId == jobId && (w.heldBy.empty() || w.heldBy == byRun)) {
                ended.insert(jobEndWatches.extract(watched++));
            } else {
                ++watched;
            }
        }
    }
    for (const auto& [watch, watched] : ended) {
        (*watch)(watched.end && watched.heldBy.empty() ? *watched.end : error);
    }
}

void LinkJsonSession::endTakenRun(const json::string& requestId, const AbstractMeasurementJob& job)
{
    // Taken out in the same step as the run's note goes, so that no road finds the run gone and the waits without it.
    std::map<std::shared_ptr<JobEndWatch>, WatchedJob> held;
    {
        std::lock_guard lock(pendingJobDoneMutex);
        if (const auto pending = pendingJobDones.find(requestId); pending != pendingJobDones.end()) {
            // Given up before its end came: that end ends the waits when it comes.
            pending->second.takenIntoItsJob = false;
            return;
        }
        const auto taken = runsTakingTheirEnd.find(requestId);
        if (taken == runsTakingTheirEnd.end()) {
            return;
        }
        runsTakingTheirEnd.erase(taken);
        std::lock_guard watches(waiterMutex);
        for (auto watched = jobEndWatches.begin(); watched != jobEndWatches.end();) {
            if (watched->second.heldBy == requestId) {
                held.insert(jobEndWatches.extract(watched++));
            } else {
                ++watched;
            }
        }
    }
    if (held.empty()) {
        return;
    }
    std::optional<ErrorObject> holds;
    try {
        holds = job.getLastJobInfoSnapshot().error;
    } catch (const std::bad_alloc&) {
        // The end as it was written, where it was.
    }
    for (const auto& [watch, watched] : held) {
        (*watch)(holds ? *holds : watched.end.value_or(ErrorFactory::makeError<ErrorCodeEnum::OUT_OF_MEMORY>()));
    }
}

std::optional<ErrorObject> LinkJsonSession::endWaitWith(const std::shared_ptr<JobEndWatch>& watch, ErrorObject told)
{
    std::lock_guard lock(waiterMutex);
    const auto watched = jobEndWatches.find(watch);
    if (watched == jobEndWatches.end() || !watched->second.heldBy.empty()) {
        return std::nullopt;
    }
    ErrorObject end = watched->second.end ? std::move(*watched->second.end) : std::move(told);
    jobEndWatches.erase(watched);
    return end;
}

void LinkJsonSession::tellEndsBeforeTheirTurn(const std::string& jobId)
{
    std::vector<std::pair<json::string, json::object>> told;
    {
        std::lock_guard lock(pendingJobDoneMutex);
        for (auto ended = runsEndedBeforeTheirTurn.begin(); ended != runsEndedBeforeTheirTurn.end();) {
            if (!ended->second.byCheck || ended->second.jobId != jobId) {
                ++ended;
                continue;
            }
            if (ended->second.toTell) {
                told.emplace_back(ended->first, std::move(*ended->second.toTell));
            }
            ended = runsEndedBeforeTheirTurn.erase(ended);
        }
    }
    for (const auto& [requestId, jobDone] : told) {
        // Its own JOB_DONE, should it come after all, tells the handlers nothing more.
        noteJobDoneTold(requestId);
        callEventHandlers(EventTypeEnum::JOB_DONE, jobDone);
    }
}

bool LinkJsonSession::takeEndedBeforeItsTurn(const json::string& requestId)
{
    std::lock_guard lock(pendingJobDoneMutex);
    return runsEndedBeforeTheirTurn.erase(requestId) != 0;
}

void LinkJsonSession::noteJobDoneTold(const json::string& requestId)
{
    std::lock_guard lock(pendingJobDoneMutex);
    if (jobDonesTold.size() == maxJobDonesTold) {
        jobDonesTold.pop_front();
    }
    jobDonesTold.push_back(requestId);
}

bool LinkJsonSession::takeJobDoneTold(const json::string& requestId)
{
    std::lock_guard lock(pendingJobDoneMutex);
    const auto told = std::find(jobDonesTold.begin(), jobDonesTold.end(), requestId);
    if (told == jobDonesTold.end()) {
        return false;
    }
    jobDonesTold.erase(told);
    return true;
}

bool LinkJsonSession::endUnreadableJobDone(const json::string& requestId, const json::object& message,
                                          const std::string& fault, std::optional<std::string>& namesAnother)
{
    const ErrorObject failure = ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(fault);
    // A JOB_DONE that names its job still ends the waits for that job.
    const json::string* named = namedJobId(message);
    bool leftToItsStartReply = false;
    const RunEnd asEarly{unreadableJobDone(requestId, {}, named, failure), unreadableJobDoneReason, failure,
                         EndTurn::JOB_DONE};
    auto run = takeRunInItsTurn(requestId, message, asEarly, leftToItsStartReply, namesAnother);
    if (leftToItsStartReply || namesAnother) {
        return leftToItsStartReply;
    }
    std::string runJobId;
    if (run) {
        RunEnd end{unreadableJobDone(requestId, run->jobId, named, failure), unreadableJobDoneReason, failure,
                   EndTurn::JOB_DONE};
        runJobId = endRun(requestId, std::move(*run), std::move(end), jobDonesTurn);
    }
    if (named != nullptr && JsonFields::view(*named) != runJobId) {
        endJobEndWatches(std::string(JsonFields::view(*named)), failure);
    }
    return run.has_value();
}
