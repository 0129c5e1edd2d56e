/*
 * Tests the session's event handlers against a fake world and session, checking them through the
 * strings their callbacks record. Each helper wraps one handler factory with a callback that
 * writes a short text into a caller-owned Calls vector. Factories runs every case through
 * dispatchIncommingJson and compares the recorded strings with the expected ones, where an empty
 * list means the callback must not run. The remaining tests cover registration rules, callbacks
 * that throw, and removal of a job callback while a blocking handler holds the dispatch. Messages
 * given to the fake transport are followed by drain before any result is checked.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "captured_streams.hpp"
#include "fake_transport.hpp"
#include "json_common/jobs/livedataheader.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "ostrel_link_json/jobs/ac/live_data/livedataroweis_json.hpp"
#include "ostrel_link_json/jobs/ac/live_data/livedatawaveseis_json.hpp"
#include "ostrel_link_json/jobs/common/jobinfo.hpp"
#include "support/interruptible_call.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace events_test {

namespace json = boost::json;
using Handler = std::shared_ptr<OstrelLinkEventHandler>;
using Calls = std::vector<std::string>;

namespace {

// Joins the values, each truncated to int and separated by commas, so {1.0, 2.7, -1.5} gives
// "1,2,-1" and an empty vector gives "". The comma test on text works because std::to_string never
// returns an empty string, so text is non-empty after the first value.
std::string joined(const std::vector<double>& values)
{
    std::string text;
    for (double value : values) {
        text += (text.empty() ? "" : ",") + std::to_string(static_cast<int>(value));
    }
    return text;
}

// Each factory with a typed callback that writes down what it was called with.
Handler statusUpdate(Calls& calls)
{
    // Records the status text and the job id, e.g. "RUNNING job-1". The callback captures calls by
    // reference, so it must not run after that vector is gone.
    return OstrelLinkEventHandler::makeJobStatusUpdateEventHandler([&calls](JobStatusEnum status, const JobInfo& info) {
        calls.push_back(std::string(jobStatusToString(status)) + " " + info.job_id);
    });
}

Handler jobLog(Calls& calls)
{
    return OstrelLinkEventHandler::makeJobLogMessageEventHandler(
        [&calls](const std::string& jobId, LogSeverityEnum severity, const std::string& dateTime,
                 const std::string& message) {
            // Severity is recorded as its integer value; the cases expect WARNING as 2,
            // CRITICAL_ERROR as 3 and the unrecognised "INFO" as 0.
            calls.push_back(jobId + " " + std::to_string(static_cast<int>(severity)) + " " + dateTime + " " + message);
        });
}

Handler serverLog(Calls& calls)
{
    return OstrelLinkEventHandler::makeLogMessageEventHandler(
        [&calls](LogSeverityEnum severity, const std::string& dateTime, const std::string& message) {
            // Same form as the job log without the job id, e.g. "3 t2 m".
            calls.push_back(std::to_string(static_cast<int>(severity)) + " " + dateTime + " " + message);
        });
}

Handler jobDone(Calls& calls)
{
    // Records the job id, then the status read from job_info, e.g. "job-1 FINISHED".
    return OstrelLinkEventHandler::makeJobDoneEventHandler(
        [&calls](const JobInfo& info) { calls.push_back(info.job_id + " " + std::string(jobStatusToString(info.status))); });
}

Handler header(Calls& calls)
{
    return OstrelLinkEventHandler::makeLiveDataHeaderEventHandler(
        [&calls](const LiveDataHeader& h, const JobInfo& info) {
            // Records the short measurement type, the column count and the job id, e.g. "CV 2
            // job-1" for the two dimensions t and U.
            calls.push_back(h.measurement_type_short + " " + std::to_string(h.columns.size()) + " " + info.job_id);
        });
}

Handler headerEis(Calls& calls)
{
    return OstrelLinkEventHandler::makeLiveDataHeaderEisEventHandler(
        [&calls](const LiveDataHeaderEis& h, const JobInfo& info) {
            // Counts paths instead of columns; a header lacking its fields records an empty short
            // name and 0, giving " 0 job-1".
            calls.push_back(h.measurement_type_short + " " + std::to_string(h.paths.size()) + " " + info.job_id);
        });
}

Handler rows(Calls& calls)
{
    // Brackets each row, so [[1.0,2.0],[3,4]] is recorded as "[1,2][3,4]" and integers and doubles
    // print alike.
    return OstrelLinkEventHandler::makeLiveDataRowsEventHandler([&calls](const std::vector<std::vector<double>>& r) {
        std::string text;
        for (const auto& row : r) {
            text += "[" + joined(row) + "]";
        }
        calls.push_back(text);
    });
}

Handler rowEis(Calls& calls)
{
    // Records only the meta values of the row, e.g. "100,2".
    return OstrelLinkEventHandler::makeLiveDataRowEisEventHandler(
        [&calls](const LiveDataRowEis& row) { calls.push_back(joined(row.meta)); });
}

Handler waves(Calls& calls)
{
    return OstrelLinkEventHandler::makeLiveDataWaveEventHandler([&calls](const LiveDataWavesEis& w) {
        // Records the offset and the number of path waves, e.g. offset 4 with two fragments gives
        // "4 2".
        calls.push_back(std::to_string(w.offset) + " " + std::to_string(w.paths_waves.size()));
    });
}

Handler finished(Calls& calls)
{
    return OstrelLinkEventHandler::makeLiveDataFinishedEventHandler(
        [&calls](const JobInfo& info) { calls.push_back(info.job_id); });
}

} // namespace

// One table row of Factories, naming the case and pairing a helper with the message it must
// handle.
struct FactoryCase {
    const char* name;
    // Takes the test's Calls vector so the handler it returns writes into it.
    Handler (*make)(Calls&);
    // The type the handler must report through getType.
    EventTypeEnum type;
    // A whole incoming message.
    const char* message;
    // Strings expected in order; an empty list asserts the callback was never called.
    Calls expected;
};

class Factories : public testing::TestWithParam<FactoryCase> {};

// Checks the handler's type, registers it, feeds the message once and compares what was recorded.
TEST_P(Factories, ReadTheirEventAndCallOnlyWhenItHoldsWhatTheyNeed)
{
    const auto& c = GetParam();
    auto world = std::make_shared<FakeWorld>();
    auto session = makeFakeSession(world);
    Calls calls;
    // The handler holds a reference to calls, which is declared before it and outlives the
    // dispatch below.
    const Handler handler = c.make(calls);
    EXPECT_EQ(handler->getType(), c.type);
    session->setEventHandler(handler);
    session->dispatchIncommingJson(c.message);
    EXPECT_EQ(calls, c.expected);
}

// Wraps a body literal by string-literal concatenation, so EVENT(R"({"a":1})") yields
// {"type":"EVENT","event":{"a":1}}; the argument must be a literal. JOB_DONE cases pass whole
// messages without it.
#define EVENT(body) R"({"type":"EVENT","event":)" body "}"

// Per factory, a well-formed case plus malformed ones: job_info given as a string, a message that
// is not an object, empty or non-array data, a lower-case type name, or a missing job_info or
// request_id. All of these expect no call, except the EIS header without its fields, which still
// calls with empty values.
INSTANTIATE_TEST_SUITE_P(
    Cases, Factories,
    testing::Values(
        FactoryCase{"status_update", &statusUpdate, EventTypeEnum::JOB_STATUS_UPDATE,
                    EVENT(R"({"type":"JOB_STATUS_UPDATE","new_status":"RUNNING","job_info":{"job_id":"job-1"}})"),
                    {"RUNNING job-1"}},
        FactoryCase{"status_update_unknown_text", &statusUpdate, EventTypeEnum::JOB_STATUS_UPDATE,
                    EVENT(R"({"type":"JOB_STATUS_UPDATE","new_status":"running","job_info":{"job_id":"job-1"}})"),
                    {"UNKNOWN job-1"}},
        FactoryCase{"status_update_without_job_info", &statusUpdate, EventTypeEnum::JOB_STATUS_UPDATE,
                    EVENT(R"({"type":"JOB_STATUS_UPDATE","new_status":"RUNNING","job_info":"job-1"})"), {}},
        FactoryCase{"job_log", &jobLog, EventTypeEnum::MESSAGE_FROM_JOB,
                    EVENT(R"({"type":"MESSAGE_FROM_JOB","message":{"severity":"WARNING","message":"hot",
                              "job_id":"job-1","date_time":"t1"}})"),
                    {"job-1 2 t1 hot"}},
        FactoryCase{"job_log_unknown_severity_is_debug", &jobLog, EventTypeEnum::MESSAGE_FROM_JOB,
                    EVENT(R"({"type":"MESSAGE_FROM_JOB","message":{"severity":"INFO","message":"m",
                              "job_id":"job-1","date_time":"t1"}})"),
                    {"job-1 0 t1 m"}},
        FactoryCase{"job_log_without_date_time", &jobLog, EventTypeEnum::MESSAGE_FROM_JOB,
                    EVENT(R"({"type":"MESSAGE_FROM_JOB","message":{"severity":"WARNING","message":"m","job_id":"j"}})"),
                    {}},
        FactoryCase{"server_log", &serverLog, EventTypeEnum::MESSAGE_FROM_SERVER,
                    EVENT(R"({"type":"MESSAGE_FROM_SERVER","message":{"severity":"CRITICAL_ERROR","message":"m",
                              "date_time":"t2"}})"),
                    {"3 t2 m"}},
        FactoryCase{"server_log_message_not_object", &serverLog, EventTypeEnum::MESSAGE_FROM_SERVER,
                    EVENT(R"({"type":"MESSAGE_FROM_SERVER","message":"m"})"), {}},
        FactoryCase{"job_done_whole_message", &jobDone, EventTypeEnum::JOB_DONE,
                    R"({"type":"JOB_DONE","request_id":"r","job_info":{"job_id":"job-1","status":"FINISHED"}})",
                    {"job-1 FINISHED"}},
        // Job information that cannot be read whole reaches the handler without the member it cannot read, as
        // the job list gives it.
        FactoryCase{"status_update_meta_not_text", &statusUpdate, EventTypeEnum::JOB_STATUS_UPDATE,
                    EVENT(R"({"type":"JOB_STATUS_UPDATE","new_status":"RUNNING",
                              "job_info":{"job_id":"job-1","job_meta":{"sample":1}}})"),
                    {"RUNNING job-1"}},
        FactoryCase{"job_done_parameters_without_members", &jobDone, EventTypeEnum::JOB_DONE,
                    R"({"type":"JOB_DONE","request_id":"r","job_info":{"job_id":"job-1","status":"FINISHED",
                        "type":"ocv","parameters":{}}})",
                    {"job-1 FINISHED"}},
        FactoryCase{"finished_stop_condition_without_members", &finished, EventTypeEnum::LIVE_DATA_FINISHED,
                    EVENT(R"({"type":"LIVE_DATA_FINISHED","job_info":{"job_id":"job-1",
                              "stop_conditions":[{"type":"max","parameters":{}}]}})"),
                    {"job-1"}},
        FactoryCase{"header_job_meta_not_text", &header, EventTypeEnum::LIVE_DATA_HEADER,
                    EVENT(R"({"type":"LIVE_DATA_HEADER","job_info":{"job_id":"job-1","job_meta":{"a":[]}},"header":{
                              "measurement_type":"Cyclic Voltammetry","measurement_type_short":"CV",
                              "columns":{"dimensions":["t"],"units":["s"]}}})"),
                    {"CV 1 job-1"}},
        FactoryCase{"job_done_without_job_info", &jobDone, EventTypeEnum::JOB_DONE,
                    R"({"type":"JOB_DONE","request_id":"r"})", {}},
        FactoryCase{"job_done_without_request_id", &jobDone, EventTypeEnum::JOB_DONE,
                    R"({"type":"JOB_DONE","job_info":{"job_id":"job-1"}})", {}},
        FactoryCase{"header", &header, EventTypeEnum::LIVE_DATA_HEADER,
                    EVENT(R"({"type":"LIVE_DATA_HEADER","job_info":{"job_id":"job-1"},"header":{
                              "measurement_type":"Cyclic Voltammetry","measurement_type_short":"CV",
                              "columns":{"dimensions":["t","U"],"units":["s","V"]}}})"),
                    {"CV 2 job-1"}},
        FactoryCase{"header_without_job_info", &header, EventTypeEnum::LIVE_DATA_HEADER,
                    EVENT(R"({"type":"LIVE_DATA_HEADER","header":{"measurement_type":"CV",
                              "measurement_type_short":"CV","columns":{"dimensions":[],"units":[]}}})"),
                    {}},
        FactoryCase{"header_eis_empty_when_malformed", &headerEis, EventTypeEnum::LIVE_DATA_HEADER_EIS,
                    EVENT(R"({"type":"LIVE_DATA_HEADER_EIS","header":{"measurement_type":"EIS"},
                              "job_info":{"job_id":"job-1"}})"),
                    {" 0 job-1"}},
        FactoryCase{"header_eis_header_not_object", &headerEis, EventTypeEnum::LIVE_DATA_HEADER_EIS,
                    EVENT(R"({"type":"LIVE_DATA_HEADER_EIS","header":[],"job_info":{"job_id":"job-1"}})"), {}},
        FactoryCase{"rows", &rows, EventTypeEnum::LIVE_DATA_ROWS,
                    EVENT(R"({"type":"LIVE_DATA_ROWS","data":[[1.0,2.0],[3,4]]})"), {"[1,2][3,4]"}},
        FactoryCase{"rows_empty", &rows, EventTypeEnum::LIVE_DATA_ROWS, EVENT(R"({"type":"LIVE_DATA_ROWS","data":[]})"),
                    {}},
        FactoryCase{"rows_not_array", &rows, EventTypeEnum::LIVE_DATA_ROWS,
                    EVENT(R"({"type":"LIVE_DATA_ROWS","data":{"0":[1.0]}})"), {}},
        FactoryCase{"rows_lower_case_type", &rows, EventTypeEnum::LIVE_DATA_ROWS,
                    EVENT(R"({"type":"live_data_rows","data":[[1.0]]})"), {}},
        FactoryCase{"row_eis", &rowEis, EventTypeEnum::LIVE_DATA_ROW_EIS,
                    EVENT(R"({"type":"LIVE_DATA_ROW_EIS","impedances":[],"paths":[],"paths_waves":[],
                              "async_paths":[],"potentiostats":[],"meta":[100,2]})"),
                    {"100,2"}},
        FactoryCase{"row_eis_without_meta_values", &rowEis, EventTypeEnum::LIVE_DATA_ROW_EIS,
                    EVENT(R"({"type":"LIVE_DATA_ROW_EIS","impedances":[],"paths":[],"paths_waves":[],
                              "async_paths":[],"potentiostats":[],"meta":[]})"),
                    {}},
        FactoryCase{"waves", &waves, EventTypeEnum::LIVE_DATA_WAVES,
                    EVENT(R"({"type":"LIVE_DATA_WAVES","offset":4,"full_wave_size":8,"paths_waves":[[1,2],[3,4]]})"),
                    {"4 2"}},
        FactoryCase{"waves_without_fragments", &waves, EventTypeEnum::LIVE_DATA_WAVES,
                    EVENT(R"({"type":"LIVE_DATA_WAVES","offset":4,"paths_waves":[]})"), {}},
        FactoryCase{"live_data_finished", &finished, EventTypeEnum::LIVE_DATA_FINISHED,
                    EVENT(R"({"type":"LIVE_DATA_FINISHED","job_info":{"job_id":"job-1"}})"), {"job-1"}},
        FactoryCase{"live_data_finished_without_job_info", &finished, EventTypeEnum::LIVE_DATA_FINISHED,
                    EVENT(R"({"type":"LIVE_DATA_FINISHED"})"), {}}),
    CaseName());

// Registering the same handler object twice writes one report line to the error stream, and the
// event still reaches the callback only once.
TEST(EventHandlers, ARepeatedRegistrationIsReportedOnceAndRunsOnce)
{
    auto world = std::make_shared<FakeWorld>();
    auto session = makeFakeSession(world);
    Calls calls;
    const Handler handler = finished(calls);
    // Created before the second registration, so its err buffer holds the report that registration
    // writes.
    CapturedStreams streams;
    session->setEventHandler(handler);
    session->setEventHandler(handler);
    session->dispatchIncommingJson(EVENT(R"({"type":"LIVE_DATA_FINISHED","job_info":{"job_id":"job-1"}})"));
    EXPECT_EQ(streams.err.str(), "event handler already set\n");
    EXPECT_EQ(calls, Calls{"job-1"});
}

// Two distinct handler objects from one factory count as separate registrations, so a single event
// records "job-1" twice.
TEST(EventHandlers, TwoHandlersOfOneFactoryBothRunUntilCleared)
{
    auto world = std::make_shared<FakeWorld>();
    auto session = makeFakeSession(world);
    Calls calls;
    const Handler first = finished(calls);
    const Handler second = finished(calls);
    session->setEventHandler(first);
    session->setEventHandler(second);
    const char* event = EVENT(R"({"type":"LIVE_DATA_FINISHED","job_info":{"job_id":"job-1"}})");
    session->dispatchIncommingJson(event);
    EXPECT_EQ(calls, (Calls{"job-1", "job-1"}));

    // After clearing first only second runs, so three calls in all.
    session->clearEventHandler(first);
    session->dispatchIncommingJson(event);
    EXPECT_EQ(calls.size(), 3u);
    session->clearEventHandler(second);
    // Clearing a handler that is already cleared changes nothing; the count stays at three.
    session->clearEventHandler(second);
    session->dispatchIncommingJson(event);
    EXPECT_EQ(calls.size(), 3u);
    // Cleared, it can be registered again without a report.
    CapturedStreams streams;
    // With both cleared, first registers again silently and brings the count to four.
    session->setEventHandler(first);
    session->dispatchIncommingJson(event);
    EXPECT_EQ(calls.size(), 4u);
    EXPECT_EQ(streams.err.str(), "");
}

// Three rows handlers in order: recording, throwing, recording. An unreadable message and a
// throwing callback each must leave the rest running and the connection up.
TEST(EventHandlers, AFailingCallbackCostsOnlyItsOwnCallAndTheConnectionStays)
{
    auto world = std::make_shared<FakeWorld>();
    auto session = makeFakeSession(world);
    // Connects so that the status checked at the end means something; ASSERT stops the test if
    // connect reports an error.
    ASSERT_EQ(session->connect(), ErrorObject{});
    Calls calls;
    session->setEventHandler(rows(calls));
    session->setEventHandler(OstrelLinkEventHandler::makeLiveDataRowsEventHandler(
        [](const std::vector<std::vector<double>>&) { throw std::runtime_error("callback broke"); }));
    const Handler plainRows = rows(calls);
    session->setEventHandler(plainRows);

    CapturedStreams streams;
    auto& transport = world->transport();
    // Unreadable content fails every reader of the event; a throwing callback only itself.
    transport.deliverText(EVENT(R"({"type":"LIVE_DATA_ROWS","data":[["x"]]})"));
    transport.deliverText(EVENT(R"({"type":"LIVE_DATA_ROWS","data":[[1.0]]})"));
    // Handles both delivered messages before the checks.
    transport.drain();

    // The "x" message reaches no callback; the readable one reaches both recording handlers,
    // giving "[1]" twice.
    EXPECT_EQ(calls, (Calls{"[1]", "[1]"}));
    const std::string lines = streams.err.str();
    // Four lines: the three readers each fail on the "x" message, and the throwing callback fails
    // once on the readable one.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4) << lines;
    EXPECT_NE(lines.find("issue handling incomming message callback broke\n"), std::string::npos) << lines;
    EXPECT_EQ(session->getConnectionStatus(), OstrelLinkConnectionStatusEnum::CONNECTED);
}

// A job's callback whose removal a running handler holds up (it holds the
// handler lock), on a thread that is interrupted: the removal returns at once,
// and the callback is called no more, also for the event that waits behind
// the handler; it leaves the tables as that event is dispatched. On each road
// of a callback: a raw one, and one that reads LIVE_DATA_ROWS straight into rows.
struct WithdrawnCallbackCase {
    const char* name;
    EventTypeEnum type;
    const char* event;
    // True selects addLiveDataRowsHandler, which registers a typed rows callback along with the
    // raw one; false registers only the raw callback under type.
    bool rows;
};

class WithdrawnCallbacks : public testing::TestWithParam<WithdrawnCallbackCase> {};

// Blocks a log handler mid-dispatch, queues the target event behind it, then removes the callback
// on an interrupted thread. The removal must return within a second, and neither callback may run
// once the blocked handler is released.
TEST_P(WithdrawnCallbacks, AreCalledNoMoreOnceTheirInterruptedRemovalHasReturned)
{
    const WithdrawnCallbackCase& row = GetParam();
    auto world = std::make_shared<FakeWorld>();
    auto session = makeFakeSession(world);
    ASSERT_EQ(session->connect(), ErrorObject{});
    std::promise<void> entered;
    std::promise<void> release;
    // Shared so the handler lambda can wait on it while release stays with the test.
    const std::shared_future<void> released = release.get_future().share();
    session->setEventHandler(OstrelLinkEventHandler::makeLogMessageEventHandler(
        [&](LogSeverityEnum, const std::string&, const std::string&) {
            entered.set_value();
            released.wait();
        }));
    std::atomic<int> called{0};
    // Held in a shared_ptr so use_count can show whether the session still keeps a copy after
    // removal.
    auto callback = std::make_shared<LinkJsonSession::EventCallback>([&](const json::object&) { ++called; });
    if (row.rows) {
        // Both the raw and the typed callback bump the same counter, so a call through either road
        // fails the final check.
        session->addLiveDataRowsHandler(callback, std::make_shared<LinkJsonSession::LiveDataRowsCallback>(
                                                      [&](const std::vector<std::vector<double>>&) { ++called; }));
    } else {
        session->addEventHandler(row.type, callback);
    }
    auto& transport = world->transport();
    transport.deliverText(EVENT(R"({"type":"MESSAGE_FROM_SERVER","message":{"severity":"MESSAGE",)"
                                R"("date_time":"2026-01-01T00:00:00+00:00","message":"slow"}})"));
    transport.deliverText(row.event);
    // Waits until the log handler is running and blocked; without this the removal could finish
    // before anything holds it up, and the held-up path would go untested.
    entered.get_future().wait();

    // The lambda captures callback by reference, so it adds no count of its own to the check at
    // the end.
    InterruptibleCall<bool> removal([&] {
        session->removeEventHandler(row.type, callback);
        return true;
    });
    removal.interrupt();
    // Polls every millisecond for up to one second; a removal that waits on the blocked handler is
    // still running at the bound and fails the expectation.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (removal.running() && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(removal.running()) << "the removal waited for the running handler";
    // Lets the log handler return so the queued target event can be dispatched.
    release.set_value();
    EXPECT_TRUE(removal.ended());
    transport.drain();
    EXPECT_EQ(called, 0);
    // A count of one means only this local pointer remains and the session's tables dropped their
    // copy.
    EXPECT_EQ(callback.use_count(), 1) << "the callback is still in the tables";
}

// One case per road: a raw LIVE_DATA_FINISHED callback, and LIVE_DATA_ROWS read into rows of one
// value.
INSTANTIATE_TEST_SUITE_P(
    Roads, WithdrawnCallbacks,
    testing::Values(WithdrawnCallbackCase{"raw", EventTypeEnum::LIVE_DATA_FINISHED,
                                          EVENT(R"({"type":"LIVE_DATA_FINISHED","job_info":{"job_id":"job-1"}})"),
                                          false},
                    WithdrawnCallbackCase{"rows", EventTypeEnum::LIVE_DATA_ROWS,
                                          EVENT(R"({"type":"LIVE_DATA_ROWS","data":[[1.0]]})"), true}),
    CaseName());

} // namespace events_test
