#include "measurementjob.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_json.hpp"
#include "ostrel_link_json/jobs/common/stopcondition.hpp"

namespace json = boost::json;

ErrorObject JobRunClaim::alreadyRunning()
{
    return ErrorFactory::makeError<ErrorCodeEnum::INVALID_PARAMETER>(
        "job", "the job is already running; it may run again once that run has ended");
}

namespace {

thread_local const GuardWaitsElsewhere::Post* guardWaitsElsewhere = nullptr;

} // namespace

GuardWaitsElsewhere::GuardWaitsElsewhere(const Post& post) : outer(std::exchange(guardWaitsElsewhere, &post)) {}

GuardWaitsElsewhere::~GuardWaitsElsewhere()
{
    guardWaitsElsewhere = outer;
}

const GuardWaitsElsewhere::Post* GuardWaitsElsewhere::current()
{
    return guardWaitsElsewhere;
}

// The job, while it lives, and the number of its latest run; the late starts
// of its runs give it their ids through this. Lock order: this lock, the
// update guard, the job's lock; the guard is called without this lock, so
// that a job destroyed where the guard's lock is held (Python's interpreter
// lock) never waits for a late start that waits for that lock.
class MeasurementJob::Runs : public std::enable_shared_from_this<Runs> {
public:
    explicit Runs(MeasurementJob& job) : job(&job) {}

    std::uint64_t begin()
    {
        std::lock_guard lock(mutex);
        return ++latest;
    }

    void jobGone()
    {
        std::lock_guard lock(mutex);
        job = nullptr;
    }

    // The job takes the id while it lives and `run` is its latest run.
    void giveJobId(std::uint64_t run, std::string jobId)
    {
        LastJobInfoUpdateGuard guard = nullptr;
        const GuardWaitsElsewhere::Post* post = GuardWaitsElsewhere::current();
        {
            std::lock_guard lock(mutex);
            if (job == nullptr || run != latest) {
                return;
            }
            std::lock_guard infoLock(job->lastJobInfoMutex);
            if (job->lastJobInfoGuard == nullptr) {
                job->lastJobInfo.job_id.swap(jobId);
                return;
            }
            if (post != nullptr) {
                job->heldUpdates.emplace_back([jobId](JobInfo& info) { info.job_id = jobId; });
            } else {
                guard = job->lastJobInfoGuard;
            }
        }
        if (guard == nullptr) {
            postPublication(*post);
            return;
        }
        // A guard, once set, stays: every update runs inside it.
        guard([&] {
            std::lock_guard lock(mutex);
            if (job == nullptr || run != latest) {
                return;
            }
            std::lock_guard infoLock(job->lastJobInfoMutex);
            job->lastJobInfo.job_id.swap(jobId);
        });
    }

    // Hands over the work that puts the job's held updates in place, if it still lives then.
    void postPublication(const GuardWaitsElsewhere::Post& post)
    {
        post([runs = shared_from_this()] { runs->publishHeld(); });
    }

private:
    void publishHeld()
    {
        LastJobInfoUpdateGuard guard = nullptr;
        {
            std::lock_guard lock(mutex);
            if (job == nullptr) {
                return;
            }
            std::lock_guard infoLock(job->lastJobInfoMutex);
            if (job->heldUpdates.empty()) {
                return;
            }
            guard = job->lastJobInfoGuard;
        }
        guard([&] {
            std::lock_guard lock(mutex);
            if (job == nullptr) {
                return;
            }
            std::lock_guard infoLock(job->lastJobInfoMutex);
            job->putHeldInPlace();
        });
    }

    // A child of fork() may run the job whatever a thread of the parent held.
    ProcessLocalMutex mutex;
    // Both guarded by mutex; the job null once it is gone.
    MeasurementJob* job;
    std::uint64_t latest = 0;
};

// One run's late start: an id that comes before the run has taken its end
// waits for that end, so that the end does not overwrite it.
class MeasurementJob::RunStart final : public LateJobStart {
public:
    RunStart(std::shared_ptr<Runs> runs, std::uint64_t run) : runs(std::move(runs)), run(run) {}

    void takeJobId(std::string jobId) override
    {
        {
            std::lock_guard lock(mutex);
            if (!ended) {
                early = std::move(jobId);
                return;
            }
        }
        runs->giveJobId(run, std::move(jobId));
    }

    void runEnded() override
    {
        std::optional<std::string> jobId;
        {
            std::lock_guard lock(mutex);
            ended = true;
            jobId = std::exchange(early, std::nullopt);
        }
        if (jobId) {
            runs->giveJobId(run, std::move(*jobId));
        }
    }

private:
    const std::shared_ptr<Runs> runs;
    const std::uint64_t run;
    std::mutex mutex;
    // Both guarded by mutex.
    bool ended = false;
    std::optional<std::string> early;
};

MeasurementJob::MeasurementJob(const std::map<std::string, std::string>& metaData, const JobOptions& options)
    : metaData(metaData), options(options), runs(std::make_shared<Runs>(*this))
{
}

