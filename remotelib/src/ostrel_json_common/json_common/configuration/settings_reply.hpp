#pragma once

#include <expected>

#include <boost/json/fwd.hpp>

#include "json_common/configuration/settings.hpp"
#include "json_common/protocol/errorobject.hpp"

// The reply to "/settings/get": the settings of its "settings" object, or the
// reply's error; a successful reply without that object is incomplete.
std::expected<SettingsSet, ErrorObject> readSettingsReply(const boost::json::object& reply);

// Writes the outcome of a "/settings/set" reply into the set, keeping nothing
// of an earlier update: each setting with an outcome object in the reply's
// "settings" takes it (a "status" other than exactly "SUCCESS" fails it with
// the outcome's error); an outcome that is no object, or has no text "status",
// fails it with JSON_MALFORMED naming what cannot be read; a setting without
// an outcome reads not updated, with no reason. A reply without "settings" (refused as a whole, timed out or lost)
// fails every setting with the reply's error.
void readSettingsUpdateReply(const boost::json::object& reply, SettingsSet& settings);

// Marks every setting of the set not updated, for the reason given.
void markSettingsNotUpdated(SettingsSet& settings, const ErrorObject& reason);
