#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "json_common/configuration/device/workstationinfo.hpp"
#include "json_common/configuration/settings.hpp"
#include "json_common/jobs/joboptions.hpp"
#include "json_common/protocol/errorobject.hpp"
#include "json_common/resources/resource.hpp"
#include "ostrel_link_json/events/eventtype.hpp"
#include "ostrel_link_json/answer_wait.hpp"
#include "ostrel_link_json/calls_open_gate.hpp"
#include "ostrel_link_json/jobs/common/jobinfo.hpp"
#include "ostrel_link_json/link_json_session_timers.hpp"
#include "ostrel_link_json/link_ll_session.hpp"
#include "ostrel_link_json/queuestopmode.hpp"
#include "ostrel_link_json/requestidgenerator.hpp"
#include "ostrel_link_json/time_limit.hpp"
#include "ostrel_link_json/timed_mutex.hpp"
#include "ostrel_link_json/tls_types.hpp"
#include "ostrel_link_json/workstationstatus.hpp"

class AbstractMeasurementJob;
struct JobRequest;
class DataSet;
class LateJobStart;
class DownloadSink;
class LiveDataRowsReader;
class OstrelLinkEventHandler;

// One connection to a workstation: requests under fresh request ids, each
// completed exactly once (reply, time-out, refused send, cancellation or lost
// connection), job-done waits, event dispatch and the one whole-resource
// download.
//
// Thread safety: the owner thread connects, disconnects, configures and
// destroys the session; of the other calls only cancelPendingOperations,
// getConnectionStatus, setRequestTimeout, setConnectionStatusCallback and the
// registration of handlers may run at the same time as those. Otherwise any
// thread may send requests, run operations, cancel and register handlers, each
// table under its own lock. The transport's thread delivers replies and
// downloads, and hands everything else that comes (events, job ends, status
// changes, and the answers of the session's own job checks that may tell a
// job's end) to the session's delivery thread, which runs the event callbacks
// and the status callback, and ends the runs and the waits for jobs' ends, in
// the order the messages came, so that no reply and no request waits for them
// and no job's end overtakes the events before it (see deliverLater); the
// transport's thread takes no lock that a callback holds. It writes a job's
// end, and the connection's, into the runs and the waits as it comes, each of
// which has one end, written by the first road that reaches it (RunEnd), so
// that whatever comes later ends them with that end. The timer thread ends
// time-outs.
//
// Completion callbacks run after the lock of their table is released, on the
// thread that completes them: the transport's thread for a reply, the timer
// thread for a time-out, the sending thread for a missing transport or a
// refused send, the cancelling thread for a cancellation. No caller's code
// runs on the transport's thread. In a callback on the delivery thread every
// call is answered as on any thread, but those of this session whose end
// would come behind the callback, which end at once with INVALID_PARAMETER
// saying so: doJob, and waitForJobToFinish while its job's end has not come
// (a run of this session waits for it, or the job list shows none), while the
// connection has not ended. A wait whose job's end has come (in the JOB_DONE
// handler of its run) gets that end as on any thread, and so do both calls in
// the status callback of the connection's end (its error). A callback's calls that wait hold the events behind it
// meanwhile.
//
// A blocking call made on a thread with a CallInterruption
// (call_interruption.hpp) wakes at least every POLL_INTERVAL as it waits and
// asks it; once it says stop, the call is cancelled alone
// (cancelBlockingCall): it ends with STOPPED_MANUALLY, and the calls of other
// threads go on.
class LinkJsonSession {
public:
    // Why what waits is ended: CONNECTION_CLOSED (the workstation or the
    // network ended the connection) gives CONNECTION_WAS_CLOSED and the job
    // status detail CONNECTION_LOSS; CANCELLED_BY_USER (a cancel, the
    // connection staying open) and DISCONNECTED_BY_CALLER (the caller's own
    // disconnect, which ends the connection) give STOPPED_MANUALLY and
    // STOPPED_BY_USER, the caller having stopped them.
    enum class CancellationReason : int {
        CONNECTION_CLOSED = 0,
        CANCELLED_BY_USER = 1,
        DISCONNECTED_BY_CALLER = 2,
    };

    // Receives the reply, or a failed reply made up by the session; it may take
    // the reply, which nothing reads after it, so that a large reply is never copied.
    using CompletionCallback = std::function<void(boost::json::object&&)>;
    // Receives the downloaded bytes, or empty bytes and why the download failed.
    using DownloadCallback = std::function<void(std::string&&, std::optional<ErrorObject>)>;
    using Waiter = std::function<void(CancellationReason)>;
    using EventCallback = std::function<void(const boost::json::object&)>;
    // What a LIVE_DATA_ROWS callback does with an event's "data" read as rows.
    using LiveDataRowsCallback = std::function<void(const std::vector<std::vector<double>>&)>;
    using ConnectionStatusCallback = std::function<void(OstrelLinkConnectionStatusEnum)>;
    // Receives a run's JOB_DONE, and, beside it, why the session made it up
    // when it did (the workstation's own was lost, or could not be read); a
    // JOB_DONE made up carries no result.
    using JobDoneCallback =
        std::function<void(const boost::json::object& jobDone, const std::optional<std::string>& rebuiltBecause)>;

    // The turn on the delivery thread in which an end that came as a message
    // is told to the JOB_DONE handlers: its JOB_DONE's, or a job check
    // answer's; NONE for an end that no handler hears (the connection's).
    enum class EndTurn : std::uint8_t { NONE, JOB_DONE, JOB_CHECK };

    // A run's end, written once, by the first road that reaches the run (see
    // link_json_session_job_ends.cpp): its JOB_DONE or a job check's answer
    // as it reaches the session, on the transport's thread; the start reply
    // that shows a JOB_DONE come before it to be the run's; the connection's
    // end as the transport reports it; or, where none came before, the road
    // that ends the run at once (a failed start, the start's time-out, a
    // cancel, an interruption). Every road that ends the run carries it on
    // (endRun). A message's turn ends the run behind the messages before it;
    // a road that ends the run before that turn ends it with this end, and the
    // turn still tells the JOB_DONE handlers (runsEndedBeforeTheirTurn).
    struct RunEnd {
        boost::json::object jobDone;
        std::optional<std::string> rebuiltBecause;
        ErrorObject error;
        EndTurn turn = EndTurn::NONE;
        // What a check's answer tells the JOB_DONE handlers in its turn; none
        // for a JOB_DONE, which tells them itself, or a check that failed.
        std::optional<boost::json::object> toTell{};

        // The job's own end, which came as a message about it, not the connection's.
        bool isTheJobs() const { return turn != EndTurn::NONE; }
    };

    // A road that ends runs: the turn it is, if any, and whether its own end
    // is the job's, which the waits for the job then get.
    struct EndingRoad {
        EndTurn turn;
        bool tellsTheJobsEnd;
    };
    static constexpr EndingRoad jobDonesTurn{EndTurn::JOB_DONE, true};
    static constexpr EndingRoad checksTurn{EndTurn::JOB_CHECK, true};
    // A failed start, or its time-out: whatever ends its run, its job is not known.
    static constexpr EndingRoad startsEnd{EndTurn::NONE, true};
    // A cancel, a disconnect, an interruption: the run's end, not its job's.
    static constexpr EndingRoad cancellingRoad{EndTurn::NONE, false};

    // A JOB_DONE under a run's start request that came before the start reply,
    // which alone shows whose it is: the job it names (none: it names none),
    // and whether its turn on the delivery thread has come.
    struct EarlyJobDone {
        std::optional<std::string> named;
        RunEnd end;
        bool turnHad = false;
    };
    // The early JOB_DONEs a run keeps: the first of each job named, so that
    // another job's does not hide the run's own; those beyond are dropped.
    static constexpr std::size_t maxEarlyJobDones = 4;

    struct PendingJobDone {
        JobDoneCallback callback;
        // The job the start request started; not owned, may be null.
        AbstractMeasurementJob* job = nullptr;
        // The workstation's id of the job, from the start reply; empty until then.
        std::string jobId{};
        // Why a message was dropped while the id was not known yet: the job is
        // asked about as soon as the start reply gives its id.
        std::optional<std::string> checkOnceKnown{};
        // The blocking call whose run this is (its id), or 0.
        std::uint64_t call = 0;
        // Where a start reply that comes after the run was given up gives the
        // job its id; none once the start reply has come, or for no job.
        std::shared_ptr<LateJobStart> lateStart{};
        // Its caller takes its end into the job (doJob): the waits for the end
        // of its job end once it has (see runsTakingTheirEnd). Cleared when the
        // caller gave the run up first: its end then ends those waits itself.
        bool takenIntoItsJob = false;
        // Taken out with the job's end, its job is among runsTakingTheirEnd.
        bool takingItsEnd = false;
        // Its start request awaits its reply, which alone shows whose a
        // JOB_DONE under that request is.
        bool startReplyAwaited = false;
        // Its end, once a road has written it (RunEnd).
        std::optional<RunEnd> end{};
        // The JOB_DONEs under its start request that came before the start
        // reply: none is an end until that reply shows it names the run's job
        // (judgeEarlyJobDone).
        std::vector<EarlyJobDone> early{};
    };

    // The timers run the request and download time-outs; by default on the steady clock.
    explicit LinkJsonSession(std::unique_ptr<LinkLlSessionAbstractFactory> transportFactory,
                             std::unique_ptr<AbstractLinkJsonSessionTimers> timers = std::make_unique<LinkJsonSessionTimers>());
    // Builds the transport factory from the connection parameters.
    LinkJsonSession(std::string_view hostname, std::string_view port, int flags, std::string_view httpUser,
                    std::string_view httpPassword);
    // Clears the connection-status callback, then disconnects.
    ~LinkJsonSession();
    LinkJsonSession(const LinkJsonSession&) = delete;
    LinkJsonSession& operator=(const LinkJsonSession&) = delete;