MeasurementJob::MeasurementJob(const MeasurementJob& other) : MeasurementJob(other, LockedSource(other)) {}

MeasurementJob::MeasurementJob(const MeasurementJob& other, const LockedSource&)
    : AbstractMeasurementJob(other),
      metaData(other.metaData),
      stopConditions(other.stopConditions),
      options(other.options),
      runs(std::make_shared<Runs>(*this))
{
    // Under one lock, so that the run's options are those of the run the information tells of.
    std::lock_guard lock(other.lastJobInfoMutex);
    lastJobInfo = other.lastJobInfo;
    for (const auto& update : other.heldUpdates) {
        update(lastJobInfo);
    }
    lastRunOptions = other.lastRunOptions;
}

MeasurementJob::~MeasurementJob()
{
    runs->jobGone();
}

std::shared_ptr<LateJobStart> MeasurementJob::beginRun(const JobOptions& runOptions)
{
    auto start = std::make_shared<RunStart>(runs, runs->begin());
    // Made before the lock is taken: it may allocate.
    JobInfo fresh;
    publishRun([&](JobInfo& info) {
        info = std::move(fresh);
        lastRunOptions = runOptions;
        resetJobResult();
    });
    return start;
}

JobRequest MeasurementJob::takeRequest() const
{
    std::lock_guard lock(stateMutex);
    return JobRequest{makeParameterObject(), makeStopConditionArray(), makeMetaDataObject(), options};
}

json::object MeasurementJob::getParameterObject() const
{
    std::lock_guard lock(stateMutex);
    return makeParameterObject();
}

template <class Update>
void MeasurementJob::publishRun(Update&& update)
{
    LastJobInfoUpdateGuard guard = nullptr;
    {
        // A guard set after this check waits for the lock, so this update is done before it counts.
        std::lock_guard state(stateMutex);
        std::lock_guard lock(lastJobInfoMutex);
        if (lastJobInfoGuard == nullptr) {
            update(lastJobInfo);
            return;
        }
        guard = lastJobInfoGuard;
    }
    guard([&] {
        std::lock_guard state(stateMutex);
        std::lock_guard lock(lastJobInfoMutex);
        // What was held came before this update.
        putHeldInPlace();
        update(lastJobInfo);
    });
}

bool MeasurementJob::holdOrPublish(const std::function<void(JobInfo&)>& update)
{
    std::lock_guard lock(lastJobInfoMutex);
    if (lastJobInfoGuard == nullptr) {
        update(lastJobInfo);
        return false;
    }
    heldUpdates.push_back(update);
    return true;
}

void MeasurementJob::putHeldInPlace()
{
    for (const auto& update : heldUpdates) {
        update(lastJobInfo);
    }
    heldUpdates.clear();
}

template <class Read>
auto MeasurementJob::readHeld(Read&& read) const
{
    std::lock_guard lock(lastJobInfoMutex);
    if (heldUpdates.empty()) {
        return read(lastJobInfo);
    }
    JobInfo held = lastJobInfo;
    for (const auto& update : heldUpdates) {
        update(held);
    }
    return read(held);
}

void MeasurementJob::publishHeldJobInfo()
{
    std::lock_guard lock(lastJobInfoMutex);
    putHeldInPlace();
}

void MeasurementJob::guardLastJobInfoUpdates(LastJobInfoUpdateGuard guard)
{
    std::lock_guard lock(lastJobInfoMutex);
    lastJobInfoGuard = guard;
}

std::optional<GuardedJobInfo> MeasurementJob::readJobInfo(const json::object& message)
{
    if (const auto* found = message.if_contains("job_info"); found != nullptr && found->is_object()) {
        return readJobInfoGuarded(found->get_object());
    }
    return std::nullopt;
}

void MeasurementJob::processJobResult(const json::object& reply)
{
    // Both read whole before either is published.
    std::optional<GuardedJobInfo> jobInfo = readJobInfo(reply);
    if (jobInfo && jobInfo->fault) {
        // Job information that cannot be read ends the run as an unreadable JOB_DONE does.
        ErrorObject unreadable =
            ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(R"(JOB_DONE whose "job_info" )" + *jobInfo->fault);
        publishRun([&](JobInfo& info) {
            info = std::move(jobInfo->jobInfo);
            resetJobResult();
            info.setStatus(std::move(unreadable), JobStatusDetailEnum::RUNTIME_ERROR, JobStatusEnum::FAILED);
        });
        return;
    }
    JobResultRead result;
    try {
        result = extractJobResult(reply);
    } catch (...) {
        // The run ends without a result, as its information tells.
        if (jobInfo) {
            publishRun([&](JobInfo& info) { info = std::move(jobInfo->jobInfo); });
        }
        throw;
    }
    publishRun([&](JobInfo& info) {
        if (jobInfo) {
            info = std::move(jobInfo->jobInfo);
        }
        if (!result) {
            loseResult(info, "its JOB_DONE's " + result.error());
        } else if (*result) {
            (*result)();
        }
    });
}

