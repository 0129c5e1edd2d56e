#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <span>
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
#include "ostrel_link_json/jobs/common/jobinfo.hpp"
#include "ostrel_link_json/link_json_session_timers.hpp"
#include "ostrel_link_json/link_ll_session.hpp"
#include "ostrel_link_json/queuestopmode.hpp"
#include "ostrel_link_json/requestidgenerator.hpp"
#include "ostrel_link_json/tls_types.hpp"
#include "ostrel_link_json/workstationstatus.hpp"

class AbstractMeasurementJob;
class DataSet;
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
// table under its own lock. The transport's thread delivers
// replies, events and status changes; the timer thread ends time-outs.
//
// Completion callbacks run after the lock of their table is released, on the
// thread that completes them: the transport's thread for a reply, the timer
// thread for a time-out, the sending thread for a missing transport or a
// refused send, the cancelling thread for a cancellation. A blocking call made
// on the transport's thread cannot receive its reply and ends by its time-out.
class LinkJsonSession {
public:
    enum class CancellationReason : int {
        CONNECTION_CLOSED = 0,
        CANCELLED_BY_USER = 1,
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

    struct PendingJobDone {
        JobDoneCallback callback;
        // The job the start request started; not owned, may be null.
        AbstractMeasurementJob* job = nullptr;
        // The workstation's id of the job, from the start reply; empty until then.
        std::string jobId{};
        // Why a message was dropped while the id was not known yet: the job is
        // asked about as soon as the start reply gives its id.
        std::optional<std::string> checkOnceKnown{};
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
    // The shortest pause before a job's state is asked again, whatever the request time-out.
    static constexpr int JOB_CHECK_PAUSE_FLOOR_MS = 100;

    // Requests and replies. A request whose text is not valid UTF-8 does not
    // leave: it fails at once with JSON_MALFORMED, naming the text.
    boost::json::object sendRequest(const boost::json::object& request, int timeoutMs = SESSION_REQUEST_TIMEOUT);
    void sendRequestAsync(boost::json::object request, CompletionCallback callback,
                          int timeoutMs = SESSION_REQUEST_TIMEOUT);
    // For a text already serialised with requestId in it; the time-out is taken as given.
    // A request that cannot leave (not connected, refused send) is completed at once
    // and starts no time-out.
    void sendRequestWithId(const boost::json::string& requestId, const std::string& requestText,
                           CompletionCallback callback, int timeoutMs);
    // An entry already pending under requestId gets the new callback; the old one is dropped uncalled.
    void addPendingRequest(const boost::json::string& requestId, CompletionCallback callback, int timeoutMs);
    void completePendingRequest(const boost::json::string& requestId, boost::json::object reply);
    // "status" is exactly the string "SUCCESS".
    static bool wasSuccessful(const boost::json::object& reply);
    // The reply's "error" object, or UNKNOWN_ERR when there is none.
    static ErrorObject extractError(const boost::json::object& reply);
    void setRequestTimeout(int timeoutMs);

    // Connecting and disconnecting. cancelPendingOperations with CANCELLED_BY_USER
    // ends an attempt in progress: its outcome is STOPPED_MANUALLY, and connect
    // stops the attempt's transport before it returns.
    std::future<ErrorObject> asyncConnect();
    ErrorObject connect();
    void disconnect();
    // Any thread, also while connecting or disconnecting.
    OstrelLinkConnectionStatusEnum getConnectionStatus() const;
    // The callback may replace itself while it runs; from any other thread this
    // returns only once a call in progress has ended, so that nothing is called
    // after it.
    void setConnectionStatusCallback(const ConnectionStatusCallback& callback);
    // Bounds name resolution and the TCP connect of the next attempt.
    void setLowLevelTimeout(int timeoutMs);
    // Used by the next attempt when the transport has a TLS component.
    void setTlsConfiguration(const TlsConfiguration& configuration);
    // Of the last attempt; stays available after a failed attempt.
    const TlsVerificationResult& getLastTlsVerificationResult() const;
    // Fails every pending request, job-done wait, waiter and the download, and
    // the downloads waiting for their turn. Any thread.
    void cancelPendingOperations(CancellationReason reason);

    // Incoming messages and job-done waits. A message that cannot be routed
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
    // read. The JOB_DONE handlers get the message as it came.
    void handleJobDone(const boost::json::object& message);
    // Ends the run of the request id with the message, and the waits for the end of the run's job.
    void completePendingJobDone(const boost::json::string& requestId, const boost::json::object& message);
    // Replaces a download still pending (dropped uncalled) and starts the download time-out.
    void setDownloadCallback(std::shared_ptr<DownloadCallback> callback);
    void clearDownloadCallback();
    void addWaiter(std::shared_ptr<Waiter> waiter);
    void removeWaiter(const std::shared_ptr<Waiter>& waiter);