    // A time-out that means the session's request time-out, as any below 1 ms does.
    static constexpr int SESSION_REQUEST_TIMEOUT = 0;
    // The session's request time-out that sets no time limit (TimeLimit).
    static constexpr int NO_TIME_LIMIT = TimeLimit::NO_LIMIT;
    // The shortest pause before a job's state is asked again, whatever the request time-out.
    static constexpr int JOB_CHECK_PAUSE_FLOOR_MS = 100;

    // Requests and replies. A request whose text is not valid UTF-8 does not
    // leave: it fails at once with JSON_MALFORMED, naming the text.
    boost::json::object sendRequest(const boost::json::object& request, int timeoutMs = SESSION_REQUEST_TIMEOUT);
    void sendRequestAsync(boost::json::object request, CompletionCallback callback,
                          int timeoutMs = SESSION_REQUEST_TIMEOUT);
    // For a text already serialised with requestId in it; the time-out is taken
    // as given, 0 or less setting no limit. A request that cannot leave (not
    // connected, refused send) is completed at once and starts no time-out.
    void sendRequestWithId(const boost::json::string& requestId, const std::string& requestText,
                           CompletionCallback callback, int timeoutMs);
    // An entry already pending under requestId gets the new callback; the old
    // one is dropped uncalled. The time-out is taken as given, as by sendRequestWithId.
    void addPendingRequest(const boost::json::string& requestId, CompletionCallback callback, int timeoutMs);
    void completePendingRequest(const boost::json::string& requestId, boost::json::object reply);
    // "status" is exactly the string "SUCCESS".
    static bool wasSuccessful(const boost::json::object& reply);
    // The reply's "error" object, or UNKNOWN_ERR when there is none.
    static ErrorObject extractError(const boost::json::object& reply);
    // NO_TIME_LIMIT, or any negative value: requests wait for their replies as
    // long as the connection lasts.
    void setRequestTimeout(int timeoutMs);

    // Connecting and disconnecting. connect is a blocking call (BlockingCallScope):
    // a cancellation by the caller since it began ends it, before its attempt
    // or during it, with STOPPED_MANUALLY, and connect stops the attempt's
    // transport before it returns.
    ErrorObject connect();
    // What waits on the connection it ends ends with STOPPED_MANUALLY
    // (DISCONNECTED_BY_CALLER), not as a connection the workstation closed.
    void disconnect();
    // Any thread, also while connecting or disconnecting.
    OstrelLinkConnectionStatusEnum getConnectionStatus() const;
    // The status callback hears CONNECTED once the connection takes calls: as
    // the attempt succeeds, or, for an owner that opens the session to its own
    // operations after connect has returned, once it calls openToCalls. A
    // connection that ends before (an interrupted or cancelled connect) took no
    // calls: its CONNECTED is not told, only its end. Owner thread, before connect.
    void holdConnectedUntilOpened();
    // Owner thread, once its operations reach the connected session.
    void openToCalls();
    // True on a thread that is running one of this session's transport
    // callbacks, or what they handed the delivery thread (the event callbacks,
    // the status callback).
    bool isInTransportCallback() const;
    // The callback may replace itself while it runs; from any other thread this
    // returns only once a call in progress has ended, so that nothing is called
    // after it, or once interrupted (CallInterruption) while it waits for that:
    // false then, the callback replaced all the same.
    bool setConnectionStatusCallback(const ConnectionStatusCallback& callback);
    // For a session that its owner has let go while it still ends (an
    // interrupted disconnect): from now on it calls no event callback and no
    // status callback, so that nothing of it is taken for news of the owner's
    // next session; a call in progress goes on to its end.
    void mute();
    // Bounds name resolution and the TCP connect of the next attempt, unless
    // the request time-out is longer or NO_TIME_LIMIT (see connectionTimeout).
    void setLowLevelTimeout(int timeoutMs);
    // Used by the next attempt when the transport has a TLS component.
    void setTlsConfiguration(const TlsConfiguration& configuration);
    // Of the last attempt; stays available after a failed attempt.
    const TlsVerificationResult& getLastTlsVerificationResult() const;
    // Fails every pending request, job-done wait, waiter and the download, and
    // the downloads waiting for their turn; every blocking call that began
    // before it ends with the reason's error, also one that has not yet made
    // its entry, and sends nothing after it (see BlockingCallScope). A run or a
    // wait whose end reached the session before (its job's, the connection's),
    // and waits for its turn behind the handlers, ends at once with that end
    // instead (RunEnd). Any thread.
    void cancelPendingOperations(CancellationReason reason);

private:
    // The bound of the next attempt's name resolution and TCP connect: the
    // low-level time-out, or the request time-out where that is longer, as a
    // caller on a slow or far line sets it; none where requests have none.
    std::chrono::milliseconds connectionTimeout() const;

    // A caller's blocking call, as its cancellation is decided: the one place
    // of a call's cancellation state (see cancelledSince).
    struct BlockingCall {
        // The cancellations counted when the call began.
        std::uint64_t cancellationsAtStart = 0;
        // Tags the entries the call makes, so that it can be cancelled alone; never 0.
        std::uint64_t id = 0;
        // Set once by cancelBlockingCall, with cancellationGate held exclusively; read by any thread.
        mutable std::atomic<bool> cancelledAlone{false};
    };

    // Starts connect's attempt, unless the caller cancelled the call since it began.
    std::future<ErrorObject> asyncConnect(const BlockingCall& call);

public:
    // A caller's blocking call on this session, from its start to its end.
    // Every operation of the session that waits for the workstation opens one
    // first thing; one opened inside it on the same thread is part of it. An
    // owner that does work of its own before it calls the session may open one
    // first, so that the call begins there; one opened within an interruption's
    // check is a call of its own. A cancellation ends every call that
    // began before it: each entry the call makes (a request, a run, a wait, a
    // download's turn and the download) is made only while no cancellation has
    // come since the call began, and a call that finds one ends with its
    // error instead, having sent nothing. A call interrupted on its thread
    // (CallInterruption) is cancelled the same way, alone.
    class BlockingCallScope {
    public:
        explicit BlockingCallScope(LinkJsonSession& session);
        ~BlockingCallScope();
        BlockingCallScope(const BlockingCallScope&) = delete;
        BlockingCallScope& operator=(const BlockingCallScope&) = delete;

    private:
        friend class LinkJsonSession;
        // The call of this scope, or of the scope of the same session that it is part of.
        const BlockingCall& call() const { return *joined; }

        const LinkJsonSession* session;
        // The scope this thread had open before, of any session; null for none.
        BlockingCallScope* outer;
        // The interruption checks running on the thread as it was opened.
        unsigned checksRunning;
        BlockingCall own;
        const BlockingCall* joined;
    };

    // Incoming messages and job-done waits. The whole dispatch of one message
    // on the calling thread; the transport's messages take it in two parts
    // (deliverLater). A message that cannot be routed
    // (not an object, no text "type", a type the session does not know, a
    // REPLY or JOB_DONE without a text "request_id", a REPLY to no request that
    // awaits one, an EVENT without a known event type) is dropped, and may have
    // been a lost JOB_DONE: the awaited jobs are checked (checkAwaitedJobs).
    void dispatchIncommingJson(const std::string& text);
    // Completes the request of the id; a failed reply that completes it also
    // ends the download of that request, since no bytes follow it. A reply
    // that completes no request ends no wait.
    void handleReply(boost::json::object reply);
    // Ends the run of the request id, every wait for the end of the run's own
    // job and every wait for the job the message names; a JOB_DONE whose job
    // information cannot be read ends them FAILED with JSON_MALFORMED, and a
    // job that did not finish never ends them with NONE (readJobDone). Where
    // the run's job id is known, a JOB_DONE under its request id that names
    // another job is none of these: it is dropped as a message that cannot be
    // read. The JOB_DONE handlers get the message as it came, unless a job
    // check ended its run first and told them of that end (noteJobDoneTold).
    void handleJobDone(const boost::json::object& message);
    // Ends the run of the request id with the message, and the waits for the end of the run's job.
    void completePendingJobDone(const boost::json::string& requestId, const boost::json::object& message);
    // Replaces a download still pending (dropped uncalled) and starts the download time-out.
    void setDownloadCallback(std::shared_ptr<DownloadCallback> callback);
    void clearDownloadCallback();
    void addWaiter(std::shared_ptr<Waiter> waiter);
    void removeWaiter(const std::shared_ptr<Waiter>& waiter);

    // Raw event callbacks by event type. Callbacks run on the delivery thread
    // with the handler lock held; they must not add or remove callbacks. An
    // addition or a removal waits for no running callback: where the lock is
    // held an addition is queued, and enters the tables before the next event
    // is dispatched, and a removal withdraws the callback, which is called no
    // more from then on and leaves the tables the next time the lock is taken.
    // A removal waits only for a call of its own callback in progress, which
    // may use what the caller lets go once the removal has returned. Only
    // without memory to queue them do they wait for the lock; that wait hears
    // an interruption (CallInterruption): an addition so interrupted adds
    // nothing.
    void addEventHandler(EventTypeEnum type, std::shared_ptr<EventCallback> callback);
    // A raw LIVE_DATA_ROWS callback together with what it does with the rows of
    // an event whose "data" is an array of arrays of numbers, which must be what
    // it does with such an event. While every LIVE_DATA_ROWS callback has one,
    // the session reads such events straight into rows, without a JSON document,
    // and calls the rows callbacks in place of the raw ones.
    void addLiveDataRowsHandler(std::shared_ptr<EventCallback> callback,
                                std::shared_ptr<LiveDataRowsCallback> rowsCallback);
    // Also removes a rows callback registered with the callback.
    void removeEventHandler(EventTypeEnum type, const std::shared_ptr<EventCallback>& callback);
    void handleEvent(const boost::json::object& message);

