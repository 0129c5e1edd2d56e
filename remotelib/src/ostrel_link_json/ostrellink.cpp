#include "ostrellink.hpp"

#include <algorithm>
#include <climits>
#include <utility>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/jobs/measurementjob.hpp"
#include "ostrel_link_json/library_revision.hpp"
#include "ostrel_link_json/link_json_session.hpp"

namespace {

ErrorObject notConnectedError()
{
    return ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_NOT_ESTABLISHED>();
}

// The session counts in int milliseconds; larger values mean "very long", not a wrapped number.
int sessionMilliseconds(std::int64_t timeoutMs)
{
    return static_cast<int>(std::clamp<std::int64_t>(timeoutMs, INT_MIN, INT_MAX));
}

} // namespace

OstrelLink::OstrelLink(std::string_view hostname, std::string_view port, std::uint32_t flags,
                       std::string_view httpUser, std::string_view httpPassword)
    : flags(flags), hostname(hostname), port(port), httpUser(httpUser), httpPassword(httpPassword)
{
}

OstrelLink::~OstrelLink()
{
    if (session) {
        // Nothing calls back into an owner that is going away, and no transport
        // or timer thread outlives it.
        session->setConnectionStatusCallback({});
        session->disconnect();
    }
}

ErrorObject OstrelLink::connect()
{
    if (session && session->getConnectionStatus() == OstrelLinkConnectionStatusEnum::CONNECTED) {
        return ErrorFactory::makeError<ErrorCodeEnum::ALREADY_CONNECTED>();
    }
    if (session) {
        session->disconnect();
    }
    auto fresh = std::make_shared<LinkJsonSession>(hostname, port, static_cast<int>(flags), httpUser, httpPassword);
    if (testFlag(static_cast<std::uint32_t>(OstrelLinkConnectionFlags::USE_SSL))) {
        fresh->setTlsConfiguration(tlsConfiguration);
    }
    fresh->setRequestTimeout(sessionMilliseconds(requestTimeoutMs));
    fresh->setLowLevelTimeout(sessionMilliseconds(lowLevelTimeoutMs));
    for (const auto& handler : eventHandlers) {
        fresh->setEventHandler(handler);
    }
    fresh->setConnectionStatusCallback(connectionStatusCallback);
    {
        std::lock_guard lock(sessionMutex);
        std::swap(session, fresh);
    }
    // The old session goes only after the new one is in place.
    fresh.reset();

    // Not under the lock: another thread may cancel the attempt meanwhile.
    ErrorObject result = session->connect();
    lastTlsVerificationResult = session->getLastTlsVerificationResult();
    if (result.code != ErrorCodeEnum::NONE) {
        disconnect();
        return result;
    }
    return ErrorObject();
}

void OstrelLink::disconnect()
{
    if (!session) {
        return;
    }
    session->disconnect();
    std::shared_ptr<LinkJsonSession> ended;
    {
        std::lock_guard lock(sessionMutex);
        ended = std::move(session);
    }
}

std::shared_ptr<LinkJsonSession> OstrelLink::currentSession() const
{
    std::lock_guard lock(sessionMutex);
    return session;
}

ErrorObject OstrelLink::doJob(AbstractMeasurementJob& job)
{
    if (!session) {
        ErrorObject error = notConnectedError();
        job.setJobFailed(error, JobStatusDetailEnum::NOT_CONNECTED);
        return error;
    }
    return session->doJob(job);
}

std::expected<std::shared_ptr<DataSet>, ErrorObject> OstrelLink::getJobResultData(AbstractMeasurementJob& job)
{
    if (!session) {
        return std::unexpected(notConnectedError());
    }
    return session->getJobResultData(job);
}

ErrorObject OstrelLink::waitForJobToFinish(AbstractMeasurementJob& job)
{
    return session ? session->waitForJobToFinish(job) : notConnectedError();
}

ErrorObject OstrelLink::checkJobParameters(AbstractMeasurementJob& job)
{
    return session ? session->checkJobParameters(job) : notConnectedError();
}

void OstrelLink::sendStop(QueueStopModeEnum queueStopMode)
{
    if (session) {
        session->sendStop(queueStopMode);
    }
}

void OstrelLink::updateSettings(SettingsSet& settings)
{
    if (session) {
        session->updateSettings(settings);
    }
}

std::expected<SettingsSet, ErrorObject> OstrelLink::getSettings()
{
    if (!session) {
        return std::unexpected(notConnectedError());
    }
    return session->getAllSettings();
}

std::expected<std::vector<JobInfo>, ErrorObject> OstrelLink::getJobInfoList(bool excludeFinishedJobs)
{
    if (!session) {
        return std::unexpected(notConnectedError());
    }
    return session->getJobInfoList(excludeFinishedJobs);
}

std::expected<JobInfo, ErrorObject> OstrelLink::getJobInfo(AbstractMeasurementJob& job)
{
    if (!session) {
        return std::unexpected(notConnectedError());
    }
    return session->getJobInfo(job);
}

std::expected<WorkstationInfo, ErrorObject> OstrelLink::getWorkstationInfo()
{
    if (!session) {
        return std::unexpected(notConnectedError());
    }
    return session->getWorkstationInfo();
}

std::expected<WorkstationStatus, ErrorObject> OstrelLink::getWorkstationStatus()
{
    if (!session) {
        return std::unexpected(notConnectedError());
    }
    return session->getWorkstationStatus();
}

