// Resource operations: creating, appending, listing, refreshing, reading and deleting.
#include "link_json_session.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/jsonfields.hpp"

namespace json = boost::json;
namespace base64 = boost::beast::detail::base64;

namespace {

// "/" TYPE suffix, or TYPE_NAME_UNKNOWN for a type without a name, for which nothing may be sent.
std::expected<std::string, ErrorObject> resourcePath(ResourceTypeEnum type, std::string_view suffix)
{
    const auto name = resourceTypeName(type);
    if (!name) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::TYPE_NAME_UNKNOWN>(
            "resource type", std::to_string(static_cast<std::int32_t>(type))));
    }
    std::string path = "/";
    path.append(*name).append(suffix);
    return path;
}

json::string encodeBase64(std::span<const std::uint8_t> bytes)
{
    json::string text;
    text.resize(base64::encoded_size(bytes.size()));
    text.resize(base64::encode(text.data(), bytes.data(), bytes.size()));
    return text;
}

// Decoding stops without error at the first "=" or character outside the
// alphabet. Room for a last group without padding is counted too.
void decodeBase64(const json::string& text, std::vector<std::uint8_t>& bytes)
{
    bytes.resize((text.size() + 3) / 4 * 3);
    bytes.resize(base64::decode(bytes.data(), text.data(), text.size()).first);
}

} // namespace

Resource LinkJsonSession::createResource(ResourceTypeEnum type, std::string_view name)
{
    const auto path = resourcePath(type, "/create");
    if (!path) {
        return {};
    }
    const auto reply = sendRequest({{"do", *path}, {"name", name}}, -1);
    if (!wasSuccessful(reply)) {
        return {};
    }
    if (JsonFields::findObject(reply, "resource") == nullptr) {
        return {};
    }
    return Resource(json::value_to<ResourceInfo>(reply.at("resource")));
}

ErrorObject LinkJsonSession::appendToResource(const Resource& resource, std::span<const std::uint8_t> data)
{
    const auto path = resourcePath(resource.type, "/append");
    if (!path) {
        return path.error();
    }
    for (std::size_t offset = 0; offset < data.size();) {
        const auto piece = data.subspan(offset, std::min<std::size_t>(data.size() - offset, Resource::DATA_CHUNK_SIZE_LIMIT));
        const auto reply = sendRequest(
            {{"do", *path}, {"resource_id", resource.resource_id}, {"data", encodeBase64(piece)}}, -1);
        if (!wasSuccessful(reply)) {
            return extractError(reply);
        }
        offset += piece.size();
    }
    return ErrorFactory::makeError<ErrorCodeEnum::NONE>();
}

std::expected<std::vector<Resource>, ErrorObject> LinkJsonSession::getAvailableResources(ResourceTypeEnum type)
{
    const auto path = resourcePath(type, "/list");
    if (!path) {
        return std::unexpected(path.error());
    }
    const auto reply = sendRequest({{"do", *path}}, -1);
    if (!wasSuccessful(reply)) {
        return std::unexpected(extractError(reply));
    }
    // A reply without a list of resources lists none.
    const auto* listed = JsonFields::findArray(reply, "resources");
    if (listed == nullptr) {
        return std::vector<Resource>{};
    }
    auto infos = json::value_to<std::vector<ResourceInfo>>(reply.at("resources"));
    std::vector<Resource> resources;
    resources.reserve(infos.size());
    for (auto& info : infos) {
        resources.emplace_back(std::move(info));
    }
    return resources;
}

ErrorObject LinkJsonSession::getUpdatedResourceInfo(Resource& resource)
{
    const auto path = resourcePath(resource.type, "/info");
    if (!path) {
        return path.error();
    }
    const auto reply = sendRequest({{"do", *path}, {"resource_id", resource.resource_id}}, -1);
    if (!wasSuccessful(reply)) {
        return extractError(reply);
    }
    if (JsonFields::findObject(reply, "resource") == nullptr) {
        return ErrorFactory::makeError<ErrorCodeEnum::PROPERTY_OBJECT_MISSING>("resource");
    }
    auto info = json::value_to<ResourceInfo>(reply.at("resource"));
    if (info.resource_id != resource.resource_id) {
        return ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>("resource");
    }
    static_cast<ResourceInfo&>(resource) = std::move(info);
    return ErrorFactory::makeError<ErrorCodeEnum::NONE>();
}

ErrorObject LinkJsonSession::retrieveResource(const Resource& resource, std::vector<std::uint8_t>& output,
                                              std::uint64_t limit, std::uint64_t offset)
{
    const auto path = resourcePath(resource.type, "/get");
    if (!path) {
        return path.error();
    }
    std::uint64_t remaining = limit != 0 ? limit : std::numeric_limits<std::uint64_t>::max();
    std::uint64_t requestSize = std::min(remaining, Resource::DATA_CHUNK_SIZE_LIMIT);
    std::uint64_t received = 0;
    std::vector<std::uint8_t> decoded;
    for (;;) {
        const auto reply = sendRequest({{"do", *path},
                                        {"resource_id", resource.resource_id},
                                        {"offset", offset + received},
                                        {"limit", requestSize}},
                                       -1);
        if (!wasSuccessful(reply)) {
            return extractError(reply);
        }
        const auto* data = JsonFields::findString(reply, "data");
        const auto* totalSize = JsonFields::findNumber(reply, "resource_total_size");
        if (data == nullptr || totalSize == nullptr) {
            return ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>("incomplete json object received");
        }
        try {
            decodeBase64(*data, decoded);
        } catch (const std::exception& e) {
            return ErrorFactory::makeError<ErrorCodeEnum::UNEXPECTED_EXCEPTION>(e.what());
        }
        received += decoded.size();
        const auto total = json::value_to<std::uint64_t>(*totalSize);
        if (offset > total) {
            return ErrorFactory::makeError<ErrorCodeEnum::UNEXPECTED_EXCEPTION>("offset beyond resource size");
        }
        remaining = std::min(remaining, total - offset);
        output.insert(output.end(), decoded.begin(), decoded.end());
        if (received >= remaining) {
            return ErrorFactory::makeError<ErrorCodeEnum::NONE>();
        }
        // Asking again for the same bytes would bring nothing either.
        if (decoded.empty()) {
            return ErrorFactory::makeError<ErrorCodeEnum::RESOURCE_CONTENT_INVALID>("no data received for missing bytes");
        }
        requestSize = std::min(remaining - received, Resource::DATA_CHUNK_SIZE_LIMIT);
    }
}

ErrorObject LinkJsonSession::deleteResource(const Resource& resource)
{
    const auto path = resourcePath(resource.type, "/delete");
    if (!path) {
        return path.error();
    }
    const auto reply = sendRequest({{"do", *path}, {"resource_id", resource.resource_id}}, -1);
    if (!wasSuccessful(reply)) {
        return extractError(reply);
    }
    return ErrorFactory::makeError<ErrorCodeEnum::NONE>();
}
