#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "json_common/jobs/joboptions.hpp"
#include "json_common/jobs/jobstatus.hpp"
#include "json_common/protocol/errorobject.hpp"
#include "ostrel_link_json/jobs/common/jobinfo.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_json.hpp"
#include "ostrel_link_json/owning_process.hpp"
#include "ostrel_link_json/process_local_mutex.hpp"

class AbstractStopCondition;
class LinkJsonSession;

// What becomes of a run's start reply that comes after the run was given up
// (interrupted, cancelled, timed out): it gives the job its id, and nothing else, once
// the run has taken its own end, unless the job is gone or has begun another
// run by then.
class LateJobStart {
public:
    virtual ~LateJobStart() = default;
    // The workstation's id of the job, from the start reply. Any thread.
    virtual void takeJobId(std::string jobId) = 0;
    // The run has taken its end (its JOB_DONE, the workstation's or one made
    // up): an id that came before goes to the job now.
    virtual void runEnded() = 0;
};

// Runs one update of a job's last job information (with the rest of its run's
// state). A binding whose readers of that information hold a lock of their own
// sets a guard that takes the same lock around every update, so that its
// readers see the old or the new value whole.
using LastJobInfoUpdateGuard = void (*)(const std::function<void()>& update);

// Marks, for as long as it lives, the calling thread as one that must not wait
// for an update guard (a session's transport thread, which would hold the
// connection's reading and writing meanwhile), with where it hands the work
// that does. An update a guarded job takes there is held by the job: its
// readers read it as taken, and it is put in place inside the guard by the
// job's next update, by a reader that holds the guard's lock
// (publishHeldJobInfo), or by the work handed to `post`, which runs on a
// thread that may wait.
class GuardWaitsElsewhere {
public:
    using Post = std::function<void(std::function<void()>)>;
    explicit GuardWaitsElsewhere(const Post& post);
    ~GuardWaitsElsewhere();
    GuardWaitsElsewhere(const GuardWaitsElsewhere&) = delete;
    GuardWaitsElsewhere& operator=(const GuardWaitsElsewhere&) = delete;

    // Where the calling thread hands that work; null where it may wait.
    static const Post* current();

private:
    const Post* outer;
};

// What a run's reply gives the job's typed result, read whole before anything
// is published: called once, it puts the result in place as the run's end is
// published, the replaced value going with it. Empty for a reply that gives none.
using JobResultUpdate = std::move_only_function<void()>;
// A reply's typed result as read: its update, or why it cannot be read
// ("result" member "datetime" cannot be read: value is not a string).
using JobResultRead = std::expected<JobResultUpdate, std::string>;

// The latest run as its result is fetched: its id and the options its start sent, of one moment.
struct LastRun {
    std::string jobId;
    JobOptions options;
};

// One consistent copy of everything a start or a check of a job sends, taken
// at once, so that a change made meanwhile goes into the next start only.
struct JobRequest {
    boost::json::object parameters;
    boost::json::array stopConditions;
    boost::json::object metaData;
    JobOptions options;
};

enum class JobCategoryEnum : int {
    AC = 0,
    DC = 1,
    OTHER = 2,
};

// Every job the workstation can run, as the link session runs it: what goes into
// the "/job/start" request, the live-data subscription while it runs, and the
// reply taken back into the job's last job information and typed result.
//
// A job runs at most once at a time, on whichever connection: a run holds the
// job's run claim (JobRunClaim) from its start to its end, since a second run
// would take over the job's live-data handlers and results. A run belongs to
// the process that started it: in a child of fork() the job is in no run, the
// parent's going on in the parent alone, and may run on the child's own connection.
class AbstractMeasurementJob {
public:
    // The parameter record of the jobs that take no parameters.
    struct Parameterless {};

    AbstractMeasurementJob() = default;
    // A copy is not running, whatever its source is doing.
    AbstractMeasurementJob(const AbstractMeasurementJob&) noexcept {}
    virtual ~AbstractMeasurementJob() = default;