std::expected<WebsocketConnectionInfo, ErrorObject> OstrelLink::getOwnConnectionInfo()
{
    if (!session) {
        return std::unexpected(notConnectedError());
    }
    return session->getOwnConnectionInfo();
}

std::expected<std::vector<WebsocketConnectionInfo>, ErrorObject> OstrelLink::getEcwConnectionList()
{
    if (!session) {
        return std::unexpected(notConnectedError());
    }
    return session->getEcwConnectionList();
}

ErrorObject OstrelLink::dropEcwConnection(const WebsocketConnectionInfo& connectionInfo)
{
    return session ? session->dropEcwConnection(connectionInfo) : notConnectedError();
}

std::expected<Resource, ErrorObject> OstrelLink::createResource(ResourceTypeEnum type, std::string_view resourceName)
{
    if (!session) {
        return std::unexpected(notConnectedError());
    }
    return session->createResource(type, resourceName);
}

std::expected<Resource, ErrorObject> OstrelLink::createResourceFromFile(ResourceTypeEnum type,
                                                                        const std::filesystem::path& fileNameAndPath,
                                                                        std::string_view resourceName)
{
    if (!session) {
        return std::unexpected(notConnectedError());
    }
    return session->createResourceFromFile(type, fileNameAndPath, resourceName);
}

ErrorObject OstrelLink::appendToResource(const Resource& resource, std::span<const std::uint8_t> data)
{
    return session ? session->appendToResource(resource, data) : notConnectedError();
}

ErrorObject OstrelLink::retrieveResource(const Resource& resource, std::vector<std::uint8_t>& output,
                                         std::uint64_t limit, std::uint64_t offset)
{
    return session ? session->retrieveResource(resource, output, limit, offset) : notConnectedError();
}

ErrorObject OstrelLink::retrieveFullResource(Resource& resource, std::string& output, std::uint64_t sizeLimit)
{
    return session ? session->retrieveFullResource(resource, output, sizeLimit) : notConnectedError();
}

ErrorObject OstrelLink::downloadResourceToFile(const Resource& resource, const std::filesystem::path& fileNameAndPath)
{
    return session ? session->downloadResourceToFile(resource, fileNameAndPath) : notConnectedError();
}

ErrorObject OstrelLink::deleteResource(const Resource& resource)
{
    return session ? session->deleteResource(resource) : notConnectedError();
}

std::expected<std::vector<Resource>, ErrorObject> OstrelLink::getAvailableResources(ResourceTypeEnum type)
{
    if (!session) {
        return std::unexpected(notConnectedError());
    }
    return session->getAvailableResources(type);
}

ErrorObject OstrelLink::getUpdatedResourceInfo(Resource& resource)
{
    return session ? session->getUpdatedResourceInfo(resource) : notConnectedError();
}

OstrelLinkConnectionStatusEnum OstrelLink::getConnectionStatus() const
{
    const auto current = currentSession();
    return current ? current->getConnectionStatus() : OstrelLinkConnectionStatusEnum::DISCONNECTED;
}

bool OstrelLink::isConnected() const
{
    return getConnectionStatus() == OstrelLinkConnectionStatusEnum::CONNECTED;
}

void OstrelLink::setFlag(std::uint32_t flag)
{
    flags |= flag;
}

void OstrelLink::clearFlag(std::uint32_t flag)
{
    flags &= ~flag;
}

bool OstrelLink::testFlag(std::uint32_t flag) const
{
    return (flags & flag) == flag;
}

void OstrelLink::setDestinationHost(std::string_view newHostname, std::string_view newPort)
{
    hostname = newHostname;
    port = newPort;
}

void OstrelLink::setHttpAuthenticationInfo(std::string_view newHttpUser, std::string_view newHttpPassword)
{
    httpUser = newHttpUser;
    httpPassword = newHttpPassword;
}

void OstrelLink::setRequestTimeout(std::int64_t timeoutMs)
{
    requestTimeoutMs = timeoutMs;
    if (session) {
        session->setRequestTimeout(sessionMilliseconds(timeoutMs));
    }
}

void OstrelLink::setEventHandler(const std::shared_ptr<OstrelLinkEventHandler>& handler)
{
    if (!handler) {
        return;
    }
    eventHandlers.insert(handler);
    if (session) {
        session->setEventHandler(handler);
    }
}

void OstrelLink::clearEventHandler(const std::shared_ptr<OstrelLinkEventHandler>& handler)
{
    if (!handler) {
        return;
    }
    eventHandlers.erase(handler);
    if (session) {
        session->clearEventHandler(handler);
    }
}

void OstrelLink::setConnectionStatusCallback(const ConnectionStatusCallback& callback)
{
    connectionStatusCallback = callback;
    if (session) {
        session->setConnectionStatusCallback(connectionStatusCallback);
    }
}

void OstrelLink::sslSetTlsConfiguration(const TlsConfiguration& configuration)
{
    tlsConfiguration = configuration;
}

const TlsVerificationResult& OstrelLink::sslGetLastVerificationResult() const
{
    return lastTlsVerificationResult;
}

void OstrelLink::cancelPendingOperations()
{
    if (const auto current = currentSession()) {
        current->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
    }
}

std::expected<WorkstationInfo, ErrorObject> OstrelLink::id(std::int64_t timeoutMs) const
{
    return LinkJsonSession::id(hostname, port, timeoutMs);
}

std::string_view OstrelLink::getLibraryRevision() noexcept
{
    return libraryRevision();
}

std::uint64_t OstrelLink::getSupportedProtocolVersion() noexcept
{
    return 12;
}
