/*
 * Provides the process-wide success ErrorObject and the Boost.JSON value_from and value_to
 * conversions for ErrorObject. Writing emits the numeric code, its name, the message and the
 * parameters. Reading accepts a record only when the number and the name agree, the message is a
 * string and every parameter is a bool, number or string. Any other input yields the UNKNOWN_ERR
 * error built by ErrorFactory. JSON kinds map one to one onto ErrorParameter's alternative
 * indexes.
 */
#include "errorobject.hpp"

#include <boost/json/value.hpp>

#include "errorfactory.hpp"

const ErrorObject& defaultErrorObject() noexcept
{
    // Allocated once and never deleted, so the reference stays valid even while static objects are
    // being destroyed.
    static const ErrorObject* const instance = new ErrorObject();
    return *instance;
}

namespace {

// Made as the library is loaded, not on a first use, which a fork taken by
// another thread meanwhile would leave half made in the child.
[[maybe_unused]] const ErrorObject& defaultMadeAtLoad = defaultErrorObject();

} // namespace

void errorParameterToJson(const ErrorParameter& parameter, boost::json::array& target)
{
    // std::visit throws bad_variant_access for a valueless parameter.
    std::visit(
        [&](const auto& value) {
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
                // Strings are passed as a JSON string view; every other alternative already
                // matches a JSON kind of the same type.
                target.emplace_back(boost::json::string_view(value));
            } else {
                target.emplace_back(value);
            }
        },
        parameter);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ErrorObject& error)
{
    // Allocated with jv's memory resource, so moving it into jv's object later keeps that storage.
    boost::json::array parameters(jv.storage());
    parameters.reserve(error.message_parameters.size());
    for (const auto& parameter : error.message_parameters) {
        errorParameterToJson(parameter, parameters);
    }
    auto& object = jv.emplace_object();
    object.reserve(4);
    // Both the number and the name are written, because the reader rejects a record in which they
    // disagree.
    object.emplace("number", static_cast<std::uint64_t>(error.code));
    object.emplace("code", errorCodeName(error.code));
    object.emplace("message", error.message);
    object.emplace("message_parameters", std::move(parameters));
}

namespace {

bool readParameter(const boost::json::value& element, std::vector<ErrorParameter>& target)
{
    // The in_place indexes follow ErrorParameter's alternative order: bool 0, double 1, int64 2,
    // uint64 3, string 4.
    switch (element.kind()) {
    case boost::json::kind::bool_:
        target.emplace_back(std::in_place_index<0>, element.get_bool());
        return true;
    case boost::json::kind::double_:
        target.emplace_back(std::in_place_index<1>, element.get_double());
        return true;
    case boost::json::kind::int64:
        target.emplace_back(std::in_place_index<2>, element.get_int64());
        return true;
    case boost::json::kind::uint64:
        target.emplace_back(std::in_place_index<3>, element.get_uint64());
        return true;
    case boost::json::kind::string:
        target.emplace_back(std::in_place_index<4>, std::string(element.get_string()));
        return true;
    default:
        return false;
    }
}

} // namespace

ErrorObject tag_invoke(const boost::json::value_to_tag<ErrorObject>&, const boost::json::value& jv)
{
    const auto fallback = [] { return ErrorFactory::makeError<ErrorCodeEnum::UNKNOWN_ERR>(); };

    const auto* object = jv.if_object();
    if (object == nullptr) {
        return fallback();
    }
    const auto* number = object->if_contains("number");
    if (number == nullptr || !number->is_number()) {
        return fallback();
    }
    boost::system::error_code ec;
    // A negative number, a fractional number or one beyond the uint64 range sets ec and reads as
    // the fallback.
    const auto numberValue = number->to_number<std::uint64_t>(ec);
    if (ec) {
        return fallback();
    }
    const auto* code = object->if_contains("code");
    if (code == nullptr || !code->is_string()) {
        return fallback();
    }
    const auto codeValue = errorCodeFromName(code->get_string());
    // A name missing from the table becomes UNKNOWN_ERR, so that record passes only if its number
    // is UNKNOWN_ERR's value.
    if (static_cast<std::uint64_t>(codeValue) != numberValue) {
        return fallback();
    }
    const auto* message = object->if_contains("message");
    if (message == nullptr || !message->is_string()) {
        return fallback();
    }

    ErrorObject result;
    result.code = codeValue;
    result.message = std::string(message->get_string());
    // A missing or non-array parameter list reads as no parameters, but one unreadable element
    // rejects the whole record.
    if (const auto* parameters = object->if_contains("message_parameters"); parameters && parameters->is_array()) {
        const auto& array = parameters->get_array();
        result.message_parameters.reserve(array.size());
        for (const auto& element : array) {
            if (!readParameter(element, result.message_parameters)) {
                return fallback();
            }
        }
    }
    return result;
}