    // Workstation and connection queries, settings and resources. All block on
    // their requests, which the transport's thread answers; called in a
    // callback, they hold the events behind it until answered.
    //
    // A reply "FAILED" whose error is NONE gives UNKNOWN_ERR, and a record of a
    // reply with a member missing or of another kind JSON_MALFORMED naming it:
    // a failure is never success and never an exception.
    std::expected<WorkstationInfo, ErrorObject> getWorkstationInfo();
    std::expected<WorkstationStatus, ErrorObject> getWorkstationStatus();
    std::expected<std::vector<WebsocketConnectionInfo>, ErrorObject> getEcwConnectionList();
    std::expected<WebsocketConnectionInfo, ErrorObject> getOwnConnectionInfo();
    // Sends only the record's connection_id.
    ErrorObject dropEcwConnection(const WebsocketConnectionInfo& info);
    // The workstation's protocol version, by which an impedance result's
    // waves are laid out: asked for until the workstation has told it, then
    // kept for the session. A question that fails (a time-out, a refusal, a
    // cancellation, an interruption, a lost connection) keeps nothing and
    // gives its error. No lock is held while the workstation is asked, so that
    // a call made within the check of this thread's interruption may ask too;
    // calls that ask at the same time each ask.
    std::expected<std::int64_t, ErrorObject> getWorkstationProtocolVersion();
    // The identity over plain HTTP, without a session; a time-out of 0 sets no
    // limit. A stop asked on `cancelled` ends it with STOPPED_MANUALLY.
    static std::expected<WorkstationInfo, ErrorObject> id(std::string_view host, std::string_view port,
                                                          std::int64_t timeoutMs, std::stop_token cancelled = {});

    std::expected<SettingsSet, ErrorObject> getAllSettings();
    // Returns the reply; the outcome of every setting is written into the set,
    // replacing whatever an earlier update left there.
    boost::json::object updateSettings(SettingsSet& settings);
    // Writes the outcome of a "/settings/set" reply into the set.
    static void updateSettingsVector(const boost::json::object& reply, SettingsSet& settings);

    // Resources of the seven named types only: for any other type value nothing
    // is sent, and the operation gives TYPE_NAME_UNKNOWN. A "size" or
    // "resource_total_size" that is not an exact unsigned integer is JSON_MALFORMED.
    //
    // The new resource, or the error of what failed: the workstation's refusal,
    // the time-out, the closed connection.
    std::expected<Resource, ErrorObject> createResource(ResourceTypeEnum type, std::string_view name);
    // In pieces of at most Resource::DATA_CHUNK_SIZE_LIMIT bytes, one after the other.
    ErrorObject appendToResource(const Resource& resource, std::span<const std::uint8_t> data);
    std::expected<std::vector<Resource>, ErrorObject> getAvailableResources(ResourceTypeEnum type);
    // Refreshes the handle in place; unchanged on failure.
    ErrorObject getUpdatedResourceInfo(Resource& resource);
    // Appends up to limit bytes (0: all) from offset to output, in pieces. The
    // operations that read a resource or a result into memory give
    // OUT_OF_MEMORY, and throw nothing, when it does not fit.
    ErrorObject retrieveResource(const Resource& resource, std::vector<std::uint8_t>& output, std::uint64_t limit,
                                 std::uint64_t offset);
    ErrorObject deleteResource(const Resource& resource);

    // The whole resource in one binary message; replaces output. With a size
    // limit, a resource larger than the limit, as declared or as its message
    // comes, is PARAMETER_VALUE_TOO_HIGH and output is left as it was; no
    // more than the limit is held meanwhile. Calls made at
    // the same time take turns, since binary messages carry no request id; a
    // cancellation also ends those waiting for their turn. A call that ended
    // before its bytes came keeps the turn until they or its failure reply
    // come, for at most three request time-outs and no longer than the
    // download's silence allows, and leaves them to no other (see
    // link_json_session_dispatch.cpp). The download has one clock, the
    // workstation's silence: its reply, its first byte and its last may each
    // come as late as that allows (downloadTimeoutMs, counted from when its
    // request reached the workstation and again from each of its bytes),
    // whatever the request time-out. One made within the check of an
    // interruption whose thread's call holds the turn (a signal handler's)
    // cannot wait for it, since that call goes on only once it has returned:
    // it fails at once with INVALID_PARAMETER, having sent nothing.
    ErrorObject retrieveFullResource(Resource& resource, std::string& output, std::uint64_t sizeLimit);
    // A file that cannot be opened or read from the start (a folder) is
    // FILE_COULD_NOT_BE_OPENED or FILE_COULD_NOT_BE_READ, and nothing is
    // created. A creation that fails gives its error; every failure after it
    // (an append, a read error of the file, an interruption while the file is
    // read) gives its error followed by ", the resource 'NAME' (ID) is left on
    // the workstation", the name and the id being its last two parameters, so
    // that the caller can delete what is left with the blocks appended. A path
    // holding NUL names no file: nothing is read or sent. Without a name the
    // resource is named after the file, whose bytes that are not UTF-8 become
    // U+FFFD; a given name that is not UTF-8 is JSON_MALFORMED, before anything
    // is read or created.
    std::expected<Resource, ErrorObject> createResourceFromFile(ResourceTypeEnum type,
                                                                const std::filesystem::path& file,
                                                                std::string_view name);
    // Creates missing parent directories; the resource is written as its pieces
    // come, into a new file beside an existing one, which it replaces once
    // complete, or into a spool from which the file is written in place
    // (FileReplacement).
    // A path holding NUL is FILE_COULD_NOT_BE_OPENED before anything is asked.
    ErrorObject downloadResourceToFile(const Resource& resource, const std::filesystem::path& file);

private:
    friend struct LinkJsonSessionTestAccess;

    // createResourceFromFile with the file open as `stream`.
    std::expected<Resource, ErrorObject> createResourceFromStream(ResourceTypeEnum type, std::FILE* stream,
                                                                  const std::filesystem::path& file,
                                                                  std::string_view name);

