#pragma once

#include <expected>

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
