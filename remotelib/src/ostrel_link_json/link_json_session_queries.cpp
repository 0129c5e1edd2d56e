// Workstation and connection queries, and the identity over plain HTTP.
#include "link_json_session.hpp"

#include <utility>

#include "json_common/configuration/device/workstationinfo_reply.hpp"
#include "json_common/protocol/replyreader.hpp"
#include "ostrel_link_json/http_get.hpp"
#include "ostrel_link_json/workstationstatus_reply.hpp"

// Asks the connected workstation for its identity, status and websocket connections, or to drop
// one connection, and reads each reply with a matching reader. Each of these session calls holds a
// BlockingCallScope and sends one request through sendRequest, naming the action in the "do" field
// and using SESSION_REQUEST_TIMEOUT. The protocol version is fetched once through
// getWorkstationInfo and cached under workstationProtocolVersionMutex. id works apart from the
// session's request path: it runs an HTTP GET of "/id" against a host and port.
std::expected<WorkstationInfo, ErrorObject> LinkJsonSession::getWorkstationInfo()
{
    const BlockingCallScope scope(*this);
    return readWorkstationInfoReply(sendRequest({{"do", "/id"}}, SESSION_REQUEST_TIMEOUT));
}

std::expected<WorkstationStatus, ErrorObject> LinkJsonSession::getWorkstationStatus()
{
    const BlockingCallScope scope(*this);
    const auto reply = sendRequest({{"do", "/status"}}, SESSION_REQUEST_TIMEOUT);
    return readWorkstationStatusReply(reply);
}

std::expected<std::vector<WebsocketConnectionInfo>, ErrorObject> LinkJsonSession::getEcwConnectionList()
{
    const BlockingCallScope scope(*this);
    const auto reply = sendRequest({{"do", "/connection/list"}}, SESSION_REQUEST_TIMEOUT);
    return readConnectionListReply(reply);
}

std::expected<WebsocketConnectionInfo, ErrorObject> LinkJsonSession::getOwnConnectionInfo()
{
    const BlockingCallScope scope(*this);
    const auto reply = sendRequest({{"do", "/connection/id"}}, SESSION_REQUEST_TIMEOUT);
    return readOwnConnectionReply(reply);
}

ErrorObject LinkJsonSession::dropEcwConnection(const WebsocketConnectionInfo& info)
{
    const BlockingCallScope scope(*this);
    // The connection to drop is named by info.connection_id alone; the result is an ErrorObject
    // read from the reply's outcome, not an expected.
    return readOutcomeReply(
        sendRequest({{"do", "/connection/drop"}, {"connection_id", info.connection_id}}, SESSION_REQUEST_TIMEOUT));
}

std::expected<std::int64_t, ErrorObject> LinkJsonSession::getWorkstationProtocolVersion()
{
    const BlockingCallScope scope(*this);
    {
        const std::lock_guard lock(workstationProtocolVersionMutex);
        if (workstationProtocolVersion) {
            return *workstationProtocolVersion;
        }
    }
    // Asked with no lock held: a signal handler may ask while this thread's
    // own question waits, and that question goes on only once it has returned.
    auto info = getWorkstationInfo();
    // A failed fetch is not cached, so the next call asks the workstation again.
    if (!info) {
        return std::unexpected(std::move(info.error()));
    }
    const std::lock_guard lock(workstationProtocolVersionMutex);
    // Two callers may both fetch; the first value stored stays, so all callers get the same
    // version.
    if (!workstationProtocolVersion) {
        workstationProtocolVersion = info->protocol_version;
    }
    return *workstationProtocolVersion;
}

std::expected<WorkstationInfo, ErrorObject> LinkJsonSession::id(std::string_view host, std::string_view port,
                                                                std::int64_t timeoutMs, std::stop_token cancelled)
{
    // No BlockingCallScope here: this request does not go through the session's requests, only
    // through runHttpGet with the given time-out and stop token.
    const auto body = runHttpGet("/id", host, port, timeoutMs, std::move(cancelled));
    if (!body) {
        return std::unexpected(body.error());
    }
    return readIdentityBody(*body);
}
