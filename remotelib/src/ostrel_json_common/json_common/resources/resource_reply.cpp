/*
 * Turns workstation replies about resources into Resource values or ErrorObjects. Each reader
 * first returns the reply's own error through replyFailure, then checks that the member carrying
 * its value exists with the right kind, then converts it. sizeFault runs before each conversion,
 * so a size the record reader would throw on becomes a JSON_MALFORMED error that names the member
 * or list entry. The list readers take the reply by value and move each description out of it, so
 * headers are moved rather than copied.
 */
#include "resource_reply.hpp"

#include <exception>
#include <new>
#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/protocol/base64.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/jsonfields.hpp"
#include "json_common/protocol/replyreader.hpp"

namespace json = boost::json;

namespace {

// Why the description cannot be taken: a "size" that is present but no exact unsigned
// integer, which the lenient record reader takes for 0 when it is no number; empty when it can.
std::string sizeFault(const json::value& description)
{
    const auto* object = description.if_object();
    const json::value* size = object != nullptr ? object->if_contains("size") : nullptr;
    if (size == nullptr) {
        return {};
    }
    boost::system::error_code exact;
    // to_number sets the code instead of throwing for anything but an exact unsigned integer, a
    // string included, so a string size is rejected here although the record reader would skip it.
    size->to_number<std::uint64_t>(exact);
    return exact ? "member \"size\" cannot be read: " + exact.message() : std::string();
}

// The description in the reply's member `key`, or JSON_MALFORMED naming it.
std::expected<ResourceInfo, ErrorObject> readDescription(const json::value& description, std::string_view key)
{
    if (auto fault = sizeFault(description); !fault.empty()) {
        return std::unexpected(unreadableMemberError(key, fault));
    }
    // Conversion cannot throw on size here, since sizeFault has accepted it.
    return json::value_to<ResourceInfo>(description);
}

// The listed description at `entry`, taken from the reply, or JSON_MALFORMED naming it.
std::expected<ResourceInfo, ErrorObject> takeListedDescription(json::value&& description, std::size_t entry)
{
    if (auto fault = sizeFault(description); !fault.empty()) {
        return std::unexpected(unreadableEntryError("resources", entry, fault));
    }
    return takeResourceInfo(std::move(description));
}

} // namespace

std::expected<Resource, ErrorObject> readCreatedResourceReply(const json::object& reply)
{
    if (auto failure = replyFailure(reply)) {
        return std::unexpected(std::move(*failure));
    }
    const json::value* resource = reply.if_contains("resource");
    if (resource == nullptr || !resource->is_object()) {
        return std::unexpected(incompleteReplyError());
    }
    auto description = readDescription(*resource, "resource");
    if (!description) {
        return std::unexpected(std::move(description.error()));
    }
    Resource created(std::move(*description));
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
        // resources.size() equals the index of the current element, because every earlier element
        // was appended; it names the entry in an error.
        auto taken = takeListedDescription(std::move(description), resources.size());
        if (!taken) {
            // The first unreadable entry fails the whole list; no partial list is returned.
            return std::unexpected(std::move(taken.error()));
        }
        resources.emplace_back(std::move(*taken));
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
    auto& descriptions = listed->get_array();
    for (std::size_t entry = 0; entry < descriptions.size(); ++entry) {
        // Entries that are not objects or that carry another job_id are skipped without a size
        // check; only the matching entry is converted.
        if (const auto* object = descriptions[entry].if_object();
            object != nullptr && describedJobId(*object) == jobId) {
            auto taken = takeListedDescription(std::move(descriptions[entry]), entry);
            if (!taken) {
                return std::unexpected(std::move(taken.error()));
            }
            // The first matching entry is returned; any later entry with the same job_id is never
            // examined.
            return Resource(std::move(*taken));
        }
    }
    // No matching entry is a success with no resource, which differs from a failed reply.
    return std::nullopt;
}

std::expected<ResourceInfo, ErrorObject> readResourceInfoReply(const json::object& reply, std::string_view resourceId)
{
    if (auto failure = replyFailure(reply)) {
        return std::unexpected(std::move(*failure));
    }
    const json::value* resource = reply.if_contains("resource");
    if (resource == nullptr || !resource->is_object()) {
        // Unlike readCreatedResourceReply, a missing or non-object resource here gives
        // PROPERTY_OBJECT_MISSING, not the incomplete-reply error.
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::PROPERTY_OBJECT_MISSING>("resource"));
    }
    auto info = readDescription(*resource, "resource");
    if (!info) {
        return info;
    }
    // A description of a resource other than the one asked for is JSON_MALFORMED.
    if (info->resource_id != resourceId) {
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
        // Any decoded bytes beyond mostBytes are dropped, so data never exceeds mostBytes.
        if (piece.data.size() > mostBytes) {
            piece.data.resize(mostBytes);
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::OUT_OF_MEMORY>());
    } catch (const std::exception& e) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::UNEXPECTED_EXCEPTION>(e.what()));
    }
    boost::system::error_code exact;
    // The total is checked only after decoding, so a negative or fractional total discards the
    // decoded piece.
    piece.totalSize = totalSize->to_number<std::uint64_t>(exact);
    if (exact) {
        return std::unexpected(unreadableMemberError("resource_total_size", "cannot be read: " + exact.message()));
    }
    return piece;
}
