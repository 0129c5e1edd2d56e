#include "jsoncodec.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace {

constexpr boost::json::parse_options incomingOptions()
{
    boost::json::parse_options options;
    options.max_depth = 32;
    options.numbers = boost::json::number_precision::precise;
    options.allow_comments = true;
    options.allow_trailing_commas = true;
    options.allow_invalid_utf8 = false;
    options.allow_infinity_and_nan = true;
    return options;
}

} // namespace

boost::json::value parseIncomingJson(std::string_view text, boost::system::error_code& ec)
{
    return boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, incomingOptions());
}

std::string serializeOutgoingJson(const boost::json::value& value)
{
    boost::json::serialize_options options;
    options.allow_infinity_and_nan = true;
    return boost::json::serialize(value, options);
}
