#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "json_common/protocol/jsoncodec.hpp"

namespace JsonTest {

inline boost::json::value parse(std::string_view text)
{
    boost::system::error_code ec;
    auto jv = parseIncomingJson(text, ec);
    EXPECT_FALSE(ec) << text;
    return jv;
}

inline std::vector<std::string> keysOf(const boost::json::value& jv)
{
    std::vector<std::string> keys;
    for (const auto& entry : jv.as_object()) {
        keys.emplace_back(entry.key());
    }
    return keys;
}

// Sets the object's member `key` to the JSON text `value`, or removes it when
// `value` is empty.
inline void replaceMember(boost::json::object& object, std::string_view key, std::string_view value)
{
    if (value.empty()) {
        object.erase(key);
    } else {
        object[key] = parse(value);
    }
}

// The error code that reading the text as T raises; empty when the reading succeeds.
template <class T>
boost::system::error_code raisedReading(std::string_view text)
{
    const auto jv = parse(text);
    try {
        (void)boost::json::value_to<T>(jv);
    } catch (const boost::system::system_error& e) {
        return e.code();
    }
    return {};
}

template <class T>
T roundTrip(const T& record)
{
    return boost::json::value_to<T>(parse(serializeOutgoingJson(boost::json::value_from(record))));
}

} // namespace JsonTest
