#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "ostrel_link_json/jobs/measurementjob.hpp"
#include "support/error_object_print.hpp"
#include "support/json_test_helpers.hpp"

namespace JobDoneTest {

// A JOB_DONE message for a finished run of the job, with the JSON text of its
// "result" when there is one.
inline boost::json::object jobDone(const AbstractMeasurementJob& job, std::string_view jobId,
                                   const std::optional<std::string>& result)
{
    boost::json::object message{{"type", "JOB_DONE"},
                                {"request_id", "request-1"},
                                {"job_info",
                                 {{"job_id", jobId},
                                  {"status", "FINISHED"},
                                  {"status_detail", "RUN_TO_COMPLETION"},
                                  {"type", job.getJobName()},
                                  {"parameters", job.getParameterObject()}}}};
    if (result) {
        message["result"] = JsonTest::parse(*result);
    }
    return message;
}

// Why the job's run could not take the result of its JOB_DONE, as its error
// tells it after "its JOB_DONE's ": `"result" member "datetime" is missing`;
// empty for a run that did not fail, the whole text for any other failure.
inline std::string unreadableResultOf(const AbstractMeasurementJob& job)
{
    const JobInfo info = job.getLastJobInfoSnapshot();
    if (info.status != JobStatusEnum::FAILED) {
        return "";
    }
    std::string text = firstTextParameter(info.error);
    const std::string lead = "the result of job '" + info.job_id + "' could not be read: its JOB_DONE's ";
    return text.starts_with(lead) ? text.substr(lead.size()) : text;
}

// What a call raises, as text: "json: " and the code's message for the JSON
// library's conversion error, the message of any other standard exception;
// empty when nothing is raised.
inline std::string raisedBy(const std::function<void()>& call)
{
    try {
        call();
    } catch (const boost::system::system_error& e) {
        return "json: " + e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace JobDoneTest
