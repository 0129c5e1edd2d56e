#include "resource_reply.hpp"

#include <exception>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/protocol/base64.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/jsonfields.hpp"
#include "json_common/protocol/replyreader.hpp"

namespace json = boost::json;

std::expected<Resource, ErrorObject> readCreatedResourceReply(const json::object& reply)
{
    if (auto failure = replyFailure(reply)) {
        return std::unexpected(std::move(*failure));
    }
    const json::value* resource = reply.if_contains("resource");
    if (resource == nullptr || !resource->is_object()) {
        return std::unexpected(incompleteReplyError());
    }
    Resource created(json::value_to<ResourceInfo>(*resource));
    // A resource without an id cannot be addressed: that creation tells nothing.
    if (!created.isValid()) {
        return std::unexpected(incompleteReplyError());
    }
    return created;
}

std::expected<std::vector<Resource>, ErrorObject> readResourceListReply(json::object reply)
{
    if (auto failure = replyFailure(reply)) {
        return std::unexpected(std::move(*failure));
    }
    json::value* listed = reply.if_contains("resources");
    if (listed == nullptr || !listed->is_array()) {
        return std::unexpected(incompleteReplyError());
    }
    std::vector<Resource> resources;
    resources.reserve(listed->get_array().size());
    for (json::value& description : listed->get_array()) {
        resources.emplace_back(takeResourceInfo(std::move(description)));
    }
    return resources;
}

std::expected<std::optional<Resource>, ErrorObject> readJobResultListReply(json::object reply, std::string_view jobId)
{
    if (auto failure = replyFailure(reply)) {
        return std::unexpected(std::move(*failure));
    }
    json::value* listed = reply.if_contains("resources");
    if (listed == nullptr || !listed->is_array()) {
        return std::unexpected(incompleteReplyError());
    }
    for (json::value& description : listed->get_array()) {
        if (const auto* object = description.if_object(); object != nullptr && describedJobId(*object) == jobId) {
            return Resource(takeResourceInfo(std::move(description)));
        }
    }
    return std::nullopt;
}

std::expected<ResourceInfo, ErrorObject> readResourceInfoReply(const json::object& reply, std::string_view resourceId)
{
    if (auto failure = replyFailure(reply)) {
        return std::unexpected(std::move(*failure));
    }
    const json::value* resource = reply.if_contains("resource");
    if (resource == nullptr || !resource->is_object()) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::PROPERTY_OBJECT_MISSING>("resource"));
    }
    auto info = json::value_to<ResourceInfo>(*resource);
    if (info.resource_id != resourceId) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>("resource"));
    }
    return info;
}

std::expected<ResourcePiece, ErrorObject> readResourcePieceReply(const json::object& reply, std::uint64_t mostBytes)
{
    if (auto failure = replyFailure(reply)) {
        return std::unexpected(std::move(*failure));
    }
    const auto* data = JsonFields::findString(reply, "data");
    const auto* totalSize = JsonFields::findNumber(reply, "resource_total_size");
    if (data == nullptr || totalSize == nullptr) {
        return std::unexpected(incompleteReplyError());
    }
    ResourcePiece piece;
    try {
        std::string_view text = JsonFields::view(*data);
        // Only the groups that hold the bytes kept.
        if (mostBytes < Base64::decodedCapacity(text.size())) {
            text = text.substr(0, Base64::encodedSize(mostBytes));
        }
        piece.data = Base64::decode(text);
        if (piece.data.size() > mostBytes) {
            piece.data.resize(mostBytes);
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::OUT_OF_MEMORY>());
    } catch (const std::exception& e) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::UNEXPECTED_EXCEPTION>(e.what()));
    }
    piece.totalSize = json::value_to<std::uint64_t>(*totalSize);
    return piece;
}
