// Reading and changing the workstation's settings.
#include "link_json_session.hpp"

#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/jsonfields.hpp"

namespace json = boost::json;

std::expected<SettingsSet, ErrorObject> LinkJsonSession::getAllSettings()
{
    const auto reply = sendRequest({{"do", "/settings/get"}});
    if (!wasSuccessful(reply)) {
        return std::unexpected(extractError(reply));
    }
    const auto* settings = JsonFields::findObject(reply, "settings");
    if (settings == nullptr) {
        return std::unexpected(
            ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>("incomplete json object received"));
    }
    return settingsSetFromJson(*settings);
}

json::object LinkJsonSession::updateSettings(SettingsSet& settings)
{
    auto reply = sendRequest({{"do", "/settings/set"}, {"settings", json::value_from(settings)}});
    updateSettingsVector(reply, settings);
    return reply;
}

void LinkJsonSession::updateSettingsVector(const json::object& reply, SettingsSet& settings)
{
    const auto* outcomes = JsonFields::findObject(reply, "settings");
    if (outcomes == nullptr) {
        // Refused as a whole, timed out or lost: no setting was applied.
        const ErrorObject reason = extractError(reply);
        for (const auto& entry : settings) {
            Setting& setting = settings[entry.first];
            setting.setSuccessfullyUpdated(false);
            setting.setUpdateFailureReason(reason);
        }
        return;
    }
    for (const auto& entry : settings) {
        const auto* outcome = JsonFields::findObject(*outcomes, entry.first);
        const auto* status = outcome != nullptr ? JsonFields::findString(*outcome, "status") : nullptr;
        if (status == nullptr) {
            continue;
        }
        Setting& setting = settings[entry.first];
        if (*status == "SUCCESS") {
            // A reason stored by an earlier attempt stays.
            setting.setSuccessfullyUpdated(true);
        } else {
            setting.setSuccessfullyUpdated(false);
            setting.setUpdateFailureReason(extractError(*outcome));
        }
    }
}
