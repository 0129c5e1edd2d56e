#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "json_common/configuration/device/workstationinfo.hpp"
#include "json_common/configuration/settings.hpp"
#include "json_common/protocol/errorobject.hpp"
#include "json_common/resources/resource.hpp"
#include "ostrel_link_json/jobs/common/jobinfo.hpp"
#include "ostrel_link_json/link_ll_session.hpp"
#include "ostrel_link_json/owning_process.hpp"
#include "ostrel_link_json/queuestopmode.hpp"
#include "ostrel_link_json/timed_mutex.hpp"
#include "ostrel_link_json/workstationstatus.hpp"

class AbstractMeasurementJob;
struct JobRequest;
class DataSet;
class LinkJsonSession;
class OstrelLinkEventHandler;

// The connection to one workstation as a client holds it. It keeps what must
// survive from one connection to the next (host, port, flags, credentials,
// time-outs, TLS configuration, event handlers, the connection-status
// callback), makes a fresh session on every connect and forwards each
// operation to it. Without a session every operation answers with
// CONNECTION_NOT_ESTABLISHED instead.
//
// Thread safety: any thread may call any member at any time before
// destruction; no caller needs a lock of its own. Operations that wait for the
// workstation run side by side on the one session, which matches each reply to
// its request, so a thread that waits holds up no other. Whole-resource
// downloads (retrieveFullResource, and getJobResultData for the result) are the
// exception: binary messages carry no request id, so the downloads of one
// session run one after another, and a second thread's download waits for the
// one before it; cancelPendingOperations also ends those waiting. A download
// that ended before its bytes came holds up the next one until they or its
// failure reply come, at most its reply time-out (three request time-outs), so
// that the next one does not take them for its own. A download made within
// the interruption's check of a thread whose download holds the turn (by a
// signal handler) fails at once with INVALID_PARAMETER: that download goes on
// only once the check has returned. connect and
// disconnect replace the session and run one at a time: an operation called
// while one of them runs answers as without a session, and disconnect first ends the
// operations still waiting, with STOPPED_MANUALLY. cancelPendingOperations,
// getConnectionStatus and isConnected reach the session also then;
// cancelling ends a connect in progress with STOPPED_MANUALLY. The settings are
// read and changed under a lock of their own; a new request time-out and
// handler changes act on the live session at once.
//
// Live-data rows, impedance rows and wave previews carry no job id: the
// live-data handlers of the connection, and the live-data listeners of a job,
// get those of every measurement running on the connection. Run one
// measurement at a time on a connection whose live data must be told apart.
//
// Callbacks run on the session's delivery thread, one at a time in the order
// their messages came, while its transport's thread reads and writes on. There,
// connect, disconnect and the changes of handlers and of the status callback
// must not be called: of the same connection they wait for that very thread,
// and of another, whose callback may wait for this one, for ever.
// doJob of the same connection, and its waitForJobToFinish while the job's
// end has not come, end at once with INVALID_PARAMETER there while the
// connection has not ended, saying that their end would come behind the
// callback; every other call, and every call of another connection, is
// answered as on any thread (a wait for a job whose end has come, as in the
// JOB_DONE handler of its run, gets that end; in the status callback of the
// connection's end both get its error), the events behind the callback
// waiting meanwhile.
//
// A thread with a CallInterruption (call_interruption.hpp) may stop waiting
// for its own operation: the operation then ends at once with
// STOPPED_MANUALLY, cancelled alone, and the connection stays as it was for
// every other call; the workstation goes on with what it runs. An interrupted
// connect gives up its attempt, an interrupted disconnect closes the socket
// without waiting for the workstation's close. Every wait of a call hears the
// interruption, also one for another thread's call, for the transport's
// thread to stop, for a handler or the status callback that runs, and for a
// lock that a registration holds. A disconnect (or the destructor) so
// interrupted returns leaving the connection without a session, which ends on
// a thread of its own: once the calls of other threads still using it have
// returned, and the handler or callback that runs has, it closes at once,
// without waiting for the workstation's close. It calls no handler and no
// status callback from the interrupted call's return on, so that nothing of
// it is taken for news of the next connection. A registration so interrupted
// changes nothing, but the status callback, which is replaced all the same
// while its call in progress runs on.
//
// The object belongs to the process that made it. In a process forked from
// that one every operation fails at once, before it takes a lock or touches
// the session, with CONNECTION_OF_ANOTHER_PROCESS: returned by an operation
// that returns an error, thrown as OstrelLinkException by every other one
// (doJob also marks the job failed with NOT_CONNECTED). disconnect does nothing
// there, and the destructor leaves the parent's session as it is: its threads
// do not run in the child, and its socket and event loop are the parent's too.
class OstrelLink {
public:
    using ConnectionStatusCallback = std::function<void(OstrelLinkConnectionStatusEnum)>;

