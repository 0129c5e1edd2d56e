#include "settings_reply.hpp"

#include <boost/json/object.hpp>

#include "json_common/protocol/jsonfields.hpp"
#include "json_common/protocol/replyreader.hpp"

namespace json = boost::json;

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
    markSettingsNotUpdated(settings, ErrorObject());
    for (const auto& entry : settings) {
        const auto* outcome = JsonFields::findObject(*outcomes, entry.first);
        const auto* status = outcome != nullptr ? JsonFields::findString(*outcome, "status") : nullptr;
        if (status == nullptr) {
            continue;
        }
        Setting& setting = settings[entry.first];
        if (*status == "SUCCESS") {
            setting.setSuccessfullyUpdated(true);
        } else {
            setting.setUpdateFailureReason(replyError(*outcome));
        }
    }
}

void markSettingsNotUpdated(SettingsSet& settings, const ErrorObject& reason)
{
    for (const auto& entry : settings) {
        Setting& setting = settings[entry.first];
        setting.setSuccessfullyUpdated(false);
        setting.setUpdateFailureReason(reason);
    }
}
