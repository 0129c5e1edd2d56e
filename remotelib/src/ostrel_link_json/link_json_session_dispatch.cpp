// Incoming messages: routing by "type", job-done waits, the download and waiters.
#include "link_json_session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/jsoncodec.hpp"
#include "json_common/protocol/jsonfields.hpp"
#include "ostrel_link_json/download_sink.hpp"
#include "ostrel_link_json/link_json_session_deliveries.hpp"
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
    // A wait's job list is read for the job's entry alone.
    if (jobListEntryRequestCount.load(std::memory_order_relaxed) != 0 && dispatchJobListEntries(text)) {
        return;
    }
    if (auto message = parseIncoming(text)) {
        routeMessage(std::move(*message));
    }
}

// Replies are taken on the transport's thread as they come, with no thread
// between them and the call that waits, and no handler before them. Everything
// else goes to the delivery thread in the order it came, as its text, so that
// a job's end follows the events before it, as a handler saw them.
void LinkJsonSession::deliverLater(std::string&& text)
{
    if (jobListEntryRequestCount.load(std::memory_order_relaxed) != 0 && dispatchJobListEntries(text)) {
        return;
    }
    // A finish drops the events still waiting; a job's end never.
    bool event = true;
    if (cannotBeReply(text)) {
        event = text.find("JOB_DONE") == std::string::npos;
        // A job's end is noted in its run as it comes, before what follows it
        // (a cancel, a disconnect, a loss) can end that run otherwise.
        if (!event) {
            handleDroppingFailures([&] {
                boost::system::error_code ec;
                const json::value root = parseIncomingJson(text, ec);
                const json::object* message = ec ? nullptr : root.if_object();
                const json::string* type = message != nullptr ? JsonFields::findString(*message, "type") : nullptr;
                if (type != nullptr && *type == "JOB_DONE") {
                    storeJobDone(*message);
                }
            });
        }
    } else {
        auto message = parseIncoming(text);
        if (!message) {
            return;
        }
        const json::string& typeName = message->at("type").get_string();
        if (typeName == "REPLY") {
            handleDroppingFailures([&] { handleReply(std::move(*message)); });
            return;
        }
        if (typeName == "JOB_DONE") {
            handleDroppingFailures([&] { storeJobDone(*message); });
        }
        // Its document goes, and it waits as its text, which the bound weighs,
        // and is read again in its turn: a document of numbers holds many
        // times the memory of its text.
        event = typeName == "EVENT";
    }
    const std::size_t size = text.size();
    // The transport reads its next message into the room of one dispatched before.
    DeliveredItem spare = deliveries->post(std::move(text), size, event);
    if (auto* room = std::get_if<std::string>(&spare)) {
        text.swap(*room);
    }
}

bool LinkJsonSession::cannotBeReply(const std::string& text)
{
    // "REPLY" written with escapes holds a backslash.
    return text.find("REPLY") == std::string::npos && text.find('\\') == std::string::npos;
}

std::optional<json::object> LinkJsonSession::parseIncoming(const std::string& text)
{
    boost::system::error_code ec;
    json::value root = parseIncomingJson(text, ec);
    if (ec) {
        std::string reason = describeParseFailure(text, ec);
        std::cerr << "dropped a message from the workstation: " << reason << std::endl;
        checkAwaitedJobs(std::move(reason));
        return std::nullopt;
    }
    json::object* message = root.if_object();
    const json::value* type = message != nullptr ? message->if_contains("type") : nullptr;
    if (type == nullptr || !type->is_string()) {
        std::cerr << "missing property 'type'" << std::endl;
        checkAwaitedJobs(message == nullptr ? "it is not a JSON object" : R"(it has no text "type")");
        return std::nullopt;
    }
    return std::move(*message);
}

void LinkJsonSession::routeMessage(json::object&& message)
{
    const json::string& typeName = message.at("type").get_string();
    if (typeName == "EVENT") {
        handleDroppingFailures([&] { handleEvent(message); });
    } else if (typeName == "REPLY") {
        handleDroppingFailures([&] { handleReply(std::move(message)); });
    } else if (typeName == "JOB_DONE") {
        handleDroppingFailures([&] { handleJobDone(message); });
    } else {
        const std::string typeText = json::serialize(message.at("type"));
        std::cerr << "received unknown type" << typeText << std::endl;
        checkAwaitedJobs("its type " + typeText + " is none the session knows");
    }
}

