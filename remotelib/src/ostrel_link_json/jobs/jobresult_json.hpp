#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/job_parameters/describedrecord.hpp"

// The result record R of a query job's JOB_DONE, its "result", read by the one
// rule of every record a message carries: whole, or not at all and why, naming
// the member. None when the message has no "result" or a null one: the run gave
// no value. Otherwise the record, or `"result" is not an object`, `"result"
// member "datetime" cannot be read: value is not a string` and the like.
template <class R>
std::expected<std::optional<R>, std::string> readJobResult(const boost::json::object& jobDone)
{
    const boost::json::value* result = jobDone.if_contains("result");
    if (result == nullptr || result->is_null()) {
        return std::optional<R>();
    }
    auto read = boost::json::try_value_to<R>(*result);
    if (!read) {
        return std::unexpected(R"("result" )" + DescribedRecord::memberFault<R>(*result, read.error()));
    }
    return std::optional<R>(std::move(*read));
}
