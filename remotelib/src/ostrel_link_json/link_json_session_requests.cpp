// Requests, replies and their time-outs.
#include "link_json_session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include <boost/json/value_from.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/jsoncodec.hpp"
#include "json_common/protocol/replyreader.hpp"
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
    return sendRequestThen(makeRequestId(), request, timeoutMs, SendingSteps{});
}

namespace {

// Beyond this a round trip is long enough for a sleep and a wake-up.
constexpr std::chrono::nanoseconds longestSpin = std::chrono::microseconds(200);

// The reply of a blocking request, set once by its completion.
struct BlockingReply {
    std::atomic<int> ready{0};
    json::object reply;

    void set(json::object&& object)
    {
        reply = std::move(object);
        ready.store(1, std::memory_order_release);
        ready.notify_one();
    }

    bool arrived() const { return ready.load(std::memory_order_acquire) != 0; }
};

} // namespace

json::object LinkJsonSession::sendRequestThen(const json::string& requestId, const json::object& request,
                                             int timeoutMs, const SendingSteps& steps)
{
    // Shared with the callback: a completion may still be running when the wait below has ended.
    auto reply = std::make_shared<BlockingReply>();
    const auto start = std::chrono::steady_clock::now();
    const TimeoutCancel timeout = sendRequestAsyncThen(
        requestId, request, [reply](json::object&& object) { reply->set(std::move(object)); }, timeoutMs, steps);
    // A reply that comes within the spin needs no sleep and no wake-up.
    if (!ReplySpin::until(replySpinBudget(), [&] { return reply->arrived(); })) {
        while (!reply->arrived()) {
            reply->ready.wait(0, std::memory_order_acquire);
        }
    }
    noteRoundTrip(std::chrono::steady_clock::now() - start);
    // The reply has come, or the time-out itself: the time-out and what it holds go now, not when it is due.
    if (timeout) {
        timeout();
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
    sendRequestAsyncThen(makeRequestId(), std::move(request), std::move(callback), timeoutMs, SendingSteps{});
}

TimeoutCancel LinkJsonSession::sendRequestAsyncThen(const json::string& requestId, json::object request,
                                                    CompletionCallback callback, int timeoutMs,
                                                    const SendingSteps& steps)
{
    if (timeoutMs < 1) {
        timeoutMs = requestTimeoutMs;
    }
    request["request_id"] = requestId;
    TimeoutCancel timeout;
    if (handOverRequest(requestId, serializeOutgoingJson(request), std::move(callback), steps.beforeSending)) {
        withdrawnOnFailure(requestId, [&] {
            timeout = startRequestTimeout(requestId, timeoutMs);
            if (steps.onSent) {
                steps.onSent();
            }
        });
    }
    return timeout;
}

void LinkJsonSession::sendRequestWithId(const json::string& requestId, const std::string& requestText,
                                        CompletionCallback callback, int timeoutMs)
{
    if (handOverRequest(requestId, requestText, std::move(callback))) {
        withdrawnOnFailure(requestId, [&] { startRequestTimeout(requestId, timeoutMs); });
    }
}

bool LinkJsonSession::handOverRequest(const json::string& requestId, const std::string& requestText,
                                      CompletionCallback callback,
                                      const std::function<std::optional<ErrorObject>()>& beforeSending)
{
    // The entry exists before anything is sent, so that a reply arriving at once finds it.
    registerPendingRequest(requestId, std::move(callback));
    bool left = false;
    withdrawnOnFailure(requestId, [&] { left = sendPendingRequest(requestId, requestText, beforeSending); });
    return left;
}

bool LinkJsonSession::sendPendingRequest(const json::string& requestId, const std::string& requestText,
                                         const std::function<std::optional<ErrorObject>()>& beforeSending)
{
    if (beforeSending) {
        if (auto stopped = beforeSending()) {
            completePendingRequest(requestId, makeFailedReply(requestId, json::value_from(*stopped).as_object()));
            return false;
        }
    }
    if (transport == nullptr || !transportEstablished) {
        completePendingRequest(
            requestId,
            makeFailedReply(requestId, ErrorFactory::makeJsonError<ErrorCodeEnum::CONNECTION_NOT_ESTABLISHED>()));
        return false;
    }
    // A text frame that is not UTF-8 makes the workstation drop the connection.
    if (const auto invalid = describeInvalidUtf8(requestText)) {
        auto error =
            ErrorFactory::makeJsonError<ErrorCodeEnum::JSON_MALFORMED>(*invalid + ", so the request was not sent");
        completePendingRequest(requestId, makeFailedReply(requestId, std::move(error)));
        return false;
    }
    if (!transport->send(requestText)) {
        completePendingRequest(requestId,
                               makeFailedReply(requestId, ErrorFactory::makeJsonError<ErrorCodeEnum::CONNECTION_BROKEN>()));
        return false;
    }
    return true;
}

void LinkJsonSession::addPendingRequest(const json::string& requestId, CompletionCallback callback, int timeoutMs)
{
    registerPendingRequest(requestId, std::move(callback));
    startRequestTimeout(requestId, timeoutMs);
}

void LinkJsonSession::registerPendingRequest(const json::string& requestId, CompletionCallback callback)
{
    std::lock_guard lock(pendingRequestMutex);
    pendingRequests.insert_or_assign(requestId, std::move(callback));
}

TimeoutCancel LinkJsonSession::startRequestTimeout(const json::string& requestId, int timeoutMs)
{
    // A reply does not end the time-out, which then finds the entry gone; the
    // caller of a blocking request calls it off once it has its reply.
    return timers->startCancellableTimeout(timeoutMs, [this, requestId] {
        completePendingRequest(requestId,
                               makeFailedReply(requestId, ErrorFactory::makeJsonError<ErrorCodeEnum::OPERATION_TIMED_OUT>()));
    });
}

void LinkJsonSession::completePendingRequest(const json::string& requestId, json::object reply)
{
    if (const CompletionCallback callback = takePendingRequest(requestId)) {
        callback(std::move(reply));
    }
}

LinkJsonSession::CompletionCallback LinkJsonSession::takePendingRequest(const json::string& requestId)
{
    std::lock_guard lock(pendingRequestMutex);
    const auto entry = pendingRequests.find(requestId);
    if (entry == pendingRequests.end()) {
        return nullptr;
    }
    CompletionCallback callback = std::move(entry->second);
    pendingRequests.erase(entry);
    return callback;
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
    requestTimeoutMs = timeoutMs;
}

json::object LinkJsonSession::makeFailedReply(const json::string& requestId, json::object error)
{
    return json::object{{"type", "REPLY"}, {"request_id", requestId}, {"status", "FAILED"}, {"error", std::move(error)}};
}

json::string LinkJsonSession::makeRequestId()
{
    return json::string(requestIdGenerator.next());
}
