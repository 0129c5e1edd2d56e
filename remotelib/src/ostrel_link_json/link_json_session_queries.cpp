// Workstation and connection queries, and the identity over plain HTTP.
#include "link_json_session.hpp"

#include <exception>
#include <utility>

#include <boost/json/value_to.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/jsoncodec.hpp"
#include "json_common/protocol/jsonfields.hpp"
#include "ostrel_link_json/http_get.hpp"

namespace json = boost::json;

namespace {

ErrorObject incompleteReply()
{
    return ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>("incomplete json object received");
}

// The lenient reader fails only when memory runs out.
std::expected<WorkstationInfo, ErrorObject> readWorkstationInfo(const json::value& workstation)
{
    try {
        return json::value_to<WorkstationInfo>(workstation);
    } catch (const std::exception& e) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(e.what()));
    }
}

} // namespace

std::expected<WorkstationInfo, ErrorObject> LinkJsonSession::getWorkstationInfo()
{
    const auto reply = sendRequest({{"do", "/id"}}, -1);
    if (!wasSuccessful(reply)) {
        return std::unexpected(extractError(reply));
    }
    if (JsonFields::findObject(reply, "workstation") == nullptr) {
        return std::unexpected(incompleteReply());
    }
    return readWorkstationInfo(reply.at("workstation"));
}

std::expected<WorkstationStatus, ErrorObject> LinkJsonSession::getWorkstationStatus()
{
    const auto reply = sendRequest({{"do", "/status"}}, -1);
    if (!wasSuccessful(reply)) {
        return std::unexpected(extractError(reply));
    }
    if (JsonFields::findObject(reply, "workstation_status") == nullptr) {
        return std::unexpected(incompleteReply());
    }
    return json::value_to<WorkstationStatus>(reply.at("workstation_status"));
}

std::expected<std::vector<WebsocketConnectionInfo>, ErrorObject> LinkJsonSession::getEcwConnectionList()
{
    const auto reply = sendRequest({{"do", "/connection/list"}}, -1);
    if (!wasSuccessful(reply)) {
        return std::unexpected(extractError(reply));
    }
    const auto* connections = JsonFields::findArray(reply, "connections");
    if (connections == nullptr) {
        return std::unexpected(incompleteReply());
    }
    std::vector<WebsocketConnectionInfo> list;
    list.reserve(connections->size());
    for (const auto& connection : *connections) {
        list.push_back(json::value_to<WebsocketConnectionInfo>(connection));
    }
    return list;
}

std::expected<WebsocketConnectionInfo, ErrorObject> LinkJsonSession::getOwnConnectionInfo()
{
    const auto reply = sendRequest({{"do", "/connection/id"}}, -1);
    if (!wasSuccessful(reply)) {
        return std::unexpected(extractError(reply));
    }
    if (JsonFields::findObject(reply, "connection") == nullptr) {
        return std::unexpected(incompleteReply());
    }
    return json::value_to<WebsocketConnectionInfo>(reply.at("connection"));
}

ErrorObject LinkJsonSession::dropEcwConnection(const WebsocketConnectionInfo& info)
{
    const auto reply = sendRequest({{"do", "/connection/drop"}, {"connection_id", info.connection_id}}, -1);
    if (!wasSuccessful(reply)) {
        return extractError(reply);
    }
    return ErrorFactory::makeError<ErrorCodeEnum::NONE>();
}

std::int64_t LinkJsonSession::getWorkstationProtocolVersion()
{
    std::lock_guard lock(workstationProtocolVersionMutex);
    if (!workstationProtocolVersion) {
        const auto info = getWorkstationInfo();
        workstationProtocolVersion = info ? info->protocol_version : 0;
    }
    return *workstationProtocolVersion;
}

std::expected<WorkstationInfo, ErrorObject> LinkJsonSession::id(std::string_view host, std::string_view port,
                                                                std::int64_t timeoutMs)
{
    const auto body = runHttpGet("/id", host, port, timeoutMs);
    if (!body) {
        return std::unexpected(body.error());
    }
    boost::system::error_code ec;
    const json::value root = parseIncomingJson(*body, ec);
    if (ec) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(ec.what()));
    }
    const auto* reply = root.if_object();
    if (reply == nullptr) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::JSON_OBJECT_EXPECTED>());
    }
    if (JsonFields::findString(*reply, "status") == nullptr) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>("status"));
    }
    if (!wasSuccessful(*reply)) {
        return std::unexpected(extractError(*reply));
    }
    if (JsonFields::findObject(*reply, "workstation") == nullptr) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::PROPERTY_OBJECT_MISSING>("workstation"));
    }
    return readWorkstationInfo(reply->at("workstation"));
}