void LinkJsonSession::handleReply(json::object reply)
{
    const json::value* requestId = reply.if_contains("request_id");
    if (requestId == nullptr || !requestId->is_string()) {
        checkAwaitedJobs(R"(a REPLY without a text "request_id")");
        return;
    }
    const json::string& id = requestId->get_string();
    const CompletionCallback callback = takeAnsweredRequest(id).callback;
    if (!wasSuccessful(reply)) {
        endRefusedDownload(id, reply, callback != nullptr);
    }
    if (callback) {
        callback(std::move(reply));
    } else if (!takeLateStart(id, reply)) {
        checkAwaitedJobs("a REPLY to no request that awaits one");
    }
}

void LinkJsonSession::handleJobDone(const json::object& message)
{
    const json::value* requestId = message.if_contains("request_id");
    if (requestId == nullptr || !requestId->is_string()) {
        checkAwaitedJobs(R"(a JOB_DONE without a text "request_id")");
        return;
    }
    const json::string& id = requestId->get_string();
    // A job's end that a check told the handlers already: its JOB_DONE came after all, and tells nothing new.
    if (takeJobDoneTold(id)) {
        return;
    }
    bool endedARun = false;
    // Where its run's job is known, one naming another job is none of the run's: dropped as a message that cannot be read.
    std::optional<std::string> namesAnother;
    if (const auto end = readJobDone(message)) {
        RunEnd asItCame{end->message, std::nullopt, end->error, EndTurn::JOB_DONE};
        std::string runJobId;
        // Before its run's start reply, whose judgement it waits for, it ends nothing yet.
        bool leftToItsStartReply = false;
        if (auto run = takeRunInItsTurn(id, message, asItCame, leftToItsStartReply, namesAnother)) {
            runJobId = endRun(id, std::move(*run), std::move(asItCame), jobDonesTurn);
            endedARun = true;
        }
        if (leftToItsStartReply) {
            endedARun = true;
        } else if (!namesAnother && end->jobId != runJobId) {
            endJobEndWatches(end->jobId, end->error);
        }
    } else {
        endedARun = endUnreadableJobDone(id, message, end.error(), namesAnother);
    }
    if (namesAnother) {
        std::cerr << "dropped a message from the workstation: " << *namesAnother << std::endl;
        checkAwaitedJobs(*namesAnother);
        return;
    }
    // A cancellation that came after it ended the run with it before its turn came.
    if (!endedARun) {
        endedARun = takeEndedBeforeItsTurn(id);
    }
    // A JOB_DONE of no run is dropped for the runs: it may have been the JOB_DONE
    // of one, under a request id that did not come through.
    if (!endedARun) {
        checkAwaitedJobs("a JOB_DONE under the request id of no run");
    }
    // Also when no wait was pending for this id.
    callEventHandlers(EventTypeEnum::JOB_DONE, message);
}

void LinkJsonSession::completePendingJobDone(const json::string& requestId, const json::object& message)
{
    auto run = takePendingJobDone(requestId, startsEnd);
    if (!run) {
        return;
    }
    const auto end = readJobDone(message);
    endRun(requestId, std::move(*run),
           RunEnd{message, std::nullopt,
                  end ? end->error : ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(end.error())},
           startsEnd);
}

// Binary messages carry no request id, so the whole-resource downloads take
// turns: the request of one download is out at a time, and a binary message
// belongs to the download whose turn it is. A download that ends before its
// binary message came (cancelled, its reply or its bytes timed out) leaves a
// placeholder that keeps the turn until the first of: a binary message, taken
// as its bytes and dropped; a failed reply to its request, since no bytes
// follow one; three request time-outs, counted again from its end; the end of
// its own clock, the download time-out of the workstation's silence, which
// ends the download itself and leaves no placeholder; the end of the
// connection. Only then does the next download's request leave. So late bytes
// are dropped rather than handed on, and the downloads after one whose bytes
// or failure never come wait at most that bound, then get their own bytes. A
// download cannot tell from its own bytes those of an earlier download that
// come after that one's bound, nor a binary message that the workstation sends
// unasked: it takes the first binary message of its turn.

namespace {

// One binary message of a download on its way into the download's sink,
// noting when its bytes came, which its time-out counts from.
class SinkMessage final : public BinaryMessageSink {
public:
    using Finished = std::function<void(const std::shared_ptr<DownloadSink>&)>;

    SinkMessage(Finished finished, std::shared_ptr<DownloadSink> sink, const AbstractLinkJsonSessionTimers& clock,
                std::atomic<std::chrono::steady_clock::rep>& bytesAt)
        : finished(std::move(finished)), sink(std::move(sink)), clock(clock), bytesAt(bytesAt)
    {
    }

