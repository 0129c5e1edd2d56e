/*
 * Converts JobOptions to and from JSON. An option reads as set only for a JSON true, and only set
 * options are written, so default options round-trip as an empty object.
 */
#include "joboptions.hpp"

#include <string_view>

#include <boost/json/value.hpp>

namespace {

bool flag(const boost::json::object& object, std::string_view key)
{
    const auto* found = object.if_contains(key);
    // A missing key, false, or a non-bool such as 1 or "true" all read as false.
    return found != nullptr && found->is_bool() && found->get_bool();
}

} // namespace

JobOptions jobOptionsFromJson(const boost::json::object& object)
{
    return JobOptions{flag(object, "bypass_queue"), flag(object, "discard_result_data")};
}

boost::json::value jobOptionsToJson(const JobOptions& options)
{
    boost::json::object object;
    if (options.bypass_queue) {
        object["bypass_queue"] = true;
    }
    if (options.discard_result_data) {
        object["discard_result_data"] = true;
    }
    return object;
}

// Lets boost::json::value_from build the same object that jobOptionsToJson gives.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const JobOptions& options)
{
    jv = jobOptionsToJson(options);
}
