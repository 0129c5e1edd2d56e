/*
 * Decides whether a workstation reply succeeded and builds the JSON_MALFORMED errors that readers
 * return for replies they cannot take. replySucceeded alone judges success; replyFailure combines
 * it with replyError so each reader makes one call first and returns early on a failure.
 */
#include "replyreader.hpp"

#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/protocol/errorfactory.hpp"

namespace json = boost::json;

bool replySucceeded(const json::object& reply)
{
    const json::value* status = reply.if_contains("status");
    // A missing status, a non-string status, or any other text such as "success" all count as
    // failure.
    return status != nullptr && status->is_string() && status->get_string() == "SUCCESS";
}

ErrorObject replyError(const json::object& reply)
{
    const json::value* error = reply.if_contains("error");
    if (error != nullptr && error->is_object()) {
        // A NONE code would make readOutcomeReply report a failed reply as success, so it falls
        // through to UNKNOWN_ERR.
        if (auto read = json::value_to<ErrorObject>(*error); read.code != ErrorCodeEnum::NONE) {
            return read;
        }
    }
    return ErrorFactory::makeError<ErrorCodeEnum::UNKNOWN_ERR>();
}

std::optional<ErrorObject> replyFailure(const json::object& reply)
{
    if (replySucceeded(reply)) {
        return std::nullopt;
    }
    return replyError(reply);
}

ErrorObject readOutcomeReply(const json::object& reply)
{
    return replyFailure(reply).value_or(ErrorFactory::makeError<ErrorCodeEnum::NONE>());
}

ErrorObject incompleteReplyError()
{
    return ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>("incomplete json object received");
}

ErrorObject unreadableMemberError(std::string_view member, std::string_view fault)
{
    return ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>("the reply's \"" + std::string(member) + "\" " +
                                                                  std::string(fault));
}

ErrorObject unreadableEntryError(std::string_view member, std::size_t entry, std::string_view fault)
{
    return ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>("the reply's \"" + std::string(member) + "\"[" +
                                                                  std::to_string(entry) + "] " + std::string(fault));
}