    std::span<std::byte> prepare(std::size_t limit) override { return sink->prepare(limit); }
    void commit(std::size_t size) override
    {
        sink->commit(size);
        bytesAt.store(clock.now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    void finish() override { finished(sink); }

private:
    Finished finished;
    // Kept while the message arrives, also when its download ends first.
    std::shared_ptr<DownloadSink> sink;
    // The session's, which outlive its transport's messages.
    const AbstractLinkJsonSessionTimers& clock;
    std::atomic<std::chrono::steady_clock::rep>& bytesAt;
};

// The binary message of a download that ended early, read and dropped a piece at a time.
class DroppedMessage final : public BinaryMessageSink {
public:
    std::span<std::byte> prepare(std::size_t limit) override
    {
        piece.resize(std::min(limit, pieceSize));
        return piece;
    }
    void commit(std::size_t) override {}
    void finish() override {}

private:
    static constexpr std::size_t pieceSize = 65536;
    std::vector<std::byte> piece;
};

} // namespace

void LinkJsonSession::handleBinaryMessage(std::string&& bytes)
{
    std::shared_ptr<DownloadCallback> callback;
    std::shared_ptr<DownloadSink> sink;
    {
        std::lock_guard lock(downloadMutex);
        if (endedDownload) {
            dropEndedDownload();
            return;
        }
        std::tie(callback, sink) = takeDownload();
    }
    if (!callback) {
        checkAwaitedJobs("a binary message came while no download waited for one");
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
    downloadRequestId.clear();
    downloadRefused = false;
    downloadCall = 0;
    return {std::exchange(downloadCallback, nullptr), std::exchange(downloadSink, nullptr)};
}

std::shared_ptr<BinaryMessageSink> LinkJsonSession::beginBinaryMessage()
{
    std::lock_guard lock(downloadMutex);
    if (endedDownload) {
        dropEndedDownload();
        return std::make_shared<DroppedMessage>();
    }
    if (!downloadCallback || !downloadSink) {
        return nullptr;
    }
    return std::make_shared<SinkMessage>(
        [this, callback = downloadCallback](const std::shared_ptr<DownloadSink>& sink) {
            finishBinaryMessage(callback, sink);
        },
        downloadSink, *timers, downloadBytesAt);
}

void LinkJsonSession::finishBinaryMessage(const std::shared_ptr<DownloadCallback>& callback,
                                          const std::shared_ptr<DownloadSink>& sink)
{
    std::shared_ptr<DownloadCallback> finished;
    {
        std::lock_guard lock(downloadMutex);
        if (downloadCallback == callback && downloadSink == sink) {
            finished = takeDownload().first;
        } else if (isEndedDownload(callback)) {
            // Its download ended while the message arrived: the placeholder it left goes with its bytes.
            dropEndedDownload();
        }
    }
    if (finished) {
        handleDroppingFailures([&] { (*finished)(std::string(), std::nullopt); });
    }
}

void LinkJsonSession::setDownloadCallback(std::shared_ptr<DownloadCallback> callback)
{
    startDownloadTimeout(callback, 0, {});
    std::lock_guard lock(downloadMutex);
    takeDownload();
    downloadBytesAt = noDownloadBytes;
    downloadCallback = std::move(callback);
}

std::optional<LinkJsonSession::CancellationReason>
LinkJsonSession::installDownload(std::shared_ptr<DownloadCallback> callback, std::shared_ptr<DownloadSink> sink,
                                 json::string requestId, const BlockingCall& call)
{
    std::lock_guard lock(downloadMutex);
    if (const auto cancelled = cancelledSince(call)) {
        return cancelled;
    }
    downloadCallback = std::move(callback);
    downloadSink = std::move(sink);
    downloadRequestId = std::move(requestId);
    downloadRefused = false;
    downloadCall = call.id;
    downloadBytesAt = noDownloadBytes;
    return std::nullopt;
}

std::shared_ptr<LinkJsonSession::DownloadCallback>
LinkJsonSession::endDownloadEarly(const std::shared_ptr<DownloadCallback>& callback)
{
    std::lock_guard lock(downloadMutex);
    if (!downloadCallback || (callback && downloadCallback != callback)) {
        return nullptr;
    }
    if (!downloadRequestId.empty() && !downloadRefused) {
        // Moved, so that ending a download takes no memory.
        endedDownload = EndedDownload{std::move(downloadRequestId), downloadCallback};
    }
    return takeDownload().first;
}

void LinkJsonSession::withdrawDownload(const std::shared_ptr<DownloadCallback>& callback)
{
    std::lock_guard lock(downloadMutex);
    if (downloadCallback == callback) {
        takeDownload();
    }
    // A cancellation may have ended it meanwhile.
    if (isEndedDownload(callback)) {
        dropEndedDownload();
    }
}

void LinkJsonSession::endRefusedDownload(const json::string& requestId, const json::object& reply,
                                         bool completedTheRequest)
{
    std::shared_ptr<DownloadCallback> refused;
    {
        std::lock_guard lock(downloadMutex);
        if (downloadCallback && !downloadRequestId.empty() && downloadRequestId == requestId) {
            if (completedTheRequest) {
                refused = takeDownload().first;
            } else {
                downloadRefused = true;
            }
        } else if (endedDownload && endedDownload->requestId == requestId) {
            dropEndedDownload();
        }
    }
    if (refused) {
        handleDroppingFailures([&] { (*refused)(std::string(), extractError(reply)); });
    }
}

bool LinkJsonSession::isEndedDownload(const std::shared_ptr<DownloadCallback>& download) const
{
    return endedDownload && endedDownload->callback == download;
}

void LinkJsonSession::dropEndedDownload()
{
    endedDownload.reset();
    if (downloadTurnWaits > 0) {
        downloadTurnChanged.notify_all();
    }
}

void LinkJsonSession::endDownloadHold(const std::shared_ptr<DownloadCallback>& download)
{
    std::lock_guard lock(downloadMutex);
    if (isEndedDownload(download)) {
        dropEndedDownload();
    }
}

void LinkJsonSession::expectNoMoreBinaryMessages()
{
    std::lock_guard lock(downloadMutex);
    downloadRequestId.clear();
    dropEndedDownload();
}

TimeoutCancel LinkJsonSession::startDownloadTimeout(const std::shared_ptr<DownloadCallback>& callback,
                                                    SendTicket ticket, const json::string& requestId)
{
    // Holds the callback no longer than the download, or its placeholder, lives.
    const auto [wait, firstLookMs] = answerWait(std::chrono::milliseconds(downloadTimeoutMs));
    return timers->startCancellableTimeout(
        firstLookMs, [this, download = std::weak_ptr(callback), ticket, requestId, wait] {
            lookAtDownloadWait(download, ticket, requestId, wait);
        });
}

void LinkJsonSession::lookAtDownloadWait(const std::weak_ptr<DownloadCallback>& download, SendTicket ticket,
                                         const json::string& requestId, AnswerWait wait)
{
    const auto callback = download.lock();
    if (!callback) {
        return;
    }
    bool installed = false;
    bool held = false;
    std::optional<std::chrono::steady_clock::time_point> bytesAt;
    {
        std::lock_guard lock(downloadMutex);
        installed = downloadCallback == callback;
        held = isEndedDownload(callback);
        // Its bytes last came then, also once they have all come, until the next download is installed.
        if (const auto ticks = downloadBytesAt.load(std::memory_order_relaxed);
            ticks != noDownloadBytes && (installed || !downloadCallback)) {
            bytesAt = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
        }
    }
    // Nothing of the download waits any more: its reply, its bytes, the turn its placeholder holds.
    if (!installed && !held && (requestId.empty() || !awaitsReply(requestId))) {
        return;
    }
    if (const auto lookIn = nextLook(wait, ticket, bytesAt)) {
        timers->startTimeout(*lookIn, [this, download, ticket, requestId, wait] {
            lookAtDownloadWait(download, ticket, requestId, wait);
        });
        return;
    }
    expireDownload(callback, requestId);
}

void LinkJsonSession::clearDownloadCallback()
{
    std::lock_guard lock(downloadMutex);
    takeDownload();
}

void LinkJsonSession::expireDownload(const std::shared_ptr<DownloadCallback>& callback,
                                     const json::string& requestId)
{
    // The workstation has been silent for the download's time-out: nothing of
    // it is waited for any more, and it holds the turn no longer. A newer
    // download, or none, is not this time-out's business.
    std::shared_ptr<DownloadCallback> expired;
    {
        std::lock_guard lock(downloadMutex);
        if (downloadCallback == callback) {
            expired = takeDownload().first;
        }
        if (isEndedDownload(callback)) {
            dropEndedDownload();
        }
    }
    if (!requestId.empty()) {
        completePendingRequest(
            requestId, makeFailedReply(requestId, ErrorFactory::makeJsonError<ErrorCodeEnum::OPERATION_TIMED_OUT>()));
    }
    if (expired) {
        (*expired)(std::string(), ErrorFactory::makeError<ErrorCodeEnum::OPERATION_TIMED_OUT>());
    }
}

bool LinkJsonSession::holdsDownloadTurn(const std::shared_ptr<DownloadCallback>& download)
{
    std::lock_guard lock(downloadMutex);
    return isEndedDownload(download);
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
