#include "ostrellink.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <future>
#include <new>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "json_common/configuration/settings_reply.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/outofmemory.hpp"
#include "ostrel_link_json/call_interruption.hpp"
#include "ostrel_link_json/jobs/measurementjob.hpp"
#include "ostrel_link_json/library_revision.hpp"
#include "ostrel_link_json/link_json_session.hpp"
#include "ostrel_link_json/noted_on_this_thread.hpp"
#include "ostrel_link_json/ostrellinkexc.hpp"

namespace {

ErrorObject notConnectedError()
{
    return ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_NOT_ESTABLISHED>();
}

// The operation's result on the session in use, the use's refusal without
// one, and OUT_OF_MEMORY, thrown by nothing, when what it needs does
// not fit into memory. The operation returns ErrorObject or a std::expected with it.
template <class Use, class Operation>
auto answered(const Use& use, Operation&& operation) -> std::invoke_result_t<Operation&>
{
    using Result = std::invoke_result_t<Operation&>;
    return outOfMemoryAsError([&]() -> Result {
        if (use) {
            return operation();
        }
        if constexpr (std::is_same_v<Result, ErrorObject>) {
            return use.refusal();
        } else {
            return std::unexpected(use.refusal());
        }
    });
}

// A call of the connection that waits on this thread, for as long as it
// waits: an operation using the session, a connect or a disconnect. One that
// a call made within its interruption's check interrupted goes on only once
// that call has returned.
struct WaitsHereTag;
using WaitsHere = NotedOnThisThread<WaitsHereTag, OstrelLink>;

// The session counts in int milliseconds; larger values mean "very long", not a wrapped number.
int sessionMilliseconds(std::int64_t timeoutMs)
{
    return static_cast<int>(std::clamp<std::int64_t>(timeoutMs, INT_MIN, INT_MAX));
}

} // namespace

// The operations that use one session. The session's end waits for them; it
// may run on a thread of its own, after the object has let the session go.
class OstrelLink::SessionUsers {
public:
    void enter()
    {
        const std::lock_guard lock(mutex);
        ++count;
    }

    void leave()
    {
        {
            const std::lock_guard lock(mutex);
            --count;
        }
        idle.notify_all();
    }

    // Ends the session once closed to new operations: the operations still
    // using it end, then it disconnects.
    static void finish(LinkJsonSession& ended, SessionUsers& users)
    {
        // A cancellation ends every operation that began before it, and one may
        // begin just after; each ends as stopped by the caller, whose end of the
        // session it is.
        std::unique_lock lock(users.mutex);
        while (users.count > 0) {
            lock.unlock();
            ended.cancelPendingOperations(LinkJsonSession::CancellationReason::DISCONNECTED_BY_CALLER);
            lock.lock();
            users.idle.wait_for(lock, std::chrono::milliseconds(10), [&users] { return users.count == 0; });
        }
        lock.unlock();
        ended.disconnect();
    }

private:
    std::mutex mutex;
    std::condition_variable idle;
    // Guarded by mutex.
    std::size_t count = 0;
};

// One operation's use of the session: the session stays open and in place
// until the operation ends, and the operation is the session's blocking call
// from here on, so that a cancellation from now on ends it. Empty while there
// is no open session, and in another process than the one that made the link,
// where it takes no lock.
class OstrelLink::SessionUse {
public:
    explicit SessionUse(OstrelLink& link) : link(link)
    {
        if (!link.owner.isCurrent()) {
            return;
        }
        {
            const std::lock_guard lock(link.sessionMutex);
            if (link.sessionOpen) {
                used = link.session.get();
                users = link.sessionUsers;
                users->enter();
            }
        }
        if (used != nullptr) {
            waits.emplace(link);
            call.emplace(*used);
        }
    }
    ~SessionUse()
    {
        if (used == nullptr) {
            return;
        }
        call.reset();
        waits.reset();
        users->leave();
    }
    SessionUse(const SessionUse&) = delete;
    SessionUse& operator=(const SessionUse&) = delete;

    explicit operator bool() const { return used != nullptr; }
    LinkJsonSession* operator->() const { return used; }
    // What an operation answers that got no session.
    ErrorObject refusal() const { return link.owner.isCurrent() ? notConnectedError() : link.otherProcessError(); }

private:
    OstrelLink& link;
    LinkJsonSession* used = nullptr;
    // Those of the session used, which may end without the object.
    std::shared_ptr<SessionUsers> users;
    std::optional<WaitsHere> waits;
    std::optional<LinkJsonSession::BlockingCallScope> call;
};

