/*
 * Reads the replies to getting and setting workstation settings. A get reply is checked for a
 * failure first, then for its "settings" object. A set reply is applied in place to the caller's
 * set: every setting is reset, then the outcome found under each setting's name is recorded.
 * outcomeFault checks an outcome so that the later get_object and at("status") cannot throw.
 */
#include "settings_reply.hpp"

#include <string>

#include <boost/json/error.hpp>
#include <boost/json/object.hpp>

#include "json_common/protocol/jsonfields.hpp"
#include "json_common/protocol/replyreader.hpp"

namespace json = boost::json;

namespace {

// Why the outcome of one setting cannot be read, in words naming its member; empty when it can.
std::string outcomeFault(const json::value& outcome)
{
    const auto* object = outcome.if_object();
    if (object == nullptr) {
        return "is not an object";
    }
    const json::value* status = object->if_contains("status");
    if (status == nullptr) {
        return "member \"status\" is missing";
    }
    if (!status->is_string()) {
        return "member \"status\" cannot be read: " + json::make_error_code(json::error::not_string).message();
    }
    return {};
}

} // namespace

std::expected<SettingsSet, ErrorObject> readSettingsReply(const json::object& reply)
{
    if (auto failure = replyFailure(reply)) {
        return std::unexpected(std::move(*failure));
    }
    const auto* settings = JsonFields::findObject(reply, "settings");
    if (settings == nullptr) {
        return std::unexpected(incompleteReplyError());
    }
    return settingsSetFromJson(*settings);
}

void readSettingsUpdateReply(const json::object& reply, SettingsSet& settings)
{
    const auto* outcomes = JsonFields::findObject(reply, "settings");
    if (outcomes == nullptr) {
        // Refused as a whole, or ended without the workstation's answer (timed
        // out, cancelled, lost): no setting is known to be applied.
        markSettingsNotUpdated(settings, replyError(reply));
        return;
    }
    // The reset comes first so that nothing from an earlier update survives; settings with an
    // outcome overwrite it below.
    markSettingsNotUpdated(settings, ErrorObject());
    for (const auto& entry : settings) {
        // The loop runs over the set, so reply members that name no setting are never looked at.
        const json::value* answer = outcomes->if_contains(entry.first);
        if (answer == nullptr) {
            continue;
        }
        // entry is a const reference, so the mutable setting is fetched by name; the name already
        // exists, so operator[] inserts nothing and the iteration stays valid.
        Setting& setting = settings[entry.first];
        const auto fault = outcomeFault(*answer);
        if (!fault.empty()) {
            setting.setUpdateFailureReason(unreadableMemberError("settings", "member \"" + entry.first + "\" " + fault));
            continue;
        }
        const auto& outcome = answer->get_object();
        // The comparison is exact and case-sensitive, so "success" counts as a failure.
        if (outcome.at("status").get_string() == "SUCCESS") {
            setting.setSuccessfullyUpdated(true);
        } else {
            setting.setUpdateFailureReason(replyError(outcome));
        }
    }
}

void markSettingsNotUpdated(SettingsSet& settings, const ErrorObject& reason)
{
    for (const auto& entry : settings) {
        // The setting is fetched by its existing name, which inserts nothing and keeps the loop's
        // iterators valid.
        Setting& setting = settings[entry.first];
        setting.setSuccessfullyUpdated(false);
        setting.setUpdateFailureReason(reason);
    }
}
