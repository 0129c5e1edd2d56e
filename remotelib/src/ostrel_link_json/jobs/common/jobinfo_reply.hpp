#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "json_common/protocol/errorobject.hpp"
#include "ostrel_link_json/jobs/common/jobinfo.hpp"

// Readers of the replies to the job endpoints. Job information is read with
// readJobInfoGuarded: one with a member that cannot be read is JSON_MALFORMED
// naming that member, but in a start reply and in the job list, which give it
// without that member.

// Ids this short belong to no job, the empty id of a job never started included.
bool isKnownJobId(std::string_view jobId);
// The "job_id" text of a message's "job_info" object (a JOB_DONE, a
// "/job/info" answer); null where either is missing or of another kind.
const boost::json::string* namedJobId(const boost::json::object& message);
// ID_NOT_FOUND "job" "job_id" and the id.
ErrorObject unknownJobError(std::string_view jobId);

// "/job/start": the job information of a successful start (none when the reply
// has no "job_info" object; without the members that cannot be read, which its
// JOB_DONE brings again), or the error object for the JOB_DONE of a failed
// start, kept as the workstation sent it: JSON_MALFORMED "reply status invalid"
// for a "status" that is not a text, "incomplete json object received" for a
// failure without an "error" object, UNKNOWN_ERR for one whose error is NONE.
std::expected<std::optional<JobInfo>, boost::json::object> readJobStartReply(const boost::json::object& reply);

// "/job/check_parameters": NONE for "SUCCESS", the reply's error otherwise;
// JSON_MALFORMED "reply status invalid" for a "status" that is not a text,
// JSON_OBJECT_EXPECTED for a failure without an "error" object and UNKNOWN_ERR
// for one whose error is NONE.
ErrorObject readCheckParametersReply(const boost::json::object& reply);

// "/job/info" for the job with the id asked for: its job information, or the
// reply's error; incomplete without a "job_info" object, and the job is unknown
// when the information read back has an id that belongs to no job or to another job.
std::expected<JobInfo, ErrorObject> readJobInfoReply(const boost::json::object& reply, std::string_view jobId);

// How a job ended, as a JOB_DONE tells it.
struct JobDoneEnd {
    // The JOB_DONE, its job information's error made up when the job did not
    // finish and has none (see failedJobError).
    boost::json::object message;
    std::string jobId;
    // The error its run ends with.
    ErrorObject error;
};
// The end a JOB_DONE tells, or what makes its job information unreadable, as
// the parameter of a JSON_MALFORMED: "job_info" missing or not an object,
// without a text "job_id" or "status", with a status other than FINISHED,
// FAILED and DELETED, or with a member that cannot be read.
std::expected<JobDoneEnd, std::string> readJobDone(const boost::json::object& jobDone);

// The error of a job that ended without finishing, which is never NONE: that
// of its job information when it is an error object, else the message's own
// "error" when that is one, else JSON_MALFORMED saying that the workstation
// reported the job failed (or deleted) without an error. An error object of
// code NONE counts as none.
ErrorObject failedJobError(const boost::json::object& jobInfo, const boost::json::object& message);
// JSON_MALFORMED: the workstation reported the job failed (or deleted) without an error.
ErrorObject failedWithoutAnError(std::string_view jobId, JobStatusEnum status);

// "/job/list": the job information of every element in order (an element that is
// not an object reads as the default, one with members that cannot be read
// without them); incomplete without a "jobs" array. Each element is a step of
// the work (workCheckpoint): its caller runs it as inputWork.
std::expected<std::vector<JobInfo>, ErrorObject> readJobListReply(const boost::json::object& reply);

// How the job list tells of one job.
struct ListedJob {
    // The job's entry, or none when no element is the job's.
    std::optional<JobInfo> entry;
    // Why the job's entry cannot be read: JSON_MALFORMED naming the member.
    std::optional<ErrorObject> unreadable;
};
// "/job/list" for one job: the first element that is an object whose "job_id"
// is that id, read as a JOB_DONE's job information is read: without a text
// "status", or with a member that cannot be read, it is unreadable. The other
// elements are not read. The reply's error, and incomplete without a "jobs"
// array, as readJobListReply.
std::expected<ListedJob, ErrorObject> readJobListEntry(const boost::json::object& reply, std::string_view jobId);
