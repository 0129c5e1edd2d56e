// Requests, replies and their time-outs.
#include "link_json_session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include <boost/json/value_from.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/jsoncodec.hpp"
#include "json_common/protocol/replyreader.hpp"
#include "ostrel_link_json/call_interruption.hpp"
#include "ostrel_link_json/noted_on_this_thread.hpp"
#include "ostrel_link_json/reply_spin.hpp"

namespace json = boost::json;

template <class Step>
void LinkJsonSession::withdrawnOnFailure(const json::string& requestId, Step&& step)
{
    try {
        step();
    } catch (...) {
        takePendingRequest(requestId);
        throw;
    }
}

json::object LinkJsonSession::sendRequest(const json::object& request, int timeoutMs)
{
    const BlockingCallScope scope(*this);
    return sendRequestThen(makeRequestId(), request, requestTimeoutOr(timeoutMs), SendingSteps{});
}

namespace {

// Beyond this a round trip is long enough for a sleep and a wake-up.
constexpr std::chrono::nanoseconds longestSpin = std::chrono::microseconds(200);

// The reply of a blocking request, set once by its completion.
struct BlockingReply {
    std::atomic<bool> ready{false};
    std::mutex mutex;
    std::condition_variable arrivedChanged;
    // Written once, before ready.
    json::object reply;

    void set(json::object&& object)
    {
        {
            std::lock_guard lock(mutex);
            reply = std::move(object);
            ready.store(true, std::memory_order_release);
        }
        arrivedChanged.notify_one();
    }

    bool arrived() const { return ready.load(std::memory_order_acquire); }

    // Whether it arrived within the slice (none: waits until it has).
    bool waitFor(CallInterruption::Slice slice)
    {
        std::unique_lock lock(mutex);
        if (!slice) {
            arrivedChanged.wait(lock, [this] { return arrived(); });
            return true;
        }
        return arrivedChanged.wait_for(lock, *slice, [this] { return arrived(); });
    }
};

} // namespace

json::object LinkJsonSession::sendRequestThen(const json::string& requestId, const json::object& request,
                                             TimeLimit limit, const SendingSteps& steps)
{
    const BlockingCallScope scope(*this);
    SendingSteps callSteps = steps;
    callSteps.call = &scope.call();
    // Shared with the callback: a completion may still be running when the wait below has ended.
    auto reply = std::make_shared<BlockingReply>();
    // Interrupted before, or as its reply came, the call is cancelled: this
    // request does not leave, and no later one of the call.
    if (CallInterruption::stopDue()) {
        cancelBlockingCall(scope.call());
    }
    const auto start = std::chrono::steady_clock::now();
    const TimeoutCancel timeout = sendRequestAsyncThen(
        requestId, request, [reply](json::object&& object) { reply->set(std::move(object)); }, limit, callSteps);
    // A reply that comes within the spin needs no sleep and no wake-up.
    const bool interrupted =
        ReplySpin::until(replySpinBudget(), [&] { return reply->arrived(); })
            ? CallInterruption::stopDue()
            : CallInterruption::await([&](CallInterruption::Slice slice) { return reply->waitFor(slice); },
                                      [&] { cancelBlockingCall(scope.call()); });
    if (interrupted) {
        cancelBlockingCall(scope.call());
    }
    noteRoundTrip(std::chrono::steady_clock::now() - start);
    // The reply has come, or the time-out itself: the time-out and what it holds go now, not when it is due.
    if (timeout) {
        timeout();
    }
    // Interrupted as its reply came, the call acts on nothing that came.
    if (interrupted) {
        return makeFailedReply(requestId, ErrorFactory::makeJsonError<ErrorCodeEnum::STOPPED_MANUALLY>());
    }
    return std::move(reply->reply);
}

