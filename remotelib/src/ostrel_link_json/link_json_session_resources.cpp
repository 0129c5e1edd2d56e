// Resource operations: creating, appending, listing, refreshing, reading and deleting.
#include "link_json_session.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "json_common/protocol/base64.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/outofmemory.hpp"
#include "json_common/protocol/replyreader.hpp"
#include "json_common/resources/resource_reply.hpp"

namespace json = boost::json;

namespace {

// "/" TYPE suffix, or TYPE_NAME_UNKNOWN for a type without a name, for which nothing may be sent.
std::expected<std::string, ErrorObject> resourcePath(ResourceTypeEnum type, std::string_view suffix)
{
    // A type that has no name yields no path, so the caller returns the error before anything is
    // sent; otherwise a name "X" with the suffix "/get" gives "/X/get".
    const auto name = resourceTypeName(type);
    if (!name) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::TYPE_NAME_UNKNOWN>(
            "resource type", std::to_string(static_cast<std::int32_t>(type))));
    }
    std::string path = "/";
    path.append(*name).append(suffix);
    return path;
}

} // namespace

std::expected<Resource, ErrorObject> LinkJsonSession::createResource(ResourceTypeEnum type, std::string_view name)
{
    // Each public call holds this scope for its whole run; retrieveResourcePieces below holds none
    // of its own and relies on its callers holding one.
    const BlockingCallScope scope(*this);
    const auto path = resourcePath(type, "/create");
    if (!path) {
        return std::unexpected(path.error());
    }
    const auto reply = sendRequest({{"do", *path}, {"name", name}}, SESSION_REQUEST_TIMEOUT);
    return readCreatedResourceReply(reply);
}

ErrorObject LinkJsonSession::appendToResource(const Resource& resource, std::span<const std::uint8_t> data)
{
    const BlockingCallScope scope(*this);
    const auto path = resourcePath(resource.type, "/append");
    if (!path) {
        return path.error();
    }
    // Empty data sends no request and reports success. Otherwise the data goes in pieces of at
    // most DATA_CHUNK_SIZE_LIMIT bytes, so data of two and a half limits takes three requests, the
    // last one half a limit.
    for (std::size_t offset = 0; offset < data.size();) {
        const auto piece = data.subspan(offset, std::min<std::size_t>(data.size() - offset, Resource::DATA_CHUNK_SIZE_LIMIT));
        const auto reply = sendRequest(
            {{"do", *path}, {"resource_id", resource.resource_id}, {"data", Base64::encode<json::string>(piece)}},
            SESSION_REQUEST_TIMEOUT);
        // The first failed piece ends the loop, and the pieces sent before it stay appended on the
        // workstation.
        if (auto failure = replyFailure(reply)) {
            return std::move(*failure);
        }
        offset += piece.size();
    }
    return ErrorFactory::makeError<ErrorCodeEnum::NONE>();
}

std::expected<std::vector<Resource>, ErrorObject> LinkJsonSession::getAvailableResources(ResourceTypeEnum type)
{
    const BlockingCallScope scope(*this);
    const auto path = resourcePath(type, "/list");
    if (!path) {
        return std::unexpected(path.error());
    }
    auto reply = sendRequest({{"do", *path}}, SESSION_REQUEST_TIMEOUT);
    // The reader takes the reply, so that each header is moved out of it rather than copied.
    return readResourceListReply(std::move(reply));
}

std::expected<std::optional<Resource>, ErrorObject> LinkJsonSession::findJobResult(std::string_view jobId)
{
    const BlockingCallScope scope(*this);
    // The path is fixed here, so there is no type-name lookup; the reader picks the entry for
    // jobId out of the whole list.
    auto reply = sendRequest({{"do", "/JOB_RESULT/list"}}, SESSION_REQUEST_TIMEOUT);
    return readJobResultListReply(std::move(reply), jobId);
}

