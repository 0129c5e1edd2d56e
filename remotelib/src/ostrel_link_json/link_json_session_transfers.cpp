// Whole-resource transfers: the download as one binary message, and files.
#include "link_json_session.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/errorformatter.hpp"
#include "json_common/protocol/outofmemory.hpp"
#include "json_common/protocol/replyreader.hpp"
#include "json_common/protocol/systemtext.hpp"
#include "json_common/protocol/utf8text.hpp"
#include "ostrel_link_json/call_interruption.hpp"
#include "ostrel_link_json/download_sink.hpp"
#include "ostrel_link_json/file_replacement.hpp"
#include "ostrel_link_json/mev/filereading.hpp"
#include "ostrel_link_json/save_errors.hpp"
#include "ostrel_link_json/timed_pieces.hpp"

namespace json = boost::json;

namespace {

constexpr std::size_t fileBlockSize = 0x400000;

// How the download ended; shared, so that a late call never touches the frame
// of a caller that has returned.
struct DownloadResult {
    std::promise<std::optional<ErrorObject>> done;
};

// The text after the last "/" or "\", the way the workstation's clients name uploads.
std::string fileNameOf(const std::filesystem::path& file)
{
    const std::string text = file.string();
    const auto separator = text.find_last_of("/\\");
    return separator == std::string::npos ? text : text.substr(separator + 1);
}

// Whether a message reads as written with its parameters: one without
// parameters is shown as it is, so that a brace in it would be taken for a
// placeholder once parameters are added.
bool formatsAsTold(const ErrorObject& error)
{
    if (error.message_parameters.empty()) {
        return error.message.find_first_of("{}") == std::string::npos;
    }
    try {
        ErrorFormatters::formatWithParameters(error.message, error.message_parameters);
        return true;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
}

// The error of an upload that failed once its resource was made: the error of
// what failed, naming the resource it left, which the caller may delete. The
// name and the id are the last two parameters; where the message has no room
// for them, or would not read as told beside them (automatic placeholders
// beside numbered ones), its text as the formatter gives it becomes the first.
ErrorObject leftOnTheWorkstation(const ErrorObject& failed, const Resource& resource)
{
    constexpr std::size_t mostParameters = 6;
    const auto naming = [&](ErrorObject error) {
        const std::size_t next = error.message_parameters.size();
        error.message += ", the resource '{" + std::to_string(next) + "}' ({" + std::to_string(next + 1) +
                         "}) is left on the workstation";
        error.message_parameters.push_back(toErrorParameter(validUtf8Text(resource.getName())));
        error.message_parameters.push_back(toErrorParameter(resource.getId()));
        return error;
    };
    if (failed.message_parameters.size() + 2 <= mostParameters && formatsAsTold(failed)) {
        if (ErrorObject named = naming(failed); formatsAsTold(named)) {
            return named;
        }
    }
    return naming(ErrorObject(failed.code, "{0}", failed.getMessageFormatted()));
}

struct ClosesFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The texts of the system, of the locale's language, need not be UTF-8.
std::string errnoText()
{
    return localeText(std::strerror(errno));
}

// What a download made within the check of this thread's interruption gives,
// while the call it interrupted holds the download turn.
ErrorObject downloadTurnHeldOnThisThread()
{
    return ErrorFactory::makeError<ErrorCodeEnum::INVALID_PARAMETER>(
        "download", "the call that this one interrupted on its thread is downloading from the connection, whose "
                    "downloads take turns: this one can be made once that call has returned");
}

} // namespace

ErrorObject LinkJsonSession::retrieveFullResource(Resource& resource, std::string& output, std::uint64_t sizeLimit)
{
    const BlockingCallScope scope(*this);
    return outOfMemoryAsError([&] {
        // Beyond the limit nothing is the caller's: a larger download is refused.
        const auto sink = std::make_shared<TextDownloadSink>(sizeLimit != 0 ? sizeLimit
                                                                             : std::numeric_limits<std::uint64_t>::max());
        bool received = false;
        ErrorObject error = downloadFullResource(resource, sink, sizeLimit, received);
        if (received) {
            output = sink->takeBytes();
        }
        return error;
    });
}

ErrorObject LinkJsonSession::downloadFullResource(Resource& resource, const std::shared_ptr<DownloadSink>& sink,
                                                  std::uint64_t sizeLimit, bool& received)
{
    const BlockingCallScope scope(*this);
    received = false;
    const auto name = resourceTypeName(resource.type);
    if (!name) {
        return ErrorFactory::makeError<ErrorCodeEnum::TYPE_NAME_UNKNOWN>(
            "resource type", std::to_string(static_cast<std::int32_t>(resource.type)));
    }
    const std::string path = "/" + std::string(*name) + "/download";
    if (resource.size == 0) {
        if (auto refreshed = getUpdatedResourceInfo(resource); refreshed.code != ErrorCodeEnum::NONE) {
            return refreshed;
        }
        if (resource.size == 0) {
            received = true;
            return ErrorFactory::makeError<ErrorCodeEnum::NONE>();
        }
    }
    const std::uint64_t limit = sizeLimit != 0 ? sizeLimit : std::numeric_limits<std::uint64_t>::max();
    if (resource.size > limit) {
        return ErrorFactory::makeError<ErrorCodeEnum::PARAMETER_VALUE_TOO_HIGH>(
            "limit", static_cast<double>(resource.size), ">", static_cast<double>(limit));
    }

    auto result = std::make_shared<DownloadResult>();
    auto finished = result->done.get_future();
    // The bytes go into the sink as they arrive; the callback only ends the wait.
    const auto callback = std::make_shared<DownloadCallback>(
        [result](std::string&&, std::optional<ErrorObject> error) { result->done.set_value(std::move(error)); });
    // Once it ended early, its bytes or its failure may take three request
    // time-outs more (with none, no limit), and no longer than its own
    // silence allows.
    const TimeLimit holdLimit = requestTimeout().times(3);
    // Binary messages carry no request id: one download at a time on the wire.
    if (auto refused = takeDownloadTurn(scope.call())) {
        return std::move(*refused);
    }
    // The download request's ticket once it has left.
    SendTicket requestTicket = 0;
    struct TurnHeld {
        LinkJsonSession& session;
        const std::shared_ptr<DownloadCallback>& download;
        TimeLimit hold;
        const SendTicket& ticket;
        ~TurnHeld() { session.releaseDownloadTurn(download, hold, ticket); }
    } const turn{*this, callback, holdLimit, requestTicket};
    sink->expect(resource.size);
    // Installed once the request's entry exists and before the request goes out,
    // so that bytes arriving before the reply are caught, and a cancellation
    // since the call began ends both; its time-out runs only for a request
    // that has left.
    const json::string requestId = makeRequestId();
    bool sent = false;
    // Once this call returns, its download's clock has nothing left to end
    // but the turn its placeholder may hold: called off otherwise, so that its
    // memory does not wait for the rest of the 120 s.
    struct TimeoutHeld {
        LinkJsonSession& session;
        const std::shared_ptr<DownloadCallback>& download;
        TimeoutCancel cancel;
        ~TimeoutHeld()
        {
            if (cancel && !session.holdsDownloadTurn(download)) {
                cancel();
            }
        }
    } timeout{*this, callback, {}};
    SendingSteps steps;
    steps.beforeSending = [&]() -> std::optional<ErrorObject> {
        if (const auto cancelled = installDownload(callback, sink, requestId, scope.call())) {
            return cancellationError(*cancelled);
        }
        return std::nullopt;
    };
    steps.onSent = [&](SendTicket ticket) {
        sent = true;
        requestTicket = ticket;
        timeout.cancel = startDownloadTimeout(callback, ticket, requestId);
    };
    json::object reply;
    try {
        // The download's clock, its silence, ends the wait for its reply as it ends the wait for its bytes.
        reply = sendRequestThen(requestId, {{"do", path}, {"resource_id", resource.resource_id}},
                                TimeLimit::fromSetting(TimeLimit::NO_LIMIT), steps);
    } catch (...) {
        // Not left installed when the request could not be made or sent for want of memory.
        if (sent) {
            endDownloadEarly(callback);
        } else {
            withdrawDownload(callback);
        }
        throw;
    }
    if (auto failure = replyFailure(reply)) {
        if (sent) {
            // A reply made up by the session (a cancellation, an interruption): the
            // workstation's may still come, and bytes after it. The workstation's own
            // failure, and the download's silence, have ended it already.
            endDownloadEarly(callback);
        } else {
            withdrawDownload(callback);
        }
        return std::move(*failure);
    }
    // Interrupted, the call's cancellation ends the download; interrupted as
    // it ended, the call is cancelled, so that a call made of many sends no more.
    if (CallInterruption::awaitFuture(finished, [&] { cancelBlockingCall(scope.call()); })) {
        cancelBlockingCall(scope.call());
        return ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>();
    }
    if (auto error = finished.get(); error && error->code != ErrorCodeEnum::NONE) {
        return std::move(*error);
    }
    // A download that proves larger than the limit is refused as one that declares it is.
    if (sizeLimit != 0 && sink->size() > sizeLimit) {
        return ErrorFactory::makeError<ErrorCodeEnum::PARAMETER_VALUE_TOO_HIGH>(
            "limit", static_cast<double>(sink->size()), ">", static_cast<double>(sizeLimit));
    }
    received = true;
    if (sink->size() < resource.size) {
        return ErrorFactory::makeError<ErrorCodeEnum::RESOURCE_CONTENT_INVALID>("downloaded resource size invalid");
    }
    return ErrorFactory::makeError<ErrorCodeEnum::NONE>();
}

std::optional<ErrorObject> LinkJsonSession::takeDownloadTurn(const BlockingCall& call)
{
    const std::thread::id thisThread = std::this_thread::get_id();
    {
        std::lock_guard lock(downloadMutex);
        if (downloadTurnHolder == thisThread) {
            return downloadTurnHeldOnThisThread();
        }
        ++downloadTurnWaits;
    }
    std::optional<CancellationReason> cancelled;
    bool taken = false;
    const auto turnOrCancellation = [&] {
        cancelled = cancelledSince(call);
        return (!downloadTurnHolder && !endedDownload) || cancelled;
    };
    // Interrupted, the call's cancellation ends the wait. The turn is taken
    // as the wait ends, and the lock let go after each slice, since the
    // interruption's check and that cancellation run without it.
    const bool interrupted = CallInterruption::await(
        [&](CallInterruption::Slice slice) {
            std::unique_lock lock(downloadMutex);
            if (slice) {
                if (!downloadTurnChanged.wait_for(lock, *slice, turnOrCancellation)) {
                    return false;
                }
            } else {
                downloadTurnChanged.wait(lock, turnOrCancellation);
            }
            --downloadTurnWaits;
            taken = !cancelled;
            if (taken) {
                downloadTurnHolder = thisThread;
            }
            return true;
        },
        [&] { cancelBlockingCall(call); });
    if (interrupted && taken) {
        // Interrupted as its turn came: given to the next, with nothing sent.
        cancelBlockingCall(call);
        std::lock_guard lock(downloadMutex);
        downloadTurnHolder.reset();
        if (downloadTurnWaits > 0) {
            downloadTurnChanged.notify_all();
        }
        return cancellationError(CancellationReason::CANCELLED_BY_USER);
    }
    if (cancelled) {
        return cancellationError(*cancelled);
    }
    return std::nullopt;
}

void LinkJsonSession::releaseDownloadTurn(const std::shared_ptr<DownloadCallback>& download, TimeLimit hold,
                                          SendTicket ticket)
{
    {
        std::lock_guard lock(downloadMutex);
        downloadTurnHolder.reset();
        if (!isEndedDownload(download)) {
            if (downloadTurnWaits > 0) {
                downloadTurnChanged.notify_all();
            }
            return;
        }
    }
    // Its bytes or its failure reply may still come: the placeholder keeps the
    // turn until then, or this long once the workstation has had its request.
    startAnswerWait(hold, [this, download, ticket](AnswerWait wait) { lookAtDownloadHold(download, ticket, wait); });
}

void LinkJsonSession::lookAtDownloadHold(const std::shared_ptr<DownloadCallback>& download, SendTicket ticket,
                                         AnswerWait wait)
{
    {
        std::lock_guard lock(downloadMutex);
        if (!isEndedDownload(download)) {
            return;
        }
    }
    if (const auto lookIn = nextLook(wait, ticket)) {
        timers->startTimeout(*lookIn,
                             [this, download, ticket, wait] { lookAtDownloadHold(download, ticket, wait); });
        return;
    }
    endDownloadHold(download);
}

void LinkJsonSession::endDownloadTurnWaits()
{
    // Under the lock, so that a wait that found no cancellation is waiting already and wakes.
    std::lock_guard lock(downloadMutex);
    if (downloadTurnWaits > 0) {
        downloadTurnChanged.notify_all();
    }
}

std::expected<Resource, ErrorObject> LinkJsonSession::createResourceFromFile(ResourceTypeEnum type,
                                                                             const std::filesystem::path& file,
                                                                             std::string_view name)
{
    const BlockingCallScope scope(*this);
    if (pathHoldsNul(file)) {
        return std::unexpected(pathHoldingNulError(file));
    }
    // Close-on-exec ("e") from its opening: a program another thread starts never holds it. The open of a FIFO
    // waits for its writer, through the signals that come meanwhile.
    std::FILE* opened = nullptr;
    while ((opened = std::fopen(file.c_str(), "rbe")) == nullptr && errno == EINTR &&
           CallInterruption::goOnAfterSignal()) {
    }
    const std::unique_ptr<std::FILE, ClosesFile> stream(opened);
    if (!stream) {
        if (errno == EINTR) {
            return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>());
        }
        return std::unexpected(fileOpeningError(file, errno, FileAccess::READ));
    }
    // A folder opens for reading, as a plain open() refuses it for a file, and as every other reader of a file does.
    struct stat status {};
    if (::fstat(::fileno(stream.get()), &status) == 0 && S_ISDIR(status.st_mode)) {
        return std::unexpected(fileOpeningError(file, EISDIR, FileAccess::READ));
    }
    return createResourceFromStream(type, stream.get(), file, name);
}