std::chrono::nanoseconds LinkJsonSession::replySpinBudget() const
{
    const std::chrono::nanoseconds recent(recentRoundTripNs.load(std::memory_order_relaxed));
    return recent > longestSpin ? std::chrono::nanoseconds::zero() : std::min(2 * recent, longestSpin);
}

void LinkJsonSession::noteRoundTrip(std::chrono::nanoseconds taken)
{
    // An eighth of each new round trip; an outlier counts for no more than a long one.
    const std::int64_t sample = std::min(taken, 4 * longestSpin).count();
    const std::int64_t recent = recentRoundTripNs.load(std::memory_order_relaxed);
    recentRoundTripNs.store(recent + (sample - recent) / 8, std::memory_order_relaxed);
}

void LinkJsonSession::sendRequestAsync(json::object request, CompletionCallback callback, int timeoutMs)
{
    sendRequestAsyncThen(makeRequestId(), std::move(request), std::move(callback), requestTimeoutOr(timeoutMs),
                         SendingSteps{});
}

TimeoutCancel LinkJsonSession::sendRequestAsyncThen(const json::string& requestId, json::object request,
                                                    CompletionCallback callback, TimeLimit limit,
                                                    const SendingSteps& steps)
{
    request["request_id"] = requestId;
    TimeoutCancel timeout;
    if (const SendTicket ticket = handOverRequest(requestId, serializeOutgoingJson(request), std::move(callback), steps)) {
        withdrawnOnFailure(requestId, [&] {
            timeout = startRequestTimeout(requestId, limit, ticket);
            if (steps.onSent) {
                steps.onSent(ticket);
            }
        });
    }
    return timeout;
}

void LinkJsonSession::sendRequestWithId(const json::string& requestId, const std::string& requestText,
                                        CompletionCallback callback, int timeoutMs)
{
    sendRequestWithIdThen(requestId, requestText, std::move(callback), TimeLimit::fromSetting(timeoutMs),
                          SendingSteps{});
}

void LinkJsonSession::sendRequestWithIdThen(const json::string& requestId, const std::string& requestText,
                                            CompletionCallback callback, TimeLimit limit, const SendingSteps& steps)
{
    if (const SendTicket ticket = handOverRequest(requestId, requestText, std::move(callback), steps)) {
        withdrawnOnFailure(requestId, [&] { startRequestTimeout(requestId, limit, ticket); });
    }
}

namespace {

// The sessions whose cancellation gate this thread holds while a request leaves.
struct GateHeldTag;
using GateHeld = NotedOnThisThread<GateHeldTag, LinkJsonSession>;

} // namespace

bool LinkJsonSession::holdsCancellationGate() const
{
    return GateHeld::contains(*this);
}

SendTicket LinkJsonSession::handOverRequest(const json::string& requestId, const std::string& requestText,
                                            CompletionCallback callback, const SendingSteps& steps)
{
    bool registered = false;
    SendTicket ticket = 0;
    std::optional<json::object> failure;
    {
        // Held until the text has left: a cancellation is counted before the
        // request's call is checked, or after the text has left. A transport
        // that answers inside send brings the next request on this thread,
        // which holds the gate already.
        std::shared_lock gate(cancellationGate, std::defer_lock);
        if (!holdsCancellationGate()) {
            gate.lock();
        }
        const GateHeld held(*this);
        withdrawnOnFailure(
            requestId, [&] { failure = sendRequestText(requestId, requestText, callback, steps, registered, ticket); });
    }
    // Completed with the gate released, since a completion may cancel.
    if (!failure) {
        return ticket;
    }
    if (registered) {
        withdrawnOnFailure(requestId,
                           [&] { completePendingRequest(requestId, makeFailedReply(requestId, std::move(*failure))); });
    } else {
        callback(makeFailedReply(requestId, std::move(*failure)));
    }
    return 0;
}