OstrelLink::OstrelLink(std::string_view hostname, std::string_view port, std::uint32_t flags,
                       std::string_view httpUser, std::string_view httpPassword)
    : flags(flags), hostname(hostname), port(port), httpUser(httpUser), httpPassword(httpPassword)
{
}

OstrelLink::~OstrelLink()
{
    endBeforeDestruction();
}

void OstrelLink::endBeforeDestruction()
{
    if (!owner.isCurrent()) {
        // Stopping the session would wait for threads that do not run here. Its
        // socket and event loop are the parent's too: closing, or only freeing,
        // them here would take the socket out of the event loop the parent waits on.
        if (session) {
            static_cast<void>(new std::shared_ptr<LinkJsonSession>(std::move(session)));
        }
        return;
    }
    if (session) {
        // Nothing calls back into an owner that is going away, and no transport
        // or timer thread outlives it, unless interrupted: then the session ends
        // in the background, and a status callback still running may return later.
        session->setConnectionStatusCallback({});
        endSession();
    }
}

ErrorObject OstrelLink::connect()
{
    if (!owner.isCurrent()) {
        return otherProcessError();
    }
    const std::uint64_t cancelledBefore = cancellationsMade.load();
    // It waits for every call of the connection, and so for the one this call interrupted.
    if (WaitsHere::contains(*this)) {
        return ErrorFactory::makeError<ErrorCodeEnum::INVALID_PARAMETER>(
            "connect", "a call of the connection that this one interrupted waits on its thread, and connect waits "
                       "for every call of the connection: it can be made once that call has returned");
    }
    // Another thread's connect may take a while: an interrupted wait for it ends the call.
    std::unique_lock replacing(replaceMutex, std::defer_lock);
    if (!CallInterruption::lock(replacing)) {
        return ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>();
    }
    const WaitsHere waits(*this);
    return outOfMemoryAsError([&] {
        if (const auto current = currentSession();
            current && current->getConnectionStatus() == OstrelLinkConnectionStatusEnum::CONNECTED) {
            return ErrorFactory::makeError<ErrorCodeEnum::ALREADY_CONNECTED>();
        }
        // Given up, the session before goes on ending in the background, and no new one begins.
        if (!endSession()) {
            return ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>();
        }
        try {
            return connectNewSession(cancelledBefore);
        } catch (...) {
            // A connect that runs out of memory leaves no session.
            endSession();
            throw;
        }
    });
}

ErrorObject OstrelLink::connectNewSession(std::uint64_t cancelledBefore)
{
    const std::shared_ptr<LinkJsonSession> fresh = installSession();
    if (!fresh) {
        return ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>();
    }
    // The connect's call of the session begins here, the session in place: a cancellation from now on reaches
    // it there, and one since the connect began, which found the session before or none, is counted above.
    const LinkJsonSession::BlockingCallScope call(*fresh);
    // Not under a lock: another thread may cancel the attempt meanwhile.
    ErrorObject result = cancellationsMade.load() != cancelledBefore
                             ? ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>()
                             : fresh->connect();
    {
        const std::lock_guard lock(settingsMutex);
        lastTlsVerificationResult = fresh->getLastTlsVerificationResult();
    }
    if (result.code != ErrorCodeEnum::NONE) {
        endSession();
        return result;
    }
    {
        const std::lock_guard lock(sessionMutex);
        sessionOpen = true;
    }
    fresh->openToCalls();
    return ErrorObject{};
}