    // {"type":"REPLY","request_id","status":"FAILED","error"}
    static boost::json::object makeFailedReply(const boost::json::string& requestId, boost::json::object error);
    // STOPPED_MANUALLY, or CONNECTION_WAS_CLOSED for CONNECTION_CLOSED.
    static ErrorObject cancellationError(CancellationReason reason);
    // The JOB_DONE with which a cancellation ends a run: FAILED, STOPPED_BY_USER, or CONNECTION_LOSS for CONNECTION_CLOSED.
    // Its job information names the run's job id, as its start reply gave it
    // (empty before), or "void" for a run without a job.
    static boost::json::object makeCancelledJobDone(const boost::json::string& requestId, const PendingJobDone& run,
                                                    CancellationReason reason);
    boost::json::string makeRequestId();
    // What a request does around its sending, each step optional:
    // beforeSending runs once the request's entry exists, and an error it
    // gives completes the request with it instead of sending it; onSent runs
    // once the request has left (not when it fails at once), with its ticket.
    // A request of a blocking call is made only while no cancellation has come since the call began.
    struct SendingSteps {
        std::function<std::optional<ErrorObject>()> beforeSending;
        std::function<void(SendTicket)> onSent;
        const BlockingCall* call = nullptr;
    };
    // sendRequest and sendRequestAsync under the given request id, with those steps.
    boost::json::object sendRequestThen(const boost::json::string& requestId, const boost::json::object& request,
                                        TimeLimit limit, const SendingSteps& steps);
    // The blocking form calls the request's time-out off when it has its reply.
    TimeoutCancel sendRequestAsyncThen(const boost::json::string& requestId, boost::json::object request,
                                       CompletionCallback callback, TimeLimit limit, const SendingSteps& steps);
    // sendRequestWithId with those steps.
    void sendRequestWithIdThen(const boost::json::string& requestId, const std::string& requestText,
                               CompletionCallback callback, TimeLimit limit, const SendingSteps& steps);
    // Parks the callback under the id and hands the text to the transport; a
    // request that cannot leave, whose call was cancelled, or that beforeSending
    // stops, is completed at once. The transport's ticket once the text left, else 0.
    SendTicket handOverRequest(const boost::json::string& requestId, const std::string& requestText,
                               CompletionCallback callback, const SendingSteps& steps);
    // With cancellationGate held shared: the error that keeps the request from leaving, if any; else the
    // transport's ticket in `ticket`.
    std::optional<boost::json::object> sendRequestText(const boost::json::string& requestId,
                                                       const std::string& requestText, CompletionCallback& callback,
                                                       const SendingSteps& steps, bool& registered,
                                                       SendTicket& ticket);
    // Runs a step of the request's sending; when it throws (memory that cannot
    // be had), the request's entry is taken out uncalled before the exception
    // leaves, since its caller waits no more, so that no entry is left without
    // its wait.
    template <class Step>
    void withdrawnOnFailure(const boost::json::string& requestId, Step&& step);
    // `call`: the blocking call that makes the request (its id), or 0.
    void registerPendingRequest(const boost::json::string& requestId, CompletionCallback callback,
                                std::uint64_t call);
    // Takes the entry of the id out of pendingRequests for its reply; empty when there is none.
    struct PendingRequest;
    PendingRequest takeAnsweredRequest(const boost::json::string& requestId);
    // Takes the entry of the id out to end it without its reply; null when there is none.
    CompletionCallback takePendingRequest(const boost::json::string& requestId);
    // Every request ended without its reply is taken back from the transport's
    // queue where it has not begun to leave, so that nothing of it is sent
    // once its call has been told it ended; one taken back holds nothing that
    // waits for what it would have brought (forgetNeverSent).
    void withdrawUnanswered(const boost::json::string& requestId, const PendingRequest& entry);
    // The request of the id was taken back before it left: no reply, bytes or
    // failure can come of it, so a download ended before its bytes keeps no
    // hold on the download turn for it, and a run given up keeps no late start.
    void forgetNeverSent(const boost::json::string& requestId);
    // Ends requests taken out without their replies, with the reason's failed reply.
    void endUnanswered(std::vector<std::pair<boost::json::string, PendingRequest>>& requests,
                       CancellationReason reason);
    // Removes the job-done entry of the id, if there is one, for the road
    // that ends it, and returns it; noted in the same step (noteTaken).
    std::optional<PendingJobDone> takePendingJobDone(const boost::json::string& requestId, EndingRoad road);
    // The request's time-out counts as an AnswerWait counts it, from the
    // message of `ticket` (0: from the sending).
    TimeoutCancel startRequestTimeout(const boost::json::string& requestId, TimeLimit limit, SendTicket ticket);
    // The session's request time-out, from which every time of the session
    // but the download's own time-out is derived (through TimeLimit).
    TimeLimit requestTimeout() const;
    // A time-out given to a request: one below 1 ms means the session's.
    TimeLimit requestTimeoutOr(int timeoutMs) const;
    // A wait by a time-out, and in how many milliseconds its first look
    // comes: soon (AnswerWait::firstLook) where the transport tells of its
    // line, else at the time-out.
    struct StartedWait {
        AnswerWait wait;
        int firstLookMs;
    };
    StartedWait answerWait(std::chrono::milliseconds timeout) const;
    // Starts the looks of an answer wait of `limit` from now, the first at its
    // first look; nothing for no limit. Every time taken from the request
    // time-out is counted so, on the ticket of the request it waits for.
    TimeoutCancel startAnswerWait(TimeLimit limit, std::function<void(AnswerWait)> look);
    // Whether the request of the id still awaits its reply.
    bool awaitsReply(const boost::json::string& requestId);
    // What the transport's line shows now of the message of `ticket`; none
    // without a transport, a ticket or a line that tells. Any thread while the
    // timers run, between a connect and a disconnect.
    std::optional<LineReading> readLine(SendTicket ticket) const;
    // A look of a wait by its time-out (AnswerWait): in how many milliseconds
    // to look again, or none once its time-out has ended it.
    std::optional<int> nextLook(AnswerWait& wait, SendTicket ticket,
                                std::optional<std::chrono::steady_clock::time_point> answerBytesAt = std::nullopt) const;
    // The looks of the time-outs of a reply, of a job's start and of a
    // download's bytes: each does nothing once its wait has ended, ends it by
    // its time-out once the look says so, or looks again later.
    void lookAtReplyWait(const boost::json::string& requestId, SendTicket ticket, AnswerWait wait);
    void lookAtJobStartWait(const boost::json::string& requestId, SendTicket ticket, AnswerWait wait);
    void lookAtDownloadWait(const std::weak_ptr<DownloadCallback>& download, SendTicket ticket,
                            const boost::json::string& requestId, AnswerWait wait);
    // How long a blocking request may spin for its reply before it sleeps:
    // about twice the recent round trip, none when round trips take longer
    // than spinning is worth.
    std::chrono::nanoseconds replySpinBudget() const;
    void noteRoundTrip(std::chrono::nanoseconds taken);
    void runConnectAttempt(AbstractLinkLlSession& attempt, std::future<OstrelLinkServiceStatusEnum> status,
                           const std::shared_ptr<std::promise<ErrorObject>>& outcome);
    // Waits for the attempt's worker; an attempt cancelled or still running is stopped first.
    void endConnectAttempt();
    // Stops the transport, then runs of what it left for the delivery thread
    // what the waiting calls need: the ends of jobs and of the connection;
    // the event callbacks get nothing more of it (handlersClosed).
    void releaseTransport();
    // On the transport's thread: a loss ends at once what waits for a reply or
    // bytes, which cannot come any more, and hands the rest, with the status
    // change, to the delivery thread.
    void handleTransportStatus(OstrelLinkConnectionStatusEnum status);
    // On the delivery thread: a loss ends the runs and the waits for jobs'
    // ends, behind the job ends and events that came before it, then the
    // status callback hears of the change.
    void deliverStatusChange(OstrelLinkConnectionStatusEnum status, CancellationReason reason,
                             std::uint64_t callbackGeneration);
    // The callback hears of a change only while it is the one that was set as
    // the change happened, so that one set later hears of no change before it.
    void callConnectionStatusCallback(OstrelLinkConnectionStatusEnum status, std::uint64_t callbackGeneration);
    // A text message of the transport, on its thread: a reply (and a wait's
    // job list) is handled at once, anything else is handed to the delivery
    // thread as its text, parsed first where it may have been a reply.
    void deliverLater(std::string&& text);
    // The text that cannot be a reply: it holds neither the type's name nor an escape.
    static bool cannotBeReply(const std::string& text);
    // The message parsed, with a text "type"; none, reported and dropped, otherwise.
    std::optional<boost::json::object> parseIncoming(const std::string& text);
    // Routes a message parsed by its "type".
    void routeMessage(boost::json::object&& message);
    // A cancellation counted: the calls that began before it make no entry any more.
    void countCancellation(CancellationReason reason);
    // The waits a cancellation ends, in two groups. Those of the runs (with
    // their start requests, so that a run whose start reply has not come ends
    // with the cancellation, never as a start that failed) and of the waits
    // for a job's end, which a JOB_DONE that came before may end first;
    // and the rest: requests, waiters and the download.
    void endRunWaits(CancellationReason reason);
    void endRequestWaits(CancellationReason reason);
    // The job checks under way and the waits for the download turn, first.
    void endJobChecksAndDownloadTurns();
    void handleBinaryMessage(std::string&& bytes);
    // Takes the installed download out, so that none is installed any more; with downloadMutex held.
    std::pair<std::shared_ptr<DownloadCallback>, std::shared_ptr<DownloadSink>> takeDownload();
    // A binary message as it begins: a download that ended early drops it,
    // else the installed download's sink takes it, if it has one.
    std::shared_ptr<BinaryMessageSink> beginBinaryMessage();
    // A binary message that went into `sink`, of the download `callback`, is complete.
    void finishBinaryMessage(const std::shared_ptr<DownloadCallback>& callback,
                             const std::shared_ptr<DownloadSink>& sink);
    // Installs a download of the session's own, whose turn it holds, without
    // a time-out: its bytes go into the sink, and the callback gets none. It
    // is the download of the request id: ended early, it leaves a placeholder
    // that takes its bytes if they come. Nothing is installed when a
    // cancellation came since the call began: its reason is returned instead.
    std::optional<CancellationReason> installDownload(std::shared_ptr<DownloadCallback> callback,
                                                      std::shared_ptr<DownloadSink> sink, boost::json::string requestId,
                                                      const BlockingCall& call);
    // Takes the installed download out before its bytes came (only when it is
    // `callback`, if one is given), leaving a placeholder when it has a request.
    std::shared_ptr<DownloadCallback> endDownloadEarly(const std::shared_ptr<DownloadCallback>& callback = nullptr);
    // A download whose request never left expects no bytes: taken out without a placeholder.
    void withdrawDownload(const std::shared_ptr<DownloadCallback>& callback);
    // No bytes follow a failed reply. One that completes the request of the
    // installed download ends that download with the reply's error, without a
    // placeholder; one to that request that something else ended first
    // leaves it none either (downloadRefused); any other lets the placeholder
    // of its request go.
    void endRefusedDownload(const boost::json::string& requestId, const boost::json::object& reply,
                            bool completedTheRequest);
    // The placeholder goes and the turn it holds is free; with downloadMutex held.
    void dropEndedDownload();
    // Whether the placeholder is that of `download`; with downloadMutex held.
    bool isEndedDownload(const std::shared_ptr<DownloadCallback>& download) const;
    // The transport brings no more binary messages: the placeholder goes, and
    // the installed download leaves none.
    void expectNoMoreBinaryMessages();
    // retrieveResource, handing each piece to `take` as it comes, the next
    // asked for once it has taken it; `take` returns false to stop, the read
    // then ending with NONE.
    ErrorObject retrieveResourcePieces(const Resource& resource, std::uint64_t limit, std::uint64_t offset,
                                       const std::function<bool(std::span<const std::uint8_t>)>& take);
    // retrieveFullResource into a sink; `received` tells whether the bytes came
    // (also when there were none to fetch).
    ErrorObject downloadFullResource(Resource& resource, const std::shared_ptr<DownloadSink>& sink,
                                     std::uint64_t sizeLimit, bool& received);
    // Waits for the turn of a whole-resource download; the error of a
    // cancellation since the call began, which ends the wait, if one came.
    // Interrupted on its thread, it cancels the call. A call of the calling
    // thread that holds the turn is one that this call interrupted (made
    // within its interruption's check), which goes on only once this call has
    // returned: the turn is then not waited for, and its error is returned.
    std::optional<ErrorObject> takeDownloadTurn(const BlockingCall& call);
    // When `download` ended before its bytes came, its placeholder keeps the
    // turn for at most `hold` (with no limit, until they or its failure
    // come), counted as its request's own time-out counts (an AnswerWait on
    // `ticket`, 0 for a request that did not leave), from the later of now and
    // the workstation's having the request, and no longer than the download's
    // own clock (startDownloadTimeout) lets it; otherwise the turn is free.
    void releaseDownloadTurn(const std::shared_ptr<DownloadCallback>& download, TimeLimit hold, SendTicket ticket);
    // A look at the line while an ended download holds the turn: again when the wait says, else it gives it up.
    void lookAtDownloadHold(const std::shared_ptr<DownloadCallback>& download, SendTicket ticket, AnswerWait wait);
    // The placeholder of `download`, if it is still there, gives up the turn.
    void endDownloadHold(const std::shared_ptr<DownloadCallback>& download);
    // Wakes every wait for the download turn, once a cancellation has been counted.
    void endDownloadTurnWaits();
    // The download's one clock, its silence: its time-out counts as an
    // AnswerWait counts it, from the request of `ticket` (0: from now) and
    // from the download's last bytes. It ends whatever of the download still
    // waits: the reply to its request `requestId` (none for one that
    // setDownloadCallback installed), its bytes, and the turn its placeholder
    // holds once its call ended early.
    TimeoutCancel startDownloadTimeout(const std::shared_ptr<DownloadCallback>& callback, SendTicket ticket,
                                       const boost::json::string& requestId);
    void expireDownload(const std::shared_ptr<DownloadCallback>& callback, const boost::json::string& requestId);
    // Whether the placeholder of `download` holds the turn.
    bool holdsDownloadTurn(const std::shared_ptr<DownloadCallback>& download);
    void callEventHandlers(EventTypeEnum type, const boost::json::object& object);
    // Delivers a LIVE_DATA_ROWS event read straight into rows; false when the
    // text must take the road of a JSON document.
    bool dispatchLiveDataRows(const std::string& text);
    // Delivers the reply to a job list request of a wait, built with only the
    // entries of the jobs waited for (filterJobList); false when the text must
    // take the road of a JSON document.
    bool dispatchJobListEntries(const std::string& text);
    // After a change of the LIVE_DATA_ROWS callbacks; with eventHandlerMutex held.
    void updateLiveDataRowsRoad();
    // Takes the handler lock, unless interrupted first; false then.
    bool lockEventHandlers(std::unique_lock<TimedMutex>& lock);
    // With eventHandlerMutex held: the callbacks added meanwhile enter the
    // tables, and then those withdrawn leave them.
    void dropWithdrawnCallbacks();
    // Adds a callback, or queues it where a running handler holds the tables.
    void addEventCallback(EventTypeEnum type, std::shared_ptr<EventCallback> callback,
                          std::shared_ptr<LiveDataRowsCallback> rowsCallback);
    // Withdraws a callback whose removal could not take the handler lock.
    void withdrawEventCallback(EventTypeEnum type, const std::shared_ptr<EventCallback>& callback);
    // Calls a callback of the tables, unless it was withdrawn; with eventHandlerMutex held.
    template <class Call>
    void callUnlessWithdrawn(const EventCallback* callback, Call&& call);
    void registerEventCallback(EventTypeEnum type, std::shared_ptr<EventCallback> callback,
                               std::shared_ptr<LiveDataRowsCallback> rowsCallback);
    void unregisterEventCallback(EventTypeEnum type, const std::shared_ptr<EventCallback>& callback);


