#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

// Incoming text: nesting limit 32, full-precision numbers, comments, trailing
// commas and the literals NaN, Infinity and -Infinity allowed; invalid UTF-8 and
// invalid UTF-16 escapes rejected.
boost::json::value parseIncomingJson(std::string_view text, boost::system::error_code& ec);
// The options of parseIncomingJson, for parsers of incoming text that build no document.
boost::json::parse_options incomingJsonOptions();

// Why parseIncomingJson refused the text, in words for a user: "it is nested
// deeper than 32 levels", "it is not valid UTF-8 (...)" and so on.
std::string describeParseFailure(std::string_view text, const boost::system::error_code& ec);

// Why a reader refused a value, without the JSON library's source location:
// the message of a conversion error's code ("value is not a string"), the text
// of any other failure.
std::string describeConversionFailure(const std::exception& failure);

// Outgoing text writes NaN and the infinities as literals, not null or 1e99999.
std::string serializeOutgoingJson(const boost::json::value& value);

// Where an outgoing text holds bytes that are not UTF-8, in words: the JSON
// pointer of the string or member name and its first invalid byte. None for
// valid text.
std::optional<std::string> describeInvalidUtf8(std::string_view text);