    // Creates no session, thread or socket; the calling process owns the object.
    OstrelLink(std::string_view hostname, std::string_view port, std::uint32_t flags, std::string_view httpUser,
               std::string_view httpPassword);
    // Clears the connection-status callback, then disconnects; in another
    // process the session is left behind, never stopped nor freed.
    // Interrupted (CallInterruption), the session ends in the background, as
    // after an interrupted disconnect.
    virtual ~OstrelLink();
    OstrelLink(const OstrelLink&) = delete;
    OstrelLink& operator=(const OstrelLink&) = delete;

    // ALREADY_CONNECTED while connected; otherwise a new session, which a failed
    // attempt leaves behind as no session at all. Made within the check of an
    // interruption whose thread's call of this connection waits (a signal
    // handler's), it would wait for that call, which goes on only once it has
    // returned: INVALID_PARAMETER at once then.
    virtual ErrorObject connect();
    // Interrupted on its thread (CallInterruption) while it waits for another
    // thread's connect or disconnect, it returns and leaves the connection as it
    // is; so it does at once where connect gives INVALID_PARAMETER. Where no
    // other one runs, an interruption due already (before the call) still ends
    // the session, on a thread of its own.
    virtual void disconnect();
    // Without a session the job is marked failed with NOT_CONNECTED. A job
    // running already, on this connection or another, is refused at once with
    // INVALID_PARAMETER and left as it is.
    // Sends the request the job holds as the run begins (takeRequest).
    virtual ErrorObject doJob(AbstractMeasurementJob& job);
    // Sends `request`, a copy of the job's taken at once by the caller.
    virtual ErrorObject doJob(AbstractMeasurementJob& job, const JobRequest& request);
    // Whether the result was discarded is read from the options the job's run was started with.
    virtual std::expected<std::shared_ptr<DataSet>, ErrorObject> getJobResultData(AbstractMeasurementJob& job);
    virtual ErrorObject waitForJobToFinish(AbstractMeasurementJob& job);
    virtual ErrorObject checkJobParameters(AbstractMeasurementJob& job);
    virtual ErrorObject checkJobParameters(AbstractMeasurementJob& job, const JobRequest& request);
    // Waits for no answer: NONE once the stop was handed to the connection,
    // else why it was not (CONNECTION_NOT_ESTABLISHED without a session,
    // CONNECTION_BROKEN once the connection is lost or its send queue is full).
    virtual ErrorObject sendStop(QueueStopModeEnum queueStopMode);
    // The outcome of every setting is written into the set, replacing what an
    // earlier update left there; without a session every setting is marked
    // not updated, with the reason CONNECTION_NOT_ESTABLISHED.
    virtual void updateSettings(SettingsSet& settings);
    virtual std::expected<SettingsSet, ErrorObject> getSettings();
    virtual std::expected<std::vector<JobInfo>, ErrorObject> getJobInfoList(bool excludeFinishedJobs);
    virtual std::expected<JobInfo, ErrorObject> getJobInfo(AbstractMeasurementJob& job);
    virtual std::expected<WorkstationInfo, ErrorObject> getWorkstationInfo();
    virtual std::expected<WorkstationStatus, ErrorObject> getWorkstationStatus();
    virtual std::expected<WebsocketConnectionInfo, ErrorObject> getOwnConnectionInfo();
    virtual std::expected<std::vector<WebsocketConnectionInfo>, ErrorObject> getEcwConnectionList();
    virtual ErrorObject dropEcwConnection(const WebsocketConnectionInfo& connectionInfo);
    // A failed creation or upload is the error of what failed; one that failed
    // once the resource was made names it (LinkJsonSession::createResourceFromFile).
    virtual std::expected<Resource, ErrorObject> createResource(ResourceTypeEnum type, std::string_view resourceName);
    virtual std::expected<Resource, ErrorObject> createResourceFromFile(ResourceTypeEnum type,
                                                                        const std::filesystem::path& fileNameAndPath,
                                                                        std::string_view resourceName);
    virtual ErrorObject appendToResource(const Resource& resource, std::span<const std::uint8_t> data);
    virtual ErrorObject retrieveResource(const Resource& resource, std::vector<std::uint8_t>& output,
                                         std::uint64_t limit, std::uint64_t offset);
    virtual ErrorObject retrieveFullResource(Resource& resource, std::string& output, std::uint64_t sizeLimit);
    virtual ErrorObject downloadResourceToFile(const Resource& resource,
                                               const std::filesystem::path& fileNameAndPath);
    virtual ErrorObject deleteResource(const Resource& resource);
    virtual std::expected<std::vector<Resource>, ErrorObject> getAvailableResources(ResourceTypeEnum type);
    virtual ErrorObject getUpdatedResourceInfo(Resource& resource);
    virtual OstrelLinkConnectionStatusEnum getConnectionStatus() const;
    virtual bool isConnected() const;