    // Raw event callbacks by event type. Callbacks run on the transport's thread
    // with the handler lock held; they must not add or remove callbacks.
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
    // their requests; none may be called on the transport's thread.
    //
    // A malformed status or connection record raises the JSON library's
    // conversion error, as a JsonConversionError (jsoncodec.hpp): a
    // boost::system::system_error whose text is what its code says. So do the
    // other operations below that raise one.
    std::expected<WorkstationInfo, ErrorObject> getWorkstationInfo();
    std::expected<WorkstationStatus, ErrorObject> getWorkstationStatus();
    std::expected<std::vector<WebsocketConnectionInfo>, ErrorObject> getEcwConnectionList();
    std::expected<WebsocketConnectionInfo, ErrorObject> getOwnConnectionInfo();
    // Sends only the record's connection_id.
    ErrorObject dropEcwConnection(const WebsocketConnectionInfo& info);
    // Asked once per session; a first query that fails fixes 0.
    std::int64_t getWorkstationProtocolVersion();
    // The identity over plain HTTP, without a session; a time-out of 0 sets no limit.
    static std::expected<WorkstationInfo, ErrorObject> id(std::string_view host, std::string_view port,
                                                          std::int64_t timeoutMs);

    std::expected<SettingsSet, ErrorObject> getAllSettings();
    // Returns the reply; the outcome of every setting is written into the set.
    boost::json::object updateSettings(SettingsSet& settings);
    // Writes the outcome of a "/settings/set" reply into the set.
    static void updateSettingsVector(const boost::json::object& reply, SettingsSet& settings);

    // Resources of the seven named types only: for any other type value nothing
    // is sent; creation gives an invalid Resource, the others TYPE_NAME_UNKNOWN.
    // A "size" or "resource_total_size" that is not an exact unsigned integer
    // raises the JSON library's conversion error.
    //
    // Invalid on failure.
    Resource createResource(ResourceTypeEnum type, std::string_view name);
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

    // The whole resource in one binary message; replaces output. Calls made at
    // the same time take turns, since binary messages carry no request id; a
    // cancellation also ends those waiting for their turn. A call that ended
    // before its bytes came keeps the turn until they or its failure reply
    // come, for at most its reply time-out, and leaves them to no other (see
    // link_json_session_dispatch.cpp).
    ErrorObject retrieveFullResource(Resource& resource, std::string& output, std::uint64_t sizeLimit);
    // Invalid on failure; blocks already appended stay on the workstation. A
    // path holding NUL names no file: nothing is read or sent.
    Resource createResourceFromFile(ResourceTypeEnum type, const std::filesystem::path& file, std::string_view name);
    // Creates missing parent directories; the whole resource is read before it is written,
    // and an existing file is replaced or written in place only then (FileReplacement).
    // A path holding NUL is FILE_COULD_NOT_BE_OPENED before anything is asked.
    ErrorObject downloadResourceToFile(const Resource& resource, const std::filesystem::path& file);

private:
    friend struct LinkJsonSessionTestAccess;

