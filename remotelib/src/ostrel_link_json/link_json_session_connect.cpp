// Connecting, disconnecting, and failing everything that waits.
#include "link_json_session.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/jobs/measurementjob.hpp"

namespace json = boost::json;

namespace {

ErrorObject serviceStatusError(OstrelLinkServiceStatusEnum status, const AbstractLinkLlSession& attempt)
{
    using enum OstrelLinkServiceStatusEnum;
    switch (status) {
    case SERVICE_RUNNING:
        return ErrorFactory::makeError<ErrorCodeEnum::NONE>();
    case SERVICE_RESOLVE_FAILED:
        return ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_DNS_ERROR>(attempt.getHostAndPort());
    case SERVICE_CONNECT_FAILED:
        return ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_FAILED>();
    case SERVICE_TLS_SETUP_FAILED:
        return ErrorFactory::makeError<ErrorCodeEnum::TLS_SETUP_FAILED>();
    case SERVICE_TLS_HANDSHAKE_FAILED:
        return ErrorFactory::makeError<ErrorCodeEnum::TLS_HANDSHAKE_FAILED>();
    case SERVICE_UPGRADE_FAILED:
        return ErrorFactory::makeError<ErrorCodeEnum::FAILED_TO_ESTABLISH_WEBSOCKET_CONNECTION>();
    case SERVICE_UNAUTHORIZED:
        return ErrorFactory::makeError<ErrorCodeEnum::UNAUTHORIZED>();
    case SERVICE_PROTOCOL_MISMATCH:
        return ErrorFactory::makeError<ErrorCodeEnum::PROTOCOL_VERSION_MISMATCH>();
    default:
        return ErrorFactory::makeError<ErrorCodeEnum::UNKNOWN_ERR>();
    }
}

std::future<ErrorObject> readyResult(ErrorObject result)
{
    std::promise<ErrorObject> promise;
    promise.set_value(std::move(result));
    return promise.get_future();
}

// The reason's error, made afresh for each use.
json::object cancellationJsonError(LinkJsonSession::CancellationReason reason)
{
    if (reason == LinkJsonSession::CancellationReason::CANCELLED_BY_USER) {
        return ErrorFactory::makeJsonError<ErrorCodeEnum::STOPPED_MANUALLY>();
    }
    return ErrorFactory::makeJsonError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>();
}

ErrorObject cancellationError(LinkJsonSession::CancellationReason reason)
{
    if (reason == LinkJsonSession::CancellationReason::CANCELLED_BY_USER) {
        return ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>();
    }
    return ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>();
}

json::object makeCancelledJobDone(const json::string& requestId, const AbstractMeasurementJob* job,
                                  LinkJsonSession::CancellationReason reason)
{
    const char* statusDetail =
        reason == LinkJsonSession::CancellationReason::CANCELLED_BY_USER ? "STOPPED_BY_USER" : "CONNECTION_LOSS";
    json::object jobInfo;
    if (job != nullptr) {
        jobInfo["job_id"] = job->getLastJobInfo().job_id;
    } else {
        jobInfo["job_id"] = "void";
    }
    jobInfo["status"] = "FAILED";
    jobInfo["status_detail"] = statusDetail;
    jobInfo["error"] = cancellationJsonError(reason);

    json::object message;
    message["type"] = "JOB_DONE";
    message["error"] = cancellationJsonError(reason);
    message["request_id"] = requestId;
    message["job_info"] = std::move(jobInfo);
    return message;
}

// The session whose transport callback this thread is running, if any.
thread_local const LinkJsonSession* sessionInTransportCallback = nullptr;

// Marks the current thread as running a transport callback of the session.
class TransportCallbackScope {
public:
    explicit TransportCallbackScope(const LinkJsonSession* session)
        : outer(std::exchange(sessionInTransportCallback, session))
    {
    }
    ~TransportCallbackScope() { sessionInTransportCallback = outer; }
    TransportCallbackScope(const TransportCallbackScope&) = delete;
    TransportCallbackScope& operator=(const TransportCallbackScope&) = delete;

private:
    const LinkJsonSession* outer;
};

} // namespace

LinkJsonSession::LinkJsonSession(std::unique_ptr<LinkLlSessionAbstractFactory> transportFactory,
                                 std::unique_ptr<AbstractLinkJsonSessionTimers> timers)
    : transportFactory(std::move(transportFactory)), timers(std::move(timers))
{
}

LinkJsonSession::~LinkJsonSession()
{
    // Nothing calls back into an owner that is going away.
    setConnectionStatusCallback({});
    disconnect();
}

