// An OstrelLinkExc destroyed while a call of another thread waits, or while a
// handler of the connection runs: the call that the destruction ends, and the
// handler it waits for, still find the suppressed codes in place. Run under
// AddressSanitizer, which sees a read of what the destruction freed.

#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "link_fixture.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "ostrel_link_json/ostrellinkexc.hpp"
#include "support/ends_within.hpp"
#include "support/test_job.hpp"
#include "support/workstation_simulator.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace exc_destruction_test {

namespace json = boost::json;
using LinkTest::object;
using namespace std::chrono_literals;

namespace {

// Far above what a loaded machine takes for a step; a wait that reaches it has failed.
constexpr auto bound = 10s;

// A connected OstrelLinkExc whose status query the workstation never answers,
// and a job of its that the workstation holds.
struct Doomed {
    Doomed()
    {
        link->setRequestTimeout(0);
        EXPECT_EQ(link->connect(), ErrorObject{});
        simulator.call("script", {{"do", "/status"}, {"no_reply", true}});
        simulator.call("job_plan", {{"steps", object(R"({"s":[{"status":"RUNNING"},{"hold":true}]})").at("s")}});
    }

    // The thread's call that waits until the destruction ends it, started where the workstation has it.
    template <class Call>
    std::future<ErrorObject> waiting(std::string_view path, Call call)
    {
        auto running = std::async(std::launch::async, call);
        LinkTest::requestsTo(simulator, path, 1);
        return running;
    }

    WorkstationSimulator simulator;
    TestJob job;
    std::unique_ptr<OstrelLinkExc> link = std::make_unique<OstrelLinkExc>("127.0.0.1", simulator.portText(), 0, "", "");
};

// The query of the base class, which the destruction ends: it touches nothing of OstrelLinkExc.
ErrorObject statusQuery(OstrelLinkExc& link)
{
    const auto status = link.OstrelLink::getWorkstationStatus();
    return status ? ErrorObject{} : status.error();
}

// doJob waits for the held job on a thread of its own; it finds how the run ended.
std::future<std::string> jobRunOnAnotherThread(Doomed& d)
{
    OstrelLinkExc* link = d.link.get();
    auto running = d.waiting("/job/start", [link, &d] { return link->doJob(d.job); });
    return std::async(std::launch::async, [running = std::move(running)]() mutable {
        try {
            return std::string(errorCodeName(running.get().code));
        } catch (const OstrelLinkException& e) {
            return "thrown " + std::string(errorCodeName(e.getErrorObject().code));
        }
    });
}

// A log handler runs as the destruction begins and, once the destruction has
// ended another thread's query, does `then` with the query's error and the
// promise of what it found.
std::future<std::string> eventHandlerThatRuns(
    Doomed& d, std::function<void(OstrelLinkExc&, ErrorCodeEnum stopped, std::promise<std::string>&)> then)
{
    OstrelLinkExc* link = d.link.get();
    const std::shared_future<ErrorObject> stopped =
        d.waiting("/status", [link] { return statusQuery(*link); }).share();
    auto asked = std::make_shared<std::promise<std::string>>();
    auto entered = std::make_shared<std::promise<void>>();
    link->setEventHandler(OstrelLinkEventHandler::makeLogMessageEventHandler(
        [link, stopped, asked, entered, then](LogSeverityEnum, const std::string&, const std::string&) {
            entered->set_value();
            if (stopped.wait_for(bound) != std::future_status::ready) {
                asked->set_value("the query was not ended");
                return;
            }
            then(*link, stopped.get().code, *asked);
        }));
    const json::object message{{"severity", "MESSAGE"}, {"message", "runs"}, {"date_time", "t"}};
    d.simulator.call("send", {{"text", json::serialize(json::object{
                                           {"type", "EVENT"},
                                           {"event", {{"type", "MESSAGE_FROM_SERVER"}, {"message", message}}}})}});
    EXPECT_EQ(entered->get_future().wait_for(bound), std::future_status::ready) << "the handler did not run";
    return asked->get_future();
}

// The handler asks whether STOPPED_MANUALLY is suppressed.
std::future<std::string> eventHandlerThatAsks(Doomed& d)
{
    return eventHandlerThatRuns(d, [](OstrelLinkExc& link, ErrorCodeEnum stopped, std::promise<std::string>& asked) {
        const bool suppressed = link.isDoJobExceptionSuppressed(ErrorCodeEnum::STOPPED_MANUALLY);
        asked.set_value(std::string(errorCodeName(stopped)) + (suppressed ? ", suppressed" : ", thrown"));
    });
}

// The handler changes the suppressed codes and then lets the exception of a
// call of the ending connection leave it.
std::future<std::string> eventHandlerThatThrows(Doomed& d)
{
    return eventHandlerThatRuns(d, [](OstrelLinkExc& link, ErrorCodeEnum, std::promise<std::string>& asked) {
        link.enableDoJobException(ErrorCodeEnum::STOPPED_MANUALLY);
        link.suppressDoJobException(ErrorCodeEnum::STOPPED_MANUALLY);
        try {
            static_cast<void>(link.getWorkstationInfo());
            asked.set_value("answered");
        } catch (const OstrelLinkException& e) {
            asked.set_value("thrown " + std::string(errorCodeName(e.getErrorObject().code)));
            throw;
        }
    });
}

} // namespace

struct DestructionCase {
    const char* name;
    // What runs on the connection as the destruction begins; what it found,
    // given once the destruction has returned.
    std::function<std::future<std::string>(Doomed&)> meanwhile;
    std::string found;
};

class DestroyedExc : public testing::TestWithParam<DestructionCase> {};

TEST_P(DestroyedExc, KeepsTheSuppressedCodesForWhatRunsUntilTheConnectionHasEnded)
{
    Doomed doomed;
    auto found = GetParam().meanwhile(doomed);
    endsWithin(std::chrono::duration_cast<std::chrono::milliseconds>(bound), "the destruction",
               [&] { doomed.link.reset(); });
    ASSERT_EQ(found.wait_for(bound), std::future_status::ready);
    EXPECT_EQ(found.get(), GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DestroyedExc,
    testing::Values(
        // Stopped by the destruction: returned, as a suppressed code, not thrown.
        DestructionCase{"a_job_run_on_another_thread", jobRunOnAnotherThread, "STOPPED_MANUALLY"},
        DestructionCase{"an_event_handler_that_runs", eventHandlerThatAsks, "STOPPED_MANUALLY, suppressed"},
        DestructionCase{"an_event_handler_that_throws", eventHandlerThatThrows, "thrown CONNECTION_NOT_ESTABLISHED"}),
    CaseName());

} // namespace exc_destruction_test
