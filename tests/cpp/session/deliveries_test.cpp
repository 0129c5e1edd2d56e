// Event handlers, a run's end and the status callback run on the session's
// delivery thread, in the order their messages came, while the transport's
// thread goes on: a reply, a download's bytes and the failure of a request on
// a lost connection reach their call while a handler runs, and a run's end,
// or a loss, reaches the run's wait only after the handlers of the events
// that came before it.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "held_handler_connection.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "ostrel_link_json/jobs/livedatafeatures.hpp"
#include "scripted_session.hpp"
#include "support/error_object_print.hpp"
#include "support/interruptible_call.hpp"
#include "support/process_memory.hpp"

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

using ::PrintTo;

// The held-handler connection with its log handler holding from the start.
struct HeldHandler : HeldHandlerConnection {
    explicit HeldHandler(std::chrono::seconds hangGuard = ScriptedSession::HANG_GUARD) : HeldHandlerConnection(hangGuard)
    {
        hold();
    }
};

constexpr const char* statusReply = R"({"type":"REPLY","request_id":"","status":"SUCCESS",
    "workstation_status":{"uptime":1,"busy":false,"last_dc_calibration":""}})";
constexpr const char* downloadReply = R"({"type":"REPLY","request_id":"","status":"SUCCESS"})";
constexpr const char* jobDone = R"({"type":"JOB_DONE","request_id":"start-1",
    "job_info":{"job_id":"job-12345","status":"FINISHED","status_detail":"RUN_TO_COMPLETION"}})";

// A call made while the handler holds, and the error it ends with.
struct WhileHeldCase {
    const char* name;
    std::function<void(HeldHandler&)> prepare;
    std::function<ErrorObject(LinkJsonSession&)> call;
    // What ends the call once it waits, if its answer does not.
    std::function<void(HeldHandler&)> end;
    ErrorObject expected;
};

class CallWhileAHandlerRuns : public testing::TestWithParam<WhileHeldCase> {};

