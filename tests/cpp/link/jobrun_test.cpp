/*
 * Drives an OstrelLink, or its variant OstrelLinkExc, against a WorkstationSimulator on the local
 * host. Each test scripts the simulator through call() with named commands such as job_plan,
 * script, job_add and send. It then acts on the link and checks three things: what came back, what
 * the registered handlers recorded, and what the simulator received. Heard puts every handler call
 * into one Recorder, so the order across event kinds can be compared as a single vector. Calls
 * that block, such as runs, waits and connects, are started with std::async so another thread can
 * cancel them or feed them messages.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "json_common/jobs/livedataheader.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "link_fixture.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "ostrel_link_json/ostrellinkexc.hpp"
#include "session/captured_streams.hpp"
#include "support/ends_within.hpp"
#include "support/silent_listener.hpp"
#include "support/test_job.hpp"

namespace json = boost::json;
using LinkTest::errorOf;
using LinkTest::object;
using LinkTest::requestsTo;
using LinkTest::resultWithin;

namespace {

// Everything the handlers of a link hear, in order; they all run on the transport's thread.
struct Heard {
    // One entry per handler call, written as the event kind followed by its details, in the order
    // the calls happened.
    Recorder<std::string> lines;

    // Registers six handlers and captures job by reference, so job must outlive every handler
    // call. The status handler also reads the job's own last job info at the moment of the event.
    // That is how the test sees whether the start reply's job info had already reached the job
    // when RUNNING arrived.
    void registerOn(OstrelLink& link, const TestJob& job)
    {
        link.setEventHandler(OstrelLinkEventHandler::makeJobStatusUpdateEventHandler(
            [this, &job](JobStatusEnum status, const JobInfo& info) {
                // With liveRun this ends in "job knows 'job-run-01'" when the start reply carried
                // job info, and in "job knows ''" when it did not, as RunCase::knownWhileRunning
                // expects.
                lines.add("status " + std::string(jobStatusToString(status)) + " " + info.job_id + ", job knows '" +
                          job.lastJobInfoCopy().job_id + "'");
            }));
        link.setEventHandler(OstrelLinkEventHandler::makeJobLogMessageEventHandler(
            [this](const std::string& jobId, LogSeverityEnum severity, const std::string&, const std::string& text) {
                // The severity is written as its integer, so the plan's WARNING appears as 2 in
                // the expected line.
                lines.add("log " + jobId + " " + std::to_string(static_cast<int>(severity)) + " " + text);
            }));
        link.setEventHandler(OstrelLinkEventHandler::makeLiveDataHeaderEventHandler(
            [this](const LiveDataHeader& header, const JobInfo& info) {
                // For liveRun this gives "header CV 2 job-run-01": the short type, then the two
                // columns time and voltage, then the job id.
                lines.add("header " + header.measurement_type_short + " " + std::to_string(header.columns.size()) +
                          " " + info.job_id);
            }));
        link.setEventHandler(
            OstrelLinkEventHandler::makeLiveDataRowsEventHandler([this](const std::vector<std::vector<double>>& rows) {
                // Only the row count of each batch is kept, so the plan's batches show up as "rows
                // 2" and then "rows 1".
                lines.add("rows " + std::to_string(rows.size()));
            }));
        link.setEventHandler(OstrelLinkEventHandler::makeLiveDataFinishedEventHandler(
            [this](const JobInfo& info) { lines.add("live data finished " + info.job_id); }));
        link.setEventHandler(OstrelLinkEventHandler::makeJobDoneEventHandler([this](const JobInfo& info) {
            lines.add("done " + info.job_id + " " + std::string(jobStatusToString(info.status)));
        }));
    }
};

// The simulator is declared before the link because members are initialised in declaration order,
// and the link needs simulator.portText(). A failed connect is recorded by EXPECT_EQ, and the test
// goes on.
struct Connected {
    Connected() { EXPECT_EQ(link.connect(), ErrorObject{}); }

    WorkstationSimulator simulator;
    // The exception variant, so tests can call its own doJob or, qualified, the base OstrelLink
    // one.
    OstrelLinkExc link{"127.0.0.1", simulator.portText(), 0, "", ""};
};

// Simulator plan whose steps map one to one onto the first six expected handler lines. The seventh
// line, the FINISHED JOB_DONE, comes from the end of the run and is not a listed step. The raw
// string keeps the embedded quotes unescaped.
const char* const liveRun = R"({"job_id": "job-run-01", "steps": [
    {"status": "RUNNING"},
    {"log": {"message": "warming up", "severity": "WARNING"}},
    {"header": {"measurement_type": "Cyclic Voltammetry", "measurement_type_short": "CV",
                "columns": {"dimensions": ["time", "voltage"], "units": ["s", "V"]}}},
    {"rows": [[0.0, 0.1], [0.5, 0.2]]},
    {"rows": [[1.0, 0.3]]},
    {"live_data_finished": true}]})";

} // namespace

// jobInfoInReply is copied into the plan as job_info_in_reply, which decides whether the
// /job/start reply carries job info.
struct RunCase {
    const char* name;
    bool jobInfoInReply;
    // What the job knows of itself while it runs.
    const char* knownWhileRunning;
};

class JobRun : public testing::TestWithParam<RunCase> {};

TEST_P(JobRun, DeliversLiveEventsInOrderAndUpdatesTheJobFromTheStartReplyThenFromJobDone)
{
    Connected connected;
    auto& link = connected.link;
    TestJob job("cv_test");
    job.subscribesRows = true;
    job.metaData = {{"sample", "A1"}};
    job.options.bypass_queue = true;
    Heard heard;
    heard.registerOn(link, job);
    // The plan is parsed from liveRun and then extended per case before being handed to the
    // simulator.
    auto plan = object(liveRun);
    plan["job_info_in_reply"] = GetParam().jobInfoInReply;
    connected.simulator.call("job_plan", plan);

    // A run that finishes cleanly returns an empty ErrorObject, even through the throwing variant.
    EXPECT_EQ(link.doJob(job), ErrorObject{});

    // Handler lines can still be arriving after doJob returns, so all seven are awaited before the
    // snapshot is taken.
    ASSERT_TRUE(heard.lines.waitFor(7));
    const std::string known = GetParam().knownWhileRunning;
    EXPECT_EQ(heard.lines.snapshot(),
              (std::vector<std::string>{"status RUNNING job-run-01, job knows '" + known + "'",
                                        "log job-run-01 2 warming up", "header CV 2 job-run-01", "rows 2", "rows 1",
                                        "live data finished job-run-01", "done job-run-01 FINISHED"}));
    // One entry per start reply that carried job info: PENDING from the reply, while the FINISHED
    // state checked below comes later from JOB_DONE.
    const auto fromStart = job.startReplyInfoCopies();
    ASSERT_EQ(fromStart.size(), GetParam().jobInfoInReply ? 1u : 0u);
    if (!fromStart.empty()) {
        EXPECT_EQ(fromStart[0].job_id, "job-run-01");
        EXPECT_EQ(fromStart[0].status, JobStatusEnum::PENDING);
    }
    const JobInfo last = job.lastJobInfoCopy();
    EXPECT_EQ(last.job_id, "job-run-01");
    EXPECT_EQ(last.status, JobStatusEnum::FINISHED);
    EXPECT_EQ(last.status_detail, JobStatusDetailEnum::RUN_TO_COMPLETION);
    // The meta data and bypass_queue that the job sent come back in its final job info.
    EXPECT_EQ(last.job_meta.at("sample"), "A1");
    EXPECT_TRUE(last.options.bypass_queue);

    // Two entries, matching the two row events. The subscription count is 0 once the run is over,
    // even though this job subscribes to rows.
    EXPECT_EQ(job.rows.size(), 2u);
    EXPECT_EQ(job.subscriptions, 0);
    auto request = requestsTo(connected.simulator, "/job/start", 1).at(0).as_object();
    // The request id differs on every request, so it is removed before the rest is compared as
    // exact text. Boost.JSON writes the double 1.5 as 1.5E0.
    request.erase("request_id");
    EXPECT_EQ(json::serialize(request), R"({"do":"/job/start","job":{"type":"cv_test","parameters":{"duration":1.5E0},)"
                                        R"("stop_conditions":[],"job_meta":{"sample":"A1"}},"bypass_queue":true})");
}

INSTANTIATE_TEST_SUITE_P(Cases, JobRun,
                         testing::Values(RunCase{"with_job_info_in_the_start_reply", true, "job-run-01"},
                                         RunCase{"without_job_info_in_the_start_reply", false, ""}),
                         CaseName());

// The simulator answers /job/start with FAILED and a QUEUE_FULL error that carries message
// parameters. The qualified call picks the base OstrelLink::doJob, which reports through its
// return value.
TEST(JobRun, ARejectedStartGivesExactlyTheRepliedErrorAndNoJobDone)
{
    Connected connected;
    OstrelLink& link = connected.link;
    // The custom delimiter j is needed because the text contains )" after {1}, which would end a
    // plain raw string.
    const char* error = R"j({"number": 262145, "code": "QUEUE_FULL", "message": "queue is full ({0} of {1})",
                             "message_parameters": [5, "jobs"]})j";
    json::object reply{{"status", "FAILED"}};
    reply["error"] = object(error);
    connected.simulator.call("script", {{"do", "/job/start"}, {"reply", reply}});
    Recorder<std::string> jobDones;
    link.setEventHandler(
        OstrelLinkEventHandler::makeJobDoneEventHandler([&](const JobInfo& info) { jobDones.add(info.job_id); }));
    TestJob job;
    job.subscribesRows = true;

    // The returned error must equal the replied one exactly, number and message parameters
    // included.
    EXPECT_EQ(link.OstrelLink::doJob(job), errorOf(error));

    const JobInfo last = job.lastJobInfoCopy();
    EXPECT_EQ(last.status, JobStatusEnum::FAILED);
    // A start refused by the server leaves the job FAILED with FAILED_TO_CREATE and the same
    // error.
    EXPECT_EQ(last.status_detail, JobStatusDetailEnum::FAILED_TO_CREATE);
    EXPECT_EQ(last.error, errorOf(error));
    EXPECT_EQ(job.subscriptions, 0);
    // A round trip later nothing has come for the job-done handlers either.
    EXPECT_TRUE(link.getJobInfoList(false).has_value());
    EXPECT_EQ(jobDones.size(), 0u);
}

struct StopCase {
    const char* name;
    QueueStopModeEnum mode;
    const char* text;
};

class Stop : public testing::TestWithParam<StopCase> {};

// sendStop writes a single message, and "received" returns it as raw text. The whole text is
// compared, so any added request_id would fail the match.
TEST_P(Stop, SendsItsTextWithoutARequestId)
{
    Connected connected;
    connected.link.sendStop(GetParam().mode);
    const auto received = connected.simulator.call("received", {{"count", 1}}).at("messages").as_array();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].at("data"), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Stop,
    testing::Values(StopCase{"flush", QueueStopModeEnum::QUEUE_STOP_MODE_FLUSH, R"({"do":"/stop","queue":"flush"})"},
                    StopCase{"continue", QueueStopModeEnum::QUEUE_STOP_MODE_CONTINUE,
                             R"({"do":"/stop","queue":"continue"})"},
                    StopCase{"any_other_mode", static_cast<QueueStopModeEnum>(7), R"({"do":"/stop"})"}),
    CaseName());

// listRequests is the total number of messages the simulator received. For these cases those are
// the wait's /job/list requests.
struct WaitCase {
    const char* name;
    const char* jobId;
    // Control commands run before the wait: [[name, arguments] ...].
    const char* setup;
    ErrorObject expected;
    std::size_t listRequests;
};

class WaitForJob : public testing::TestWithParam<WaitCase> {};

TEST_P(WaitForJob, AnswersFromTheJobListWithoutWaitingForJobsThatAreNotRunning)
{
    const auto& c = GetParam();
    Connected connected;
    // setup is a JSON array of [command, arguments] pairs, run in order against the simulator
    // before the wait.
    const json::value setup = json::parse(c.setup);
    for (const auto& command : setup.as_array()) {
        connected.simulator.call(command.at(0).as_string(), command.at(1).as_object());
    }
    TestJob job;
    job.setJobId(c.jobId);

    EXPECT_EQ(connected.link.OstrelLink::waitForJobToFinish(job), c.expected);

    const JobInfo last = job.lastJobInfoCopy();
    // The wait reports to its caller alone and writes nothing into the job.
    EXPECT_EQ(last.status, JobStatusEnum::UNKNOWN);
    EXPECT_EQ(last.error, ErrorObject{});
    // Counting every received message also checks that the wait sent nothing besides its list
    // request.
    EXPECT_EQ(connected.simulator.call("received").at("messages").as_array().size(), c.listRequests);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitForJob,
    testing::Values(
        WaitCase{"finished_job_gives_its_listed_error", "job-wait-01",
                 R"([["job_add", {"job_id": "job-wait-01", "status": "FINISHED", "error": {"number": 65537,
                     "code": "STOP_CONDITION_TRIGGERED", "message": "stop condition triggered"}}]])",
                 ErrorObject(ErrorCodeEnum::STOP_CONDITION_TRIGGERED, "stop condition triggered"), 1},
        WaitCase{"finished_good_job", "job-wait-01",
                 R"([["job_add", {"job_id": "job-wait-01", "status": "FINISHED"}]])", ErrorObject{}, 1},
        WaitCase{"job_not_listed", "job-wait-01", R"([["job_add", {"job_id": "job-wait-02"}]])",
                 ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("job", "job_id", "job-wait-01"), 1},
        WaitCase{"five_characters_are_asked_for", "job-1", "[]",
                 ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("job", "job_id", "job-1"), 1},
        WaitCase{"four_characters_send_nothing", "job1", "[]",
                 ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("job", "job_id", "job1"), 0},
        WaitCase{"list_fails", "job-wait-01",
                 R"([["script", {"do": "/job/list", "reply": {"status": "FAILED", "error": {"number": 262145,
                     "code": "QUEUE_FULL", "message": "busy"}}}]])",
                 ErrorObject(ErrorCodeEnum::QUEUE_FULL, "busy"), 1}),
    CaseName());

// A job added without a status is listed as running, so the wait has to block until a JOB_DONE for
// its id arrives. Both JOB_DONEs carry a request id the link never sent.
TEST(WaitForJob, ARunningJobIsWaitedForUntilItsOwnJobDone)
{
    Connected connected;
    connected.simulator.call("job_add", {{"job_id", "job-wait-01"}});
    TestJob job;
    job.setJobId("job-wait-01");

    auto waiting = std::async(std::launch::async, [&] { return connected.link.waitForJobToFinish(job); });
    // Called so that the JOB_DONE texts go out only after the wait has asked for the job list.
    requestsTo(connected.simulator, "/job/list", 1);
    // Builds a FINISHED JOB_DONE for jobId with the given error. 0x40001 is 262145, the QUEUE_FULL
    // number used elsewhere, and 0x10001 is 65537, the STOP_CONDITION_TRIGGERED number.
    const auto jobDone = [](const char* jobId, const char* code, long number) {
        return std::string(R"({"type":"JOB_DONE","request_id":"started-elsewhere","job_info":{"job_id":")") + jobId +
               R"(","status":"FINISHED","error":{"number":)" + std::to_string(number) + R"(,"code":")" + code +
               R"(","message":"m"}}})";
    };
    // The JOB_DONE for job-wait-02 comes first and must not end the wait for job-wait-01.
    connected.simulator.call("send", {{"text", jobDone("job-wait-02", "QUEUE_FULL", 0x40001)}});
    connected.simulator.call("send", {{"text", jobDone("job-wait-01", "STOP_CONDITION_TRIGGERED", 0x10001)}});

    // Suppressed by the exception variant: returned, not thrown.
    EXPECT_EQ(resultWithin(waiting, connected.link), ErrorObject(ErrorCodeEnum::STOP_CONDITION_TRIGGERED, "m"));
    // Even when it ends on a JOB_DONE, the wait writes nothing into the job.
    EXPECT_EQ(job.lastJobInfoCopy().status, JobStatusEnum::UNKNOWN);
}

TEST(Cancellation, FromAnotherThreadEndsAJobWaitWithStoppedManually)
{
    Connected connected;
    connected.simulator.call("job_add", {{"job_id", "job-wait-01"}});
    TestJob job;
    job.setJobId("job-wait-01");

    auto waiting = std::async(std::launch::async, [&] { return connected.link.OstrelLink::waitForJobToFinish(job); });
    requestsTo(connected.simulator, "/job/list", 1);
    // Called from the test thread while the wait is blocked on another thread.
    connected.link.cancelPendingOperations();

    const ErrorObject result = resultWithin(waiting, connected.link);
    EXPECT_EQ(result, ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>());
    EXPECT_EQ(result.message, "manually stopped");
    // Cancelling ends the pending wait but keeps the connection up.
    EXPECT_TRUE(connected.link.isConnected());
}

TEST(Cancellation, FromAnotherThreadEndsARunningJobWhichThrowsOnlyOnceNoLongerSuppressed)
{
    Connected connected;
    auto& link = connected.link;
    Recorder<std::string> running;
    link.setEventHandler(OstrelLinkEventHandler::makeJobStatusUpdateEventHandler(
        [&](JobStatusEnum, const JobInfo& info) { running.add(info.job_id); }));
    // times 2 gives both runs a RUNNING status followed by a hold with no end, so each doJob
    // blocks until it is cancelled.
    connected.simulator.call("job_plan", {{"times", 2}, {"steps", object(R"({"s":[{"status":"RUNNING"},{"hold":true}]})").at("s")}});

    const auto runCancelled = [&](TestJob& job) {
        // The count before the run starts lets each run wait for its own RUNNING event rather than
        // an earlier one.
        const std::size_t before = running.size();
        auto run = std::async(std::launch::async, [&] { return link.doJob(job); });
        // Running: the start reply has come, only the end is awaited.
        EXPECT_TRUE(running.waitFor(before + 1));
        link.cancelPendingOperations();
        return resultWithin(run, link);
    };

    TestJob first;
    // Through OstrelLinkExc, STOPPED_MANUALLY is returned rather than thrown until
    // enableDoJobException is called for it. The job is still recorded as FAILED with
    // STOPPED_BY_USER.
    EXPECT_EQ(runCancelled(first), ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>());
    EXPECT_EQ(first.lastJobInfoCopy().status, JobStatusEnum::FAILED);
    EXPECT_EQ(first.lastJobInfoCopy().status_detail, JobStatusDetailEnum::STOPPED_BY_USER);
    // The job id is the one the simulator assigned when the run started.
    EXPECT_EQ(first.lastJobInfoCopy().job_id, "job-0001");

    // After this call the same cancellation makes doJob throw, and the exception carries the same
    // error object and text.
    link.enableDoJobException(ErrorCodeEnum::STOPPED_MANUALLY);
    TestJob second;
    try {
        runCancelled(second);
        ADD_FAILURE() << "doJob did not throw";
    } catch (const OstrelLinkException& e) {
        EXPECT_EQ(e.getErrorObject(), ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>());
        EXPECT_STREQ(e.what(), "manually stopped");
    }
    EXPECT_EQ(second.lastJobInfoCopy().status_detail, JobStatusDetailEnum::STOPPED_BY_USER);
}

struct JobEndCase {
    const char* name;
    const char* error;
    // Passed to suppressDoJobException; NONE puts no code on the suppressed list.
    ErrorCodeEnum suppressed;
    // The exception's text; empty when doJob returns.
    const char* thrown;
};

class JobEnd : public testing::TestWithParam<JobEndCase> {};

TEST_P(JobEnd, ThrowsWithTheFormattedTextUnlessTheCodeIsSuppressed)
{
    const auto& c = GetParam();
    Connected connected;
    json::object end{{"status", "FAILED"}, {"status_detail", "FUNCTIONAL_LIMIT_OCCURRED"}};
    end["error"] = object(c.error);
    connected.simulator.call("job_plan", {{"end", end}});
    // The code is suppressed before the run, so only that case's end is returned instead of
    // thrown.
    connected.link.suppressDoJobException(c.suppressed);
    TestJob job;

    try {
        EXPECT_EQ(connected.link.doJob(job), errorOf(c.error));
        // This fails whenever the case expected an exception, because reaching this line means
        // doJob returned.
        EXPECT_STREQ(c.thrown, "");
    } catch (const OstrelLinkException& e) {
        EXPECT_STREQ(e.what(), c.thrown);
        EXPECT_EQ(e.getErrorObject(), errorOf(c.error));
    }
    EXPECT_EQ(job.lastJobInfoCopy().status_detail, JobStatusDetailEnum::FUNCTIONAL_LIMIT_OCCURRED);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JobEnd,
    testing::Values(
        JobEndCase{"stop_condition_returned",
                   R"({"number":65537,"code":"STOP_CONDITION_TRIGGERED","message":"limit {0} reached","message_parameters":["U"]})",
                   ErrorCodeEnum::NONE, ""},
        JobEndCase{"hardware_issue_thrown",
                   R"({"number":1048579,"code":"HARDWARE_CONFIGURATION_ISSUE","message":"card {0} at {1} V","message_parameters":[2,1.5]})",
                   ErrorCodeEnum::NONE, "card 2 at 1.5 V"},
        JobEndCase{"hardware_issue_suppressed",
                   R"({"number":1048579,"code":"HARDWARE_CONFIGURATION_ISSUE","message":"card {0}","message_parameters":[2]})",
                   ErrorCodeEnum::HARDWARE_CONFIGURATION_ISSUE, ""}),
    CaseName());

TEST(OstrelLinkExc, ThrowsForFailedQueriesAndChecksWithTheFormattedText)
{
    Connected connected;
    TestJob job;
    job.setJobId("job-gone-1");
    try {
        // Through OstrelLinkExc, an unknown job id makes getJobInfo throw ID_NOT_FOUND, with the
        // id quoted in the text.
        connected.link.getJobInfo(job);
        ADD_FAILURE() << "getJobInfo did not throw";
    } catch (const OstrelLinkException& e) {
        EXPECT_STREQ(e.what(), "could not find job with job_id 'job-gone-1'");
        EXPECT_EQ(e.getErrorObject().code, ErrorCodeEnum::ID_NOT_FOUND);
    }
    // Only the first check is answered with this failure; the next check at the end returns an
    // empty error.
    connected.simulator.call("script", {{"do", "/job/check_parameters"},
                                        {"reply", object(R"({"status":"FAILED","error":{"number":16388,
                                            "code":"PARAMETER_VALUE_TOO_HIGH","message":"'{0}' too high",
                                            "message_parameters":["scan_rate"]}})")}});
    try {
        connected.link.checkJobParameters(job);
        ADD_FAILURE() << "checkJobParameters did not throw";
    } catch (const OstrelLinkException& e) {
        // "'{0}' too high" with ["scan_rate"] becomes "'scan_rate' too high".
        EXPECT_STREQ(e.what(), "'scan_rate' too high");
    }
    EXPECT_EQ(connected.link.checkJobParameters(job), ErrorObject{});
    connected.simulator.call("job_add", {{"job_id", "job-here-1"}});
    job.setJobId("job-here-1");
    // A job added without a status is reported as RUNNING.
    EXPECT_EQ(connected.link.getJobInfo(job)->status, JobStatusEnum::RUNNING);
    EXPECT_EQ(connected.link.getJobInfoList(true)->size(), 1u);
}

TEST(JobDone, WithoutAPendingStartStillReachesTheJobDoneHandlers)
{
    Connected connected;
    Recorder<std::string> jobDones;
    connected.link.setEventHandler(
        OstrelLinkEventHandler::makeJobDoneEventHandler([&](const JobInfo& info) { jobDones.add(info.job_id); }));
    // The request id was never sent by the link, so no pending start matches it, yet the job-done
    // handler still receives the job id.
    connected.simulator.call(
        "send", {{"text", R"({"type":"JOB_DONE","request_id":"never-sent","job_info":{"job_id":"job-other-1"}})"}});
    ASSERT_TRUE(jobDones.waitFor(1));
    EXPECT_EQ(jobDones.snapshot(), std::vector<std::string>{"job-other-1"});
}

// Handlers registered before and after the connect, and the request timeout, are all checked again
// after each reconnect.
TEST(Connection, HandlersAndTheRequestTimeOutSurviveReconnectsAndAClearedHandlerStaysGone)
{
    WorkstationSimulator simulator;
    OstrelLink link("127.0.0.1", simulator.portText(), 0, "", "");
    Recorder<std::string> heard;
    const auto logHandler = [&](const char* who) {
        return OstrelLinkEventHandler::makeLogMessageEventHandler(
            [&heard, who](LogSeverityEnum, const std::string&, const std::string& text) { heard.add(who + text); });
    };
    const auto before = logHandler("before:");
    link.setEventHandler(before);
    ASSERT_EQ(link.connect(), ErrorObject{});
    const auto during = logHandler("during:");
    link.setEventHandler(during);
    // Applies to every later request, and is later checked through a /job/list that gets no reply.
    link.setRequestTimeout(50);

    const auto logLine = [&](const char* text) {
        simulator.call("send", {{"text", std::string(R"({"type":"EVENT","event":{"type":"MESSAGE_FROM_SERVER",)"
                                                     R"("message":{"severity":"MESSAGE","date_time":"t","message":")") +
                                             text + "\"}}}"}});
    };
    const auto heardNow = [&](std::size_t count) {
        EXPECT_TRUE(heard.waitFor(count));
        auto lines = heard.snapshot();
        // Only the last two lines are sorted, so the check does not depend on the order in which
        // the two handlers run.
        std::sort(lines.end() - 2, lines.end());
        return std::vector<std::string>(lines.end() - 2, lines.end());
    };
    const auto listTimesOut = [&] {
        // no_reply makes the simulator leave the list request unanswered, so the call ends with
        // OPERATION_TIMED_OUT.
        simulator.call("script", {{"do", "/job/list"}, {"no_reply", true}});
        EXPECT_EQ(link.getJobInfoList(false).error(), ErrorFactory::makeError<ErrorCodeEnum::OPERATION_TIMED_OUT>());
    };

    logLine("1");
    EXPECT_EQ(heardNow(2), (std::vector<std::string>{"before:1", "during:1"}));
    listTimesOut();
    // Connecting while already connected is refused with ALREADY_CONNECTED and leaves the session
    // as it is.
    EXPECT_EQ(link.connect(), ErrorFactory::makeError<ErrorCodeEnum::ALREADY_CONNECTED>());

    link.disconnect();
    EXPECT_FALSE(link.isConnected());
    ASSERT_EQ(link.connect(), ErrorObject{});
    logLine("2");
    EXPECT_EQ(heardNow(4), (std::vector<std::string>{"before:2", "during:2"}));
    listTimesOut();

    link.clearEventHandler(before);
    link.disconnect();
    ASSERT_EQ(link.connect(), ErrorObject{});
    logLine("3");
    logLine("4");
    // After "before" is cleared, entries 4 and 5 must both be "during" lines. Any extra entry from
    // the cleared handler would make the slice longer and fail the comparison.
    ASSERT_TRUE(heard.waitFor(6));
    const auto lines = heard.snapshot();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()), (std::vector<std::string>{"during:3", "during:4"}));
}

TEST(Connection, EveryAttemptLeavesItsVerificationResultAndAFailedOneNoSession)
{
    WorkstationSimulator simulator{{.tls = true}};
    // The two flags are combined as uint32 bits: TLS is turned on and the system's CA certificates
    // are left out.
    constexpr auto tlsWithoutSystemTrust = static_cast<std::uint32_t>(OstrelLinkConnectionFlags::USE_SSL) |
                                           static_cast<std::uint32_t>(OstrelLinkConnectionFlags::SSL_DO_NOT_USE_SYSTEM_CAS);
    OstrelLink link("127.0.0.1", simulator.portText(), tlsWithoutSystemTrust, "", "");

    // Nothing trusted yet: the handshake fails and no session is left.
    CapturedStreams diagnostics;
    EXPECT_EQ(link.connect(), ErrorFactory::makeError<ErrorCodeEnum::TLS_HANDSHAKE_FAILED>());
    EXPECT_FALSE(link.isConnected());
    // A failed attempt still leaves a verification result with a non-empty error message.
    EXPECT_FALSE(link.sslGetLastVerificationResult().error_message.empty());

    TlsConfiguration configuration;
    // Trusting the simulator's own CA file is enough for the next handshake to succeed.
    configuration.trusted_ca_files.push_back(std::string(simulator.pki().at("ca").as_string()));
    link.sslSetTlsConfiguration(configuration);
    ASSERT_EQ(link.connect(), ErrorObject{});
    EXPECT_EQ(link.sslGetLastVerificationResult().error_message, "");
    // A successful attempt clears the error message and keeps the peer's certificate chain.
    EXPECT_FALSE(link.sslGetLastVerificationResult().chain.empty());
}

TEST(Connection, AConnectInProgressAnswersStatusQueriesAndEndsWhenCancelled)
{
    // A TLS peer that takes the connection and never answers the handshake.
    SilentListener silent;
    constexpr auto tls = static_cast<std::uint32_t>(OstrelLinkConnectionFlags::USE_SSL) |
                         static_cast<std::uint32_t>(OstrelLinkConnectionFlags::SSL_DO_NOT_USE_SYSTEM_CAS);
    OstrelLink link("127.0.0.1", silent.portText(), tls, "", "");
    // The connect runs on another thread because the silent peer never answers the handshake.
    auto connecting = std::async(std::launch::async, [&] { return link.connect(); });
    ASSERT_TRUE(silent.accept(std::chrono::seconds(5)));

    EXPECT_FALSE(endsWithin(std::chrono::seconds(2), "isConnected during a connect", [&] { return link.isConnected(); }));
    // While the connect is in progress, status queries return at once, and the status reads
    // DISCONNECTED.
    EXPECT_EQ(endsWithin(std::chrono::seconds(2), "getConnectionStatus during a connect",
                         [&] { return link.getConnectionStatus(); }),
              OstrelLinkConnectionStatusEnum::DISCONNECTED);
    endsWithin(std::chrono::seconds(2), "cancelPendingOperations during a connect",
               [&] { link.cancelPendingOperations(); });
    const ErrorObject result = endsWithin(std::chrono::seconds(5), "the cancelled connect", [&] { return connecting.get(); });

    // Cancelling the pending connect ends it with STOPPED_MANUALLY and leaves no connection.
    EXPECT_EQ(result, ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>());
    EXPECT_FALSE(link.isConnected());
}