std::shared_ptr<LinkJsonSession> OstrelLink::installSession()
{
    // A handler or callback changed from now on finds the new session in place.
    // A registration may hold the lock while it waits for a running handler.
    std::unique_lock handlers(handlerMutex, std::defer_lock);
    if (!CallInterruption::lock(handlers)) {
        return nullptr;
    }
    std::shared_ptr<LinkJsonSession> fresh;
    {
        const std::lock_guard settings(settingsMutex);
        fresh = std::make_shared<LinkJsonSession>(hostname, port, static_cast<int>(flags), httpUser, httpPassword);
        if ((flags & static_cast<std::uint32_t>(OstrelLinkConnectionFlags::USE_SSL)) != 0) {
            fresh->setTlsConfiguration(tlsConfiguration);
        }
        fresh->setLowLevelTimeout(sessionMilliseconds(lowLevelTimeoutMs));
    }
    // Not under settingsMutex, which callbacks take while the session holds its handler lock.
    for (const auto& handler : eventHandlers) {
        fresh->setEventHandler(handler);
    }
    fresh->setConnectionStatusCallback(connectionStatusCallback);
    // Its status callback hears CONNECTED once the operations reach it (connectNewSession).
    fresh->holdConnectedUntilOpened();
    // The time-out as it is when the session takes its place, so that setRequestTimeout reaches it from then on.
    const std::lock_guard settings(settingsMutex);
    fresh->setRequestTimeout(sessionMilliseconds(requestTimeoutMs));
    auto users = std::make_shared<SessionUsers>();
    const std::lock_guard lock(sessionMutex);
    session = fresh;
    sessionUsers = std::move(users);
    sessionOpen = false;
    return fresh;
}

void OstrelLink::disconnect()
{
    // The parent's session is not this process's to end.
    if (!owner.isCurrent()) {
        return;
    }
    // It waits for every call of the connection, and so for the one this call interrupted.
    if (WaitsHere::contains(*this)) {
        return;
    }
    // The queries need no session, and wait behind no other thread's connect or disconnect.
    stopIdentityQueries();
    // A lock that is free is taken also where the interruption is due already (a disconnect whose clearing of the
    // status callback was interrupted): the session then ends on a thread of its own, leaving the object unconnected.
    std::unique_lock replacing(replaceMutex, std::try_to_lock);
    if (!replacing.owns_lock() && !CallInterruption::lock(replacing)) {
        return;
    }
    const WaitsHere waits(*this);
    endSession();
}

bool OstrelLink::endSession()
{
    std::shared_ptr<LinkJsonSession> ended;
    std::shared_ptr<SessionUsers> users;
    {
        const std::lock_guard lock(sessionMutex);
        if (!session) {
            return true;
        }
        sessionOpen = false;
        ended = session;
        users = sessionUsers;
    }
    bool finished = true;
    if (!CallInterruption::active()) {
        SessionUsers::finish(*ended, *users);
    } else {
        finished = endOnItsOwnThread(ended, users);
    }
    {
        const std::lock_guard lock(sessionMutex);
        session.reset();
        sessionUsers.reset();
    }
    // The session goes here, outside every lock, unless its thread still ends it.
    return finished;
}

bool OstrelLink::endOnItsOwnThread(const std::shared_ptr<LinkJsonSession>& ended,
                                   const std::shared_ptr<SessionUsers>& users)
{
    // The thread's waits are interrupted once this thread gives up waiting for it: its transport then closes
    // without waiting for the workstation's close, as an interrupted disconnect's does.
    std::shared_ptr<std::atomic<bool>> givenUp;
    std::future<void> finished;
    std::thread thread;
    try {
        givenUp = std::make_shared<std::atomic<bool>>(false);
        std::promise<void> finishing;
        finished = finishing.get_future();
        thread = std::thread([ended = std::shared_ptr(ended), users, givenUp, finishing = std::move(finishing)]() mutable {
            const CallInterruption interruption([givenUp] { return givenUp->load(); });
            SessionUsers::finish(*ended, *users);
            // Given up, it goes here.
            ended.reset();
            finishing.set_value();
        });
    } catch (const std::exception&) {
        // No memory or no thread for it (also in the destructor): it ends here, deaf to the interruption.
        SessionUsers::finish(*ended, *users);
        return true;
    }
    CallInterruption::awaitOrGiveUp([&](CallInterruption::Slice slice) {
        if (!slice) {
            finished.wait();
            return true;
        }
        return finished.wait_for(*slice) == std::future_status::ready;
    });
    if (finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        // It only returns now.
        thread.join();
        return true;
    }
    // Nothing of it reaches the object's callables from now on: the object may connect again at once.
    ended->mute();
    givenUp->store(true);
    thread.detach();
    return false;
}

std::shared_ptr<LinkJsonSession> OstrelLink::currentSession() const
{
    const std::lock_guard lock(sessionMutex);
    return session;
}

ErrorObject OstrelLink::doJob(AbstractMeasurementJob& job)
{
    return runJob(job, nullptr);
}