std::expected<Resource, ErrorObject> LinkJsonSession::createResourceFromStream(ResourceTypeEnum type,
                                                                               std::FILE* stream,
                                                                               const std::filesystem::path& file,
                                                                               std::string_view name)
{
    // A given name goes as it is given; no request may carry one that is not UTF-8.
    if (const auto invalid = firstInvalidUtf8Byte(name)) {
        char reason[112];
        std::snprintf(reason, sizeof(reason),
                      "the resource name is not valid UTF-8 (byte 0x%02X at offset %zu), so nothing was created",
                      static_cast<unsigned>(static_cast<unsigned char>(name[*invalid])), *invalid);
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(std::string(reason)));
    }
    // A read error is an error, not the end of the file; the first block is
    // read before the creation, so that a file that cannot be read (a folder)
    // creates nothing. A block is read in pieces sized by the file's pace
    // (timed_pieces.hpp), the call's stop (Ctrl-C, a cancel, a disconnect, the
    // connection lost) heard between two, so that a slow share's read is
    // stopped as a local disk's is. A piece is what one read of the file
    // gives, as a plain program's read: a pipe's or FIFO's comes with the
    // bytes there are, not once the whole piece has come, which a writer that
    // slows after a fast start would hold up for as long as the piece lasts at
    // its new pace. A read that a signal interrupts goes on where it was,
    // unless the interruption's check says stop.
    const BlockingCallScope scope(*this);
    std::vector<std::uint8_t> block(fileBlockSize);
    TimedPieces pieces;
    std::optional<ErrorObject> stopped;
    const auto stopHeard = [&] {
        if (CallInterruption::stopDue()) {
            stopped = ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>();
        } else if (const auto cancelled = cancelledSince(scope.call())) {
            stopped = cancellationError(*cancelled);
        }
        return stopped.has_value();
    };
    // The stream's descriptor is read alone, its buffer never used; a stream
    // without one through its own reading, one call a piece. What a read
    // gives: the bytes that came, and the errno of a failure, also one after
    // some bytes (0 for none).
    const int descriptor = ::fileno(stream);
    const auto readPiece = [&](std::uint8_t* into, std::size_t length, int& failure) -> ssize_t {
        if (descriptor >= 0) {
            const ssize_t came = ::read(descriptor, into, length);
            failure = came < 0 ? errno : 0;
            return came;
        }
        const std::size_t came = std::fread(into, 1, length, stream);
        failure = std::ferror(stream) != 0 ? errno : 0;
        std::clearerr(stream);
        return static_cast<ssize_t>(came);
    };
    const auto readBlock = [&]() -> std::optional<std::size_t> {
        std::size_t n = 0;
        while (n < block.size()) {
            if (stopHeard()) {
                return std::nullopt;
            }
            int failure = 0;
            const ssize_t came = pieces.timed(
                block.size() - n, [&](std::size_t length) { return readPiece(block.data() + n, length, failure); });
            n += static_cast<std::size_t>(std::max<ssize_t>(came, 0));
            if (failure == 0) {
                if (came == 0) {
                    break;
                }
                continue;
            }
            errno = failure;
            if (failure != EINTR || !CallInterruption::goOnAfterSignal()) {
                if (failure == EINTR) {
                    stopped = ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>();
                }
                return std::nullopt;
            }
        }
        return n;
    };
    auto n = readBlock();
    if (!n) {
        if (stopped) {
            return std::unexpected(std::move(*stopped));
        }
        return std::unexpected(
            ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_READ>(pathText(file), errnoText()));
    }
    // A file's name may be of any bytes: those that are not UTF-8 are repaired, as in error texts.
    auto created = createResource(type, name.empty() ? fileSystemText(fileNameOf(file)) : std::string(name));
    if (!created) {
        return created;
    }
    const Resource& resource = *created;
    std::uint64_t appended = 0;
    while (*n > 0) {
        if (ErrorObject failed = appendToResource(resource, std::span(block.data(), *n));
            failed.code != ErrorCodeEnum::NONE) {
            return std::unexpected(leftOnTheWorkstation(failed, resource));
        }
        appended += *n;
        // Every way out from here names the resource left, as a failed append does.
        if (!(n = readBlock())) {
            if (stopped) {
                return std::unexpected(leftOnTheWorkstation(*stopped, resource));
            }
            const std::string reason = errnoText() + " after its first " + std::to_string(appended) + " bytes";
            return std::unexpected(leftOnTheWorkstation(
                ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_READ>(pathText(file), reason), resource));
        }
    }
    return created;
}

