/*
 * Reads a workstation's identity from a reply object, either a session reply or the body of a
 * plain HTTP query. Both readers first ask replyFailure for a reported error. They then require an
 * object-valued "workstation" member and hand it to the lenient WorkstationInfo reader. The body
 * reader parses and checks for an object before calling readIdentityReply.
 */
#include "workstationinfo_reply.hpp"

#include <exception>
#include <new>

#include <boost/json/object.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/jsoncodec.hpp"
#include "json_common/protocol/jsonfields.hpp"
#include "json_common/protocol/replyreader.hpp"

namespace json = boost::json;

namespace {

// The lenient reader fails only when memory runs out, which goes to the caller:
// the reply is not malformed.
std::expected<WorkstationInfo, ErrorObject> readWorkstation(const json::value& workstation)
{
    try {
        return json::value_to<WorkstationInfo>(workstation);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // Any other conversion failure becomes JSON_MALFORMED with the converter's description.
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(describeConversionFailure(e)));
    }
}

// The "workstation" member when it is an object.
const json::value* findWorkstation(const json::object& reply)
{
    const json::value* workstation = reply.if_contains("workstation");
    // A member of another kind, such as an array or null, counts as missing.
    return workstation != nullptr && workstation->is_object() ? workstation : nullptr;
}

} // namespace

std::expected<WorkstationInfo, ErrorObject> readWorkstationInfoReply(const json::object& reply)
{
    if (auto failure = replyFailure(reply)) {
        return std::unexpected(std::move(*failure));
    }
    const json::value* workstation = findWorkstation(reply);
    if (workstation == nullptr) {
        return std::unexpected(incompleteReplyError());
    }
    return readWorkstation(*workstation);
}

std::expected<WorkstationInfo, ErrorObject> readIdentityReply(const json::object& reply)
{
    // Checked before replyFailure: a reply whose "status" is not a text is JSON_MALFORMED "status"
    // before any reported failure is looked at.
    if (JsonFields::findString(reply, "status") == nullptr) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>("status"));
    }
    if (auto failure = replyFailure(reply)) {
        return std::unexpected(std::move(*failure));
    }
    const json::value* workstation = findWorkstation(reply);
    if (workstation == nullptr) {
        // Unlike the session reader, which gives incompleteReplyError here, this reader names the
        // missing object.
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::PROPERTY_OBJECT_MISSING>("workstation"));
    }
    return readWorkstation(*workstation);
}

std::expected<WorkstationInfo, ErrorObject> readIdentityBody(std::string_view body)
{
    boost::system::error_code ec;
    const json::value root = parseIncomingJson(body, ec);
    // Text that does not parse fails here with the parser's description and is never read further.
    if (ec) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(describeParseFailure(body, ec)));
    }
    const auto* reply = root.if_object();
    if (reply == nullptr) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::JSON_OBJECT_EXPECTED>());
    }
    return readIdentityReply(*reply);
}
