/*
 * Turns the workstation's status and connection replies into records. Each reader first passes on
 * the reply's own failure, then looks up its member and converts it through the record's described
 * JSON form. A conversion that fails becomes an error naming the member, or for the list the
 * entry's index, with the cause DescribedRecord::fault finds.
 */
#include "workstationstatus_reply.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/job_parameters/describedrecord.hpp"
#include "json_common/protocol/jsonfields.hpp"
#include "json_common/protocol/replyreader.hpp"

namespace json = boost::json;

namespace {

// The record in the reply's object member `key`, or JSON_MALFORMED naming the member it cannot take.
template <class Record>
std::expected<Record, ErrorObject> readRecordReply(const json::object& reply, std::string_view key)
{
    // A reply reporting its own failure is answered with that error before any member is looked
    // at.
    if (auto failure = replyFailure(reply)) {
        return std::unexpected(std::move(*failure));
    }
    const json::value* record = reply.if_contains(key);
    if (record == nullptr || !record->is_object()) {
        return std::unexpected(incompleteReplyError());
    }
    // try_value_to reports a failed conversion instead of throwing, and fault is asked for the
    // cause only after one failed.
    auto read = json::try_value_to<Record>(*record);
    if (!read) {
        return std::unexpected(unreadableMemberError(key, DescribedRecord::fault<Record>(*record)));
    }
    return std::move(*read);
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
    // The loop returns at the first bad entry, so no partial list comes back; list.size() then is
    // that entry's index, 2 when the third fails.
    list.reserve(connections->size());
    for (const auto& connection : *connections) {
        auto read = json::try_value_to<WebsocketConnectionInfo>(connection);
        if (!read) {
            return std::unexpected(unreadableEntryError("connections", list.size(),
                                                        DescribedRecord::fault<WebsocketConnectionInfo>(connection)));
        }
        list.push_back(std::move(*read));
    }
    return list;
}

std::expected<WebsocketConnectionInfo, ErrorObject> readOwnConnectionReply(const json::object& reply)
{
    return readRecordReply<WebsocketConnectionInfo>(reply, "connection");
}