void MeasurementJob::processRebuiltJobResult(const json::object& jobDone, const std::string& rebuiltBecause)
{
    // The session rebuilds it from job information it has read whole.
    std::optional<GuardedJobInfo> jobInfo = readJobInfo(jobDone);
    const bool resultLost = resultComesOnlyWithJobDone();
    publishRun([&](JobInfo& info) {
        if (jobInfo) {
            info = std::move(jobInfo->jobInfo);
        }
        if (resultLost) {
            loseResult(info, "it comes only with the job's JOB_DONE, and " + rebuiltBecause);
        }
    });
}

void MeasurementJob::loseResult(JobInfo& info, const std::string& reason)
{
    resetJobResult();
    // A job that did not finish has the workstation's own error; one that did
    // has lost its result, and is never read FINISHED without it.
    if (info.status == JobStatusEnum::FINISHED) {
        info.setStatus(ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>("the result of job '" + info.job_id +
                                                                              "' could not be read: " + reason),
                       JobStatusDetailEnum::RUNTIME_ERROR, JobStatusEnum::FAILED);
    }
}

JobResultRead MeasurementJob::extractJobResult(const json::object&)
{
    return {};
}

const JobInfo& MeasurementJob::getLastJobInfo() const
{
    return lastJobInfo;
}

JobInfo MeasurementJob::getLastJobInfoSnapshot() const
{
    return readHeld([](const JobInfo& info) { return info; });
}

std::string MeasurementJob::getLastJobId() const
{
    return readHeld([](const JobInfo& info) { return info.job_id; });
}

void MeasurementJob::setLastJobInfo(const JobInfo& jobInfo)
{
    // Copied before the lock is taken: the copy may allocate.
    JobInfo copy = jobInfo;
    if (const GuardWaitsElsewhere::Post* post = GuardWaitsElsewhere::current()) {
        if (holdOrPublish([copy = std::move(copy)](JobInfo& info) { info = copy; })) {
            runs->postPublication(*post);
        }
        return;
    }
    publishRun([&](JobInfo& info) { info = std::move(copy); });
}

JobStatusEnum MeasurementJob::getLastJobStatus() const
{
    return readHeld([](const JobInfo& info) { return info.status; });
}

std::string MeasurementJob::getLastJobErrorMessage() const
{
    const ErrorObject error = readHeld([](const JobInfo& info) { return info.error; });
    return error.getMessageFormatted();
}

bool MeasurementJob::wasSuccessful() const
{
    return getLastJobStatus() == JobStatusEnum::FINISHED;
}

void MeasurementJob::setMetaData(const std::map<std::string, std::string>& newMetaData)
{
    // Copied before the lock is taken: the copy may allocate.
    std::map<std::string, std::string> copy = newMetaData;
    std::lock_guard lock(stateMutex);
    metaData.swap(copy);
}

std::map<std::string, std::string>& MeasurementJob::getMetaData()
{
    return metaData;
}

std::map<std::string, std::string> MeasurementJob::getMetaDataSnapshot() const
{
    std::lock_guard lock(stateMutex);
    return metaData;
}

json::object MeasurementJob::getMetaDataObject() const
{
    std::lock_guard lock(stateMutex);
    return makeMetaDataObject();
}

json::array MeasurementJob::getStopConditionArray() const
{
    std::lock_guard lock(stateMutex);
    return makeStopConditionArray();
}

json::object MeasurementJob::makeMetaDataObject() const
{
    json::object object;
    object.reserve(metaData.size());
    for (const auto& [key, value] : metaData) {
        object.emplace(key, value);
    }
    return object;
}

json::array MeasurementJob::makeStopConditionArray() const
{
    json::array array;
    for (const auto& condition : stopConditions) {
        if (!condition) {
            continue;
        }
        json::object entry(array.storage());
        entry.reserve(2);
        entry.emplace("type", condition->getType());
        entry.emplace("parameters", condition->getParameterObject());
        array.push_back(std::move(entry));
    }
    return array;
}

void MeasurementJob::setJobFailed(ErrorObject error, JobStatusDetailEnum statusDetail)
{
    publishRun([&](JobInfo& info) { info.setStatus(std::move(error), statusDetail, JobStatusEnum::FAILED); });
}

JobOptions& MeasurementJob::getJobOptions()
{
    return options;
}

JobOptions MeasurementJob::getJobOptionsSnapshot() const
{
    std::lock_guard lock(stateMutex);
    return options;
}

void MeasurementJob::setJobOptions(const JobOptions& newOptions)
{
    std::lock_guard lock(stateMutex);
    options = newOptions;
}

LastRun MeasurementJob::getLastRun() const
{
    return readHeld([&](const JobInfo& info) { return LastRun{info.job_id, lastRunOptions}; });
}

JobCategoryEnum MeasurementJob::getJobCategory() const
{
    return JobCategoryEnum::OTHER;
}
