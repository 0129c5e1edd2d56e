// Incoming messages: routing by "type", job-done waits, the download and waiters.
#include "link_json_session.hpp"

#include <cxxabi.h>
#include <exception>
#include <iostream>
#include <utility>

#include <boost/json/serialize.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/jsoncodec.hpp"

namespace json = boost::json;

namespace {

// One bad message must not harm the connection: report it and drop it.
template <class Handle>
void handleDroppingFailures(Handle&& handle)
{
    try {
        handle();
    } catch (const std::exception& e) {
        std::cerr << "issue handling incomming message " << e.what() << std::endl;
    } catch (const abi::__forced_unwind&) {
        // A thread being ended (pthread_exit) must unwind to its end.
        throw;
    } catch (...) {
        std::cerr << "issue handling incomming message: unknown exception" << std::endl;
    }
}

} // namespace

void LinkJsonSession::dispatchIncommingJson(const std::string& text)
{
    boost::system::error_code ec;
    const json::value root = parseIncomingJson(text, ec);
    if (ec) {
        std::cerr << "issue parsing incomming json " << ec.what() << std::endl;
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
    completePendingJobDone(requestId->get_string(), message);
    // Also when no wait was pending for this id.
    callEventHandlers(EventTypeEnum::JOB_DONE, message);
}

void LinkJsonSession::completePendingJobDone(const json::string& requestId, const json::object& message)
{
    CompletionCallback callback;
    {
        std::lock_guard lock(pendingJobDoneMutex);
        const auto entry = pendingJobDones.find(requestId);
        if (entry == pendingJobDones.end()) {
            return;
        }
        callback = std::move(entry->second.callback);
        pendingJobDones.erase(entry);
    }
    callback(message);
}

void LinkJsonSession::handleBinaryMessage(std::string&& bytes)
{
    std::shared_ptr<DownloadCallback> callback;
    {
        std::lock_guard lock(downloadMutex);
        callback.swap(downloadCallback);
    }
    if (callback) {
        handleDroppingFailures([&] { (*callback)(std::move(bytes), std::nullopt); });
    }
}

void LinkJsonSession::setDownloadCallback(std::shared_ptr<DownloadCallback> callback)
{
    startDownloadTimeout(callback);
    installDownloadCallback(std::move(callback));
}

void LinkJsonSession::installDownloadCallback(std::shared_ptr<DownloadCallback> callback)
{
    std::lock_guard lock(downloadMutex);
    downloadCallback = std::move(callback);
}

void LinkJsonSession::startDownloadTimeout(const std::shared_ptr<DownloadCallback>& callback)
{
    timers->startTimeout(downloadTimeoutMs, [this, callback] { expireDownload(callback); });
}

void LinkJsonSession::clearDownloadCallback()
{
    std::lock_guard lock(downloadMutex);
    downloadCallback.reset();
}

void LinkJsonSession::expireDownload(const std::shared_ptr<DownloadCallback>& callback)
{
    std::shared_ptr<DownloadCallback> expired;
    {
        std::lock_guard lock(downloadMutex);
        // A newer download, or none, is not this time-out's business.
        if (downloadCallback == callback) {
            expired.swap(downloadCallback);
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
