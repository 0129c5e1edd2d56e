#pragma once

#include <expected>
#include <vector>

#include <boost/json/fwd.hpp>

#include "json_common/protocol/errorobject.hpp"
#include "ostrel_link_json/workstationstatus.hpp"

// Readers of the replies to "/status", "/connection/list" and "/connection/id":
// the record (or list) in the reply's "workstation_status", "connections" or
// "connection" member, or the reply's error; a successful reply without that
// member, or with one of another kind, is incomplete. A record that does not
// convert, a member missing or of another kind, is JSON_MALFORMED naming that
// member, so no partial list comes back.
std::expected<WorkstationStatus, ErrorObject> readWorkstationStatusReply(const boost::json::object& reply);
std::expected<std::vector<WebsocketConnectionInfo>, ErrorObject> readConnectionListReply(
    const boost::json::object& reply);
std::expected<WebsocketConnectionInfo, ErrorObject> readOwnConnectionReply(const boost::json::object& reply);
