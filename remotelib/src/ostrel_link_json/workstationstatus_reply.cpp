#include "workstationstatus_reply.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/protocol/jsonfields.hpp"
#include "json_common/protocol/replyreader.hpp"

namespace json = boost::json;

namespace {

// The record in the reply's object member `key`.
template <class Record>
std::expected<Record, ErrorObject> readRecordReply(const json::object& reply, std::string_view key)
{
    if (auto failure = replyFailure(reply)) {
        return std::unexpected(std::move(*failure));
    }
    const json::value* record = reply.if_contains(key);
    if (record == nullptr || !record->is_object()) {
        return std::unexpected(incompleteReplyError());
    }
    return json::value_to<Record>(*record);
}

} // namespace

std::expected<WorkstationStatus, ErrorObject> readWorkstationStatusReply(const json::object& reply)
{
    return readRecordReply<WorkstationStatus>(reply, "workstation_status");
}

std::expected<std::vector<WebsocketConnectionInfo>, ErrorObject> readConnectionListReply(const json::object& reply)
{
    if (auto failure = replyFailure(reply)) {
        return std::unexpected(std::move(*failure));
    }
    const auto* connections = JsonFields::findArray(reply, "connections");
    if (connections == nullptr) {
        return std::unexpected(incompleteReplyError());
    }
    std::vector<WebsocketConnectionInfo> list;
    list.reserve(connections->size());
    for (const auto& connection : *connections) {
        list.push_back(json::value_to<WebsocketConnectionInfo>(connection));
    }
    return list;
}

std::expected<WebsocketConnectionInfo, ErrorObject> readOwnConnectionReply(const json::object& reply)
{
    return readRecordReply<WebsocketConnectionInfo>(reply, "connection");
}
