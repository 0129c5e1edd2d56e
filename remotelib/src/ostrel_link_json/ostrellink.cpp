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
    auto fresh = std::make_unique<LinkJsonSession>(hostname, port, static_cast<int>(flags), httpUser, httpPassword);
    // The old session goes only after the new one is in place.
    std::swap(session, fresh);
    fresh.reset();

    if (testFlag(static_cast<std::uint32_t>(OstrelLinkConnectionFlags::USE_SSL))) {
        session->setTlsConfiguration(tlsConfiguration);
    }
    session->setRequestTimeout(sessionMilliseconds(requestTimeoutMs));
    session->setLowLevelTimeout(sessionMilliseconds(lowLevelTimeoutMs));
    for (const auto& handler : eventHandlers) {
        session->setEventHandler(handler);
    }
    session->setConnectionStatusCallback(connectionStatusCallback);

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
    session.reset();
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

OstrelLinkConnectionStatusEnum OstrelLink::getConnectionStatus() const
{
    return session ? session->getConnectionStatus() : OstrelLinkConnectionStatusEnum::DISCONNECTED;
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
    if (session) {
        session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
    }
}

std::string_view OstrelLink::getLibraryRevision() noexcept
{
    return libraryRevision();
}

std::uint64_t OstrelLink::getSupportedProtocolVersion() noexcept
{
    return 12;
}
