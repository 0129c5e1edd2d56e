#pragma once

#include <expected>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "json_common/configuration/device/workstationinfo.hpp"
#include "json_common/protocol/errorobject.hpp"

// The reply to "/id" over the session: the lenient record of its "workstation"
// object, or the reply's error; a successful reply without that object is
// incomplete.
std::expected<WorkstationInfo, ErrorObject> readWorkstationInfoReply(const boost::json::object& reply);

// The same reply as the body of the identity query over plain HTTP, which is
// checked more closely: a "status" that is not a text is JSON_MALFORMED "status",
// a missing "workstation" object PROPERTY_OBJECT_MISSING "workstation".
std::expected<WorkstationInfo, ErrorObject> readIdentityReply(const boost::json::object& reply);

// The body of that query, parsed as incoming JSON: JSON_MALFORMED with the
// parser's error for a text that does not parse, JSON_OBJECT_EXPECTED for a value
// that is not an object, and then read by readIdentityReply.
std::expected<WorkstationInfo, ErrorObject> readIdentityBody(std::string_view body);