    // The wire job type name, the "type" of the job request.
    virtual const std::string& getJobName() const = 0;
    // Takes the start reply: "job_info" becomes the last job information, then
    // the typed result is extracted. Raises nothing for what the message holds:
    // a run whose end cannot be read is a failure of the job.
    virtual void processJobResult(const boost::json::object& reply) = 0;
    // Takes a JOB_DONE that the session made up, the workstation's own having
    // been lost with a message that could not be read or being unreadable
    // itself, and why the session made it up; it carries no result. By
    // default as processJobResult.
    virtual void processRebuiltJobResult(const boost::json::object& jobDone, const std::string& rebuiltBecause)
    {
        static_cast<void>(rebuiltBecause);
        processJobResult(jobDone);
    }
    virtual boost::json::object getParameterObject() const = 0;
    // The request a start or a check sends now, copied whole.
    virtual JobRequest takeRequest() const
    {
        return JobRequest{getParameterObject(), getStopConditionArray(), getMetaDataObject(),
                          const_cast<AbstractMeasurementJob*>(this)->getJobOptions()};
    }
    virtual const JobInfo& getLastJobInfo() const = 0;
    // A copy of the last job information, whole also while another thread
    // writes it; a job whose information is written meanwhile takes its lock for it.
    virtual JobInfo getLastJobInfoSnapshot() const { return getLastJobInfo(); }
    // A copy of the last job information's id, for the operations that ask about
    // a job that another thread may be running; a job whose information is
    // written meanwhile takes its lock for it.
    virtual std::string getLastJobId() const { return getLastJobInfo().job_id; }
    // The latest run's id and the options its start sent, taken in one step, by
    // which its result is fetched: never one run's id beside another's options.
    // The job's own options for a job that keeps none of a run.
    virtual LastRun getLastRun() const
    {
        return LastRun{getLastJobId(), const_cast<AbstractMeasurementJob*>(this)->getJobOptions()};
    }
    virtual void setLastJobInfo(const JobInfo& jobInfo) = 0;
    // Begins a run that sends these options: the last job information, every
    // result and the run's options start afresh in one step, so that nothing of
    // an earlier run is ever taken for this one, nor read beside it. Returns
    // where a start reply that comes after the run was given up gives the job
    // its id; none for a job that takes none then.
    virtual std::shared_ptr<LateJobStart> beginRun(const JobOptions& runOptions)
    {
        static_cast<void>(runOptions);
        setLastJobInfo(JobInfo{});
        return nullptr;
    }
    virtual JobStatusEnum getLastJobStatus() const = 0;
    virtual std::string getLastJobErrorMessage() const = 0;
    virtual bool wasSuccessful() const = 0;
    // Subscribes the job's live-data handlers; removeEventHandlers undoes exactly that.
    virtual void setEventHandlers(LinkJsonSession& session) = 0;
    virtual void removeEventHandlers(LinkJsonSession& session) = 0;
    virtual void setMetaData(const std::map<std::string, std::string>& metaData) = 0;
    // A reference for the job's owner alone, while no other thread uses the job.
    virtual std::map<std::string, std::string>& getMetaData() = 0;
    virtual boost::json::object getMetaDataObject() const = 0;
    // One {"type", "parameters"} object per stop condition, in the job's order.
    virtual boost::json::array getStopConditionArray() const = 0;
    // Records a failure on this side of the connection: status FAILED with the detail and error.
    virtual void setJobFailed(ErrorObject error, JobStatusDetailEnum statusDetail) = 0;
    // A reference for the job's owner alone, while no other thread uses the job.
    virtual JobOptions& getJobOptions() = 0;
    // A copy of the options, and their replacement, that hold beside a run and
    // the job's other threads; through getJobOptions for a job without a lock.
    virtual JobOptions getJobOptionsSnapshot() const
    {
        return const_cast<AbstractMeasurementJob*>(this)->getJobOptions();
    }
    virtual void setJobOptions(const JobOptions& options) { getJobOptions() = options; }
    virtual JobCategoryEnum getJobCategory() const = 0;
    // From now on every update of the last job information, and of the run's
    // state published with it, runs through the guard; once set, it stays. Jobs
    // whose information no one else reads need none.
    virtual void guardLastJobInfoUpdates(LastJobInfoUpdateGuard) {}
    // Puts in place the updates held for the guard (GuardWaitsElsewhere);
    // called with the guard's lock held, before the information is read by
    // reference.
    virtual void publishHeldJobInfo() {}
    // True for a job whose result comes only with its JOB_DONE, not as a
    // job-result resource: a run that learns otherwise that the job finished
    // waits a while longer for that JOB_DONE.
    virtual bool resultComesOnlyWithJobDone() const { return false; }

private:
    friend class JobRunClaim;

    // While a run holds the job's claim, one more than the generation
    // (OwningProcess) of the process that started the run; 0 while none does.
    // Any thread.
    std::atomic<std::uint64_t> runningIn{0};
};

// A run's claim to its job, from the start of the run to its end. Empty when
// another run of the same process holds the job: that run is left as it is.
class JobRunClaim {
public:
    explicit JobRunClaim(AbstractMeasurementJob& job) noexcept
        : claim(OwningProcess::currentGeneration() + 1), job(take(job, claim))
    {
    }
    ~JobRunClaim()
    {
        if (job != nullptr) {
            // Left alone when a run of a child forked meanwhile has taken it.
            std::uint64_t held = claim;
            job->runningIn.compare_exchange_strong(held, 0, std::memory_order_release, std::memory_order_relaxed);
        }
    }
    JobRunClaim(const JobRunClaim&) = delete;
    JobRunClaim& operator=(const JobRunClaim&) = delete;