std::optional<json::object> LinkJsonSession::sendRequestText(const json::string& requestId,
                                                             const std::string& requestText,
                                                             CompletionCallback& callback, const SendingSteps& steps,
                                                             bool& registered, SendTicket& ticket)
{
    if (steps.call != nullptr) {
        if (const auto cancelled = cancelledSince(*steps.call)) {
            return json::value_from(cancellationError(*cancelled)).as_object();
        }
    }
    // The entry exists before anything is sent, so that a reply arriving at once finds it.
    registerPendingRequest(requestId, std::move(callback), steps.call != nullptr ? steps.call->id : 0);
    registered = true;
    if (steps.beforeSending) {
        if (auto stopped = steps.beforeSending()) {
            return json::value_from(*stopped).as_object();
        }
    }
    if (transport == nullptr || !transportEstablished) {
        return ErrorFactory::makeJsonError<ErrorCodeEnum::CONNECTION_NOT_ESTABLISHED>();
    }
    // A text frame that is not UTF-8 makes the workstation drop the connection.
    if (const auto invalid = describeInvalidUtf8(requestText)) {
        return ErrorFactory::makeJsonError<ErrorCodeEnum::JSON_MALFORMED>(*invalid + ", so the request was not sent");
    }
    ticket = transport->send(requestText);
    if (ticket == 0) {
        return ErrorFactory::makeJsonError<ErrorCodeEnum::CONNECTION_BROKEN>();
    }
    {
        // Noted before the gate lets a cancellation in, so that one finds what to take back.
        std::lock_guard lock(pendingRequestMutex);
        if (const auto entry = pendingRequests.find(requestId); entry != pendingRequests.end()) {
            entry->second.ticket = ticket;
        }
    }
    return std::nullopt;
}

void LinkJsonSession::addPendingRequest(const json::string& requestId, CompletionCallback callback, int timeoutMs)
{
    registerPendingRequest(requestId, std::move(callback), 0);
    startRequestTimeout(requestId, TimeLimit::fromSetting(timeoutMs), 0);
}

void LinkJsonSession::registerPendingRequest(const json::string& requestId, CompletionCallback callback,
                                             std::uint64_t call)
{
    std::lock_guard lock(pendingRequestMutex);
    pendingRequests.insert_or_assign(requestId, PendingRequest{std::move(callback), call});
}

TimeoutCancel LinkJsonSession::startRequestTimeout(const json::string& requestId, TimeLimit limit, SendTicket ticket)
{
    // A reply does not end the time-out, which then finds the entry gone; the
    // caller of a blocking request calls it off once it has its reply.
    return startAnswerWait(limit, [this, requestId, ticket](AnswerWait wait) {
        lookAtReplyWait(requestId, ticket, wait);
    });
}

TimeLimit LinkJsonSession::requestTimeout() const
{
    return requestTimeLimit.load();
}

TimeLimit LinkJsonSession::requestTimeoutOr(int timeoutMs) const
{
    return timeoutMs < 1 ? requestTimeout() : TimeLimit::fromSetting(timeoutMs);
}

namespace {

// Milliseconds from `now` until `then`, at least one, as the timers take them.
int millisecondsUntil(std::chrono::steady_clock::time_point then, std::chrono::steady_clock::time_point now)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(then - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 1, std::numeric_limits<int>::max()));
}

} // namespace

LinkJsonSession::StartedWait LinkJsonSession::answerWait(std::chrono::milliseconds timeout) const
{
    const auto firstLook = transport != nullptr && transport->tellsLine()
                               ? std::chrono::ceil<std::chrono::milliseconds>(AnswerWait::firstLook(timeout))
                               : timeout;
    return {AnswerWait(timeout, firstLook), static_cast<int>(firstLook.count())};
}

TimeoutCancel LinkJsonSession::startAnswerWait(TimeLimit limit, std::function<void(AnswerWait)> look)
{
    const auto duration = limit.duration();
    if (!duration) {
        return {};
    }
    const auto [wait, firstLookMs] = answerWait(*duration);
    return timers->startCancellableTimeout(firstLookMs, [look = std::move(look), wait] { look(wait); });
}