    // Owner thread only.
    std::unique_ptr<LinkLlSessionAbstractFactory> transportFactory;
    // Made and destroyed only through the factory. Replaced by the owner thread
    // only, under transportMutex, which getConnectionStatus takes to read it from
    // any thread; senders on any thread read it between a connect and a disconnect.
    AbstractLinkLlSession* transport = nullptr;
    mutable std::mutex transportMutex;
    // True from the transport's successful attempt until it is released: before
    // that a request fails at once, since no time-out would end its wait. Any thread.
    std::atomic<bool> transportEstablished{false};
    // Waited for before CONNECTED is told; see holdConnectedUntilOpened.
    CallsOpenGate callsOpen;
    // Set by the owner thread before connect; read by the attempt's worker.
    bool ownerOpensCalls = false;
    // Set by the owner thread while disconnect releases the transport, so that
    // the end of the connection it reports on the transport's thread counts as
    // the caller's (DISCONNECTED_BY_CALLER).
    std::atomic<bool> disconnectingByCaller{false};
    // Any thread; the generator has its own lock.
    RequestIdGenerator requestIdGenerator;

    // The session's waits, below and with the jobs further down: a request's
    // reply (pendingRequests), a download's turn (downloadTurnHolder, or the
    // placeholder endedDownload) and its bytes (downloadCallback), a run's
    // JOB_DONE (pendingJobDones), a wait for the end of a job started earlier
    // (jobEndWatches), a waiter of a caller (waiters) and a job check's pause
    // (jobChecks, of the current generation).
    //
    // One rule for all of them: each wait has one owner, its entry, which ends
    // it exactly once. Whatever ends a wait (a message, a time-out, a check, a
    // cancellation, the connection's end) takes the entry out under its lock
    // and then calls it, or ends it through the one function that does (the
    // end of a run also ends the waits for the end of its job); nothing takes
    // an entry out without ending it, and nothing calls one it has not taken
    // out. What finds no entry ends nothing: a reply that completes no
    // request, the time-out of a wait that has ended, a JOB_DONE of no run
    // (which, as a message dropped, has the awaited jobs checked).
    // Only the operation that made an entry removes it uncalled, when it
    // returns without needing it (a wait that the job list answers), and the
    // public seams that replace or clear a download callback, or an entry
    // under a request id already pending, drop the caller's own, as their
    // callers ask.
    //
    // And one rule for cancellations: a cancellation is a state that each
    // blocking call reads, not only an event sent to the entries that exist.
    // cancelPendingOperations counts itself first thing (cancellations), with
    // the gate held exclusively, and only then ends the entries. A blocking
    // call takes the count when it begins (BlockingCall) and compares it, under
    // the lock of each table, whenever it makes an entry there
    // (cancelledSince): an entry made before the count ends with the
    // cancellation, and after it none is made, the call ending with the
    // cancellation's error instead. A request checks its call, enters itself
    // and leaves with the gate held shared (as does a job check's question,
    // with its generation), so that what a call sends has left before the
    // cancellation was counted or does not leave at all.
    //
    // A call is cancelled alone the same way (cancelBlockingCall): its flag
    // is set with the gate held exclusively, and then the entries it made,
    // each tagged with the call, end as a cancellation ends them; the entries
    // of other calls stay.
    std::shared_mutex cancellationGate;
    // Written with cancellationGate held exclusively; read by any thread.
    std::atomic<std::uint64_t> cancellations{0};
    std::atomic<CancellationReason> latestCancellation{CancellationReason::CONNECTION_CLOSED};
    // Numbers the blocking calls; any thread.
    std::atomic<std::uint64_t> blockingCalls{0};
    // The cancellation that counted the connection's loss (CONNECTION_CLOSED),
    // or 0 for none. Written with cancellationGate held exclusively; read by any thread.
    std::atomic<std::uint64_t> lossCancellation{0};
    // The latest cancellation that the caller made (CANCELLED_BY_USER,
    // DISCONNECTED_BY_CALLER), or 0 for none. Written with cancellationGate
    // held exclusively; read by any thread.
    std::atomic<std::uint64_t> callerCancellation{0};
    // Why a call begun after `start` cancellations, which `reason` ends now
    // before it has made its entry, ends: the loss of the connection, when it
    // was the first cancellation since, ends it as a loss, whatever the
    // caller's own cancel, disconnect or reconnect, or an interruption, that
    // reaches the call first. (A run or a wait that exists has its end
    // written by the first road that reaches it.)
    CancellationReason firstReasonSince(std::uint64_t start, CancellationReason reason) const;
    // Whether the caller itself stopped the call since it began (it was
    // cancelled alone, or a cancellation by the user or a disconnect came),
    // whatever came before: a stop that a loss counted first does not hide.
    bool stoppedByCallerSince(const BlockingCall& call) const;
    // CANCELLED_BY_USER when the call was cancelled alone, else the reason of
    // the latest cancellation when one came since the call began; either
    // judged by what happened first (firstReasonSince).
    std::optional<CancellationReason> cancelledSince(const BlockingCall& call) const;
    // Cancels the call alone, as a cancellation by the user cancels every
    // call: its run, its requests (also of its run's start), its wait for a
    // job's end, its download and its wait for the download turn end with
    // STOPPED_MANUALLY, and it makes no entry from then on. A run ended this
    // way does not end the waits of other calls for its job: they wait on as
    // for a job that no run here waits for (beginWaitCheck). The checks of a
    // job that no call waits for any more end at their next step, as after
    // any wait's end. Any thread, usually the call's own when it is
    // interrupted.
    void cancelBlockingCall(const BlockingCall& call);
    // Whether this thread holds the gate while a request leaves: within the
    // transport's send, which a transport that answers at once may run the
    // session's handling in, and cancel from.
    bool holdsCancellationGate() const;

