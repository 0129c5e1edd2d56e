#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "json_common/copysafevariant.hpp"
#include "json_common/protocol/errorobject.hpp"

// One named setting of the workstation: a value and the outcome of the last
// attempt to change it there.
class Setting {
public:
    enum class Type : std::int32_t {
        UNINITIALIZED = 0,
        BOOL = 1,
        INT = 2,
        DOUBLE = 3,
        STRING = 4,
    };

    // The type names the alternative held; UNINITIALIZED holds the bool false.
    Setting() = default;
    explicit Setting(bool value);
    explicit Setting(std::int32_t value);
    explicit Setting(double value);
    explicit Setting(const char* value);
    explicit Setting(std::string_view value);

    // Replace the value and its type; the update outcome stays.
    Setting& assignBool(bool value);
    Setting& assignInt(std::int32_t value);
    Setting& assignDouble(double value);
    Setting& assignString(std::string_view value);

    Type getType() const noexcept { return type_; }

    // Each throws std::bad_variant_access when the value holds another alternative.
    bool getBoolValue() const;
    std::int32_t getIntValue() const;
    double getDoubleValue() const;
    std::string getStringValue() const;
    // The value as text: "true" or "false", decimal digits, a double as a stream
    // writes it (6 significant digits), or the text itself.
    std::string asString() const;

    bool successfullyUpdated() const noexcept { return successfullyUpdated_; }
    void setSuccessfullyUpdated(bool updated) noexcept { successfullyUpdated_ = updated; }

    // The NONE error when no reason is stored.
    ErrorObject getUpdateFailureReason() const;
    void setUpdateFailureReason(ErrorObject reason);

private:
    Type type_ = Type::UNINITIALIZED;
    CopySafeVariant<bool, std::int32_t, double, std::string> value_{false};
    bool successfullyUpdated_ = false;
    std::optional<ErrorObject> updateFailureReason_;
};

// Settings by name. Iteration order is the hash map's own; nothing relies on it.
class SettingsSet {
public:
    using Map = std::unordered_map<std::string, Setting>;
    using const_iterator = Map::const_iterator;

    SettingsSet() = default;
    // A name that occurs more than once keeps its first setting.
    explicit SettingsSet(std::vector<std::pair<std::string, Setting>> settings);

    // Inserts an UNINITIALIZED setting for a new name.
    Setting& operator[](const std::string& name);

    // True for an empty set.
    bool allSuccessfullyUpdated() const;

    const_iterator begin() const noexcept { return settings_.begin(); }
    const_iterator end() const noexcept { return settings_.end(); }
    std::size_t size() const noexcept { return settings_.size(); }

private:
    Map settings_;
};

// The "settings" object of a change request, one member per setting with a
// value; UNINITIALIZED settings are left out.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const SettingsSet& settings);

// The "settings" object of a read reply. Strings, booleans, integers and
// floating-point numbers become settings, an integer within 32 bits an INT and
// any other the DOUBLE of its value; members of any other kind are left out.
SettingsSet settingsSetFromJson(const boost::json::object& settings);