std::optional<LineReading> LinkJsonSession::readLine(SendTicket ticket) const
{
    if (ticket == 0 || transport == nullptr) {
        return std::nullopt;
    }
    return transport->readLine(ticket);
}

std::optional<int> LinkJsonSession::nextLook(AnswerWait& wait, SendTicket ticket,
                                             std::optional<std::chrono::steady_clock::time_point> answerBytesAt) const
{
    const auto now = timers->now();
    const auto next = wait.look(now, readLine(ticket), answerBytesAt);
    if (!next) {
        return std::nullopt;
    }
    return millisecondsUntil(*next, now);
}

bool LinkJsonSession::awaitsReply(const json::string& requestId)
{
    std::lock_guard lock(pendingRequestMutex);
    return pendingRequests.contains(requestId);
}

void LinkJsonSession::lookAtReplyWait(const json::string& requestId, SendTicket ticket, AnswerWait wait)
{
    if (!awaitsReply(requestId)) {
        return;
    }
    if (const auto lookIn = nextLook(wait, ticket)) {
        timers->startTimeout(*lookIn, [this, requestId, ticket, wait] { lookAtReplyWait(requestId, ticket, wait); });
        return;
    }
    completePendingRequest(requestId,
                           makeFailedReply(requestId, ErrorFactory::makeJsonError<ErrorCodeEnum::OPERATION_TIMED_OUT>()));
}

void LinkJsonSession::completePendingRequest(const json::string& requestId, json::object reply)
{
    if (const CompletionCallback callback = takePendingRequest(requestId)) {
        callback(std::move(reply));
    }
}

LinkJsonSession::PendingRequest LinkJsonSession::takeAnsweredRequest(const json::string& requestId)
{
    std::lock_guard lock(pendingRequestMutex);
    const auto entry = pendingRequests.find(requestId);
    if (entry == pendingRequests.end()) {
        return {};
    }
    PendingRequest taken = std::move(entry->second);
    pendingRequests.erase(entry);
    return taken;
}

LinkJsonSession::CompletionCallback LinkJsonSession::takePendingRequest(const json::string& requestId)
{
    PendingRequest taken = takeAnsweredRequest(requestId);
    withdrawUnanswered(requestId, taken);
    return std::move(taken.callback);
}

void LinkJsonSession::withdrawUnanswered(const json::string& requestId, const PendingRequest& entry)
{
    if (entry.ticket != 0 && transport != nullptr && transport->withdraw(entry.ticket)) {
        forgetNeverSent(requestId);
    }
}

void LinkJsonSession::forgetNeverSent(const json::string& requestId)
{
    {
        std::lock_guard lock(downloadMutex);
        // Whether it ends before or after this, the download leaves no placeholder for its request.
        if (downloadRequestId == requestId) {
            downloadRequestId.clear();
        }
        if (endedDownload && endedDownload->requestId == requestId) {
            dropEndedDownload();
        }
    }
    std::lock_guard lock(pendingJobDoneMutex);
    lateStarts.erase(requestId);
}

bool LinkJsonSession::wasSuccessful(const json::object& reply)
{
    return replySucceeded(reply);
}

ErrorObject LinkJsonSession::extractError(const json::object& reply)
{
    return replyError(reply);
}

void LinkJsonSession::setRequestTimeout(int timeoutMs)
{
    // A negative one would end every request at once; it means "for ever", as -1 does to poll().
    requestTimeLimit = TimeLimit::fromSetting(timeoutMs);
}

json::object LinkJsonSession::makeFailedReply(const json::string& requestId, json::object error)
{
    return json::object{{"type", "REPLY"}, {"request_id", requestId}, {"status", "FAILED"}, {"error", std::move(error)}};
}

json::string LinkJsonSession::makeRequestId()
{
    return json::string(requestIdGenerator.next());
}