ErrorObject OstrelLink::doJob(AbstractMeasurementJob& job, const JobRequest& request)
{
    return runJob(job, &request);
}

ErrorObject OstrelLink::runJob(AbstractMeasurementJob& job, const JobRequest* request)
{
    const SessionUse use(*this);
    return outOfMemoryAsError([&] {
        if (use) {
            return request != nullptr ? use->doJob(job, *request) : use->doJob(job);
        }
        // A job running on another connection is left as it is.
        const JobRunClaim run(job);
        if (!run) {
            return JobRunClaim::alreadyRunning();
        }
        ErrorObject error = use.refusal();
        // A run that never starts, of which nothing of an earlier run is taken.
        job.beginRun(request != nullptr ? request->options : job.getJobOptionsSnapshot());
        job.setJobFailed(error, JobStatusDetailEnum::NOT_CONNECTED);
        return error;
    });
}

std::expected<std::shared_ptr<DataSet>, ErrorObject> OstrelLink::getJobResultData(AbstractMeasurementJob& job)
{
    const SessionUse use(*this);
    return answered(use, [&] { return use->getJobResultData(job); });
}

ErrorObject OstrelLink::waitForJobToFinish(AbstractMeasurementJob& job)
{
    const SessionUse use(*this);
    return answered(use, [&] { return use->waitForJobToFinish(job); });
}

ErrorObject OstrelLink::checkJobParameters(AbstractMeasurementJob& job)
{
    const SessionUse use(*this);
    return answered(use, [&] { return use->checkJobParameters(job); });
}

ErrorObject OstrelLink::checkJobParameters(AbstractMeasurementJob& job, const JobRequest& request)
{
    const SessionUse use(*this);
    return answered(use, [&] { return use->checkJobParameters(job, request); });
}

ErrorObject OstrelLink::sendStop(QueueStopModeEnum queueStopMode)
{
    const SessionUse use(*this);
    return answered(use, [&] { return use->sendStop(queueStopMode); });
}

void OstrelLink::updateSettings(SettingsSet& settings)
{
    refuseInOtherProcess();
    const SessionUse use(*this);
    // Every setting tells a failure of the whole update, as of a request that failed as a whole.
    const ErrorObject failure = answered(use, [&] {
        use->updateSettings(settings);
        return ErrorObject();
    });
    if (failure.code != ErrorCodeEnum::NONE) {
        markSettingsNotUpdated(settings, failure);
    }
}

std::expected<SettingsSet, ErrorObject> OstrelLink::getSettings()
{
    const SessionUse use(*this);
    return answered(use, [&] { return use->getAllSettings(); });
}

std::expected<std::vector<JobInfo>, ErrorObject> OstrelLink::getJobInfoList(bool excludeFinishedJobs)
{
    const SessionUse use(*this);
    return answered(use, [&] { return use->getJobInfoList(excludeFinishedJobs); });
}

std::expected<JobInfo, ErrorObject> OstrelLink::getJobInfo(AbstractMeasurementJob& job)
{
    const SessionUse use(*this);
    return answered(use, [&] { return use->getJobInfo(job); });
}

std::expected<WorkstationInfo, ErrorObject> OstrelLink::getWorkstationInfo()
{
    const SessionUse use(*this);
    return answered(use, [&] { return use->getWorkstationInfo(); });
}

std::expected<WorkstationStatus, ErrorObject> OstrelLink::getWorkstationStatus()
{
    const SessionUse use(*this);
    return answered(use, [&] { return use->getWorkstationStatus(); });
}

std::expected<WebsocketConnectionInfo, ErrorObject> OstrelLink::getOwnConnectionInfo()
{
    const SessionUse use(*this);
    return answered(use, [&] { return use->getOwnConnectionInfo(); });
}

std::expected<std::vector<WebsocketConnectionInfo>, ErrorObject> OstrelLink::getEcwConnectionList()
{
    const SessionUse use(*this);
    return answered(use, [&] { return use->getEcwConnectionList(); });
}

ErrorObject OstrelLink::dropEcwConnection(const WebsocketConnectionInfo& connectionInfo)
{
    const SessionUse use(*this);
    return answered(use, [&] { return use->dropEcwConnection(connectionInfo); });
}

std::expected<Resource, ErrorObject> OstrelLink::createResource(ResourceTypeEnum type, std::string_view resourceName)
{
    const SessionUse use(*this);
    return answered(use, [&]() -> std::expected<Resource, ErrorObject> {
        return use->createResource(type, resourceName);
    });
}