    explicit operator bool() const noexcept { return job != nullptr; }

    // What a run of a job that another run holds is refused with.
    static ErrorObject alreadyRunning();

private:
    // The job, once its claim is this process's; null when a run of this
    // process holds it already. A claim of another process (a parent's, seen in
    // a child) is taken over.
    static AbstractMeasurementJob* take(AbstractMeasurementJob& job, std::uint64_t claim) noexcept
    {
        std::uint64_t held = job.runningIn.load(std::memory_order_relaxed);
        do {
            if (held == claim) {
                return nullptr;
            }
        } while (!job.runningIn.compare_exchange_weak(held, claim, std::memory_order_acquire,
                                                       std::memory_order_relaxed));
        return &job;
    }

    std::uint64_t claim;
    AbstractMeasurementJob* job;
};

// The state every job shares: meta data, stop conditions, the last job
// information and the options, with every operation that does not depend on the
// job's parameter record. The typed part comes from the job class templates.
//
// Thread safety: any number of threads may use one job while one of them runs
// it: copy it, change its parameters, options, meta data and stop conditions
// through the setters, take its request, check it, wait for it and read it
// through the getters that return copies. A start or a check sends the values
// as its request was taken; a change made meanwhile goes into the next one.
// Owner only: the public member `parameter` of the job classes and the
// references getMetaData, getJobOptions and getLastJobInfo hand out are read
// and written without the job's locks. Only the job's owner touches them, while
// no other thread uses the job, or where every thread that uses it holds one
// lock of its own (the Python binding's threads hold the interpreter lock).
//
// The last job information is written by the thread running the job and by the
// transport thread (a successful start reply, also one that comes after its
// run was given up), and may be polled by others
// while the job runs: every write, and every read but getLastJobInfo's, holds
// lastJobInfoMutex. The transport's thread never waits for the update guard:
// what it writes to a guarded job is held until a thread that may wait puts
// it in place (GuardWaitsElsewhere), and read as written meanwhile. The parameters, meta data, stop conditions, options and
// typed results are guarded by stateMutex, which is never held while waiting or
// calling out. A run's state (its job information, its options and its typed
// result) is written in one step (publishRun): with stateMutex, then
// lastJobInfoMutex held, inside the update guard, if one is set; so a reader
// of its information reads the result that went with it, and a copy, which
// holds its source's stateMutex, then lastJobInfoMutex, reads both of one
// moment. Neither lock is ever taken the other way.
class MeasurementJob : public AbstractMeasurementJob {
public:
    MeasurementJob(const std::map<std::string, std::string>& metaData, const JobOptions& options);
    // Copies every value of the source under its locks, as the source was at one
    // moment, with the options of the run its last job information tells of;
    // the copy takes no late start of the source's runs.
    MeasurementJob(const MeasurementJob& other);
    // A late start of one of its runs finds the job gone from here on.
    ~MeasurementJob() override;

    // A result that cannot be read leaves the run without one: a job the
    // workstation reports FINISHED then ends FAILED (RUNTIME_ERROR) with
    // JSON_MALFORMED naming the member, a job that did not finish keeps the
    // workstation's own error. Job information that cannot be read ends the
    // run FAILED (RUNTIME_ERROR) with JSON_MALFORMED naming its member, as the
    // session ends a run whose JOB_DONE it cannot read.
    void processJobResult(const boost::json::object& reply) override;
    // Leaves a job whose result comes only with its JOB_DONE without a result;
    // when the workstation reports such a job FINISHED, it ends FAILED
    // (RUNTIME_ERROR) with JSON_MALFORMED saying why, the rest of its job
    // information being the workstation's.
    void processRebuiltJobResult(const boost::json::object& jobDone, const std::string& rebuiltBecause) override;
    // The reference is only safe to read where nothing writes meanwhile: while
    // no run is under way and no other thread uses the job. Other threads, and
    // the run's own, take getLastJobInfoSnapshot.
    const JobInfo& getLastJobInfo() const override;
    // A copy taken under the job's lock.
    JobInfo getLastJobInfoSnapshot() const override;
    std::string getLastJobId() const override;
    void setLastJobInfo(const JobInfo& jobInfo) override;
    std::shared_ptr<LateJobStart> beginRun(const JobOptions& runOptions) override;
    JobRequest takeRequest() const override;
    JobStatusEnum getLastJobStatus() const override;
    std::string getLastJobErrorMessage() const override;
    bool wasSuccessful() const override;
    // The parameters as the "parameters" of the job request.
    boost::json::object getParameterObject() const override;
    void setMetaData(const std::map<std::string, std::string>& metaData) override;
    std::map<std::string, std::string>& getMetaData() override;
    // A copy taken under the job's lock.
    std::map<std::string, std::string> getMetaDataSnapshot() const;
    boost::json::object getMetaDataObject() const override;
    boost::json::array getStopConditionArray() const override;
    void setJobFailed(ErrorObject error, JobStatusDetailEnum statusDetail) override;
    JobOptions& getJobOptions() override;
    JobOptions getJobOptionsSnapshot() const override;
    void setJobOptions(const JobOptions& options) override;
    LastRun getLastRun() const override;
    JobCategoryEnum getJobCategory() const override;
    void guardLastJobInfoUpdates(LastJobInfoUpdateGuard guard) override;
    void publishHeldJobInfo() override;

protected:
    // Holds the source of a copy under its stateMutex while every class of the
    // copy takes its values from it.
    class LockedSource {
    public:
        explicit LockedSource(const MeasurementJob& source) : lock(source.stateMutex) {}

