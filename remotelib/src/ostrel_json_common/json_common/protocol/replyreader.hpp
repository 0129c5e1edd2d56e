#pragma once

// What every reader of a workstation reply asks first: did the request succeed,
// and if not, why. A reply reader is a free function from the reply object to
// std::expected<T, ErrorObject> (or to ErrorObject when no value comes back);
// the session sends the request and makes one call to it.

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "json_common/protocol/errorobject.hpp"

// "status" is exactly the string "SUCCESS".
bool replySucceeded(const boost::json::object& reply);
// The error of a failed reply: its "error" object, or UNKNOWN_ERR when there is
// none or when it is the NONE error, which tells nothing of how it failed.
ErrorObject replyError(const boost::json::object& reply);
// Nothing for a successful reply, its error otherwise.
std::optional<ErrorObject> replyFailure(const boost::json::object& reply);
// The reader of a reply that carries no value: NONE or the reply's error.
ErrorObject readOutcomeReply(const boost::json::object& reply);
// JSON_MALFORMED "incomplete json object received": a successful reply without
// the member that carries its value.
ErrorObject incompleteReplyError();
// JSON_MALFORMED for a member of a reply that its reader cannot take, naming
// it and why: `the reply's "connection" member "user_agent" is missing`.
ErrorObject unreadableMemberError(std::string_view member, std::string_view fault);
// The same for an entry of a list that a member holds: `the reply's "connections"[1] member "user_agent" is missing`.
ErrorObject unreadableEntryError(std::string_view member, std::size_t entry, std::string_view fault);
