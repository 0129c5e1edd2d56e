// Connecting, disconnecting, and failing everything that waits.
#include "link_json_session.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/systemtext.hpp"
#include "json_common/protocol/utf8text.hpp"
#include "ostrel_link_json/call_interruption.hpp"
#include "ostrel_link_json/events/delivery_mark.hpp"
#include "ostrel_link_json/events/livedatarowsreader.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_reply.hpp"
#include "ostrel_link_json/jobs/measurementjob.hpp"
#include "ostrel_link_json/link_json_session_deliveries.hpp"
#include "ostrel_link_json/message_failures.hpp"

namespace json = boost::json;

namespace {

// The most of a caller's text that an error names: far more than any host name,
// and far less than the message's bound, beyond which it would go unformatted.
constexpr std::size_t MAX_NAMED_TEXT = 1'024;

// The caller's host and port as the DNS error names them, which nothing has
// checked: bytes that are not UTF-8 as U+FFFD, each control character as \xHH,
// so that none breaks the line (NUL stays, which the exception's text shows),
// and a long text cut after MAX_NAMED_TEXT bytes, with its length.
std::string namedHostAndPort(std::string_view hostAndPort)
{
    std::string named = visibleText(hostAndPort, true);
    if (named.size() <= MAX_NAMED_TEXT) {
        return named;
    }
    std::size_t cut = MAX_NAMED_TEXT;
    // Before a character, not inside it.
    while (cut > 0 && (static_cast<unsigned char>(named[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    named.resize(cut);
    return named + "... (" + std::to_string(hostAndPort.size()) + " bytes)";
}

ErrorObject serviceStatusError(OstrelLinkServiceStatusEnum status, const AbstractLinkLlSession& attempt)
{
    using enum OstrelLinkServiceStatusEnum;
    switch (status) {
    case SERVICE_RUNNING:
        return ErrorFactory::makeError<ErrorCodeEnum::NONE>();
    case SERVICE_RESOLVE_FAILED:
        return ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_DNS_ERROR>(namedHostAndPort(attempt.getHostAndPort()));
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
    if (reason == LinkJsonSession::CancellationReason::CONNECTION_CLOSED) {
        return ErrorFactory::makeJsonError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>();
    }
    return ErrorFactory::makeJsonError<ErrorCodeEnum::STOPPED_MANUALLY>();
}

} // namespace

json::object LinkJsonSession::makeCancelledJobDone(const json::string& requestId, const PendingJobDone& run,
                                                   CancellationReason reason)
{
    const char* statusDetail = reason == CancellationReason::CONNECTION_CLOSED ? "CONNECTION_LOSS" : "STOPPED_BY_USER";
    json::object jobInfo;
    // The run's own id, never what the job held before the run began.
    if (run.job != nullptr) {
        jobInfo["job_id"] = run.jobId;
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

namespace {

// The room of a dispatched text kept for the transport's next message: that of live data's events.
constexpr std::size_t keptTextCapacity = 1 << 14;

// The innermost blocking call this thread has open, of any session; null for none.
thread_local LinkJsonSession::BlockingCallScope* innermostBlockingCall = nullptr;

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

// Runs `action` when the scope is left, also by an exception.
template <class Action>
class OnScopeExit {
public:
    explicit OnScopeExit(Action action) : action(std::move(action)) {}
    ~OnScopeExit() { action(); }
    OnScopeExit(const OnScopeExit&) = delete;
    OnScopeExit& operator=(const OnScopeExit&) = delete;

private:
    Action action;
};

} // namespace

LinkJsonSession::LinkJsonSession(std::unique_ptr<LinkLlSessionAbstractFactory> transportFactory,
                                 std::unique_ptr<AbstractLinkJsonSessionTimers> timers)
    : transportFactory(std::move(transportFactory)), liveDataRowsReader(std::make_unique<LiveDataRowsReader>()),
      timers(std::move(timers)),
      deliveries(std::make_unique<Deliveries>([this](DeliveredItem& item) {
          const TransportCallbackScope scope(this);
          handleDroppingFailures([&] {
              if (auto* text = std::get_if<std::string>(&item)) {
                  dispatchIncommingJson(*text);
              } else if (auto* answer = std::get_if<DeliveredJobStateAnswer>(&item)) {
                  answerJobCheck(answer->jobId, answer->generation, answer->reply);
              } else if (auto* publication = std::get_if<DeliveredPublication>(&item)) {
                  publication->publish();
              } else {
                  const auto& change = std::get<DeliveredStatusChange>(item);
                  deliverStatusChange(change.status, change.reason, change.callbackGeneration);
              }
          });
      },
      // A text dispatched keeps its room for the transport's next message while it is small.
      [](DeliveredItem& item) {
          auto* text = std::get_if<std::string>(&item);
          if (text == nullptr || text->capacity() > keptTextCapacity) {
              return false;
          }
          text->clear();
          return true;
      }))
{
}

LinkJsonSession::~LinkJsonSession()
{
    // Nothing calls back into an owner that is going away.
    setConnectionStatusCallback({});
    disconnect();
}

std::future<ErrorObject> LinkJsonSession::asyncConnect(const BlockingCall& call)
{
    if (transport != nullptr && transport->getConnectionStatus() == OstrelLinkConnectionStatusEnum::CONNECTED) {
        return readyResult(ErrorFactory::makeError<ErrorCodeEnum::ALREADY_CONNECTED>());
    }
    endConnectAttempt();
    timers->stop();
    releaseTransport();

    AbstractLinkLlSession* created = transportFactory->createSession();
    if (created == nullptr) {
        return readyResult(ErrorFactory::makeError<ErrorCodeEnum::UNEXPECTED_EXCEPTION>("Unable to create connection object"));
    }
    created->setTextMessageCallback([this](std::string&& text) {
        TransportCallbackScope scope(this);
        // A reply's job information reaches a job whose readers hold a lock of their own (Python's) from here.
        const GuardWaitsElsewhere::Post publishLater = [this](std::function<void()> publish) {
            deliveries->post(DeliveredPublication{std::move(publish)}, 0, false);
        };
        const GuardWaitsElsewhere elsewhere(publishLater);
        deliverLater(std::move(text));
    });
    created->setBinaryMessageCallback([this](std::string&& bytes) {
        TransportCallbackScope scope(this);
        handleBinaryMessage(std::move(bytes));
    });
    created->setBinarySinkProvider([this] { return beginBinaryMessage(); });
    // The handlers far behind hold the reading, not the writing.
    created->setReadHold([this] { return deliveries->full(); });
    created->setConnectionStatusCallback([this](OstrelLinkConnectionStatusEnum status) {
        TransportCallbackScope scope(this);
        handleTransportStatus(status);
    });
    created->timeout = connectionTimeout();
    if (AbstractLinkLlSslImpl* ssl = created->getSslImpl()) {
        ssl->setTlsConfiguration(tlsConfiguration);
    }
    {
        std::lock_guard lock(transportMutex);
        transport = created;
    }

    // In place before the attempt starts, so that a cancellation from now on ends it; one counted before
    // (cancelPendingOperations counts first, then looks for the attempt under the same lock) makes none.
    auto outcome = std::make_shared<std::promise<ErrorObject>>();
    auto result = outcome->get_future();
    {
        std::lock_guard lock(connectAttemptMutex);
        if (stoppedByCallerSince(call)) {
            return readyResult(ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>());
        }
        connectAttemptOutcome = outcome;
        connectAttemptCancelled = false;
    }
    std::future<OstrelLinkServiceStatusEnum> status;
    callsOpen.close();
    try {
        // Before the transport, whose thread hands it what comes from the start.
        deliveries->start();
        // Started on this thread, which also stops it, so that start and stop never overlap.
        status = transport->start();
    } catch (const std::system_error&) {
        // No thread for the transport: the attempt cannot connect.
        std::lock_guard lock(connectAttemptMutex);
        connectAttemptOutcome.reset();
        return readyResult(ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_FAILED>());
    } catch (...) {
        std::lock_guard lock(connectAttemptMutex);
        connectAttemptOutcome.reset();
        throw;
    }
    connectAttemptTask = std::async(std::launch::async, [this, attempt = transport, status = std::move(status),
                                                         outcome]() mutable {
        runConnectAttempt(*attempt, std::move(status), outcome);
    });
    return result;
}

void LinkJsonSession::runConnectAttempt(AbstractLinkLlSession& attempt, std::future<OstrelLinkServiceStatusEnum> status,
                                        const std::shared_ptr<std::promise<ErrorObject>>& outcome)
{
    try {
        const OstrelLinkServiceStatusEnum serviceStatus = status.get();
        if (const AbstractLinkLlSslImpl* ssl = attempt.getSslImpl()) {
            lastTlsVerificationResult = ssl->getLastVerificationResult();
        }
        ErrorObject result = serviceStatusError(serviceStatus, attempt);
        // Decided together with a cancellation: a cancelled attempt starts no timer thread.
        std::lock_guard lock(connectAttemptMutex);
        if (connectAttemptOutcome != outcome) {
            return;
        }
        if (serviceStatus == OstrelLinkServiceStatusEnum::SERVICE_RUNNING) {
            timers->start();
            transportEstablished = true;
            if (!ownerOpensCalls) {
                callsOpen.openNow();
            }
        }
        connectAttemptOutcome.reset();
        outcome->set_value(std::move(result));
    } catch (const std::exception& failure) {
        // A broken outcome of an abandoned attempt, an attempt that ended with an
        // exception, or a timer thread that could not be made.
        std::lock_guard lock(connectAttemptMutex);
        if (connectAttemptOutcome == outcome) {
            connectAttemptOutcome.reset();
            outcome->set_value(
                ErrorFactory::makeError<ErrorCodeEnum::UNEXPECTED_EXCEPTION>(localeText(failure.what())));
        }
    } catch (...) {
        std::lock_guard lock(connectAttemptMutex);
        if (connectAttemptOutcome == outcome) {
            connectAttemptOutcome.reset();
            outcome->set_exception(std::current_exception());
        }
    }
}

ErrorObject LinkJsonSession::connect()
{
    const BlockingCallScope scope(*this);
    // Interrupted before the attempt begins, none is made.
    if (CallInterruption::stopDue()) {
        return ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>();
    }
    std::future<ErrorObject> outcome = asyncConnect(scope.call());
    OnScopeExit ended([this] { endConnectAttempt(); });
    // An attempt interrupted on this thread is given up, with STOPPED_MANUALLY.
    const bool interrupted = CallInterruption::awaitFuture(outcome, [this] { endConnectAttempt(); });
    ErrorObject result = outcome.get();
    if (!interrupted) {
        return result;
    }
    // Connected as the interruption came: the connection ends, without
    // waiting for the workstation's close, since the check said stop.
    if (result.code == ErrorCodeEnum::NONE) {
        disconnect();
    }
    return ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>();
}

void LinkJsonSession::endConnectAttempt()
{
    if (!connectAttemptTask.valid()) {
        return;
    }
    std::shared_ptr<std::promise<ErrorObject>> abandoned;
    bool stopAttempt = false;
    {
        std::lock_guard lock(connectAttemptMutex);
        abandoned = std::exchange(connectAttemptOutcome, nullptr);
        stopAttempt = abandoned != nullptr || std::exchange(connectAttemptCancelled, false);
    }
    if (abandoned) {
        abandoned->set_value(ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>());
    }
    if (stopAttempt) {
        // Ends an attempt still under way; its worker then sees a broken outcome.
        deliveries->release();
        transport->stop();
    }
    connectAttemptTask.get();
}

void LinkJsonSession::disconnect()
{
    endConnectAttempt();
    // The timer thread goes first, so that no time-out runs while the transport goes down.
    timers->stop();
    disconnectingByCaller = true;
    releaseTransport();
    disconnectingByCaller = false;
}

void LinkJsonSession::releaseTransport()
{
    // A CONNECTED that waits for the connection to take calls waits no longer: the connection ends, and unless it
    // took calls its CONNECTED is not told.
    callsOpen.endNow();
    if (transport == nullptr) {
        return;
    }
    transportEstablished = false;
    // The caller closes the connection: what its handlers have not yet taken
    // is not delivered, as a socket's unread input is not, so that the close
    // waits for no backlog. What a waiting call needs to end truthfully still
    // runs, in its order: a job's end reaches its run and the waits for the
    // job, the connection's end reaches the runs and the status callback.
    handlersClosed = true;
    deliveries->dropEventsFromNow();
    // Its reader may wait for the handlers to take what it read; it reads on as it stops.
    deliveries->release();
    // A connected transport reports DISCONNECTED during stop(), which fails everything pending.
    transport->stop();
    // What it handed over, the end of the runs included, goes before the transport does.
    deliveries->finish();
    handlersClosed = false;
    AbstractLinkLlSession* stopped = nullptr;
    {
        std::lock_guard lock(transportMutex);
        stopped = std::exchange(transport, nullptr);
    }
    transportFactory->destroySession(stopped);
    expectNoMoreBinaryMessages();
}

ErrorObject LinkJsonSession::cancellationError(CancellationReason reason)
{
    if (reason == CancellationReason::CONNECTION_CLOSED) {
        return ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>();
    }
    return ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>();
}

LinkJsonSession::BlockingCallScope::BlockingCallScope(LinkJsonSession& session)
    : session(&session), outer(innermostBlockingCall), checksRunning(CallInterruption::checksRunning()), joined(&own)
{
    // One opened within an interruption's check (by a signal handler) begins a call of its own.
    for (const BlockingCallScope* open = outer; open != nullptr && open->checksRunning == checksRunning;
         open = open->outer) {
        if (open->session == &session) {
            joined = open->joined;
            break;
        }
    }
    if (joined == &own) {
        own.cancellationsAtStart = session.cancellations.load();
        own.id = ++session.blockingCalls;
    }
    innermostBlockingCall = this;
}

LinkJsonSession::BlockingCallScope::~BlockingCallScope()
{
    innermostBlockingCall = outer;
}

std::optional<LinkJsonSession::CancellationReason> LinkJsonSession::cancelledSince(const BlockingCall& call) const
{
    if (call.cancelledAlone.load()) {
        return firstReasonSince(call.cancellationsAtStart, CancellationReason::CANCELLED_BY_USER);
    }
    if (cancellations.load() == call.cancellationsAtStart) {
        return std::nullopt;
    }
    return firstReasonSince(call.cancellationsAtStart, latestCancellation.load());
}

bool LinkJsonSession::stoppedByCallerSince(const BlockingCall& call) const
{
    return call.cancelledAlone.load() || callerCancellation.load() > call.cancellationsAtStart;
}

LinkJsonSession::CancellationReason LinkJsonSession::firstReasonSince(std::uint64_t start,
                                                                      CancellationReason reason) const
{
    // The cancellations are counted one by one: the first since is the next.
    return lossCancellation.load() == start + 1 ? CancellationReason::CONNECTION_CLOSED : reason;
}

bool LinkJsonSession::isInTransportCallback() const
{
    return sessionInTransportCallback == this;
}

bool LinkJsonSession::endWouldComeBehindCallback() const
{
    return isInTransportCallback() && getConnectionStatus() != OstrelLinkConnectionStatusEnum::DISCONNECTED;
}

void LinkJsonSession::holdConnectedUntilOpened()
{
    ownerOpensCalls = true;
}

void LinkJsonSession::openToCalls()
{
    callsOpen.openNow();
}

OstrelLinkConnectionStatusEnum LinkJsonSession::getConnectionStatus() const
{
    std::lock_guard lock(transportMutex);
    return transport != nullptr ? transport->getConnectionStatus() : OstrelLinkConnectionStatusEnum::DISCONNECTED;
}

bool LinkJsonSession::setConnectionStatusCallback(const ConnectionStatusCallback& callback)
{
    // The transport keeps calling handleTransportStatus, which reads this member;
    // its own callback is never replaced while it runs. The one replaced goes
    // after the lock.
    ConnectionStatusCallback replaced;
    std::unique_lock lock(connectionStatusCallbackMutex);
    replaced = std::exchange(connectionStatusCallback, callback);
    ++connectionStatusCallbackGeneration;
    const auto idle = [this] {
        return connectionStatusCallbackCaller == std::thread::id{} ||
               connectionStatusCallbackCaller == std::this_thread::get_id();
    };
    bool ended = false;
    // The interruption's check runs with the lock let go.
    CallInterruption::awaitOrGiveUp([&](CallInterruption::Slice slice) {
        if (!lock.owns_lock()) {
            lock.lock();
        }
        if (!slice) {
            connectionStatusCallbackIdle.wait(lock, idle);
            ended = true;
        } else {
            ended = connectionStatusCallbackIdle.wait_for(lock, *slice, idle);
        }
        lock.unlock();
        return ended;
    });
    return ended;
}

void LinkJsonSession::mute()
{
    const std::lock_guard lock(connectionStatusCallbackMutex);
    muted = true;
}

std::chrono::milliseconds LinkJsonSession::connectionTimeout() const
{
    const auto requests = requestTimeout().duration();
    if (!requests) {
        return AbstractLinkLlSession::noTimeLimit;
    }
    return std::max(std::chrono::milliseconds(lowLevelTimeoutMs), *requests);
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
    const CancellationReason reason =
        disconnectingByCaller ? CancellationReason::DISCONNECTED_BY_CALLER : CancellationReason::CONNECTION_CLOSED;
    // Read first: a callback set once a call has ended with the loss hears nothing of it.
    std::uint64_t callbackGeneration = 0;
    {
        std::lock_guard lock(connectionStatusCallbackMutex);
        callbackGeneration = connectionStatusCallbackGeneration;
    }
    // Marked as it came, before the waits it ends go on.
    const std::uint64_t mark = DeliveryMark::take();
    if (status == OstrelLinkConnectionStatusEnum::DISCONNECTED) {
        // First, so that the download it ends holds up no other: no bytes come on a lost connection.
        expectNoMoreBinaryMessages();
        // No reply comes either: the waits for replies end now, not behind a running handler.
        countCancellation(reason);
        // The end of every run and wait that none reached first; its turn, or a road before it, ends them with it.
        writeConnectionEnd(reason);
        endJobChecksAndDownloadTurns();
        endRequestWaits(reason);
    }
    deliveries->post(DeliveredStatusChange{status, reason, callbackGeneration}, 0, false, mark);
}

void LinkJsonSession::deliverStatusChange(OstrelLinkConnectionStatusEnum status, CancellationReason reason,
                                          std::uint64_t callbackGeneration)
{
    // A program that reacts to it by a call finds the connection taking calls; a connection that ended before it
    // took any (an interrupted or cancelled connect) is told only to have ended.
    if (status == OstrelLinkConnectionStatusEnum::CONNECTED && !callsOpen.waitUntilOpen()) {
        return;
    }
    if (status == OstrelLinkConnectionStatusEnum::DISCONNECTED) {
        // Behind the job ends that came before the loss, and the events before them.
        endRunWaits(reason);
        // Nor start replies; and what came of the connection has had its turn.
        std::lock_guard lock(pendingJobDoneMutex);
        lateStarts.clear();
        runsEndedBeforeTheirTurn.clear();
    }
    callConnectionStatusCallback(status, callbackGeneration);
}

void LinkJsonSession::callConnectionStatusCallback(OstrelLinkConnectionStatusEnum status,
                                                   std::uint64_t callbackGeneration)
{
    ConnectionStatusCallback callback;
    {
        std::lock_guard lock(connectionStatusCallbackMutex);
        if (!connectionStatusCallback || muted.load() || callbackGeneration != connectionStatusCallbackGeneration) {
            return;
        }
        callback = connectionStatusCallback;
        connectionStatusCallbackCaller = std::this_thread::get_id();
    }
    // A copy, called outside the lock, so that the callback may replace itself;
    // the copy goes before the call counts as ended.
    OnScopeExit ended([this, &callback] {
        callback = nullptr;
        {
            std::lock_guard lock(connectionStatusCallbackMutex);
            connectionStatusCallbackCaller = std::thread::id{};
        }
        connectionStatusCallbackIdle.notify_all();
    });
    callback(status);
}

void LinkJsonSession::cancelPendingOperations(CancellationReason reason)
{
    countCancellation(reason);
    if (reason == CancellationReason::CANCELLED_BY_USER) {
        std::shared_ptr<std::promise<ErrorObject>> attempt;
        {
            std::lock_guard lock(connectAttemptMutex);
            attempt = std::exchange(connectAttemptOutcome, nullptr);
            connectAttemptCancelled = connectAttemptCancelled || attempt != nullptr;
        }
        if (attempt) {
            attempt->set_value(ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>());
        }
    }
    endJobChecksAndDownloadTurns();
    endRunWaits(reason);
    endRequestWaits(reason);
}

void LinkJsonSession::countCancellation(CancellationReason reason)
{
    // Counted first, so that every blocking call that began before it ends
    // with it, also one that has not made its entry yet; held while a
    // request of such a call is leaving. A transport that answers inside
    // send may cancel there, on a thread that holds the gate already.
    std::unique_lock gate(cancellationGate, std::defer_lock);
    if (!holdsCancellationGate()) {
        gate.lock();
    }
    latestCancellation = reason;
    const std::uint64_t counted = ++cancellations;
    if (reason == CancellationReason::CONNECTION_CLOSED) {
        lossCancellation = counted;
    } else {
        callerCancellation = counted;
    }
}

void LinkJsonSession::endJobChecksAndDownloadTurns()
{
    {
        // Every check ends: an answer or a pause still under way finds its generation past.
        std::lock_guard lock(jobCheckMutex);
        ++jobCheckGeneration;
        jobChecks.clear();
    }
    // First, so that a download whose turn comes when the one before it fails below does not take it.
    endDownloadTurnWaits();
}

void LinkJsonSession::endRunWaits(CancellationReason reason)
{
    // Each group emptied under its own lock and called after that lock is
    // released. The runs are taken, and ended, before their start requests,
    // so that a run whose start reply has not come ends with the
    // cancellation, never as a start that failed, since the workstation may
    // have made its job: it keeps its late start, and a start reply that the
    // connection still brings gives the job its id.
    std::map<json::string, PendingJobDone> jobDones;
    {
        std::lock_guard lock(pendingJobDoneMutex);
        jobDones.swap(pendingJobDones);
        for (auto& [requestId, run] : jobDones) {
            if (!run.end) {
                keepLateStart(requestId, run);
            }
            noteTaken(requestId, run, cancellingRoad);
        }
    }
    std::vector<std::pair<json::string, PendingRequest>> starts;
    {
        std::lock_guard lock(pendingRequestMutex);
        for (const auto& [requestId, run] : jobDones) {
            if (auto start = pendingRequests.extract(requestId)) {
                starts.emplace_back(std::move(start.key()), std::move(start.mapped()));
            }
        }
    }
    for (auto& [requestId, run] : jobDones) {
        RunEnd cancelled = cancelledEnd(requestId, run, reason);
        endRun(requestId, std::move(run), std::move(cancelled), cancellingRoad);
    }
    endUnanswered(starts, reason);

    // The waits whose end a run's caller takes into its job are left to it (endTakenRun).
    std::map<std::shared_ptr<JobEndWatch>, WatchedJob> watches;
    {
        std::lock_guard lock(waiterMutex);
        for (auto watched = jobEndWatches.begin(); watched != jobEndWatches.end();) {
            if (!watched->second.heldBy.empty()) {
                ++watched;
            } else {
                watches.insert(jobEndWatches.extract(watched++));
            }
        }
    }
    for (const auto& [watch, watched] : watches) {
        (*watch)(watched.end ? *watched.end : cancellationError(reason));
    }
}

void LinkJsonSession::endUnanswered(std::vector<std::pair<json::string, PendingRequest>>& requests,
                                    CancellationReason reason)
{
    for (const auto& [requestId, request] : requests) {
        withdrawUnanswered(requestId, request);
    }
    for (auto& [requestId, request] : requests) {
        request.callback(makeFailedReply(requestId, cancellationJsonError(reason)));
    }
}

void LinkJsonSession::endRequestWaits(CancellationReason reason)
{
    // The start requests of runs still waiting end with their runs.
    std::vector<std::pair<json::string, PendingRequest>> requests;
    {
        std::lock_guard runs(pendingJobDoneMutex);
        std::lock_guard lock(pendingRequestMutex);
        for (auto entry = pendingRequests.begin(); entry != pendingRequests.end();) {
            if (pendingJobDones.contains(entry->first)) {
                ++entry;
                continue;
            }
            requests.emplace_back(entry->first, std::move(entry->second));
            entry = pendingRequests.erase(entry);
        }
    }
    endUnanswered(requests, reason);

    std::set<std::shared_ptr<Waiter>> cancelledWaiters;
    {
        std::lock_guard lock(waiterMutex);
        cancelledWaiters.swap(waiters);
    }
    for (const auto& waiter : cancelledWaiters) {
        (*waiter)(reason);
    }

    if (const auto download = endDownloadEarly()) {
        (*download)(std::string(), cancellationError(reason));
    }
}

namespace {

// Takes out of `table` the entries whose `call` is `id`, with their keys.
template <class Table>
std::vector<std::pair<typename Table::key_type, typename Table::mapped_type>> takeEntriesOf(Table& table,
                                                                                          std::uint64_t id)
{
    std::vector<std::pair<typename Table::key_type, typename Table::mapped_type>> taken;
    for (auto entry = table.begin(); entry != table.end();) {
        if (entry->second.call == id) {
            taken.emplace_back(entry->first, std::move(entry->second));
            entry = table.erase(entry);
        } else {
            ++entry;
        }
    }
    return taken;
}

} // namespace

void LinkJsonSession::cancelBlockingCall(const BlockingCall& call)
{
    {
        // As a cancellation is counted: a request of the call has left before, or does not leave.
        std::unique_lock gate(cancellationGate, std::defer_lock);
        if (!holdsCancellationGate()) {
            gate.lock();
        }
        call.cancelledAlone = true;
    }
    const CancellationReason reason = CancellationReason::CANCELLED_BY_USER;
    endDownloadTurnWaits();
    // Its run before the run's start request, so that a run whose start reply
    // has not come ends STOPPED_BY_USER, not as a start that failed.
    std::vector<std::pair<json::string, PendingJobDone>> runs;
    {
        std::lock_guard lock(pendingJobDoneMutex);
        runs = takeEntriesOf(pendingJobDones, call.id);
        // In the same step, so that a start reply coming now finds the run or its late start.
        for (auto& [requestId, run] : runs) {
            if (!run.end) {
                keepLateStart(requestId, run);
            }
            noteTaken(requestId, run, cancellingRoad);
        }
    }
    for (auto& [requestId, run] : runs) {
        // Its job's end that came first ends the run, and the waits for the job; the call's own cancellation, or the
        // connection's end, ends it alone.
        const bool endCameFirst = run.end && run.end->isTheJobs();
        RunEnd cancelled = cancelledEnd(requestId, run, reason);
        const std::string jobId = endRun(requestId, std::move(run), std::move(cancelled), cancellingRoad);
        // Its job runs on: the waits of other calls for it go on without the run.
        if (!endCameFirst && isKnownJobId(jobId) && isJobAwaited(jobId) && !isRunningJob(jobId)) {
            beginWaitCheck(jobId, nullptr);
        }
    }

    std::vector<std::pair<json::string, PendingRequest>> requests;
    {
        std::lock_guard lock(pendingRequestMutex);
        requests = takeEntriesOf(pendingRequests, call.id);
    }
    endUnanswered(requests, reason);

    std::vector<std::pair<std::shared_ptr<JobEndWatch>, WatchedJob>> watches;
    {
        std::lock_guard lock(waiterMutex);
        watches = takeEntriesOf(jobEndWatches, call.id);
    }
    for (const auto& [watch, watched] : watches) {
        (*watch)(watched.end ? *watched.end : cancellationError(reason));
    }

    std::shared_ptr<DownloadCallback> installed;
    {
        std::lock_guard lock(downloadMutex);
        if (downloadCall == call.id) {
            installed = downloadCallback;
        }
    }
    if (installed) {
        if (const auto download = endDownloadEarly(installed)) {
            (*download)(std::string(), cancellationError(reason));
        }
    }
}