    private:
        std::lock_guard<ProcessLocalMutex> lock;
    };
    // The copy constructors of the job classes take the source's values through this.
    MeasurementJob(const MeasurementJob& other, const LockedSource& locked);

    // The parameters in their JSON form; called with stateMutex held.
    virtual boost::json::object makeParameterObject() const = 0;
    // Reads the job's typed result from the whole reply, outside the job's
    // locks: the update it returns is called with stateMutex held (empty where
    // the reply gives none), or why the result cannot be read (readJobResult).
    // Jobs without a result take nothing.
    virtual JobResultRead extractJobResult(const boost::json::object& reply);
    // Forgets every typed result, as a run begins or loses its result; called with stateMutex held.
    virtual void resetJobResult() {}

    // Guards the request's values and the typed results of the job classes. A
    // child of fork() finds it free.
    mutable ProcessLocalMutex stateMutex;

    // guarded by stateMutex
    std::map<std::string, std::string> metaData;
    // guarded by stateMutex; shared with whoever created them; null entries are left out of requests.
    std::vector<std::shared_ptr<AbstractStopCondition>> stopConditions;
    // guarded by stateMutex
    JobOptions options;

private:
    // The meta data and stop conditions in their JSON forms; called with stateMutex held.
    boost::json::object makeMetaDataObject() const;
    boost::json::array makeStopConditionArray() const;
    // The "job_info" object of the message read as job information, without
    // the members that cannot be read, and why the first cannot; none when
    // there is none.
    static std::optional<GuardedJobInfo> readJobInfo(const boost::json::object& message);
    // Ends the run being published without its result, the reason given: a
    // job the workstation reports FINISHED then ends FAILED (RUNTIME_ERROR)
    // with JSON_MALFORMED; one that did not finish keeps the workstation's own
    // error. Called inside publishRun.
    void loseResult(JobInfo& info, const std::string& reason);
    // Runs update(lastJobInfo) with stateMutex, then lastJobInfoMutex held,
    // inside the guard when one is set: whatever it changes of the run's state
    // is read by others whole.
    template <class Update>
    void publishRun(Update&& update);
    // An update of the job information alone, on a thread where the guard is
    // not waited for (GuardWaitsElsewhere): held when a guard is set, else
    // made at once. True when held, the publication's work handed over.
    bool holdOrPublish(const std::function<void(JobInfo&)>& update);
    // The last job information with the held updates, read by `read` with lastJobInfoMutex held.
    template <class Read>
    auto readHeld(Read&& read) const;
    // With lastJobInfoMutex held, inside the guard.
    void putHeldInPlace();

    // A child of fork() may read and run the job whatever a thread of the parent held.
    mutable ProcessLocalMutex lastJobInfoMutex;
    JobInfo lastJobInfo;
    // The options the latest run's start sent; guarded by lastJobInfoMutex, as the run's other values.
    JobOptions lastRunOptions;
    // guarded by lastJobInfoMutex; never reset once set
    LastJobInfoUpdateGuard lastJobInfoGuard = nullptr;
    // The updates taken where the guard was not waited for, in order, until
    // put in place; guarded by lastJobInfoMutex, empty while no guard is set.
    std::vector<std::function<void(JobInfo&)>> heldUpdates;

    // The job as the late starts of its runs reach it: shared with them, which may outlive it.
    class Runs;
    class RunStart;
    // Set once by the constructors.
    std::shared_ptr<Runs> runs;
};
