// Incoming messages: routing by "type", job-done waits, the download and waiters.
#include "link_json_session.hpp"

#include <iostream>
#include <utility>

#include <boost/json/serialize.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/jsoncodec.hpp"
#include "ostrel_link_json/download_sink.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_reply.hpp"
#include "ostrel_link_json/message_failures.hpp"

namespace json = boost::json;

void LinkJsonSession::dispatchIncommingJson(const std::string& text)
{
    // Live data come at high rates: their rows are read without a JSON
    // document when they can be, with the same outcome.
    if (dispatchLiveDataRows(text)) {
        return;
    }
    boost::system::error_code ec;
    const json::value root = parseIncomingJson(text, ec);
    if (ec) {
        std::string reason = describeParseFailure(text, ec);
        std::cerr << "dropped a message from the workstation: " << reason << std::endl;
        checkAwaitedJobs(std::move(reason));
        return;
    }
    boost::system::error_code lookupError;
    const json::value* type = root.find_pointer("/type", lookupError);
    if (type == nullptr || !type->is_string()) {
        std::cerr << "missing property 'type'" << std::endl;
        return;
    }
    const json::string& typeName = type->get_string();
    const json::object& message = root.get_object();
    if (typeName == "EVENT") {
        handleDroppingFailures([&] { handleEvent(message); });
    } else if (typeName == "REPLY") {
        handleDroppingFailures([&] { handleReply(message); });
    } else if (typeName == "JOB_DONE") {
        handleDroppingFailures([&] { handleJobDone(message); });
    } else {
        std::cout << "received unknown type" << json::serialize(*type) << std::endl;
    }
}

void LinkJsonSession::handleReply(const json::object& reply)
{
    const json::value* requestId = reply.if_contains("request_id");
    if (requestId != nullptr && requestId->is_string()) {
        completePendingRequest(requestId->get_string(), reply);
    }
}

void LinkJsonSession::handleJobDone(const json::object& message)
{
    const json::value* requestId = message.if_contains("request_id");
    if (requestId == nullptr || !requestId->is_string()) {
        return;
    }
    if (const auto fault = describeUnreadableJobDone(message)) {
        endUnreadableJobDone(requestId->get_string(), message, *fault);
    } else {
        completePendingJobDone(requestId->get_string(), message);
    }
    // Also when no wait was pending for this id.
    callEventHandlers(EventTypeEnum::JOB_DONE, message);
}

void LinkJsonSession::completePendingJobDone(const json::string& requestId, const json::object& message)
{
    if (auto entry = takePendingJobDone(requestId)) {
        entry->callback(message);
    }
}

std::optional<LinkJsonSession::PendingJobDone> LinkJsonSession::takePendingJobDone(const json::string& requestId)
{
    std::lock_guard lock(pendingJobDoneMutex);
    const auto entry = pendingJobDones.find(requestId);
    if (entry == pendingJobDones.end()) {
        return std::nullopt;
    }
    PendingJobDone taken = std::move(entry->second);
    pendingJobDones.erase(entry);
    return taken;
}

namespace {

// One binary message of a download on its way into the download's sink.
class SinkMessage final : public BinaryMessageSink {
public:
    using Finished = std::function<void(const std::shared_ptr<DownloadSink>&)>;

    SinkMessage(Finished finished, std::shared_ptr<DownloadSink> sink)
        : finished(std::move(finished)), sink(std::move(sink))
    {
    }

    std::span<std::byte> prepare(std::size_t limit) override { return sink->prepare(limit); }
    void commit(std::size_t size) override { sink->commit(size); }
    void finish() override { finished(sink); }

private:
    Finished finished;
    // Kept while the message arrives, also when its download ends first.
    std::shared_ptr<DownloadSink> sink;
};

} // namespace

void LinkJsonSession::handleBinaryMessage(std::string&& bytes)
{
    auto [callback, sink] = takeDownload();
    if (!callback) {
        return;
    }
    handleDroppingFailures([&] {
        if (sink) {
            sink->adopt(std::move(bytes));
            (*callback)(std::string(), std::nullopt);
        } else {
            (*callback)(std::move(bytes), std::nullopt);
        }
    });
}

std::pair<std::shared_ptr<LinkJsonSession::DownloadCallback>, std::shared_ptr<DownloadSink>>
LinkJsonSession::takeDownload()
{
    std::lock_guard lock(downloadMutex);
    return {std::exchange(downloadCallback, nullptr), std::exchange(downloadSink, nullptr)};
}

std::shared_ptr<BinaryMessageSink> LinkJsonSession::beginBinaryMessage()
{
    std::lock_guard lock(downloadMutex);
    if (!downloadCallback || !downloadSink) {
        return nullptr;
    }
    return std::make_shared<SinkMessage>(
        [this](const std::shared_ptr<DownloadSink>& sink) { finishBinaryMessage(sink); }, downloadSink);
}

void LinkJsonSession::finishBinaryMessage(const std::shared_ptr<DownloadSink>& received)
{
    // The message completes whichever download is installed now, as a message
    // handed over whole does.
    auto [callback, sink] = takeDownload();
    if (!callback) {
        return;
    }
    handleDroppingFailures([&] {
        if (sink == received) {
            (*callback)(std::string(), std::nullopt);
        } else if (sink) {
            sink->adopt(received->takeBytes());
            (*callback)(std::string(), std::nullopt);
        } else {
            (*callback)(received->takeBytes(), std::nullopt);
        }
    });
}

void LinkJsonSession::setDownloadCallback(std::shared_ptr<DownloadCallback> callback)
{
    startDownloadTimeout(callback);
    installDownloadCallback(std::move(callback));
}

void LinkJsonSession::installDownloadCallback(std::shared_ptr<DownloadCallback> callback,
                                              std::shared_ptr<DownloadSink> sink)
{
    std::lock_guard lock(downloadMutex);
    downloadCallback = std::move(callback);
    downloadSink = std::move(sink);
}

void LinkJsonSession::startDownloadTimeout(const std::shared_ptr<DownloadCallback>& callback)
{
    timers->startTimeout(downloadTimeoutMs, [this, callback] { expireDownload(callback); });
}

void LinkJsonSession::clearDownloadCallback()
{
    std::lock_guard lock(downloadMutex);
    downloadCallback.reset();
    downloadSink.reset();
}

void LinkJsonSession::expireDownload(const std::shared_ptr<DownloadCallback>& callback)
{
    std::shared_ptr<DownloadCallback> expired;
    {
        std::lock_guard lock(downloadMutex);
        // A newer download, or none, is not this time-out's business.
        if (downloadCallback == callback) {
            expired.swap(downloadCallback);
            downloadSink.reset();
        }
    }
    if (expired) {
        (*expired)(std::string(), ErrorFactory::makeError<ErrorCodeEnum::OPERATION_TIMED_OUT>());
    }
}

void LinkJsonSession::addWaiter(std::shared_ptr<Waiter> waiter)
{
    std::lock_guard lock(waiterMutex);
    waiters.insert(std::move(waiter));
}

void LinkJsonSession::removeWaiter(const std::shared_ptr<Waiter>& waiter)
{
    std::lock_guard lock(waiterMutex);
    waiters.erase(waiter);
}