ErrorObject LinkJsonSession::downloadResourceToFile(const Resource& resource, const std::filesystem::path& file)
{
    const BlockingCallScope scope(*this);
    if (pathHoldsNul(file)) {
        return pathHoldingNulError(file);
    }
    Resource current = resource;
    if (const ErrorObject refreshed = getUpdatedResourceInfo(current);
        refreshed.code == ErrorCodeEnum::OUT_OF_MEMORY) {
        return refreshed;
    }
    if (current.resource_id.empty()) {
        // The caller's id, which nothing has checked to be UTF-8.
        return ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("resource", "resource_id",
                                                                    validUtf8Text(resource.resource_id));
    }
    try {
        if (ErrorObject folders = makeFoldersAbove(file, SaveWriter::DOWNLOAD); folders.code != ErrorCodeEnum::NONE) {
            return folders;
        }
        // Until its commit the download goes into a file of its own, so that a
        // failure leaves the file that is there as it was.
        FileReplacement replacement(file);
        if (const auto error = replacement.open()) {
            return saveOpeningError(file, error, SaveWriter::DOWNLOAD);
        }
        // The cancellation that stopped the save's waits, if one did.
        std::optional<CancellationReason> stoppedBy;
        // Each piece is written as it comes, and the next asked for once it is
        // written: what the call holds is a piece, however large the resource;
        // a slow disk or reader slows the download, not the connection. Fetched
        // again where the save starts over.
        ErrorObject fetched;
        // Whether content is still to come: false from its last piece on, by the size the workstation told.
        bool contentToCome = false;
        const auto fetch = [&] {
            std::uint64_t fetchedBytes = 0;
            contentToCome = true;
            fetched = retrieveResourcePieces(current, 0, 0, [&](std::span<const std::uint8_t> piece) {
                fetchedBytes += piece.size();
                contentToCome = fetchedBytes < current.getSize();
                return !replacement.write(piece);
            });
            contentToCome = false;
            return fetched.code == ErrorCodeEnum::NONE;
        };
        // A cancellation ends the save's waits (for a FIFO's reader, for the
        // disk) and its writing as it ends the call's; a connection lost once
        // the content has come leaves the save to go on, and the caller's own
        // cancel or disconnect, also one after that loss, ends it.
        replacement.alsoStopWhen([&] {
            if (const auto cancelled = cancelledSince(scope.call()); cancelled && contentToCome) {
                stoppedBy = cancelled;
            } else if (stoppedByCallerSince(scope.call())) {
                stoppedBy = CancellationReason::CANCELLED_BY_USER;
            }
            return stoppedBy.has_value();
        });
        if (const auto failure = replacement.commit(fetch)) {
            if (failure->step == FileReplacement::Step::CONTENT) {
                return fetched;
            }
            if (stoppedBy && FileReplacement::isInterruption(failure->error)) {
                return cancellationError(*stoppedBy);
            }
            return saveCommitError(file, *failure, SaveWriter::DOWNLOAD);
        }
    } catch (const std::bad_alloc&) {
        return ErrorFactory::makeError<ErrorCodeEnum::OUT_OF_MEMORY>();
    } catch (const std::exception& e) {
        // A file-system error's text holds the paths as they are.
        return ErrorFactory::makeError<ErrorCodeEnum::UNEXPECTED_EXCEPTION>(localeText(e.what()));
    }
    return ErrorFactory::makeError<ErrorCodeEnum::NONE>();
}