ErrorObject LinkJsonSession::getUpdatedResourceInfo(Resource& resource)
{
    const BlockingCallScope scope(*this);
    return outOfMemoryAsError([&] {
        const auto path = resourcePath(resource.type, "/info");
        if (!path) {
            return path.error();
        }
        const auto reply =
            sendRequest({{"do", *path}, {"resource_id", resource.resource_id}}, SESSION_REQUEST_TIMEOUT);
        // The reader checks the reply against the id that was asked for, so a reply about another
        // resource is not taken.
        auto info = readResourceInfoReply(reply, resource.resource_id);
        if (!info) {
            return std::move(info.error());
        }
        // The outcome first, so that a refresh that runs out of memory leaves the handle as it was.
        ErrorObject refreshed = ErrorFactory::makeError<ErrorCodeEnum::NONE>();
        // Only the ResourceInfo part of the handle is replaced; the rest of the Resource keeps its
        // values.
        static_cast<ResourceInfo&>(resource) = std::move(*info);
        return refreshed;
    });
}

ErrorObject LinkJsonSession::retrieveResource(const Resource& resource, std::vector<std::uint8_t>& output,
                                              std::uint64_t limit, std::uint64_t offset)
{
    const BlockingCallScope scope(*this);
    return outOfMemoryAsError([&] {
        // Every piece is appended to the output and the callback always returns true, so the
        // output grows by everything received up to the limit.
        return retrieveResourcePieces(resource, limit, offset, [&](std::span<const std::uint8_t> piece) {
            output.insert(output.end(), piece.begin(), piece.end());
            return true;
        });
    });
}

ErrorObject LinkJsonSession::retrieveResourcePieces(const Resource& resource, std::uint64_t limit,
                                                    std::uint64_t offset,
                                                    const std::function<bool(std::span<const std::uint8_t>)>& take)
{
    const auto path = resourcePath(resource.type, "/get");
    if (!path) {
        return path.error();
    }
    // A limit of 0 means no limit.
    std::uint64_t remaining = limit != 0 ? limit : std::numeric_limits<std::uint64_t>::max();
    // The first request asks for no more than one chunk.
    std::uint64_t requestSize = std::min(remaining, Resource::DATA_CHUNK_SIZE_LIMIT);
    std::uint64_t received = 0;
    for (;;) {
        const auto reply = sendRequest({{"do", *path},
                                        {"resource_id", resource.resource_id},
                                        {"offset", offset + received},
                                        {"limit", requestSize}},
                                       SESSION_REQUEST_TIMEOUT);
        // Bytes beyond the caller's limit are not the caller's, however long the piece.
        const std::uint64_t wanted = limit != 0 ? limit - received : std::numeric_limits<std::uint64_t>::max();
        const auto piece = readResourcePieceReply(reply, wanted);
        if (!piece) {
            return piece.error();
        }
        // This counts only the bytes the reader let through, which are clipped to the bytes still
        // wanted.
        received += piece->data.size();
        // The caller's offset past the end, which only the first reply tells.
        if (offset > piece->totalSize) {
            return ErrorFactory::makeError<ErrorCodeEnum::PARAMETER_VALUE_TOO_HIGH>(
                "offset", static_cast<double>(offset), ">", static_cast<double>(piece->totalSize));
        }
        // The end is clipped to what exists from the offset. For example, with limit 500,
        // totalSize 1000 and offset 700, remaining becomes 300. When offset equals totalSize,
        // remaining is 0 and the call returns success after handing one empty piece to take.
        remaining = std::min(remaining, piece->totalSize - offset);
        // A callback that returns false ends the transfer early with success, not with an error.
        if (!take(piece->data) || received >= remaining) {
            return ErrorFactory::makeError<ErrorCodeEnum::NONE>();
        }
        // Asking again for the same bytes would bring nothing either.
        if (piece->data.empty()) {
            return ErrorFactory::makeError<ErrorCodeEnum::RESOURCE_CONTENT_INVALID>("no data received for missing bytes");
        }
        // Each later request asks only for what is still missing, up to one chunk.
        requestSize = std::min(remaining - received, Resource::DATA_CHUNK_SIZE_LIMIT);
    }
}

ErrorObject LinkJsonSession::deleteResource(const Resource& resource)
{
    const BlockingCallScope scope(*this);
    const auto path = resourcePath(resource.type, "/delete");
    if (!path) {
        return path.error();
    }
    // The reply carries no content, so all that is returned is its outcome as an error object.
    return readOutcomeReply(
        sendRequest({{"do", *path}, {"resource_id", resource.resource_id}}, SESSION_REQUEST_TIMEOUT));
}
