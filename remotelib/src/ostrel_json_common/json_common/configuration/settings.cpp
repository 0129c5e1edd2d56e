/*
 * Implements a setting's value with its type tag, a set of settings keyed by name, and the
 * conversions between a set and a JSON object. Each assign method replaces the tag and the variant
 * together, so a switch on the tag can call the matching getter; the getters check the variant,
 * not the tag. Writing to JSON skips settings that never got a value. Reading maps each JSON
 * number to an int or a double by its range.
 */
#include "settings.hpp"

#include <algorithm>
#include <locale>
#include <sstream>
#include <type_traits>
#include <utility>

#include <boost/json/value.hpp>

namespace {

// std::get's own exception text names the library's internals; this one reads
// "bad variant access".
template <class T, class Variant>
const T& valueAs(const Variant& value)
{
    // get_if gives null for any other alternative, so that case falls through to a bare
    // bad_variant_access.
    if (const T* held = std::get_if<T>(&value)) {
        return *held;
    }
    throw std::bad_variant_access();
}

// The rule of hardware property values: an integer within 32 bits is the int,
// any other the double of its value, never wrapped.
template <class Integer>
void assignInteger(Setting& setting, Integer integer)
{
    // std::in_range compares signed and unsigned values correctly. For example, the uint64
    // 3000000000 is out of range and becomes the double 3e9, while the int64 -5 stays the int -5.
    if (std::in_range<std::int32_t>(integer)) {
        setting.assignInt(static_cast<std::int32_t>(integer));
    } else {
        setting.assignDouble(static_cast<double>(integer));
    }
}

} // namespace

Setting::Setting(bool value) : type_(Type::BOOL), value_(value) {}

Setting::Setting(std::int32_t value) : type_(Type::INT), value_(value) {}

Setting::Setting(double value) : type_(Type::DOUBLE), value_(value) {}

// Without this overload a string literal would convert to bool through the pointer and pick the
// bool constructor; delegating makes it a STRING setting.
Setting::Setting(const char* value) : Setting(std::string_view(value)) {}

Setting::Setting(std::string_view value) : type_(Type::STRING), value_(std::string(value)) {}

Setting& Setting::assignBool(bool value)
{
    type_ = Type::BOOL;
    value_ = value;
    return *this;
}

Setting& Setting::assignInt(std::int32_t value)
{
    type_ = Type::INT;
    value_ = value;
    return *this;
}

Setting& Setting::assignDouble(double value)
{
    type_ = Type::DOUBLE;
    value_ = value;
    return *this;
}

Setting& Setting::assignString(std::string_view value)
{
    type_ = Type::STRING;
    value_ = std::string(value);
    return *this;
}

bool Setting::getBoolValue() const
{
    // The getters follow the variant, so a default-built setting, UNINITIALIZED but holding false,
    // returns false here instead of throwing.
    return valueAs<bool>(value_);
}

std::int32_t Setting::getIntValue() const
{
    return valueAs<std::int32_t>(value_);
}

double Setting::getDoubleValue() const
{
    return valueAs<double>(value_);
}

std::string Setting::getStringValue() const
{
    return valueAs<std::string>(value_);
}

std::string Setting::asString() const
{
    // visit picks the branch for the held alternative at compile time, so a default-built setting
    // gives "false".
    return std::visit(
        [](const auto& value) -> std::string {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, bool>) {
                return value ? "true" : "false";
            } else if constexpr (std::is_same_v<V, std::int32_t>) {
                return std::to_string(value);
            } else if constexpr (std::is_same_v<V, double>) {
                // Not the process's locale: the point stays a point.
                std::ostringstream text;
                text.imbue(std::locale::classic());
                text << value;
                return text.str();
            } else {
                return value;
            }
        },
        value_);
}

ErrorObject Setting::getUpdateFailureReason() const
{
    // The optional tells a stored reason from none; only when nothing was ever set does
    // defaultErrorObject supply the result.
    return updateFailureReason_.value_or(defaultErrorObject());
}

void Setting::setUpdateFailureReason(ErrorObject reason)
{
    updateFailureReason_ = std::move(reason);
}

SettingsSet::SettingsSet(std::vector<std::pair<std::string, Setting>> settings)
{
    for (auto& [name, setting] : settings) {
        // try_emplace does nothing for a name already present, which is what keeps the first
        // occurrence.
        settings_.try_emplace(std::move(name), std::move(setting));
    }
}

Setting& SettingsSet::operator[](const std::string& name)
{
    // The map's operator[] default-builds a Setting for an unknown name, so even a lookup through
    // here grows the set.
    return settings_[name];
}

bool SettingsSet::allSuccessfullyUpdated() const
{
    // all_of over an empty range is true, and the result does not depend on the hash order of the
    // visit.
    return std::ranges::all_of(settings_, [](const auto& entry) { return entry.second.successfullyUpdated(); });
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const SettingsSet& settings)
{
    auto& object = jv.emplace_object();
    for (const auto& [name, setting] : settings) {
        switch (setting.getType()) {
        case Setting::Type::BOOL:
            object.emplace(name, setting.getBoolValue());
            break;
        case Setting::Type::INT:
            object.emplace(name, setting.getIntValue());
            break;
        case Setting::Type::DOUBLE:
            object.emplace(name, setting.getDoubleValue());
            break;
        case Setting::Type::STRING:
            object.emplace(name, setting.getStringValue());
            break;
        // Writing nothing leaves the member out entirely rather than writing it as null.
        case Setting::Type::UNINITIALIZED:
            break;
        }
    }
}

SettingsSet settingsSetFromJson(const boost::json::object& settings)
{
    SettingsSet result;
    for (const auto& member : settings) {
        // The key is copied into a std::string because the set's operator[] takes one.
        const std::string name(member.key());
        const auto& value = member.value();
        switch (value.kind()) {
        case boost::json::kind::string:
            result[name].assignString(std::string_view(value.get_string().data(), value.get_string().size()));
            break;
        case boost::json::kind::bool_:
            result[name].assignBool(value.get_bool());
            break;
        // Boost.JSON stores an integer as int64 or uint64 depending on its value, so both kinds go
        // through the same range rule.
        case boost::json::kind::int64:
            assignInteger(result[name], value.get_int64());
            break;
        case boost::json::kind::uint64:
            assignInteger(result[name], value.get_uint64());
            break;
        case boost::json::kind::double_:
            result[name].assignDouble(value.get_double());
            break;
        // Null, arrays and objects create no entry at all, because result[name] is only called in
        // the handled cases.
        default:
            break;
        }
    }
    return result;
}