std::future<ErrorObject> LinkJsonSession::asyncConnect()
{
    if (transport != nullptr && transport->getConnectionStatus() == OstrelLinkConnectionStatusEnum::CONNECTED) {
        return readyResult(ErrorFactory::makeError<ErrorCodeEnum::ALREADY_CONNECTED>());
    }
    timers->stop();
    releaseTransport();

    transport = transportFactory->createSession();
    if (transport == nullptr) {
        return readyResult(ErrorFactory::makeError<ErrorCodeEnum::UNEXPECTED_EXCEPTION>("Unable to create connection object"));
    }
    transport->setTextMessageCallback([this](std::string&& text) {
        TransportCallbackScope scope(this);
        dispatchIncommingJson(text);
    });
    transport->setBinaryMessageCallback([this](std::string&& bytes) {
        TransportCallbackScope scope(this);
        handleBinaryMessage(std::move(bytes));
    });
    transport->setConnectionStatusCallback([this](OstrelLinkConnectionStatusEnum status) {
        TransportCallbackScope scope(this);
        handleTransportStatus(status);
    });
    transport->timeout = std::chrono::milliseconds(lowLevelTimeoutMs);
    if (AbstractLinkLlSslImpl* ssl = transport->getSslImpl()) {
        ssl->setTlsConfiguration(tlsConfiguration);
    }
    return std::async(std::launch::async, [this, attempt = transport] { return runConnectAttempt(*attempt); });
}

ErrorObject LinkJsonSession::runConnectAttempt(AbstractLinkLlSession& attempt)
{
    const OstrelLinkServiceStatusEnum status = attempt.start().get();
    if (const AbstractLinkLlSslImpl* ssl = attempt.getSslImpl()) {
        lastTlsVerificationResult = ssl->getLastVerificationResult();
    }
    ErrorObject result = serviceStatusError(status, attempt);
    if (status == OstrelLinkServiceStatusEnum::SERVICE_RUNNING) {
        timers->start();
    }
    return result;
}

ErrorObject LinkJsonSession::connect()
{
    return asyncConnect().get();
}

void LinkJsonSession::disconnect()
{
    // The timer thread goes first, so that no time-out runs while the transport goes down.
    timers->stop();
    releaseTransport();
}

void LinkJsonSession::releaseTransport()
{
    if (transport == nullptr) {
        return;
    }
    // A connected transport reports DISCONNECTED during stop(), which fails everything pending.
    transport->stop();
    transportFactory->destroySession(std::exchange(transport, nullptr));
}

bool LinkJsonSession::isInTransportCallback() const
{
    return sessionInTransportCallback == this;
}

OstrelLinkConnectionStatusEnum LinkJsonSession::getConnectionStatus() const
{
    return transport != nullptr ? transport->getConnectionStatus() : OstrelLinkConnectionStatusEnum::DISCONNECTED;
}

void LinkJsonSession::setConnectionStatusCallback(const ConnectionStatusCallback& callback)
{
    // The transport keeps calling handleTransportStatus, which reads this member;
    // its own callback is never replaced while it runs.
    std::lock_guard lock(connectionStatusCallbackMutex);
    connectionStatusCallback = callback;
}

void LinkJsonSession::setLowLevelTimeout(int timeoutMs)
{
    lowLevelTimeoutMs = timeoutMs;
}

void LinkJsonSession::setTlsConfiguration(const TlsConfiguration& configuration)
{
    tlsConfiguration = configuration;
}

const TlsVerificationResult& LinkJsonSession::getLastTlsVerificationResult() const
{
    return lastTlsVerificationResult;
}

void LinkJsonSession::handleTransportStatus(OstrelLinkConnectionStatusEnum status)
{
    if (status == OstrelLinkConnectionStatusEnum::DISCONNECTED) {
        cancelPendingOperations(CancellationReason::CONNECTION_CLOSED);
    }
    std::lock_guard lock(connectionStatusCallbackMutex);
    if (connectionStatusCallback) {
        connectionStatusCallback(status);
    }
}

void LinkJsonSession::cancelPendingOperations(CancellationReason reason)
{
    // One group after another, each emptied under its own lock and called after that lock is released.
    std::map<json::string, CompletionCallback> requests;
    {
        std::lock_guard lock(pendingRequestMutex);
        requests.swap(pendingRequests);
    }
    for (auto& [requestId, callback] : requests) {
        callback(makeFailedReply(requestId, cancellationJsonError(reason)));
    }

    std::map<json::string, PendingJobDone> jobDones;
    {
        std::lock_guard lock(pendingJobDoneMutex);
        jobDones.swap(pendingJobDones);
    }
    for (auto& [requestId, entry] : jobDones) {
        entry.callback(makeCancelledJobDone(requestId, entry.job, reason));
    }

    std::set<std::shared_ptr<Waiter>> cancelledWaiters;
    {
        std::lock_guard lock(waiterMutex);
        cancelledWaiters.swap(waiters);
    }
    for (const auto& waiter : cancelledWaiters) {
        (*waiter)(reason);
    }

    std::shared_ptr<DownloadCallback> download;
    {
        std::lock_guard lock(downloadMutex);
        download.swap(downloadCallback);
    }
    if (download) {
        (*download)(std::string(), cancellationError(reason));
    }
}