TEST_P(CallWhileAHandlerRuns, GetsItsAnswerWithoutWaitingForTheHandler)
{
    const auto& c = GetParam();
    HeldHandler held;
    c.prepare(held);
    auto calling = std::async(std::launch::async, [&] { return c.call(*held.s.session); });
    ASSERT_TRUE(becomesTrueWithin(5s, [&] { return held.s.replies.requests.size() == 1; }));
    c.end(held);
    EXPECT_EQ(resultWithin(calling, *held.s.session), c.expected);
    // Still held: nothing of the call waited for it.
    EXPECT_EQ(held.notedNow(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallWhileAHandlerRuns,
    testing::Values(
        WhileHeldCase{"a_reply", [](HeldHandler& h) { h.s.replies.answer("/status", statusReply); },
                      [](LinkJsonSession& s) {
                          const auto status = s.getWorkstationStatus();
                          return status ? ErrorObject{} : status.error();
                      },
                      [](HeldHandler&) {}, ErrorObject{}},
        WhileHeldCase{"a_downloads_bytes",
                      [](HeldHandler& h) { h.s.replies.answer("/WAVE/download", downloadReply, {"bytes"}); },
                      [](LinkJsonSession& s) {
                          Resource resource = Resource::fromId(ResourceTypeEnum::WAVE, "res-1");
                          resource.size = 5;
                          std::string bytes;
                          return s.retrieveFullResource(resource, bytes, 0);
                      },
                      [](HeldHandler&) {}, ErrorObject{}},
        WhileHeldCase{"the_failure_of_a_request_on_a_lost_connection", [](HeldHandler&) {},
                      [](LinkJsonSession& s) {
                          const auto status = s.getWorkstationStatus();
                          return status ? ErrorObject{} : status.error();
                      },
                      [](HeldHandler& h) { h.s.transport().loseConnection(); },
                      ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>()}),
    CaseName());

// A job adds its live-data listeners before its start leaves: the addition
// waits for no handler, and the listeners hear the events that come after it.
TEST(ListenersAddedWhileAHandlerRuns, AreAddedAtOnceAndHearTheEventsAfterThem)
{
    HeldHandler held;
    Recorder<std::int32_t> heard;
    DcMeasurementJobFeatures features({[&](const DcLiveDataEvent& event) { heard.add(event.kind); }});
    auto adding = std::async(std::launch::async, [&] { features.setEventHandlers(*held.s.session); });
    const auto added = adding.wait_for(2s);
    held.s.transport().deliverText(R"({"type":"EVENT","event":{"type":"LIVE_DATA_FINISHED"}})");
    held.release();
    adding.get();
    EXPECT_EQ(added, std::future_status::ready);
    held.s.transport().drain();
    EXPECT_EQ(heard.snapshot(), std::vector<std::int32_t>{DcLiveDataEvent::FINISHED});
    features.removeEventHandlers(*held.s.session);
}

// What comes behind the held handler, after the run's events.
struct RunEndCase {
    const char* name;
    std::function<void(FakeTransport&)> after;
    // The run's job status, and what was noted by the time its wait ended.
    std::string status;
    std::vector<std::string> noted;
};

class RunEndBehindEvents : public testing::TestWithParam<RunEndCase> {};

TEST_P(RunEndBehindEvents, ReachesTheRunsWaitAfterTheirHandlers)
{
    const auto& c = GetParam();
    HeldHandler held;
    held.addRun();
    auto ended = held.ended.get_future();
    held.s.transport().deliverText(logEvent("row 1"));
    held.s.transport().deliverText(logEvent("row 2"));
    c.after(held.s.transport());
    EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout);
    held.release();
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    const auto end = ended.get();
    EXPECT_EQ(end.status, c.status);
    EXPECT_EQ(end.noted, c.noted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunEndBehindEvents,
    testing::Values(
        RunEndCase{"its_job_done", [](FakeTransport& t) { t.deliverText(jobDone); }, "FINISHED",
                   {"hold", "row 1", "row 2"}},
        RunEndCase{"a_loss", [](FakeTransport& t) { t.loseConnection(); }, "FAILED", {"hold", "row 1", "row 2"}},
        // The job's end came before the loss: the run ends with it.
        RunEndCase{"its_job_done_and_then_a_loss",
                   [](FakeTransport& t) {
                       t.deliverText(jobDone);
                       t.loseConnection();
                   },
                   "FINISHED", {"hold", "row 1", "row 2"}}),
    CaseName());

// Whether the status callback is replaced once the loss has come, before the handler lets it through.
struct LossHeardCase {
    const char* name;
    bool replaced;
    // What the first callback and the handlers noted, and what the second callback heard.
    std::vector<std::string> noted;
    std::vector<std::string> heardBySecond;
};

class LossBehindEvents : public testing::TestWithParam<LossHeardCase> {};

TEST_P(LossBehindEvents, ReachesTheStatusCallbackSetAsItCameAfterTheEventsBeforeIt)
{
    const auto& c = GetParam();
    HeldHandler held;
    std::promise<void> requestEnded;
    held.s.session->sendRequestAsync(json::object{{"do", "/status"}},
                                     [&](const json::object&) { requestEnded.set_value(); });
    held.s.transport().deliverText(logEvent("row 1"));
    held.s.transport().loseConnection();
    // The loss has come: the request ended with it, the handler still held.
    ASSERT_EQ(requestEnded.get_future().wait_for(5s), std::future_status::ready);
    Recorder<std::string> second;
    if (c.replaced) {
        held.s.session->setConnectionStatusCallback([&](OstrelLinkConnectionStatusEnum) { second.add("heard"); });
    }
    held.release();
    held.s.transport().drain();
    EXPECT_EQ(held.notedNow(), c.noted);
    EXPECT_EQ(second.snapshot(), c.heardBySecond);
}

INSTANTIATE_TEST_SUITE_P(Cases, LossBehindEvents,
                         testing::Values(LossHeardCase{"kept", false, {"hold", "row 1", "DISCONNECTED"}, {}},
                                         LossHeardCase{"replaced_after_it_came", true, {"hold", "row 1"}, {}}),
                         CaseName());

// Live rows that hold an escape must be parsed to be told from a reply; what
// waits for a held handler is weighed by what it holds, not by a text that its
// document outweighs many times: 4 MiB of such rows wait as about their text
// (their documents weighed some 50 MiB). Parsed twice, as they come and in
// their turn, they take the test 2 s of processor time unoptimised: its guard
// against a hang allows for them on a loaded machine.
TEST(EventsParsedToBeToldFromAReply, WaitBehindAHeldHandlerAsTheirText)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime shadows every byte held, and reads 16 MiB slower than the test's bound";
#endif
    HeldHandler held(std::chrono::seconds(30));
    std::string row = "[1,2,3,4,5,6,7,8,9,0]";
    std::string rows = row;
    while (rows.size() < (256u << 10)) {
        rows += "," + row;
    }
    const std::string event =
        R"({"type":"EVENT","event":{"type":"LIVE_DATA_ROWS","note":"a\tb","data":[)" + rows + "]}}";
    held.s.transport().settle();
    const std::size_t before = processMemory("VmRSS");
    for (int i = 0; i < 16; ++i) {
        held.s.transport().deliverText(event);
    }
    held.s.transport().settle();
    const std::size_t grown = processMemory("VmRSS") - std::min(before, processMemory("VmRSS"));
    EXPECT_LT(grown, std::size_t{16} << 20) << "4 MiB of text held " << (grown >> 20) << " MiB";
    held.release();
    held.s.transport().drain();
    EXPECT_EQ(held.notedNow(), std::vector<std::string>{"hold"});
}

} // namespace