std::expected<Resource, ErrorObject> OstrelLink::createResourceFromFile(ResourceTypeEnum type,
                                                                        const std::filesystem::path& fileNameAndPath,
                                                                        std::string_view resourceName)
{
    const SessionUse use(*this);
    return answered(use, [&]() -> std::expected<Resource, ErrorObject> {
        return use->createResourceFromFile(type, fileNameAndPath, resourceName);
    });
}

ErrorObject OstrelLink::appendToResource(const Resource& resource, std::span<const std::uint8_t> data)
{
    const SessionUse use(*this);
    return answered(use, [&] { return use->appendToResource(resource, data); });
}

ErrorObject OstrelLink::retrieveResource(const Resource& resource, std::vector<std::uint8_t>& output,
                                         std::uint64_t limit, std::uint64_t offset)
{
    const SessionUse use(*this);
    return answered(use, [&] { return use->retrieveResource(resource, output, limit, offset); });
}

ErrorObject OstrelLink::retrieveFullResource(Resource& resource, std::string& output, std::uint64_t sizeLimit)
{
    const SessionUse use(*this);
    return answered(use, [&] { return use->retrieveFullResource(resource, output, sizeLimit); });
}

ErrorObject OstrelLink::downloadResourceToFile(const Resource& resource, const std::filesystem::path& fileNameAndPath)
{
    const SessionUse use(*this);
    return answered(use, [&] { return use->downloadResourceToFile(resource, fileNameAndPath); });
}

ErrorObject OstrelLink::deleteResource(const Resource& resource)
{
    const SessionUse use(*this);
    return answered(use, [&] { return use->deleteResource(resource); });
}

std::expected<std::vector<Resource>, ErrorObject> OstrelLink::getAvailableResources(ResourceTypeEnum type)
{
    const SessionUse use(*this);
    return answered(use, [&] { return use->getAvailableResources(type); });
}

ErrorObject OstrelLink::getUpdatedResourceInfo(Resource& resource)
{
    const SessionUse use(*this);
    return answered(use, [&] { return use->getUpdatedResourceInfo(resource); });
}

OstrelLinkConnectionStatusEnum OstrelLink::getConnectionStatus() const
{
    refuseInOtherProcess();
    const auto current = currentSession();
    return current ? current->getConnectionStatus() : OstrelLinkConnectionStatusEnum::DISCONNECTED;
}

bool OstrelLink::isConnected() const
{
    refuseInOtherProcess();
    return getConnectionStatus() == OstrelLinkConnectionStatusEnum::CONNECTED;
}

void OstrelLink::setFlag(std::uint32_t flag)
{
    refuseInOtherProcess();
    const std::lock_guard lock(settingsMutex);
    flags |= flag;
}

void OstrelLink::clearFlag(std::uint32_t flag)
{
    refuseInOtherProcess();
    const std::lock_guard lock(settingsMutex);
    flags &= ~flag;
}

bool OstrelLink::testFlag(std::uint32_t flag) const
{
    refuseInOtherProcess();
    const std::lock_guard lock(settingsMutex);
    return (flags & flag) == flag;
}

void OstrelLink::setDestinationHost(std::string_view newHostname, std::string_view newPort)
{
    refuseInOtherProcess();
    const std::lock_guard lock(settingsMutex);
    hostname = newHostname;
    port = newPort;
}

void OstrelLink::setHttpAuthenticationInfo(std::string_view newHttpUser, std::string_view newHttpPassword)
{
    refuseInOtherProcess();
    const std::lock_guard lock(settingsMutex);
    httpUser = newHttpUser;
    httpPassword = newHttpPassword;
}

void OstrelLink::setRequestTimeout(std::int64_t timeoutMs)
{
    refuseInOtherProcess();
    // Let go of after the lock is released: the last reference to a session waits for its threads.
    std::shared_ptr<LinkJsonSession> current;
    // Under the lock with which connect gives a new session its time-out, so that none misses a change.
    const std::lock_guard lock(settingsMutex);
    requestTimeoutMs = timeoutMs;
    current = currentSession();
    if (current) {
        current->setRequestTimeout(sessionMilliseconds(timeoutMs));
    }
}

