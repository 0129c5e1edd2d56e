/*
 * Exercises a scripted session's job calls: failed starts, runs whose result throws, stop sends,
 * calls made from inside an event callback, waits on existing jobs, JOB_DONE parsing, parameter
 * checks, info and list queries, and the status check after a dropped message. Each test builds a
 * ScriptedSession whose fake transport answers chosen request paths with canned replies. Blocking
 * calls such as doJob run on a std::async thread while the test fires the fake clock's pending
 * timers and pushes messages in with deliverText. The transport is drained before the checks.
 * Assertions cover the returned ErrorObject, the job's last JobInfo copy, its subscription count,
 * the messages sent and the captured error stream.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <chrono>
#include <future>
#include <string>

#include <boost/json.hpp>

#include "captured_streams.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "scripted_session.hpp"
#include "support/test_job.hpp"

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Lets an expected error be written as JSON text and converted with Boost.JSON's value_to;
// json::parse throws if the text is not valid JSON.
ErrorObject errorOf(const char* text)
{
    return json::value_to<ErrorObject>(json::parse(text));
}

} // namespace

// One way a job start can fail: the instance name, the scripted reply, whether sending is refused,
// and the error doJob must return.
struct StartCase {
    const char* name;
    // The reply to "/job/start"; empty: none comes.
    const char* reply;
    // When true, the transport's acceptSends is cleared so the start request cannot be handed
    // over.
    bool refuseSend;
    ErrorObject expected;
};

class FailedStart : public testing::TestWithParam<StartCase> {};

TEST_P(FailedStart, EndsTheRunWithAMadeUpJobDoneAndTheJobNeverCreated)
{
    const auto& c = GetParam();
    ScriptedSession answered("/job/start", c.reply);
    answered.world->transport().script.acceptSends = !c.refuseSend;
    // The time-out case checks that the fake clock holds exactly one pending timer of 50, so that
    // value must come from this call.
    answered.session->setRequestTimeout(50);
    Recorder<std::string> jobDones;
    // Records the job id of each JOB_DONE the handler sees; a failed start must produce none, so
    // the recorder has to stay empty.
    answered.session->setEventHandler(OstrelLinkEventHandler::makeJobDoneEventHandler(
        [&](const JobInfo& info) { jobDones.add(info.job_id); }));
    TestJob job;
    // Asking for rows makes the later check meaningful: a start that fails must leave
    // subscriptions at 0.
    job.subscribesRows = true;

    CapturedStreams streams;
    // doJob blocks until the run ends, so it runs on another thread while this one drives the
    // clock.
    auto running = std::async(std::launch::async, [&] { return answered.session->doJob(job); });
    // Only the unanswered case needs the clock: the start's timer is fired here by hand so that
    // doJob can return with OPERATION_TIMED_OUT.
    if (c.expected.code == ErrorCodeEnum::OPERATION_TIMED_OUT) {
        // Waits until the timer is registered, since firing earlier would find nothing pending.
        ASSERT_TRUE(answered.world->clock.waitForPending(1));
        EXPECT_EQ(answered.world->clock.pending(), std::vector{50});
        answered.world->clock.fire();
    }
    const ErrorObject result = resultWithin(running, *answered.session);
    answered.world->transport().drain();

    EXPECT_EQ(result, c.expected);
    const JobInfo info = job.lastJobInfoCopy();
    // A job that was never created still gets a JobInfo: the id "void", status FAILED, detail
    // FAILED_TO_CREATE, and the same error doJob returned.
    EXPECT_EQ(info.job_id, "void");
    EXPECT_EQ(info.status, JobStatusEnum::FAILED);
    EXPECT_EQ(info.status_detail, JobStatusDetailEnum::FAILED_TO_CREATE);
    EXPECT_EQ(info.error, c.expected);
    EXPECT_EQ(jobDones.size(), 0u);
    EXPECT_EQ(job.subscriptions, 0);
    // No case may write to stderr; the failure is reported only through the return value and the
    // job.
    EXPECT_EQ(streams.err.str(), "");
}

// A FAILED reply with a full error is passed through unchanged, message parameters included. A
// missing or numeric status gives "reply status invalid", while FAILED with no error or a text
// error gives "incomplete json object received". No reply gives OPERATION_TIMED_OUT, and a refused
// send gives CONNECTION_BROKEN.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedStart,
    testing::Values(
        StartCase{"rejected",
                  R"j({"type":"REPLY","request_id":"$ID","status":"FAILED","error":{"number":262145,"code":"QUEUE_FULL",
                      "message":"queue is full ({0} jobs)","message_parameters":[5]}})j",
                  false, errorOf(R"j({"number":262145,"code":"QUEUE_FULL","message":"queue is full ({0} jobs)",
                                     "message_parameters":[5]})j")},
        StartCase{"no_status", R"({"type":"REPLY","request_id":"$ID"})", false,
                  ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>("reply status invalid")},
        StartCase{"numeric_status", R"({"type":"REPLY","request_id":"$ID","status":0})", false,
                  ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>("reply status invalid")},
        StartCase{"failed_without_error", R"({"type":"REPLY","request_id":"$ID","status":"FAILED"})", false,
                  ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>("incomplete json object received")},
        StartCase{"failed_with_text_error", R"({"type":"REPLY","request_id":"$ID","status":"FAILED","error":"busy"})",
                  false, ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>("incomplete json object received")},
        StartCase{"not_answered", "", false, ErrorFactory::makeError<ErrorCodeEnum::OPERATION_TIMED_OUT>()},
        StartCase{"send_refused", "", true, ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_BROKEN>()}),
    CaseName());

TEST(JobRun, LiveDataHandlersAreGoneAfterAResultThatCannotBeExtracted)
{
    ScriptedSession answered("", "");
    TestJob job;
    job.subscribesRows = true;
    // throwsOnResult makes taking the result throw std::runtime_error, which reaches doJob's
    // caller, as EXPECT_THROW checks.
    job.throwsOnResult = true;
    auto& transport = answered.world->transport();
    // For each request the responder delivers a SUCCESS reply echoing its request_id, one live row
    // [1.0], then a FINISHED JOB_DONE for job-1 with the same request_id.
    transport.script.responder = [](FakeTransport& t, const json::object& request) {
        const json::value& requestId = request.at("request_id");
        t.deliverText(json::serialize(json::object{{"type", "REPLY"}, {"request_id", requestId}, {"status", "SUCCESS"}}));
        t.deliverText(R"({"type":"EVENT","event":{"type":"LIVE_DATA_ROWS","data":[[1.0]]}})");
        t.deliverText(json::serialize(json::object{{"type", "JOB_DONE"}, {"request_id", requestId},
                                                   {"job_info", {{"job_id", "job-1"}, {"status", "FINISHED"}}}}));
    };

    EXPECT_THROW(answered.session->doJob(job), std::runtime_error);
    // Although doJob threw, subscriptions is back to 0, so the throw did not skip removing the
    // live-data handlers.
    EXPECT_EQ(job.subscriptions, 0);
    // The first row was delivered while subscribed; waitFor allows for it still being handled on
    // the transport's side.
    ASSERT_TRUE(job.rows.waitFor(1));
    // A second row after the throw must not reach the job: once the transport is drained, the
    // count is still 1.
    transport.deliverText(R"({"type":"EVENT","event":{"type":"LIVE_DATA_ROWS","data":[[2.0]]}})");
    transport.drain();
    EXPECT_EQ(job.rows.size(), 1u);
    // The job still holds the FINISHED status from the JOB_DONE despite the throw.
    EXPECT_EQ(job.lastJobInfoCopy().status, JobStatusEnum::FINISHED);
}

// One outcome of sendStop: whether the transport accepts sends, whether the session is
// disconnected first, and the error expected.
struct StopSendCase {
    const char* name;
    bool acceptSends;
    bool disconnectFirst;
    ErrorObject expected;
};

class StopSend : public testing::TestWithParam<StopSendCase> {};

// The stop waits for no answer; what it returns is whether it left.
TEST_P(StopSend, SaysWhetherTheStopLeft)
{
    const auto& c = GetParam();
    ScriptedSession answered("", "");
    answered.transport().script.acceptSends = c.acceptSends;
    if (c.disconnectFirst) {
        answered.session->disconnect();
    }

    EXPECT_EQ(answered.session->sendStop(QueueStopModeEnum::QUEUE_STOP_MODE_FLUSH), c.expected);
}

// A stop that is handed over returns an empty ErrorObject. A refused send gives CONNECTION_BROKEN,
// and a stop after disconnect gives CONNECTION_NOT_ESTABLISHED even though sends would be
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopSend,
    testing::Values(StopSendCase{"handed_over", true, false, ErrorObject()},
                    StopSendCase{"send_refused", false, false, ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_BROKEN>()},
                    StopSendCase{"after_disconnect", true, true,
                                 ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_NOT_ESTABLISHED>()}),
    CaseName());

TEST(TransportThread, WaitingCallsFromACallbackEndAtOnceAndStopStillGoesOut)
{
    ScriptedSession answered("", "");
    TestJob started;
    started.subscribesRows = true;
    TestJob waitedFor;
    waitedFor.setJobId("job-12345");
    Recorder<ErrorObject> results;
    // The UNKNOWN-event handler calls doJob, waitForJobToFinish and sendStop from inside the
    // callback and records the three results in that order.
    answered.session->addEventHandler(
        EventTypeEnum::UNKNOWN, std::make_shared<LinkJsonSession::EventCallback>([&](const json::object&) {
            results.add(answered.session->doJob(started));
            results.add(answered.session->waitForJobToFinish(waitedFor));
            results.add(answered.session->sendStop(QueueStopModeEnum::QUEUE_STOP_MODE_FLUSH));
        }));

    auto& transport = answered.world->transport();
    // One UNKNOWN event triggers the callback, and drain makes sure it has run before the results
    // are read.
    transport.deliverText(R"({"type":"EVENT","event":{"type":"UNKNOWN"}})");
    transport.drain();

    // Their end would come behind the callback: refused at once, saying so, never a time-out that did not run.
    const auto snapshot = results.snapshot();
    ASSERT_EQ(snapshot.size(), 3u);
    // Both blocking calls return INVALID_PARAMETER with "comes behind the event handler" in the
    // formatted message; the message is streamed on failure so the actual text shows.
    for (const ErrorObject& refused : {snapshot[0], snapshot[1]}) {
        EXPECT_EQ(refused.code, ErrorCodeEnum::INVALID_PARAMETER);
        EXPECT_NE(refused.getMessageFormatted().find("comes behind the event handler"), std::string::npos)
            << refused.getMessageFormatted();
    }
    // sendStop waits for no answer, so it succeeds from the callback with an empty ErrorObject.
    EXPECT_EQ(snapshot[2], ErrorObject());
    // The refused doJob still marks its job FAILED with FAILED_TO_CREATE and never subscribes,
    // just as a failed start does.
    EXPECT_EQ(started.lastJobInfoCopy().status, JobStatusEnum::FAILED);
    EXPECT_EQ(started.lastJobInfoCopy().status_detail, JobStatusDetailEnum::FAILED_TO_CREATE);
    EXPECT_EQ(started.subscriptions, 0);
    // The refused wait leaves its job untouched: status UNKNOWN and no error.
    EXPECT_EQ(waitedFor.lastJobInfoCopy().status, JobStatusEnum::UNKNOWN);
    EXPECT_EQ(waitedFor.lastJobInfoCopy().error, ErrorObject{});
    // The stop is the only message sent, so neither refused call put a request on the wire.
    EXPECT_EQ(transport.sentMessages(), std::vector<std::string>{R"({"do":"/stop","queue":"flush"})"});
}

TEST(JobWait, TakesTheFirstOutcomeOnlyAndRaisesNothingForLaterOnes)
{
    // The wait asks /job/list first; the scripted answer lists job-12345 as RUNNING, so the wait
    // goes on to its JOB_DONE.
    ScriptedSession answered(
        "/job/list", R"({"type":"REPLY","request_id":"$ID","status":"SUCCESS","jobs":[{"job_id":"job-12345","status":"RUNNING"}]})");
    TestJob job;
    job.setJobId("job-12345");
    CapturedStreams streams;
    auto waiting = std::async(std::launch::async, [&] { return answered.session->waitForJobToFinish(job); });
    // Holds back the JOB_DONE messages until the list request has been sent.
    ASSERT_TRUE(answered.replies.requests.waitFor(1));

    auto& transport = answered.world->transport();
    // Builds a FAILED JOB_DONE for job-12345 with the named error code and its number from
    // errorCodeFromName; the request_id matches no request, so only the job id ties it to the
    // wait.
    const auto jobDone = [](const char* code) {
        return R"({"type":"JOB_DONE","request_id":"elsewhere","job_info":{"job_id":"job-12345","status":"FAILED",
                  "error":{"number":)" +
               std::to_string(static_cast<long>(errorCodeFromName(code))) + R"(,"code":")" + code +
               R"(","message":"m"}}})";
    };
    // Both arrive before the wait can remove its handler.
    transport.deliverText(jobDone("QUEUE_FULL"));
    transport.deliverText(jobDone("PARAMETER_VALUE_TOO_HIGH"));
    const ErrorObject result = resultWithin(waiting, *answered.session);
    transport.drain();
    answered.session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);

    // QUEUE_FULL, the first outcome, is returned; the second JOB_DONE changes nothing and writes
    // nothing to stderr.
    EXPECT_EQ(result.code, ErrorCodeEnum::QUEUE_FULL);
    EXPECT_EQ(streams.err.str(), "");
    // The wait reports to its caller and does not store the outcome in the job, so its status
    // stays UNKNOWN.
    EXPECT_EQ(job.lastJobInfoCopy().status, JobStatusEnum::UNKNOWN);
}

struct JobDoneCase {
    const char* name;
    // The members of the JOB_DONE besides "type" and "request_id".
    const char* members;
    // What the run ends with: the error, and the job's status and detail.
    ErrorObject expected;
    JobStatusEnum status;
    JobStatusDetailEnum detail;
};

class JobDoneRead : public testing::TestWithParam<JobDoneCase> {};

TEST_P(JobDoneRead, EndsTheRunWithItsJobInformationOrFailedWhenThatCannotBeRead)
{
    const auto& c = GetParam();
    // The start reply names job-12345 as PENDING, so the run goes on to wait for a JOB_DONE.
    ScriptedSession answered("/job/start", R"({"type":"REPLY","request_id":"$ID","status":"SUCCESS",
                                               "job_info":{"job_id":"job-12345","status":"PENDING"}})");
    Recorder<json::object> jobDones;
    // A separate JOB_DONE handler records every message, showing that even an unreadable one
    // reaches handlers unchanged.
    answered.session->addEventHandler(EventTypeEnum::JOB_DONE, std::make_shared<LinkJsonSession::EventCallback>(
                                                                   [&](const json::object& m) { jobDones.add(m); }));
    TestJob job;
    CapturedStreams streams;
    auto running = std::async(std::launch::async, [&] { return answered.session->doJob(job); });
    // The start's time-out begins once its reply is on its way.
    ASSERT_TRUE(answered.world->clock.waitForPending(1));
    answered.transport().drain();
    // The case's members become a JOB_DONE tied to the run by copying the request_id of the
    // /job/start request that was sent.
    auto message = JsonTest::parse(c.members).as_object();
    message["type"] = "JOB_DONE";
    message["request_id"] = answered.replies.requestsTo("/job/start").at(0).at("request_id");
    answered.transport().deliverText(json::serialize(message));
    const ErrorObject result = resultWithin(running, *answered.session);
    answered.transport().drain();

    // Error, status and detail come from the case. The job id is job-12345 in every case, taken
    // from the start reply, even when the JOB_DONE's job_info lacks it or cannot be read.
    EXPECT_EQ(result, c.expected);
    const JobInfo info = job.lastJobInfoCopy();
    EXPECT_EQ(info.job_id, "job-12345");
    EXPECT_EQ(info.status, c.status);
    EXPECT_EQ(info.status_detail, c.detail);
    EXPECT_EQ(info.error, c.expected);
    // The handlers get the message as it came.
    EXPECT_EQ(jobDones.snapshot(), std::vector{message});
    EXPECT_EQ(streams.err.str(), "");
}

namespace {

// The expected error for a JOB_DONE that cannot be read: JSON_MALFORMED carrying the given text.
ErrorObject unreadable(const char* fault)
{
    return ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(fault);
}

// The expected error when job-12345 ends with no usable error object; for example, how "failed"
// gives "the workstation reported job 'job-12345' failed without an error".
ErrorObject failedWithoutAnError(const char* how)
{
    return ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
        std::string("the workstation reported job 'job-12345' ") + how + " without an error");
}

} // namespace

// An unreadable JOB_DONE ends the job FAILED with RUNTIME_ERROR. This covers a missing job_info or
// one that is not an object, a status or job_id that is not text, members of the wrong shape, and
// a status such as RUNNING that ends no job. A readable FAILED or DELETED without a usable error
// keeps its reported status and detail; a text error or one with code NONE counts as none. An
// error object beside job_info is used when job_info has none.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobDoneRead,
    testing::Values(
        JobDoneCase{"well_formed", R"({"job_info":{"job_id":"job-12345","status":"FINISHED",
                                                   "status_detail":"RUN_TO_COMPLETION"}})",
                    ErrorObject{}, JobStatusEnum::FINISHED, JobStatusDetailEnum::RUN_TO_COMPLETION},
        JobDoneCase{"well_formed_failed", R"({"job_info":{"job_id":"job-12345","status":"FAILED",
                       "status_detail":"SAFETY_LIMIT_OCCURRED","error":{"number":262145,"code":"QUEUE_FULL","message":"full"}}})",
                    ErrorObject(ErrorCodeEnum::QUEUE_FULL, "full"), JobStatusEnum::FAILED,
                    JobStatusDetailEnum::SAFETY_LIMIT_OCCURRED},
        JobDoneCase{"no_job_info", R"({"error":{"number":0,"code":"NONE","message":""}})",
                    unreadable(R"(JOB_DONE without "job_info")"), JobStatusEnum::FAILED,
                    JobStatusDetailEnum::RUNTIME_ERROR},
        JobDoneCase{"job_info_array", R"({"job_info":[{"job_id":"job-12345","status":"FINISHED"}]})",
                    unreadable(R"(JOB_DONE whose "job_info" is not an object)"), JobStatusEnum::FAILED,
                    JobStatusDetailEnum::RUNTIME_ERROR},
        JobDoneCase{"job_info_null", R"({"job_info":null})", unreadable(R"(JOB_DONE whose "job_info" is not an object)"),
                    JobStatusEnum::FAILED, JobStatusDetailEnum::RUNTIME_ERROR},
        JobDoneCase{"status_number", R"({"job_info":{"job_id":"job-12345","status":3}})",
                    unreadable(R"(JOB_DONE whose "job_info" has no text "status")"), JobStatusEnum::FAILED,
                    JobStatusDetailEnum::RUNTIME_ERROR},
        JobDoneCase{"status_missing", R"({"job_info":{"job_id":"job-12345"}})",
                    unreadable(R"(JOB_DONE whose "job_info" has no text "status")"), JobStatusEnum::FAILED,
                    JobStatusDetailEnum::RUNTIME_ERROR},
        JobDoneCase{"job_id_missing", R"({"job_info":{"status":"FINISHED"}})",
                    unreadable(R"(JOB_DONE whose "job_info" has no text "job_id")"), JobStatusEnum::FAILED,
                    JobStatusDetailEnum::RUNTIME_ERROR},
        JobDoneCase{"job_meta_not_text", R"({"job_info":{"job_id":"job-12345","status":"FINISHED","job_meta":{"a":1}}})",
                    unreadable(R"(JOB_DONE whose "job_info" member "job_meta" cannot be read: value is not a string)"),
                    JobStatusEnum::FAILED, JobStatusDetailEnum::RUNTIME_ERROR},
        JobDoneCase{"parameters_of_another_kind",
                    R"({"job_info":{"job_id":"job-12345","status":"FINISHED","type":"cv","parameters":{}}})",
                    unreadable(R"(JOB_DONE whose "job_info" member "parameters" cannot be read: source composite )"
                               R"(size does not match target size)"),
                    JobStatusEnum::FAILED, JobStatusDetailEnum::RUNTIME_ERROR},
        JobDoneCase{"stop_condition_of_another_kind",
                    R"({"job_info":{"job_id":"job-12345","status":"FAILED","stop_conditions":[{"type":"min_max",
                                    "parameters":{}}]}})",
                    unreadable(R"(JOB_DONE whose "job_info" member "stop_conditions" cannot be read: source )"
                               R"(composite size does not match target size)"),
                    JobStatusEnum::FAILED, JobStatusDetailEnum::RUNTIME_ERROR},
        JobDoneCase{"status_that_ends_no_job", R"({"job_info":{"job_id":"job-12345","status":"RUNNING"}})",
                    unreadable(R"(JOB_DONE whose "job_info" has the status "RUNNING", which ends no job)"),
                    JobStatusEnum::FAILED, JobStatusDetailEnum::RUNTIME_ERROR},
        JobDoneCase{"failed_without_an_error",
                    R"({"job_info":{"job_id":"job-12345","status":"FAILED","status_detail":"SAFETY_LIMIT_OCCURRED"}})",
                    failedWithoutAnError("failed"), JobStatusEnum::FAILED, JobStatusDetailEnum::SAFETY_LIMIT_OCCURRED},
        JobDoneCase{"failed_with_a_text_as_error",
                    R"({"job_info":{"job_id":"job-12345","status":"FAILED","status_detail":"RUNTIME_ERROR","error":"bad"},
                        "error":"bad"})",
                    failedWithoutAnError("failed"), JobStatusEnum::FAILED, JobStatusDetailEnum::RUNTIME_ERROR},
        JobDoneCase{"failed_with_no_error",
                    R"({"job_info":{"job_id":"job-12345","status":"FAILED","status_detail":"RUNTIME_ERROR",
                                    "error":{"number":0,"code":"NONE","message":"no error occoured"}}})",
                    failedWithoutAnError("failed"), JobStatusEnum::FAILED, JobStatusDetailEnum::RUNTIME_ERROR},
        JobDoneCase{"failed_with_the_messages_own_error",
                    R"({"job_info":{"job_id":"job-12345","status":"FAILED","status_detail":"STOPPED_BY_USER"},
                        "error":{"number":65539,"code":"STOPPED_MANUALLY","message":"manually stopped"}})",
                    ErrorObject(ErrorCodeEnum::STOPPED_MANUALLY, "manually stopped"), JobStatusEnum::FAILED,
                    JobStatusDetailEnum::STOPPED_BY_USER},
        JobDoneCase{"deleted_without_an_error",
                    R"({"job_info":{"job_id":"job-12345","status":"DELETED","status_detail":"CANCELLED_BEFORE_RUN"}})",
                    failedWithoutAnError("deleted"), JobStatusEnum::DELETED,
                    JobStatusDetailEnum::CANCELLED_BEFORE_RUN}),
    CaseName());

TEST(JobWait, AJobDoneOfTheJobWhoseStatusCannotBeReadEndsItAsMalformed)
{
    ScriptedSession answered(
        "/job/list", R"({"type":"REPLY","request_id":"$ID","status":"SUCCESS","jobs":[{"job_id":"job-12345","status":"RUNNING"}]})");
    TestJob job;
    job.setJobId("job-12345");
    auto waiting = std::async(std::launch::async, [&] { return answered.session->waitForJobToFinish(job); });
    ASSERT_TRUE(answered.replies.requests.waitFor(1));

    auto& transport = answered.transport();
    // A JOB_DONE for another job with an unreadable status is ignored: after the drain the wait is
    // still pending.
    transport.deliverText(R"({"type":"JOB_DONE","request_id":"elsewhere","job_info":{"job_id":"job-99999","status":7}})");
    transport.drain();
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    // The same fault on the waited-for job ends the wait as malformed.
    transport.deliverText(R"({"type":"JOB_DONE","request_id":"elsewhere","job_info":{"job_id":"job-12345","status":7}})");
    const ErrorObject result = resultWithin(waiting, *answered.session);
    transport.drain();

    EXPECT_EQ(result, unreadable(R"(JOB_DONE whose "job_info" has no text "status")"));
    // As in the other waits, the job itself is left unchanged.
    EXPECT_EQ(job.lastJobInfoCopy().status, JobStatusEnum::UNKNOWN);
}

struct CheckCase {
    const char* name;
    const char* reply;
    ErrorObject expected;
};

class CheckParameters : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckParameters, SendsTheJobRequestAndReadsTheVerdict)
{
    ScriptedSession answered("/job/check_parameters", GetParam().reply);
    // A cv job with rows subscribed, metadata and discard_result_data set, so the request below
    // shows how each is sent.
    TestJob job("cv");
    job.subscribesRows = true;
    job.metaData = {{"sample", "A1"}};
    job.options.discard_result_data = true;

    EXPECT_EQ(answered.session->checkJobParameters(job), GetParam().expected);

    // The request_id is removed so the rest can be compared as an exact string.
    auto request = answered.replies.requests.snapshot().at(0);
    request.erase("request_id");
    // Type, parameters, stop conditions and job_meta go under "job", with discard_result_data
    // beside it at the top level; the duration 1.5 comes from TestJob.
    EXPECT_EQ(json::serialize(request),
              R"({"do":"/job/check_parameters","job":{"type":"cv","parameters":{"duration":1.5E0},)"
              R"("stop_conditions":[],"job_meta":{"sample":"A1"}},"discard_result_data":true})");
    // A parameter check never subscribes to rows and never changes the job's status.
    EXPECT_EQ(job.subscriptions, 0);
    EXPECT_EQ(job.lastJobInfoCopy().status, JobStatusEnum::UNKNOWN);
}

// A FAILED reply passes its error through with its message parameter. A FAILED reply with no error
// object or with a text error gives JSON_OBJECT_EXPECTED, whereas a start reply of the same form
// gives JSON_MALFORMED.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckParameters,
    testing::Values(
        CheckCase{"valid", R"({"type":"REPLY","request_id":"$ID","status":"SUCCESS"})", ErrorObject{}},
        CheckCase{"invalid", R"({"type":"REPLY","request_id":"$ID","status":"FAILED","error":{"number":16388,
                     "code":"PARAMETER_VALUE_TOO_HIGH","message":"parameter '{0}' is too high","message_parameters":["scan_rate"]}})",
                  ErrorObject(ErrorCodeEnum::PARAMETER_VALUE_TOO_HIGH, "parameter '{0}' is too high", "scan_rate")},
        CheckCase{"failed_without_error", R"({"type":"REPLY","request_id":"$ID","status":"FAILED"})",
                  ErrorFactory::makeError<ErrorCodeEnum::JSON_OBJECT_EXPECTED>()},
        CheckCase{"failed_with_text_error", R"({"type":"REPLY","request_id":"$ID","status":"FAILED","error":"no"})",
                  ErrorFactory::makeError<ErrorCodeEnum::JSON_OBJECT_EXPECTED>()},
        CheckCase{"no_status", R"({"type":"REPLY","request_id":"$ID"})",
                  ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>("reply status invalid")}),
    CaseName());

struct JobInfoQueryCase {
    const char* name;
    const char* reply;
    // The job id read, or the error expected.
    std::expected<std::string, ErrorObject> expected;
};

class JobInfoQuery : public testing::TestWithParam<JobInfoQueryCase> {};

TEST_P(JobInfoQuery, AsksForTheJobsIdAndLeavesTheJobAlone)
{
    ScriptedSession answered("/job/info", GetParam().reply);
    TestJob job;
    job.setJobId("job-12345");

    const auto result = answered.session->getJobInfo(job);

    // Success and failure must match first; then either the id and RUNNING status or the exact
    // error are compared.
    ASSERT_EQ(result.has_value(), GetParam().expected.has_value());
    if (result) {
        EXPECT_EQ(result->job_id, *GetParam().expected);
        EXPECT_EQ(result->status, JobStatusEnum::RUNNING);
    } else {
        EXPECT_EQ(result.error(), GetParam().expected.error());
    }
    auto request = answered.replies.requests.snapshot().at(0);
    request.erase("request_id");
    // The request carries the job's id and nothing else.
    EXPECT_EQ(json::serialize(request), R"({"do":"/job/info","job_id":"job-12345"})");
    // getJobInfo returns the information without writing it into the job.
    EXPECT_EQ(job.lastJobInfoCopy().status, JobStatusEnum::UNKNOWN);
}

// A reply about a different id, including a shorter one, is ID_NOT_FOUND for the id asked about. A
// job_info that is an array gives JSON_MALFORMED, a FAILED reply passes its error through, and
// FAILED without an error gives UNKNOWN_ERR.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobInfoQuery,
    testing::Values(
        JobInfoQueryCase{"found",
                         R"({"type":"REPLY","request_id":"$ID","status":"SUCCESS","job_info":{"job_id":"job-12345","status":"RUNNING"}})",
                         "job-12345"},
        JobInfoQueryCase{"short_id_in_reply",
                         R"({"type":"REPLY","request_id":"$ID","status":"SUCCESS","job_info":{"job_id":"j-1"}})",
                         std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("job", "job_id", "job-12345"))},
        JobInfoQueryCase{"another_job_in_reply",
                         R"({"type":"REPLY","request_id":"$ID","status":"SUCCESS","job_info":{"job_id":"job-99999","status":"RUNNING"}})",
                         std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("job", "job_id", "job-12345"))},
        JobInfoQueryCase{"no_job_info", R"({"type":"REPLY","request_id":"$ID","status":"SUCCESS","job_info":[]})",
                         std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                             "incomplete json object received"))},
        JobInfoQueryCase{"failed", R"({"type":"REPLY","request_id":"$ID","status":"FAILED","error":{"number":16400,
                            "code":"ID_NOT_FOUND","message":"gone"}})",
                         std::unexpected(ErrorObject(ErrorCodeEnum::ID_NOT_FOUND, "gone"))},
        JobInfoQueryCase{"failed_without_error", R"({"type":"REPLY","request_id":"$ID","status":"FAILED"})",
                         std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::UNKNOWN_ERR>())}),
    CaseName());

struct JobListCase {
    const char* name;
    bool excludeFinished;
    const char* reply;
    std::expected<std::vector<std::string>, ErrorObject> expected;
};

class JobList : public testing::TestWithParam<JobListCase> {};

TEST_P(JobList, ReadsEveryListedJobInOrder)
{
    const auto& c = GetParam();
    ScriptedSession answered("/job/list", c.reply);

    const auto result = answered.session->getJobInfoList(c.excludeFinished);

    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (result) {
        std::vector<std::string> ids;
        for (const auto& info : *result) {
            ids.push_back(info.job_id);
        }
        EXPECT_EQ(ids, *c.expected);
    } else {
        EXPECT_EQ(result.error(), c.expected.error());
    }
    // exclude_finished is sent exactly as passed in.
    EXPECT_EQ(answered.replies.requests.snapshot().at(0).at("exclude_finished"), c.excludeFinished);
}

// A list element that is not an object still yields a JobInfo, with an empty id, so the order and
// count match the reply. A reply with no jobs member gives JSON_MALFORMED, and FAILED without an
// error gives UNKNOWN_ERR.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobList,
    testing::Values(
        JobListCase{"two_jobs_and_a_stray_element", true,
                    R"({"type":"REPLY","request_id":"$ID","status":"SUCCESS","jobs":[{"job_id":"job-2"},7,{"job_id":"job-1"}]})",
                    std::vector<std::string>{"job-2", "", "job-1"}},
        JobListCase{"empty", false, R"({"type":"REPLY","request_id":"$ID","status":"SUCCESS","jobs":[]})",
                    std::vector<std::string>{}},
        JobListCase{"no_jobs", false, R"({"type":"REPLY","request_id":"$ID","status":"SUCCESS"})",
                    std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                        "incomplete json object received"))},
        JobListCase{"failed", false, R"({"type":"REPLY","request_id":"$ID","status":"FAILED"})",
                    std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::UNKNOWN_ERR>())}),
    CaseName());

TEST(JobQueries, AShortJobIdIsUnknownWithoutAnyRequest)
{
    ScriptedSession answered("", "");
    // Both the empty id and "job1" make each query return ID_NOT_FOUND naming that id, before any
    // request is made.
    for (const char* jobId : {"", "job1"}) {
        TestJob job;
        job.setJobId(jobId);
        const auto unknown = ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("job", "job_id", jobId);
        EXPECT_EQ(answered.session->getJobInfo(job).error(), unknown);
        EXPECT_EQ(answered.session->waitForJobToFinish(job), unknown);
        // The wait reports to its caller alone and writes nothing into the job.
        EXPECT_EQ(job.lastJobInfoCopy().job_id, jobId);
        EXPECT_EQ(job.lastJobInfoCopy().status, JobStatusEnum::UNKNOWN);
        EXPECT_EQ(job.lastJobInfoCopy().error, ErrorObject{});
    }
    // Neither query sent anything for either id.
    EXPECT_TRUE(answered.world->transport().sentMessages().empty());
}

// What follows the first answer to the check, when that answer does not end the wait.
enum class AfterCheck { Nothing, JobsOwnJobDone, TimeOutThenFinished, TimeOutThenConnectionLost, Cancel };

// One course of the status check that follows a dropped message during a run: the /job/info reply,
// what comes next, and the expected error code, detail and number of /job/info requests.
struct DroppedMessageCase {
    const char* name;
    // The reply to "/job/info"; empty: none comes.
    const char* infoReply;
    AfterCheck then;
    ErrorCodeEnum expected;
    JobStatusDetailEnum detail;
    // How many times the job is asked about.
    std::size_t asked;
};

class DroppedMessageWhileWaiting : public testing::TestWithParam<DroppedMessageCase> {};

TEST_P(DroppedMessageWhileWaiting, AsksForTheJobAndEndsItsWaitOnlyOnceItHasEndedOrCannotBeAsked)
{
    const auto& c = GetParam();
    ScriptedSession answered("/job/start", R"({"type":"REPLY","request_id":"$ID","status":"SUCCESS",
                                               "job_info":{"job_id":"job-12345","status":"PENDING"}})");
    // Scripts the first /job/info answer; TimeOutThenFinished later replaces it with a FINISHED
    // answer.
    answered.replies.answer("/job/info", c.infoReply);
    auto& transport = answered.transport();
    auto& clock = answered.world->clock;
    TestJob job;
    CapturedStreams streams;
    auto running = std::async(std::launch::async, [&] { return answered.session->doJob(job); });
    // The start's time-out begins once its reply is on its way.
    ASSERT_TRUE(clock.waitForPending(1));
    transport.drain();

    // A JOB_DONE holding a lone surrogate cannot be read and is dropped; the run then asks
    // /job/info about its own job, which adds a second timer.
    transport.deliverText(R"({"type":"JOB_DONE","request_id":"any","note":"\ud800"})");
    // The second pending timer is the question's time-out, behind the start's.
    ASSERT_TRUE(clock.waitForPending(2));
    transport.drain();
    const auto asked = answered.replies.requestsTo("/job/info");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].at("job_id"), "job-12345");
    // The question's time-out, then the pause before the next question.
    const auto askAgainAfterThePause = [&] {
        ASSERT_TRUE(clock.fire(1));
        transport.drain();
        EXPECT_EQ(answered.replies.requestsTo("/job/info").size(), 1u);
        ASSERT_TRUE(clock.fire(clock.pending().size() - 1));
        transport.drain();
    };

    // A still-running answer leaves the run waiting until its own JOB_DONE, carrying the start's
    // request_id, ends it as finished.
    if (c.then == AfterCheck::JobsOwnJobDone) {
        EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
        const auto requestId = answered.replies.requestsTo("/job/start").at(0).at("request_id");
        transport.deliverText(json::serialize(json::object{
            {"type", "JOB_DONE"},
            {"request_id", requestId},
            {"job_info", {{"job_id", "job-12345"}, {"status", "FINISHED"}, {"status_detail", "RUN_TO_COMPLETION"}}}}));
    } else if (c.then == AfterCheck::TimeOutThenFinished) {
        answered.replies.answer("/job/info", R"({"type":"REPLY","request_id":"$ID","status":"SUCCESS","job_info":
            {"job_id":"job-12345","status":"FINISHED","status_detail":"RUN_TO_COMPLETION"}})");
        askAgainAfterThePause();
    } else if (c.then == AfterCheck::TimeOutThenConnectionLost) {
        askAgainAfterThePause();
        EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
        // Losing the connection while the second question is open ends the run with
        // CONNECTION_WAS_CLOSED and detail CONNECTION_LOSS.
        transport.loseConnection();
    } else if (c.then == AfterCheck::Cancel) {
        // Cancelling while the question is open ends the run STOPPED_MANUALLY with detail
        // STOPPED_BY_USER after a single question.
        answered.session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
    }
    const ErrorObject result = resultWithin(running, *answered.session);
    transport.drain();

    EXPECT_EQ(result.code, c.expected);
    EXPECT_EQ(job.lastJobInfoCopy().status_detail, c.detail);
    EXPECT_EQ(job.lastJobInfoCopy().job_id, "job-12345");
    EXPECT_EQ(answered.replies.requestsTo("/job/info").size(), c.asked);
    // Every case reports the dropped message once on stderr, naming the lone surrogate.
    EXPECT_EQ(streams.err.str(), "dropped a message from the workstation: it holds a UTF-16 escape of half a "
                                 "character (a lone surrogate such as \\ud800), which stands for no text\n");
}

// Answers about another job or with no job id are not taken as this job's end, so the run waits
// for its own JOB_DONE. A FAILED /job/info reply, a non-text status, unreadable job_meta, or
// FAILED without an error each end the run JSON_MALFORMED. The last of these keeps its reported
// detail, SAFETY_LIMIT_OCCURRED.
INSTANTIATE_TEST_SUITE_P(
    Cases, DroppedMessageWhileWaiting,
    testing::Values(
        DroppedMessageCase{"still_running_until_its_job_done",
                           R"({"type":"REPLY","request_id":"$ID","status":"SUCCESS",
                               "job_info":{"job_id":"job-12345","status":"RUNNING"}})",
                           AfterCheck::JobsOwnJobDone, ErrorCodeEnum::NONE, JobStatusDetailEnum::RUN_TO_COMPLETION, 1},
        DroppedMessageCase{"answer_about_another_job_is_not_taken",
                           R"({"type":"REPLY","request_id":"$ID","status":"SUCCESS",
                               "job_info":{"job_id":"job-99999","status":"FAILED","status_detail":"SAFETY_LIMIT_OCCURRED",
                                           "error":{"number":262145,"code":"QUEUE_FULL","message":"full"}}})",
                           AfterCheck::JobsOwnJobDone, ErrorCodeEnum::NONE, JobStatusDetailEnum::RUN_TO_COMPLETION, 1},
        DroppedMessageCase{"answer_without_a_job_id_is_not_taken",
                           R"({"type":"REPLY","request_id":"$ID","status":"SUCCESS",
                               "job_info":{"status":"FAILED","status_detail":"SAFETY_LIMIT_OCCURRED"}})",
                           AfterCheck::JobsOwnJobDone, ErrorCodeEnum::NONE, JobStatusDetailEnum::RUN_TO_COMPLETION, 1},
        DroppedMessageCase{"unanswered_in_time_is_asked_again", "", AfterCheck::TimeOutThenFinished,
                           ErrorCodeEnum::NONE, JobStatusDetailEnum::RUN_TO_COMPLETION, 2},
        DroppedMessageCase{"unanswered_until_the_connection_is_lost", "", AfterCheck::TimeOutThenConnectionLost,
                           ErrorCodeEnum::CONNECTION_WAS_CLOSED, JobStatusDetailEnum::CONNECTION_LOSS, 2},
        DroppedMessageCase{"unknown_to_the_workstation",
                           R"({"type":"REPLY","request_id":"$ID","status":"FAILED","error":{"number":16400,
                               "code":"ID_NOT_FOUND","message":"gone"}})",
                           AfterCheck::Nothing, ErrorCodeEnum::JSON_MALFORMED, JobStatusDetailEnum::RUNTIME_ERROR, 1},
        DroppedMessageCase{"answer_without_a_text_status",
                           R"({"type":"REPLY","request_id":"$ID","status":"SUCCESS",
                               "job_info":{"job_id":"job-12345","status":3}})",
                           AfterCheck::Nothing, ErrorCodeEnum::JSON_MALFORMED, JobStatusDetailEnum::RUNTIME_ERROR, 1},
        DroppedMessageCase{"cancelled_while_asking", "", AfterCheck::Cancel, ErrorCodeEnum::STOPPED_MANUALLY,
                           JobStatusDetailEnum::STOPPED_BY_USER, 1},
        DroppedMessageCase{"answer_whose_job_information_cannot_be_read",
                           R"({"type":"REPLY","request_id":"$ID","status":"SUCCESS",
                               "job_info":{"job_id":"job-12345","status":"FINISHED","job_meta":{"a":1}}})",
                           AfterCheck::Nothing, ErrorCodeEnum::JSON_MALFORMED, JobStatusDetailEnum::RUNTIME_ERROR, 1},
        DroppedMessageCase{"answer_failed_without_an_error",
                           R"({"type":"REPLY","request_id":"$ID","status":"SUCCESS",
                               "job_info":{"job_id":"job-12345","status":"FAILED","status_detail":"SAFETY_LIMIT_OCCURRED"}})",
                           AfterCheck::Nothing, ErrorCodeEnum::JSON_MALFORMED,
                           JobStatusDetailEnum::SAFETY_LIMIT_OCCURRED, 1}),
    CaseName());