    // {"type":"REPLY","request_id","status":"FAILED","error"}
    static boost::json::object makeFailedReply(const boost::json::string& requestId, boost::json::object error);
    // STOPPED_MANUALLY or CONNECTION_WAS_CLOSED.
    static ErrorObject cancellationError(CancellationReason reason);
    boost::json::string makeRequestId();
    // What a request does around its sending, each step optional:
    // beforeSending runs once the request's entry exists, and an error it
    // gives completes the request with it instead of sending it; onSent runs
    // once the request has left (not when it fails at once).
    struct SendingSteps {
        std::function<std::optional<ErrorObject>()> beforeSending;
        std::function<void()> onSent;
    };
    // sendRequest and sendRequestAsync under the given request id, with those steps.
    boost::json::object sendRequestThen(const boost::json::string& requestId, const boost::json::object& request,
                                        int timeoutMs, const SendingSteps& steps);
    // The blocking form calls the request's time-out off when it has its reply.
    TimeoutCancel sendRequestAsyncThen(const boost::json::string& requestId, boost::json::object request,
                                       CompletionCallback callback, int timeoutMs, const SendingSteps& steps);
    // Parks the callback under the id and hands the text to the transport; a request
    // that cannot leave, or that beforeSending stops, is completed at once. True when the text left.
    bool handOverRequest(const boost::json::string& requestId, const std::string& requestText,
                         CompletionCallback callback,
                         const std::function<std::optional<ErrorObject>()>& beforeSending = {});
    // handOverRequest once the callback is parked.
    bool sendPendingRequest(const boost::json::string& requestId, const std::string& requestText,
                            const std::function<std::optional<ErrorObject>()>& beforeSending);
    // Runs a step of the request's sending; when it throws (memory that cannot
    // be had), the request's entry is taken out uncalled before the exception
    // leaves, since its caller waits no more, so that no entry is left without
    // its wait.
    template <class Step>
    void withdrawnOnFailure(const boost::json::string& requestId, Step&& step);
    void registerPendingRequest(const boost::json::string& requestId, CompletionCallback callback);
    // Takes the entry of the id out of pendingRequests; null when there is none.
    CompletionCallback takePendingRequest(const boost::json::string& requestId);
    // Removes the job-done entry of the id, if there is one, and returns it.
    std::optional<PendingJobDone> takePendingJobDone(const boost::json::string& requestId);
    TimeoutCancel startRequestTimeout(const boost::json::string& requestId, int timeoutMs);
    // How long a blocking request may spin for its reply before it sleeps:
    // about twice the recent round trip, none when round trips take longer
    // than spinning is worth.
    std::chrono::nanoseconds replySpinBudget() const;
    void noteRoundTrip(std::chrono::nanoseconds taken);
    void runConnectAttempt(AbstractLinkLlSession& attempt, std::future<OstrelLinkServiceStatusEnum> status,
                           const std::shared_ptr<std::promise<ErrorObject>>& outcome);
    // Waits for the attempt's worker; an attempt cancelled or still running is stopped first.
    void endConnectAttempt();
    void releaseTransport();
    void handleTransportStatus(OstrelLinkConnectionStatusEnum status);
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
    // cancellation came since the turn was taken (`cancellations`, see
    // takeDownloadTurn): its reason is returned instead.
    std::optional<CancellationReason> installDownload(std::shared_ptr<DownloadCallback> callback,
                                                      std::shared_ptr<DownloadSink> sink, boost::json::string requestId,
                                                      std::uint64_t cancellations);
    // Takes the installed download out before its bytes came (only when it is
    // `callback`, if one is given), leaving a placeholder when it has a request.
    std::shared_ptr<DownloadCallback> endDownloadEarly(const std::shared_ptr<DownloadCallback>& callback = nullptr);
    // A download whose request never left expects no bytes: taken out without a placeholder.
    void withdrawDownload(const std::shared_ptr<DownloadCallback>& callback);
    // No bytes follow a failed reply. One that completes the request of the
    // installed download ends that download with the reply's error, without a
    // placeholder; any other lets the placeholder of its request go.
    void endRefusedDownload(const boost::json::string& requestId, const boost::json::object& reply,
                            bool completedTheRequest);
    // The placeholder goes and the turn it holds is free; with downloadMutex held.
    void dropEndedDownload();
    // Whether the placeholder is that of `download`; with downloadMutex held.
    bool isEndedDownload(const std::shared_ptr<DownloadCallback>& download) const;
    // The transport brings no more binary messages: the placeholder goes, and
    // the installed download leaves none.
    void expectNoMoreBinaryMessages();
    ErrorObject retrieveResourcePieces(const Resource& resource, std::vector<std::uint8_t>& output,
                                       std::uint64_t limit, std::uint64_t offset);
    // retrieveFullResource into a sink; `received` tells whether the bytes came
    // (also when there were none to fetch).
    ErrorObject downloadFullResource(Resource& resource, const std::shared_ptr<DownloadSink>& sink,
                                     std::uint64_t sizeLimit, bool& received);
    // Waits for the turn of a whole-resource download; the reason of a
    // cancellation that ended the wait, if one did. `cancellations` tells
    // which cancellations came before the turn was taken.
    std::optional<CancellationReason> takeDownloadTurn(std::uint64_t& cancellations);
    // When `download` ended before its bytes came, its placeholder keeps the
    // turn for at most holdMs; otherwise the turn is free.
    void releaseDownloadTurn(const std::shared_ptr<DownloadCallback>& download, int holdMs);
    // The placeholder of `download`, if it is still there, gives up the turn.
    void endDownloadHold(const std::shared_ptr<DownloadCallback>& download);
    // Ends every wait for the download turn under way.
    void endDownloadTurnWaits(CancellationReason reason);
    TimeoutCancel startDownloadTimeout(const std::shared_ptr<DownloadCallback>& callback);
    void expireDownload(const std::shared_ptr<DownloadCallback>& callback);
    void callEventHandlers(EventTypeEnum type, const boost::json::object& object);
    // Delivers a LIVE_DATA_ROWS event read straight into rows; false when the
    // text must take the road of a JSON document.
    bool dispatchLiveDataRows(const std::string& text);
    // After a change of the LIVE_DATA_ROWS callbacks; with eventHandlerMutex held.
    void updateLiveDataRowsRoad();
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
    // Any thread; the generator has its own lock.
    RequestIdGenerator requestIdGenerator;