    // Flags, host and credentials act at the next connect.
    void setFlag(std::uint32_t flag);
    void clearFlag(std::uint32_t flag);
    // True when every bit of flag is set; true for 0.
    bool testFlag(std::uint32_t flag) const;
    void setDestinationHost(std::string_view hostname, std::string_view port);
    void setHttpAuthenticationInfo(std::string_view httpUser, std::string_view httpPassword);
    // Also changes the live session's time-out at once; 0, or any negative
    // value ("for ever", as -1 is to poll()), sets no time limit. The Python
    // binding refuses a negative one instead, as a duration below zero.
    void setRequestTimeout(std::int64_t timeoutMs);
    // Handlers are installed into every new session; while connected they act
    // at once. False when interrupted (CallInterruption) before the change,
    // which is then not made.
    bool setEventHandler(const std::shared_ptr<OstrelLinkEventHandler>& handler);
    bool clearEventHandler(const std::shared_ptr<OstrelLinkEventHandler>& handler);
    // An empty callback clears it. Returns once a call of the one replaced in
    // progress on another thread has ended, or once interrupted while it waits
    // for that: the callback is replaced then all the same. False when
    // interrupted before the change, which is then not made.
    bool setConnectionStatusCallback(const ConnectionStatusCallback& callback);
    // Used by the next connect that has USE_SSL set.
    void sslSetTlsConfiguration(const TlsConfiguration& configuration);
    // Of the last connect attempt, also a failed one; a copy, since a connect may replace it meanwhile.
    TlsVerificationResult sslGetLastVerificationResult() const;
    // Fails everything that waits with STOPPED_MANUALLY, the identity queries
    // of the object included; the connection stays open.
    void cancelPendingOperations();
    // The workstation's identity over plain HTTP at the stored host and port;
    // needs no session and makes none. A time-out of 0 sets no limit. A
    // cancellation or a disconnect ends it with STOPPED_MANUALLY, as they end
    // the operations of the session.
    std::expected<WorkstationInfo, ErrorObject> id(std::int64_t timeoutMs) const;

    static std::string_view getLibraryRevision() noexcept;
    static std::uint64_t getSupportedProtocolVersion() noexcept;

    // Whether the calling process made the object.
    bool ownedByThisProcess() const noexcept;
    // Throws CONNECTION_OF_ANOTHER_PROCESS as OstrelLinkException in a process
    // that did not make the object; touches nothing else.
    void refuseInOtherProcess() const;

protected:
    // The destructor's end of the connection: the status callback cleared,
    // then the session ended (in another process left behind). A derived
    // class whose members its handlers, its status callback or the calls
    // that the end stops may reach calls it first in its own destructor, so
    // that these end while the members are there; the base's destructor then
    // finds no session.
    void endBeforeDestruction();

private:
    // doJob with the request given, or taken by the session inside the call when none is.
    ErrorObject runJob(AbstractMeasurementJob& job, const JobRequest* request);
    class SessionUse;
    class SessionUsers;

