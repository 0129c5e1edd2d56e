#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "errorcodes.hpp"
#include "json_common/copysafevariant.hpp"

// The alternative index is part of the wire form and of formatting.
using ErrorParameter = CopySafeVariant<bool, double, std::int64_t, std::uint64_t, std::string>;

template <class T>
ErrorParameter toErrorParameter(T&& value)
{
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, bool>) {
        return ErrorParameter{std::in_place_index<0>, value};
    } else if constexpr (std::is_floating_point_v<V>) {
        return ErrorParameter{std::in_place_index<1>, static_cast<double>(value)};
    } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
        return ErrorParameter{std::in_place_index<2>, static_cast<std::int64_t>(value)};
    } else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>) {
        return ErrorParameter{std::in_place_index<3>, static_cast<std::uint64_t>(value)};
    } else {
        static_assert(std::is_convertible_v<T, std::string_view>, "unsupported error parameter type");
        return ErrorParameter{std::in_place_index<4>, std::string(std::string_view(value))};
    }
}

// A failure as a value. The default object is the success value.
struct ErrorObject {
    ErrorCodeEnum code = ErrorCodeEnum::NONE;
    std::string message = "no error occoured";
    std::vector<ErrorParameter> message_parameters;

    ErrorObject() = default;

    template <class... Args>
    ErrorObject(ErrorCodeEnum errorCode, std::string formatString, Args&&... args)
        : code(errorCode), message(std::move(formatString)),
          message_parameters{toErrorParameter(std::forward<Args>(args))...}
    {
    }

    bool operator==(const ErrorObject&) const = default;

    // The message with its parameters put in, as the default error formatter writes it.
    std::string getMessageFormatted() const;
};

// The process-wide success value; never destroyed.
const ErrorObject& defaultErrorObject() noexcept;

// Appends the JSON form of one parameter to the array.
void errorParameterToJson(const ErrorParameter& parameter, boost::json::array& target);

// Writes {"number", "code", "message", "message_parameters"} in that order.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ErrorObject& error);

// Never throws: anything malformed reads as {UNKNOWN_ERR, "an unknown error occured"}.
ErrorObject tag_invoke(const boost::json::value_to_tag<ErrorObject>&, const boost::json::value& jv);
