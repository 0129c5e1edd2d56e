#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "json_common/protocol/errorobject.hpp"
#include "json_common/resources/resource.hpp"

// Readers of the replies to the resource endpoints "/" TYPE "/create", "/list",
// "/info" and "/get". A resource description whose "size" is present but not an
// exact unsigned integer (a text, an array, null, a negative or fractional number),
// and a "resource_total_size" number that is not one, are JSON_MALFORMED naming
// that member.

// The created resource, or the reply's error; a successful reply without a
// "resource" object, or with one without an id, is incomplete.
std::expected<Resource, ErrorObject> readCreatedResourceReply(const boost::json::object& reply);

// Every listed resource in order; a reply without a "resources" array is
// incomplete, as every list reply without its list is, rather than a list of none.
// Each resource's header is taken from the reply, not copied.
std::expected<std::vector<Resource>, ErrorObject> readResourceListReply(boost::json::object reply);

// The first listed resource of the job, read alone, as the readers above read
// it, its header taken from the reply: no other entry is converted, so that
// none can fail it. None when the list has none of the job; incomplete without
// a "resources" array.
std::expected<std::optional<Resource>, ErrorObject> readJobResultListReply(boost::json::object reply,
                                                                           std::string_view jobId);

// The description of the resource asked for: PROPERTY_OBJECT_MISSING "resource"
// without a "resource" object, JSON_MALFORMED "resource" for another resource's.
std::expected<ResourceInfo, ErrorObject> readResourceInfoReply(const boost::json::object& reply,
                                                               std::string_view resourceId);

// One piece of a resource's content and the size of the whole resource.
struct ResourcePiece {
    std::vector<std::uint8_t> data;
    std::uint64_t totalSize = 0;
};

// The piece in "data" (base64, decoded up to its first character outside the
// alphabet) and "resource_total_size"; the reply is incomplete without either.
// Of a longer piece only its first `mostBytes` are decoded and kept.
std::expected<ResourcePiece, ErrorObject> readResourcePieceReply(
    const boost::json::object& reply, std::uint64_t mostBytes = std::numeric_limits<std::uint64_t>::max());