    // The session as getConnectionStatus and cancelPendingOperations see it, open or not.
    std::shared_ptr<LinkJsonSession> currentSession() const;
    // Makes the session of a connect, with the settings and handlers of this
    // moment, and puts it in place closed to operations; none when
    // interrupted while it waits for the handlers' lock.
    std::shared_ptr<LinkJsonSession> installSession();
    // Installs a session and connects it, opening it to operations once
    // connected; a failed attempt leaves none. A cancellation counted after
    // `cancelledBefore` (when the connect began) ends it. With replaceMutex held.
    ErrorObject connectNewSession(std::uint64_t cancelledBefore);
    // Closes the session to operations, ends those still using it, disconnects
    // and drops it. Interrupted (CallInterruption), it drops the session at
    // once, which goes on ending on its own thread: false then. With
    // replaceMutex held, or in the destructor.
    bool endSession();
    // endSession's ending of the session taken, on a thread of its own that the
    // calling thread's interruption leaves to go on alone: false then.
    bool endOnItsOwnThread(const std::shared_ptr<LinkJsonSession>& ended, const std::shared_ptr<SessionUsers>& users);
    ErrorObject otherProcessError() const;
    // Ends the identity queries that run now.
    void stopIdentityQueries();

    // Set on construction, read by any thread.
    const OwningProcess owner;

    // The four locks are declared in the order in which they are taken one
    // inside the other: replaceMutex, handlerMutex, settingsMutex, sessionMutex.
    // identityMutex is taken alone.
    // ThreadSanitizer keeps the locks of an object on the stack after it is
    // gone; with the order of their addresses the order they are taken in, a new
    // object in an old one's place cannot look like a lock-order inversion.

    // Held by connect and disconnect for their whole run.
    TimedMutex replaceMutex;

    // Held while the handlers or the status callback change, also in a live session,
    // and while connect hands them to a new one, so that every session gets each change.
    TimedMutex handlerMutex;
    // Guarded by handlerMutex.
    std::set<std::shared_ptr<OstrelLinkEventHandler>> eventHandlers;
    ConnectionStatusCallback connectionStatusCallback;

    // Guards the settings below. It is taken also inside callbacks, while the
    // session holds its handler lock: while it is held, nothing takes a lock of
    // a session or waits.
    mutable std::mutex settingsMutex;
    std::uint32_t flags;
    std::string hostname;
    std::string port;
    std::string httpUser;
    std::string httpPassword;
    std::int64_t requestTimeoutMs = 1000;
    std::int64_t lowLevelTimeoutMs = 1500;
    TlsConfiguration tlsConfiguration;
    TlsVerificationResult lastTlsVerificationResult;

    // The cancellations made (cancelPendingOperations), counted first thing,
    // before the session is reached: a connect that began before one ends with
    // it also where it found the session before or none. Any thread.
    std::atomic<std::uint64_t> cancellationsMade{0};

    // Guards session, sessionOpen and sessionUsers; never held while the session is called.
    mutable std::mutex sessionMutex;
    // Replaced by connect and disconnect only; kept while an operation uses it.
    std::shared_ptr<LinkJsonSession> session;
    // Whether operations may use the session: from a successful connect to the next connect or disconnect.
    bool sessionOpen = false;
    // The operations using the session now, counted apart from the object, so
    // that a session ending in the background waits for them alone.
    std::shared_ptr<SessionUsers> sessionUsers;

    // The identity queries running now: each takes the stop token as it
    // begins; a cancellation or a disconnect stops them.
    struct IdentityQueries {
        std::stop_source stop;
    };
    // Guards identityQueries; nothing is called while it is held.
    mutable std::mutex identityMutex;
    // None once stopped, so that the next query makes new ones.
    mutable std::shared_ptr<IdentityQueries> identityQueries;
};