bool OstrelLink::setEventHandler(const std::shared_ptr<OstrelLinkEventHandler>& handler)
{
    refuseInOtherProcess();
    if (!handler) {
        return true;
    }
    // Let go of after the lock is released, as in setRequestTimeout.
    std::shared_ptr<LinkJsonSession> current;
    std::unique_lock lock(handlerMutex, std::defer_lock);
    if (!CallInterruption::lock(lock)) {
        return false;
    }
    current = currentSession();
    // The session first, whose handler lock a running handler holds: interrupted there, nothing changes.
    if (current && !current->setEventHandler(handler)) {
        return false;
    }
    eventHandlers.insert(handler);
    return true;
}

bool OstrelLink::clearEventHandler(const std::shared_ptr<OstrelLinkEventHandler>& handler)
{
    refuseInOtherProcess();
    if (!handler) {
        return true;
    }
    // Let go of after the lock is released, as in setRequestTimeout.
    std::shared_ptr<LinkJsonSession> current;
    std::unique_lock lock(handlerMutex, std::defer_lock);
    if (!CallInterruption::lock(lock)) {
        return false;
    }
    current = currentSession();
    if (current && !current->clearEventHandler(handler)) {
        return false;
    }
    eventHandlers.erase(handler);
    return true;
}

bool OstrelLink::setConnectionStatusCallback(const ConnectionStatusCallback& callback)
{
    refuseInOtherProcess();
    // Let go of after the lock is released: the last reference to a callback may wait (for the
    // interpreter lock, in the Python binding), the last one to a session for its threads.
    ConnectionStatusCallback replaced;
    std::shared_ptr<LinkJsonSession> current;
    std::unique_lock lock(handlerMutex, std::defer_lock);
    if (!CallInterruption::lock(lock)) {
        return false;
    }
    replaced = std::exchange(connectionStatusCallback, callback);
    current = currentSession();
    if (current) {
        // Interrupted while the replaced one runs, it returns with it replaced all the same.
        current->setConnectionStatusCallback(connectionStatusCallback);
    }
    return true;
}

void OstrelLink::sslSetTlsConfiguration(const TlsConfiguration& configuration)
{
    refuseInOtherProcess();
    const std::lock_guard lock(settingsMutex);
    tlsConfiguration = configuration;
}

TlsVerificationResult OstrelLink::sslGetLastVerificationResult() const
{
    refuseInOtherProcess();
    const std::lock_guard lock(settingsMutex);
    return lastTlsVerificationResult;
}

void OstrelLink::cancelPendingOperations()
{
    refuseInOtherProcess();
    ++cancellationsMade;
    stopIdentityQueries();
    if (const auto current = currentSession()) {
        current->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
    }
}

void OstrelLink::stopIdentityQueries()
{
    std::shared_ptr<IdentityQueries> running;
    {
        const std::lock_guard lock(identityMutex);
        running = std::exchange(identityQueries, nullptr);
    }
    if (!running) {
        return;
    }
    // Stopped with no lock held: each query's stop wakes its thread, which takes locks of its own.
    running->stop.request_stop();
}

std::expected<WorkstationInfo, ErrorObject> OstrelLink::id(std::int64_t timeoutMs) const
{
    if (!owner.isCurrent()) {
        return std::unexpected(otherProcessError());
    }
    return outOfMemoryAsError([&] {
        std::string host;
        std::string portText;
        {
            const std::lock_guard lock(settingsMutex);
            host = hostname;
            portText = port;
        }
        std::shared_ptr<IdentityQueries> queries;
        {
            const std::lock_guard lock(identityMutex);
            if (!identityQueries) {
                identityQueries = std::make_shared<IdentityQueries>();
            }
            queries = identityQueries;
        }
        return LinkJsonSession::id(host, portText, timeoutMs, queries->stop.get_token());
    });
}

std::string_view OstrelLink::getLibraryRevision() noexcept
{
    return libraryRevision();
}

std::uint64_t OstrelLink::getSupportedProtocolVersion() noexcept
{
    return 12;
}

bool OstrelLink::ownedByThisProcess() const noexcept
{
    return owner.isCurrent();
}

void OstrelLink::refuseInOtherProcess() const
{
    if (!owner.isCurrent()) {
        throw OstrelLinkException(otherProcessError());
    }
}

ErrorObject OstrelLink::otherProcessError() const
{
    return ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_OF_ANOTHER_PROCESS>(static_cast<std::int64_t>(owner.id()));
}