    // The session's waits, below and with the jobs further down: a request's
    // reply (pendingRequests), a download's turn (downloadTurnTaken, or the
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
    // request, the time-out of a wait that has ended, a JOB_DONE of no run.
    // Only the operation that made an entry removes it uncalled, when it
    // returns without needing it (a wait that the job list answers), and the
    // public seams that replace or clear a download callback, or an entry
    // under a request id already pending, drop the caller's own, as their
    // callers ask.
    std::mutex pendingRequestMutex;
    // Guarded by pendingRequestMutex.
    std::map<boost::json::string, CompletionCallback> pendingRequests;
    // A running average of the round trips of blocking requests; any thread.
    std::atomic<std::int64_t> recentRoundTripNs{50'000};

    std::mutex pendingJobDoneMutex;
    // Guarded by pendingJobDoneMutex.
    std::map<boost::json::string, PendingJobDone> pendingJobDones;

    // Held while callbacks run.
    std::mutex eventHandlerMutex;
    // Guarded by eventHandlerMutex.
    std::map<EventTypeEnum, std::set<std::shared_ptr<EventCallback>>> eventCallbacks;
    // The rows callbacks of the LIVE_DATA_ROWS callbacks that have one; guarded by eventHandlerMutex.
    std::map<std::shared_ptr<EventCallback>, std::shared_ptr<LiveDataRowsCallback>> liveDataRowsCallbacks;
    // The rows callbacks in the order of the LIVE_DATA_ROWS callbacks, when every
    // one has one; guarded by eventHandlerMutex.
    std::vector<LiveDataRowsCallback*> liveDataRowsRoad;
    bool liveDataRowsRoadOpen = true;
    // Reads LIVE_DATA_ROWS events for the road above; guarded by eventHandlerMutex.
    std::unique_ptr<LiveDataRowsReader> liveDataRowsReader;

    std::mutex downloadMutex;
    // Guarded by downloadMutex.
    std::shared_ptr<DownloadCallback> downloadCallback;
    // Where the installed download's bytes go, or null; guarded by downloadMutex.
    std::shared_ptr<DownloadSink> downloadSink;
    // The request of the installed download; empty for one that
    // setDownloadCallback installed. Guarded by downloadMutex.
    boost::json::string downloadRequestId;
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
    bool downloadTurnTaken = false;
    std::size_t downloadTurnWaits = 0;
    // Counts the cancellations, so that a wait ends with the first one after
    // it began, with the reason of the latest.
    std::uint64_t downloadTurnCancellations = 0;
    CancellationReason downloadTurnCancellation = CancellationReason::CONNECTION_CLOSED;

    std::mutex waiterMutex;
    // Guarded by waiterMutex.
    std::set<std::shared_ptr<Waiter>> waiters;

    // Any thread.
    std::atomic<int> requestTimeoutMs{1000};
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
    // A handler already registered is reported on standard error and left as it is.
    void setEventHandler(const std::shared_ptr<OstrelLinkEventHandler>& handler);
    void clearEventHandler(const std::shared_ptr<OstrelLinkEventHandler>& handler);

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
    // from a transport callback it cannot get its reply: it then marks the job
    // as never started and returns OPERATION_TIMED_OUT at once.
    // A job that another run holds, on this session or another, is refused at
    // once with INVALID_PARAMETER and left as it is.
    ErrorObject doJob(AbstractMeasurementJob& job);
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
    // Sends "/stop" without a request id and expects no reply; allowed from callbacks.
    void sendStop(QueueStopModeEnum queueStopMode);
    // Waits, without a time-out, for a job that the workstation lists in no end
    // (FINISHED, FAILED, DELETED) to end: a JOB_DONE naming the job, the end
    // of a run of the job, or an answer about it after a message that could
    // not be read, ends it as for doJob. Of the job list only the job's own
    // entry is read, as a JOB_DONE's job information is: a member of it that
    // cannot be read gives JSON_MALFORMED naming it. A job listed FAILED or
    // DELETED without an error gives JSON_MALFORMED saying so. Called from a
    // transport callback it returns OPERATION_TIMED_OUT at once.
    ErrorObject waitForJobToFinish(AbstractMeasurementJob& job);
    std::expected<JobInfo, ErrorObject> getJobInfo(AbstractMeasurementJob& job);
    std::expected<std::vector<JobInfo>, ErrorObject> getJobInfoList(bool excludeFinished);
    // The result of a finished job as a DcDataset or an EisDataset, carrying the
    // job information stored with the result. Nothing is asked when the job's
    // options discarded the result. Headers, job information and row counts
    // that cannot be converted raise the JSON library's conversion error.
    std::expected<std::shared_ptr<DataSet>, ErrorObject> getJobResultData(AbstractMeasurementJob& job);

private:
    // A run's JOB_DONE, as its wait receives it.
    struct JobEnd {
        boost::json::object jobDone;
        std::optional<std::string> rebuiltBecause;
    };
    // doControlJob, blocking until the run's JOB_DONE wait has ended.
    JobEnd runUntilJobDone(const std::string& name, const boost::json::object& parameters,
                           const boost::json::array& stopConditions, const boost::json::object& metaData,
                           const JobOptions& options, AbstractMeasurementJob* job);
    // doControlJob with a wait that learns why its JOB_DONE was made up.
    void startJob(const std::string& name, const boost::json::object& parameters, JobDoneCallback onJobDone,
                  const boost::json::array& stopConditions, const boost::json::object& metaData,
                  const JobOptions& options, AbstractMeasurementJob* job);
    // getJobResultData, raising the JSON library's conversion errors as it does.
    std::expected<std::shared_ptr<DataSet>, ErrorObject> fetchJobResultData(AbstractMeasurementJob& job);
    // True on a thread that is running one of this session's transport callbacks.
    bool isInTransportCallback() const;
    void handleJobStartReply(const boost::json::string& requestId, const boost::json::object& reply);

    // A wait for the end of a job started earlier: a JOB_DONE naming the job,
    // the end of a run of the job, or a check that finds it ended, gives it the
    // error the job ended with; a cancellation gives it its error.
    using JobEndWatch = std::function<void(const ErrorObject&)>;
    void addJobEndWatch(std::shared_ptr<JobEndWatch> watch, std::string jobId);
    void removeJobEndWatch(const std::shared_ptr<JobEndWatch>& watch);
    // A message the session dropped, whatever the reason (it could not be
    // read or routed), may have been a JOB_DONE: the session asks the
    // workstation about every job it waits for (a job whose id is not known
    // yet once its start reply gives it), and again after a pause while the
    // answer tells no end, until the job's waits end. Never blocks.
    void checkAwaitedJobs(const std::string& dropReason);
    // Starts the checks of a job, unless they run already.
    void beginJobCheck(const std::string& jobId, const std::string& dropReason);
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
    // JOB_DONE waits for it one pause more.
    void takeJobStateAnswer(const std::string& jobId, std::uint64_t generation, const boost::json::object& reply);
    // Ends every wait for the job FAILED with the job information given.
    void failAwaitedJob(const std::string& jobId, boost::json::object jobInfo, const std::string& dropReason);
    // A JOB_DONE whose job information cannot be read ends its run FAILED with
    // JSON_MALFORMED naming the fault, and so does the wait for the job it names.
    void endUnreadableJobDone(const boost::json::string& requestId, const boost::json::object& message,
                              const std::string& fault);
    // Why a JOB_DONE under the request of a run whose job id is known is not
    // that run's: it names another job. None when it may be the run's.
    std::optional<std::string> namesAnotherJob(const boost::json::string& requestId,
                                               const boost::json::object& message);
    // Ends a run taken out of pendingJobDones: its wait gets the JOB_DONE,
    // and every wait for the end of its job, when that job's id is known, the
    // error. Returns that id.
    std::string endRun(PendingJobDone run, const boost::json::object& jobDone,
                       const std::optional<std::string>& rebuiltBecause, const ErrorObject& error);
    void endJobEndWatches(const std::string& jobId, const ErrorObject& error);

    // Guarded by eventHandlerMutex.
    std::set<std::shared_ptr<OstrelLinkEventHandler>> eventHandlers;
    // Each watch with the id of its job; guarded by waiterMutex.
    std::map<std::shared_ptr<JobEndWatch>, std::string> jobEndWatches;

    // The checks of one job, from its first question until its waits end.
    struct JobCheck {
        std::string dropReason;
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

    // Held while the first query runs, so that the workstation is asked once.
    std::mutex workstationProtocolVersionMutex;
    // Guarded by workstationProtocolVersionMutex.
    std::optional<std::int64_t> workstationProtocolVersion;
};