    // A request waiting for its reply, with the blocking call that made it
    // (its id), or 0, and the transport's ticket once it has been queued.
    struct PendingRequest {
        CompletionCallback callback;
        std::uint64_t call = 0;
        SendTicket ticket = 0;
    };
    // Taken inside pendingJobDoneMutex where a road holds both (a start's
    // time-out, a run's late start, the end of the request waits), never the other way.
    std::mutex pendingRequestMutex;
    // Guarded by pendingRequestMutex.
    std::map<boost::json::string, PendingRequest> pendingRequests;
    // A running average of the round trips of blocking requests; any thread.
    std::atomic<std::int64_t> recentRoundTripNs{50'000};

    std::mutex pendingJobDoneMutex;
    // Guarded by pendingJobDoneMutex.
    std::map<boost::json::string, PendingJobDone> pendingJobDones;
    // The runs taken out of pendingJobDones with their end (a JOB_DONE, one
    // made up) whose callers take that end into their jobs now: start request
    // id -> job id, noted as the entry is taken, until the caller has taken it
    // in (endTakenRun). A wait for the job's end ends only then, so that a
    // wait that reports the job's end finds the job holding it. Guarded by
    // pendingJobDoneMutex.
    std::map<boost::json::string, std::string> runsTakingTheirEnd;

    // Held while callbacks run.
    TimedMutex eventHandlerMutex;
    // Guarded by eventHandlerMutex.
    std::map<EventTypeEnum, std::set<std::shared_ptr<EventCallback>>> eventCallbacks;
    // The rows callbacks of the LIVE_DATA_ROWS callbacks that have one; guarded by eventHandlerMutex.
    std::map<std::shared_ptr<EventCallback>, std::shared_ptr<LiveDataRowsCallback>> liveDataRowsCallbacks;
    // The rows callbacks in the order of the LIVE_DATA_ROWS callbacks, when every
    // one has one, each beside its LIVE_DATA_ROWS callback; guarded by eventHandlerMutex.
    std::vector<std::pair<const EventCallback*, LiveDataRowsCallback*>> liveDataRowsRoad;
    bool liveDataRowsRoadOpen = true;
    // Reads LIVE_DATA_ROWS events for the road above; guarded by eventHandlerMutex.
    std::unique_ptr<LiveDataRowsReader> liveDataRowsReader;

    // The callbacks withdrawn by removals that could not take the handler lock,
    // with their types, until they leave the tables, and those added while a
    // handler held it, until they enter them. Guarded by withdrawalMutex,
    // never held while a callback runs.
    std::mutex withdrawalMutex;
    std::map<const EventCallback*, std::pair<EventTypeEnum, std::shared_ptr<EventCallback>>> withdrawnCallbacks;
    struct AddedCallback {
        EventTypeEnum type;
        std::shared_ptr<EventCallback> callback;
        std::shared_ptr<LiveDataRowsCallback> rowsCallback;
    };
    std::vector<AddedCallback> addedCallbacks;
    // Their number together, read by the dispatch without the lock; written under it.
    std::atomic<std::size_t> pendingChangeCount{0};
    // The callback of the tables that the delivery thread calls now, or null;
    // a withdrawal waits until it is not its own.
    std::atomic<const EventCallback*> callbackCalled{nullptr};
    // Set by the owner thread while it releases a transport: the event
    // callbacks take nothing more of the connection that closes.
    std::atomic<bool> handlersClosed{false};
    // Set by mute(): no callback is called from then on. Written under
    // connectionStatusCallbackMutex too, which the status callback's call reads it under.
    std::atomic<bool> muted{false};

    std::mutex downloadMutex;
    // Guarded by downloadMutex.
    std::shared_ptr<DownloadCallback> downloadCallback;
    // The blocking call that installed the download (its id), or 0; guarded by downloadMutex.
    std::uint64_t downloadCall = 0;
    // Where the installed download's bytes go, or null; guarded by downloadMutex.
    std::shared_ptr<DownloadSink> downloadSink;
    // When bytes of the installed download last came, on the timers' clock
    // (ticks), or noDownloadBytes before any came; reset as it is installed,
    // under downloadMutex, and written by the transport's thread as they come.
    static constexpr std::chrono::steady_clock::rep noDownloadBytes =
        std::numeric_limits<std::chrono::steady_clock::rep>::min();
    std::atomic<std::chrono::steady_clock::rep> downloadBytesAt{noDownloadBytes};
    // The request of the installed download; empty for one that
    // setDownloadCallback installed. Guarded by downloadMutex.
    boost::json::string downloadRequestId;
    // A failed reply to the installed download's request came after something
    // else (a cancel, an interruption) had ended that request: no bytes follow
    // it, so that the download, which ends next, leaves no placeholder.
    // Guarded by downloadMutex.
    bool downloadRefused = false;
    // A download that ended before its binary message came, holding the turn
    // for it: its request, and its callback, which is not called again and only
    // tells the message that began for it.
    struct EndedDownload {
        boost::json::string requestId;
        std::shared_ptr<DownloadCallback> callback;
    };
    // Guarded by downloadMutex.
    std::optional<EndedDownload> endedDownload;

    // Whole-resource downloads take turns: one is on the wire at a time, and
    // the placeholder of one that ended early holds the turn too.
    std::condition_variable downloadTurnChanged;
    // All guarded by downloadMutex.
    // The thread whose call holds the turn; none while no call does.
    std::optional<std::thread::id> downloadTurnHolder;
    std::size_t downloadTurnWaits = 0;

    // Taken inside pendingJobDoneMutex where a run's end goes to the waits for its job, never the other way.
    std::mutex waiterMutex;
    // Guarded by waiterMutex.
    std::set<std::shared_ptr<Waiter>> waiters;

    // Any thread.
    std::atomic<TimeLimit> requestTimeLimit{TimeLimit::fromSetting(1000)};
    // Owner thread only, read by the next connect.
    int lowLevelTimeoutMs = 1500;
    // Fixed before the first download; read by any thread that downloads.
    int downloadTimeoutMs = 120000;
    // Started and stopped by the owner thread; any thread starts time-outs.
    std::unique_ptr<AbstractLinkJsonSessionTimers> timers;

    // Guards the callback and its caller; never held while the callback runs.
    std::mutex connectionStatusCallbackMutex;
    std::condition_variable connectionStatusCallbackIdle;
    // Guarded by connectionStatusCallbackMutex.
    ConnectionStatusCallback connectionStatusCallback;
    // The thread calling the callback, or none; guarded by connectionStatusCallbackMutex.
    std::thread::id connectionStatusCallbackCaller;
    // Counts the callbacks set; guarded by connectionStatusCallbackMutex.
    std::uint64_t connectionStatusCallbackGeneration = 0;

    // The outcome of the attempt in progress, given by the attempt or by a
    // cancellation, whichever comes first; both guarded by connectAttemptMutex.
    std::mutex connectAttemptMutex;
    std::shared_ptr<std::promise<ErrorObject>> connectAttemptOutcome;
    bool connectAttemptCancelled = false;
    // The pool worker that waits for the attempt; owner thread only.
    std::future<void> connectAttemptTask;

    // Owner thread only, read by the next connect.
    TlsConfiguration tlsConfiguration;
    // Written by the connect attempt before its outcome is ready; the owner reads
    // it after the outcome.
    TlsVerificationResult lastTlsVerificationResult;

    // Event handler objects, and jobs: running, checking, stopping, waiting for and asking about them.
public:
    // A handler already registered is reported on standard error and left as
    // it is. False when interrupted (CallInterruption) while a running handler
    // holds the handler lock: nothing changes then.
    bool setEventHandler(const std::shared_ptr<OstrelLinkEventHandler>& handler);
    bool clearEventHandler(const std::shared_ptr<OstrelLinkEventHandler>& handler);

    // Runs the job until the workstation reports it done, without a time-out
    // (cancelPendingOperations ends the wait), and returns the error of the
    // job's last job information, which is never NONE for a job that did not
    // finish. A JOB_DONE whose job information cannot be read ends the job
    // FAILED with JSON_MALFORMED (a result the job cannot read raises the
    // job's reading error, as processJobResult does); one under its request
    // that names another job, its own id being known, is not its end but a
    // message that cannot be read. A message that cannot be read may have
    // been its JOB_DONE: the job is then asked about (see
    // checkAwaitedJobs); when the workstation cannot tell, the job ends FAILED
    // with JSON_MALFORMED saying why, as does a job whose result only its
    // JOB_DONE carried (it then has none). A job whose start reply carried no
    // job information cannot be asked about and waits for its JOB_DONE. Called
    // in a callback of this session (an event handler, the status callback),
    // whose JOB_DONE would come behind that callback, it marks the job as
    // never started and returns INVALID_PARAMETER at once, saying so.
    // A job that another run holds, on this session or another, is refused at
    // once with INVALID_PARAMETER and left as it is. Otherwise the job's
    // information starts afresh (beginRun): a run ended before its start reply
    // came (interrupted, cancelled, timed out, its connection closed or lost)
    // names no job id, and never ends as a job that was not made, since the
    // workstation may have made it; it takes the id of a start reply that the
    // connection brings later still, within a request time-out, once the run
    // has taken its end (a lost connection brings none).
    ErrorObject doJob(AbstractMeasurementJob& job);
    // The same, sending `request`, a copy of the job's taken at once by the caller.
    ErrorObject doJob(AbstractMeasurementJob& job, const JobRequest& request);
    // Sends "/job/start" and arms its job-done wait: onJobDone gets the
    // JOB_DONE message once, or one made up when the start fails. A job given
    // takes the job information of a successful start reply.
    void doControlJob(const std::string& name, const boost::json::object& parameters, CompletionCallback onJobDone,
                      const boost::json::array& stopConditions, const boost::json::object& metaData,
                      const JobOptions& options, AbstractMeasurementJob* job);
    // The same, blocking until the JOB_DONE message arrives; returns it.
    boost::json::object doControlJob(const std::string& name, const boost::json::object& parameters,
                                     const boost::json::array& stopConditions, const boost::json::object& metaData,
                                     const JobOptions& options, AbstractMeasurementJob* job);
    ErrorObject checkJobParameters(AbstractMeasurementJob& job);
    ErrorObject checkJobParameters(AbstractMeasurementJob& job, const JobRequest& request);
    // Sends "/stop" without a request id and expects no reply; allowed from
    // callbacks. NONE once handed to the transport, else why it was not:
    // CONNECTION_NOT_ESTABLISHED without one, CONNECTION_BROKEN when its send
    // queue refused the text (full, or closed by the connection's loss).
    ErrorObject sendStop(QueueStopModeEnum queueStopMode);
    // Waits, without a time-out, for a job that the workstation lists in no end
    // (FINISHED, FAILED, DELETED) to end: a JOB_DONE naming the job, the end
    // of a run of the job, or an answer about it after a message that could
    // not be read, ends it as for doJob. Of the job list only the job's own
    // entry is read and built (filterJobList), so that the wait costs that
    // entry and the list's text; it is read as a JOB_DONE's job information
    // is: one without a text "status", or with a member that cannot be read,
    // gives JSON_MALFORMED naming it. The wait writes nothing into the job:
    // its failures go to its caller alone. A job listed FAILED or
    // DELETED without an error gives JSON_MALFORMED saying so. The workstation
    // sends a job's JOB_DONE only to the connection that started it: a job
    // that no run of this session waits for (started on another connection,
    // or before a reconnect) is asked about once a pause, as after a message
    // that could not be read, until the answer tells its end, which ends the
    // wait with the job's error (or the answer's, when it cannot be read or
    // the workstation refuses it). A job that a run of this session runs
    // (doJob) ends the wait once that run's job holds the end, also where the
    // list tells the end before, with the error the job then holds. Called in
    // a callback of this session it returns INVALID_PARAMETER at once, as
    // doJob does, having sent nothing.
    ErrorObject waitForJobToFinish(AbstractMeasurementJob& job);
    std::expected<JobInfo, ErrorObject> getJobInfo(AbstractMeasurementJob& job);
    std::expected<std::vector<JobInfo>, ErrorObject> getJobInfoList(bool excludeFinished);
    // The result of a finished job as a DcDataset or an EisDataset, carrying the
    // job information stored with the result. Nothing is asked when the
    // options the job's run was started with discarded the result
    // (getLastRun), whatever the job's options are now. Headers, job
    // information and row counts that cannot be converted are
    // JSON_MALFORMED.
    std::expected<std::shared_ptr<DataSet>, ErrorObject> getJobResultData(AbstractMeasurementJob& job);

private:
    // A run's JOB_DONE, as its wait receives it.
    struct JobEnd {
        boost::json::object jobDone;
        std::optional<std::string> rebuiltBecause;
        // The wait was interrupted (CallInterruption), before or as the JOB_DONE came.
        bool interrupted = false;
    };
    // doControlJob, blocking until the run's JOB_DONE wait has ended. A run
    // taken into its job (doJob), whose start request id goes into
    // takenRunId as it is made, ends the waits for its job's end only once
    // its caller has called endTakenRun with that id.
    JobEnd runUntilJobDone(const std::string& name, const boost::json::object& parameters,
                           const boost::json::array& stopConditions, const boost::json::object& metaData,
                           const JobOptions& options, AbstractMeasurementJob* job,
                           std::shared_ptr<LateJobStart> lateStart = nullptr,
                           boost::json::string* takenRunId = nullptr);
    // doControlJob with a wait that learns why its JOB_DONE was made up. A run
    // of a blocking call that was cancelled is not started: it ends at once
    // with the JOB_DONE of the cancellation, and nothing is sent.
    void startJob(const std::string& name, const boost::json::object& parameters, JobDoneCallback onJobDone,
                  const boost::json::array& stopConditions, const boost::json::object& metaData,
                  const JobOptions& options, AbstractMeasurementJob* job, const BlockingCall* call,
                  std::shared_ptr<LateJobStart> lateStart = nullptr, boost::json::string* takenRunId = nullptr);
    // The run of that start request has taken its end into the job, or given
    // the run up: the waits whose end it holds end with the error the job
    // holds now, or, when the run's end has not come yet, with that end.
    void endTakenRun(const boost::json::string& requestId, const AbstractMeasurementJob& job);
    // The first job-result resource that the workstation lists for the job,
    // read alone (readJobResultListReply); none when it lists none.
    std::expected<std::optional<Resource>, ErrorObject> findJobResult(std::string_view jobId);
    // getJobResultData, raising the JSON library's conversion errors as it does.
    std::expected<std::shared_ptr<DataSet>, ErrorObject> fetchJobResultData(AbstractMeasurementJob& job);
    void handleJobStartReply(const boost::json::string& requestId, const boost::json::object& reply);
    // doJob with the request given, or taken from the job inside the call when none is.
    ErrorObject runJob(AbstractMeasurementJob& job, const JobRequest* given);
    // The start request's time-out: a run whose job takes a late id ends
    // OPERATION_TIMED_OUT with its outcome unknown, and keeps its late start
    // (keepLateStart), so that a reply that comes later gives the job its id;
    // any other start fails as a request that timed out.
    void handleJobStartTimeout(const boost::json::string& requestId);

    // A wait for the end of a job started earlier: a JOB_DONE naming the job,
    // the end of a run of the job, or a check that finds it ended, gives it the
    // error the job ended with; a cancellation gives it its error.
    using JobEndWatch = std::function<void(const ErrorObject&)>;
    // Not added when the call was cancelled: the cancellation's reason
    // instead. A run of this session whose end has come gives the watch that
    // end, once its job holds it.
    std::optional<CancellationReason> addJobEndWatch(std::shared_ptr<JobEndWatch> watch, std::string jobId,
                                                     const BlockingCall& call);
    void removeJobEndWatch(const std::shared_ptr<JobEndWatch>& watch);
    // A message the session dropped, whatever the reason (it could not be
    // read or routed), may have been a JOB_DONE: the session asks the
    // workstation about every job it waits for (a job whose id is not known
    // yet once its start reply gives it), and again after a pause while the
    // answer tells no end, until the job's waits end. Never blocks.
    void checkAwaitedJobs(const std::string& dropReason);
    // Starts the checks of a job, unless they run already; checks that a
    // wait started learn the reason of the drop.
    void beginJobCheck(const std::string& jobId, const std::string& dropReason);
    // A wait for a job that no run of this session waits for learns of its end
    // from no JOB_DONE that may come: the job is asked about after a pause,
    // and again after each, until the wait ends (unless its checks run
    // already, or the call was cancelled). So do the waits for the job of a
    // run cancelled alone (no call).
    void beginWaitCheck(const std::string& jobId, const BlockingCall* call);
    // Whether a run of this session waits for the end of the job of that id,
    // or takes that end into its job now.
    bool isRunningJob(const std::string& jobId);
    // Whether the end of the job of that id has come: a run of this session
    // takes it into the job now, or the job, which no run of this session
    // waits for, holds an end. A wait inside a callback waits for no other.
    bool jobEndHasCome(const AbstractMeasurementJob& job, const std::string& jobId);
    // Inside a callback of this session whose connection has not ended: a
    // job's end that has not come would come behind the callback. On a
    // connection that has ended (the status callback of its loss) a run or a
    // wait ends at once as on any thread, its request failing.
    bool endWouldComeBehindCallback() const;
    void askForJobState(const std::string& jobId, std::uint64_t generation);
    // After an answer: the job is asked again after a pause while it is waited
    // for; its checks end otherwise.
    void continueJobCheck(const std::string& jobId, std::uint64_t generation);
    // False once the checks of that generation have ended; with jobCheckMutex held.
    bool jobCheckCurrent(const std::string& jobId, std::uint64_t generation) const;
    void endJobCheck(const std::string& jobId, std::uint64_t generation);
    // No less than the request time-out, nor than JOB_CHECK_PAUSE_FLOOR_MS.
    int jobCheckPauseMs() const;
    // Whether a wait or a watch waits for the job of that id.
    bool isJobAwaited(const std::string& jobId);
    // Takes the answer to "/job/info" for the job: an answer about the job's end
    // ends its waits with its job information (see readJobDone), an answer that
    // cannot be read or an error of the workstation ends them as failed; any
    // other answer (a time-out, an answer about no job or another job, a state
    // that is no end) ends none. A job whose result comes only with its
    // JOB_DONE waits for it one pause more. The checks of a wait end only the
    // waits for the job's end, with the job's error or the answer's.
    void takeJobStateAnswer(const std::string& jobId, std::uint64_t generation, const boost::json::object& reply);
    // On the delivery thread (or the thread that dispatches a reply where the
    // delivery does not run): takes a job check's answer, then goes on with
    // the checks.
    void answerJobCheck(const std::string& jobId, std::uint64_t generation, const boost::json::object& reply);
    // A failed answer that tells nothing of the job (a time-out, the connection's
    // end, a cancellation): it ends nothing, and needs no place among the messages.
    static bool answerTellsNothing(const boost::json::object& reply);
    // The run of that start request was ended by a check, whose made-up
    // JOB_DONE the handlers heard; its own JOB_DONE, if it comes, is then
    // told to no handler (takeJobDoneTold).
    void noteJobDoneTold(const boost::json::string& requestId);
    bool takeJobDoneTold(const boost::json::string& requestId);
    // Ends every wait for the job FAILED with the job information given.
    void failAwaitedJob(const std::string& jobId, boost::json::object jobInfo, const std::string& dropReason);
    // A JOB_DONE whose job information cannot be read ends its run FAILED with
    // JSON_MALFORMED naming the fault, and so does the wait for the job it
    // names. True when it ended a run, or left it to its start reply; none
    // of this where it names another job than its run's (namesAnother).
    bool endUnreadableJobDone(const boost::json::string& requestId, const boost::json::object& message,
                              const std::string& fault, std::optional<std::string>& namesAnother);
    // Keeps the late start of a run given up before its start reply came, for
    // a request time-out counted as the start request's own counts (an
    // AnswerWait on its ticket: none, that of its entry in pendingRequests,
    // if it is there), from the later of now and the workstation's having the
    // start; with pendingJobDoneMutex held.
    void keepLateStart(const boost::json::string& requestId, PendingJobDone& run,
                       std::optional<SendTicket> ticket = std::nullopt);
    // A look at the line while a late start is kept: again when the wait says, else it goes.
    void lookAtLateStart(const boost::json::string& requestId, SendTicket ticket, AnswerWait wait);
    // A REPLY to no request that awaits one may be the start reply of a run
    // given up before it came: a successful one gives the job its id. True
    // when it was one.
    bool takeLateStart(const boost::json::string& requestId, const boost::json::object& reply);
    // Ends a run taken out of pendingJobDones by `road` (noteTaken): with
    // its own end where a road wrote one first, else with the road's `end`.
    // Its wait gets the JOB_DONE; the waits for the end of its job, when that
    // job's id is known and the end is the job's, the error, or, for a run
    // taken into its job, the error the job holds once its caller has taken
    // the end in. Returns that id.
    std::string endRun(const boost::json::string& requestId, PendingJobDone run, RunEnd end, EndingRoad road);
    // Ends the waits for the job: each with its own end where one was written
    // first, else with the error; those held by a run (heldBy) only when
    // `byRun` is that run.
    void endJobEndWatches(const std::string& jobId, const ErrorObject& error, const boost::json::string& byRun = {});

    // Guarded by eventHandlerMutex.
    std::set<std::shared_ptr<OstrelLinkEventHandler>> eventHandlers;
    // The runs given up before their start replies came, by the start's
    // request id, until the reply comes, their keep has passed (keepLateStart)
    // or the connection ends. Guarded by pendingJobDoneMutex.
    std::map<boost::json::string, std::shared_ptr<LateJobStart>> lateStarts;
    // The start requests of the runs that a check ended, telling the JOB_DONE
    // handlers, whose own JOB_DONE has not come; the latest few, since it
    // seldom comes. Guarded by pendingJobDoneMutex.
    static constexpr std::size_t maxJobDonesTold = 64;
    std::deque<boost::json::string> jobDonesTold;
    // A watch's job, the blocking call that made it (its id), and its end,
    // written once, by the first road that reaches it (see
    // link_json_session_job_ends.cpp).
    struct WatchedJob {
        std::string jobId;
        std::uint64_t call = 0;
        // The error it ends with; none until a road has written it.
        std::optional<ErrorObject> end{};
        // The start request of a run of this session whose end is the
        // watch's, and whose caller takes that end into its job: the watch
        // ends once the job holds it, with the error the job then holds
        // (endTakenRun), whatever comes meanwhile.
        boost::json::string heldBy{};

        bool written() const { return end.has_value() || !heldBy.empty(); }
    };
    // A run that a road ended with an end that came as a message before that
    // message's turn, until the turn comes: its JOB_DONE is then no message of
    // an unknown run, and a check's answer tells the JOB_DONE handlers what it
    // ended the run with. The connection's end clears them.
    struct EndedBeforeItsTurn {
        std::string jobId;
        bool byCheck = false;
        std::optional<boost::json::object> toTell;
    };
    // By start request id; guarded by pendingJobDoneMutex.
    std::map<boost::json::string, EndedBeforeItsTurn> runsEndedBeforeTheirTurn;
    // On the transport's thread, as a JOB_DONE comes: writes its end into its
    // run and the waits for its job, or, before the run's start reply, keeps
    // it for that reply to judge (early); for a job that no run waits for,
    // into the watches of the job.
    void storeJobDone(const boost::json::object& message);
    // The same for a job check's answer that tells the job's end or fails
    // the job's waits, as takeJobStateAnswer will judge it in its turn.
    void storeJobStateAnswer(const std::string& jobId, std::uint64_t generation, const boost::json::object& reply);
    // With pendingJobDoneMutex held: writes the run's end, unless one was
    // written first, and the same end into the waits for its job that have
    // none (held by the run where its caller takes it into its job).
    void writeRunEnd(const boost::json::string& requestId, PendingJobDone& run, RunEnd end);
    // Writes the error into the watches of the job that have no end yet.
    void writeWatchEnds(const std::string& jobId, const ErrorObject& error);
    // On the transport's thread, as it reports the connection's end: every
    // run and wait without an end gets the reason's, which its turn, or a
    // road before it, ends them with.
    void writeConnectionEnd(CancellationReason reason);
    // With pendingJobDoneMutex held, as the start reply comes: the first
    // early JOB_DONE of the run that names the job the reply names, or names
    // none, is its end; true when its turn has come, so that the reply ends
    // the run now. Those naming another job are dropped, `dropped` saying why
    // where their turn has come.
    bool judgeEarlyJobDone(const boost::json::string& requestId, PendingJobDone& run, bool replyNamesAJob,
                           std::optional<std::string>& dropped);
    // The JOB_DONE's turn takes its run out, unless the run's start reply has
    // yet to judge it: the run then keeps it (`asEarly`, where the JOB_DONE
    // could not be kept as it came) for that reply, its turn had, and
    // leftToItsStartReply says so.
    // Where the run's job id is known, one naming another job is no end of it,
    // judged in the same step as the run is taken: it stays, and
    // namesAnother says why the JOB_DONE is dropped.
    std::optional<PendingJobDone> takeRunInItsTurn(const boost::json::string& requestId,
                                                   const boost::json::object& message, const RunEnd& asEarly,
                                                   bool& leftToItsStartReply,
                                                   std::optional<std::string>& namesAnother);
    // With pendingJobDoneMutex held, as the road takes the run out: a run
    // whose caller takes the job's end into its job is noted among
    // runsTakingTheirEnd; an end that came as a message, ended before that
    // message's turn, among runsEndedBeforeTheirTurn.
    void noteTaken(const boost::json::string& requestId, PendingJobDone& run, EndingRoad road);
    // The JOB_DONE a cancellation ends a run with (makeCancelledJobDone), as a RunEnd.
    static RunEnd cancelledEnd(const boost::json::string& requestId, const PendingJobDone& run,
                               CancellationReason reason);
    // In the turn of a check's answer: tells the JOB_DONE handlers the ends
    // of the job's runs that the answer noted and a cancellation ended first.
    void tellEndsBeforeTheirTurn(const std::string& jobId);
    // In the turn of a JOB_DONE whose run a cancellation ended first: true when it was one.
    bool takeEndedBeforeItsTurn(const boost::json::string& requestId);
    // The job list's road to a wait's end: the wait ends with `told` unless
    // an end reached it first, which it then carries on; none while that end
    // waits for a run's caller, or has been taken out to be delivered: the
    // wait then waits for it.
    std::optional<ErrorObject> endWaitWith(const std::shared_ptr<JobEndWatch>& watch, ErrorObject told);
    // What a job check's answer tells (see takeJobStateAnswer).
    struct JobStateVerdict;
    std::optional<JobStateVerdict> judgeJobStateAnswer(const std::string& jobId, std::uint64_t generation,
                                                       const boost::json::object& reply);
    // Guarded by waiterMutex.
    std::map<std::shared_ptr<JobEndWatch>, WatchedJob> jobEndWatches;

    // The checks of one job, from its first question until its waits end.
    struct JobCheck {
        // Why a message was dropped that may have been the job's JOB_DONE;
        // none for the checks of a wait whose JOB_DONE may not come here,
        // which end only the waits for the job's end, not its runs.
        std::optional<std::string> dropReason;
        // A check found the job FINISHED while a run waited for the JOB_DONE
        // that alone carries its result.
        bool finishedSeen = false;
    };
    mutable std::mutex jobCheckMutex;
    // By job id; guarded by jobCheckMutex.
    std::map<std::string, JobCheck> jobChecks;
    // Counts the cancellations, which end every check: an answer or a pause of
    // an earlier generation does nothing. Guarded by jobCheckMutex.
    std::uint64_t jobCheckGeneration = 0;

    // The job list requests of the waits under way, each read for its job's
    // entry alone: request id -> job id. Guarded by jobListEntryMutex.
    std::mutex jobListEntryMutex;
    std::map<std::string, std::string> jobListEntryRequests;
    // Their number, looked at by the dispatch of every message; any thread.
    std::atomic<std::size_t> jobListEntryRequestCount{0};
    // Registers a wait's job list request for the time of its round trip.
    class JobListEntryRequest;

    // Never held while the workstation is asked.
    std::mutex workstationProtocolVersionMutex;
    // What the workstation told, once it has; guarded by workstationProtocolVersionMutex.
    std::optional<std::int64_t> workstationProtocolVersion;

    // Runs what the messages that are no replies ask for, in their order: the
    // owner thread starts and finishes it with each transport, whose thread
    // hands it the messages. Last, so that it ends before anything it uses goes.
    class Deliveries;
    std::unique_ptr<Deliveries> deliveries;
};
