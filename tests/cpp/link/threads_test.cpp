// One OstrelLink shared by threads: every call from a second thread while a job
// waits on the first, the same calls made inside an event handler of the
// connection or of another, many callers at once, calls while connect or
// disconnect runs, and the calls that do not wait made inside callbacks. Run
// under ThreadSanitizer too.

#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "link_fixture.hpp"
#include "ostrel_link_json/call_interruption.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "ostrel_link_json/mev/datasets/dataset.hpp"
#include "ostrel_link_json/ostrellinkexc.hpp"
#include "session/recorder.hpp"
#include "support/ends_within.hpp"
#include "support/interruptible_call.hpp"
#include "support/silent_listener.hpp"
#include "support/temporary_directory.hpp"
#include "support/test_job.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace threads_test {

namespace json = boost::json;
using LinkTest::object;
using LinkTest::resultWithin;
using namespace std::chrono_literals;

namespace {

// A call made while another thread waits must end within this; the wait itself lasts until the test ends it.
constexpr auto bound = 1500ms;

std::string nameOf(const ErrorObject& error)
{
    return std::string(errorCodeName(error.code));
}

template <class T>
std::string nameOf(const std::expected<T, ErrorObject>& result)
{
    return result ? "value" : nameOf(result.error());
}

// A connected OstrelLinkExc whose job the workstation holds once hold() has run,
// with doJob waiting on a thread of its own.
struct HeldJob {
    HeldJob()
    {
        link.setEventHandler(OstrelLinkEventHandler::makeJobStatusUpdateEventHandler(
            [this](JobStatusEnum status, const JobInfo&) {
                if (status == JobStatusEnum::RUNNING) {
                    running.add(1);
                }
            }));
        EXPECT_EQ(link.connect(), ErrorObject{});
    }
    ~HeldJob()
    {
        if (run.valid()) {
            end();
        }
    }

    void hold()
    {
        simulator.call("job_plan", {{"steps", object(R"({"s":[{"status":"RUNNING"},{"hold":true}]})").at("s")}});
        run = std::async(std::launch::async, [this] {
            try {
                return link.doJob(job);
            } catch (const OstrelLinkException& e) {
                return e.getErrorObject();
            }
        });
        // The start reply comes before the status event: the job knows its id from now on.
        EXPECT_TRUE(running.waitFor(1));
    }

    // How the held job ended; released by the workstation unless something else ends it.
    ErrorCodeEnum end(bool release = true)
    {
        if (release && run.wait_for(0s) != std::future_status::ready) {
            simulator.call("job_release", {{"job_id", job.lastJobInfoCopy().job_id}});
        }
        return resultWithin(run, link).code;
    }

    WorkstationSimulator simulator;
    TemporaryDirectory directory;
    // Heard by the link's handler, which may run until the link is gone.
    Recorder<int> running;
    OstrelLinkExc link{"127.0.0.1", simulator.portText(), 0, "", ""};
    TestJob job;
    std::future<ErrorObject> run;
    // What a case prepared before the job was held.
    TestJob finished;
    Resource stored;
    std::unique_ptr<OstrelLink> other;
};

// Every outcome as text: a value, or the name of the error code thrown.
std::string outcomeOf(const std::function<std::string()>& call)
{
    try {
        return call();
    } catch (const OstrelLinkException& e) {
        return nameOf(e.getErrorObject());
    }
}

void withFinishedJob(HeldJob& h)
{
    h.simulator.call("job_plan", {{"result_rows", 7}});
    EXPECT_EQ(h.link.doJob(h.finished), ErrorObject{});
}

void withResource(HeldJob& h)
{
    h.stored = *h.link.createResource(ResourceTypeEnum::WAVE, "stored");
    const std::string bytes = "stored bytes";
    EXPECT_EQ(h.link.appendToResource(h.stored, std::vector<std::uint8_t>(bytes.begin(), bytes.end())), ErrorObject{});
}

void withAnotherConnection(HeldJob& h)
{
    h.other = std::make_unique<OstrelLink>("127.0.0.1", h.simulator.portText(), 0, "", "");
    EXPECT_EQ(h.other->connect(), ErrorObject{});
}

std::string text(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

std::string retrieved(HeldJob& h, const Resource& resource)
{
    std::vector<std::uint8_t> bytes;
    const ErrorObject error = h.link.retrieveResource(resource, bytes, 0, 0);
    return error.code == ErrorCodeEnum::NONE ? text(bytes) : nameOf(error);
}

std::string fileResource(HeldJob& h)
{
    const auto path = h.directory.path / "upload.bin";
    std::ofstream(path) << "from a file";
    return retrieved(h, *h.link.createResourceFromFile(ResourceTypeEnum::WAVE, path, "uploaded"));
}

std::string downloaded(HeldJob& h)
{
    const auto path = h.directory.path / "download.bin";
    const ErrorObject error = h.link.downloadResourceToFile(h.stored, path);
    std::ifstream file(path);
    std::string content;
    std::getline(file, content);
    return nameOf(error) + " " + content;
}

std::string settingsUpdate(HeldJob& h)
{
    SettingsSet settings;
    settings["display_brightness"].assignInt(70);
    h.link.updateSettings(settings);
    return settings["display_brightness"].successfullyUpdated() ? "updated" : "not updated";
}

std::string heldJobListed(HeldJob& h)
{
    const auto jobs = h.link.getJobInfoList(true);
    const std::string id = h.job.lastJobInfoCopy().job_id;
    for (const JobInfo& info : *jobs) {
        if (info.job_id == id && info.status == JobStatusEnum::RUNNING) {
            return "listed";
        }
    }
    return "missing";
}

std::string flagsSetAndCleared(OstrelLink& link)
{
    link.setFlag(4);
    const bool set = link.testFlag(4);
    link.clearFlag(4);
    return std::string(set ? "set" : "not set") + (link.testFlag(4) ? " set" : " cleared");
}

std::string handlerSetAndCleared(OstrelLink& link)
{
    const auto handler = OstrelLinkEventHandler::makeLogMessageEventHandler(
        [](LogSeverityEnum, const std::string&, const std::string&) {});
    link.setEventHandler(handler);
    link.clearEventHandler(handler);
    return "done";
}

std::string suppression(OstrelLinkExc& link)
{
    link.suppressDoJobException(ErrorCodeEnum::OPERATION_TIMED_OUT);
    const bool suppressed = link.isDoJobExceptionSuppressed(ErrorCodeEnum::OPERATION_TIMED_OUT);
    link.enableDoJobException(ErrorCodeEnum::OPERATION_TIMED_OUT);
    return std::string(suppressed ? "suppressed" : "thrown") +
           (link.isDoJobExceptionSuppressed(ErrorCodeEnum::OPERATION_TIMED_OUT) ? " suppressed" : " thrown");
}

} // namespace

struct SecondThreadCase {
    const char* name;
    std::function<std::string(HeldJob&)> call;
    std::string expected;
    std::function<void(HeldJob&)> prepare = {};
    // How the held job ends.
    ErrorCodeEnum held = ErrorCodeEnum::NONE;
};

class SecondThread : public testing::TestWithParam<SecondThreadCase> {};

TEST_P(SecondThread, IsAnsweredWhileAJobWaitsOnTheFirst)
{
    const auto& c = GetParam();
    HeldJob h;
    if (c.prepare) {
        c.prepare(h);
    }
    h.hold();

    const auto started = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, [&] { return outcomeOf([&] { return c.call(h); }); });
    const bool answered = call.wait_for(bound) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the call waited for the held job";
    const ErrorCodeEnum held = h.end(!answered || c.held == ErrorCodeEnum::NONE);
    EXPECT_EQ(call.get(), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, bound + 1s);
    EXPECT_EQ(errorCodeName(held), errorCodeName(c.held));
}

namespace {

const std::vector<SecondThreadCase> secondThreadCases{
        // Calls that wait for the workstation.
        SecondThreadCase{"workstation_status", [](HeldJob& h) { return nameOf(h.link.getWorkstationStatus()); },
                         "value"},
        SecondThreadCase{"workstation_info", [](HeldJob& h) { return nameOf(h.link.getWorkstationInfo()); }, "value"},
        SecondThreadCase{"settings",
                         [](HeldJob& h) {
                             return std::to_string((*h.link.getSettings())["display_brightness"].getIntValue());
                         },
                         "80"},
        SecondThreadCase{"settings_update", settingsUpdate, "updated"},
        SecondThreadCase{"job_list", heldJobListed, "listed"},
        SecondThreadCase{"job_info_of_the_held_job",
                         [](HeldJob& h) { return std::string(jobStatusToString(h.link.getJobInfo(h.job)->status)); },
                         "RUNNING"},
        SecondThreadCase{"another_job",
                         [](HeldJob& h) {
                             TestJob another;
                             return nameOf(h.link.doJob(another));
                         },
                         "NONE"},
        SecondThreadCase{"wait_for_a_finished_job", [](HeldJob& h) { return nameOf(h.link.waitForJobToFinish(h.finished)); },
                         "NONE", withFinishedJob},
        SecondThreadCase{"result_data",
                         [](HeldJob& h) { return std::to_string((*h.link.getJobResultData(h.finished))->getRowCount()); },
                         "7", withFinishedJob},
        SecondThreadCase{"job_parameters",
                         [](HeldJob& h) {
                             TestJob checked;
                             return nameOf(h.link.checkJobParameters(checked));
                         },
                         "NONE"},
        SecondThreadCase{"identity", [](HeldJob& h) { return nameOf(h.link.id(2000)); }, "value"},
        SecondThreadCase{"own_connection", [](HeldJob& h) { return nameOf(h.link.getOwnConnectionInfo()); }, "value"},
        SecondThreadCase{"connection_list",
                         [](HeldJob& h) { return std::to_string(h.link.getEcwConnectionList()->size()); }, "2",
                         withAnotherConnection},
        SecondThreadCase{"drop_connection",
                         [](HeldJob& h) {
                             return nameOf(h.link.dropEcwConnection(*h.other->getOwnConnectionInfo()));
                         },
                         "NONE", withAnotherConnection},
        SecondThreadCase{"create_resource",
                         [](HeldJob& h) { return h.link.createResource(ResourceTypeEnum::WAVE, "made")->getName(); },
                         "made"},
        SecondThreadCase{"create_resource_from_file", fileResource, "from a file"},
        SecondThreadCase{"append_to_resource",
                         [](HeldJob& h) {
                             return nameOf(h.link.appendToResource(h.stored, std::vector<std::uint8_t>{'!'}));
                         },
                         "NONE", withResource},
        SecondThreadCase{"retrieve_resource", [](HeldJob& h) { return retrieved(h, h.stored); }, "stored bytes",
                         withResource},
        SecondThreadCase{"retrieve_full_resource",
                         [](HeldJob& h) {
                             std::string bytes;
                             const ErrorObject error = h.link.retrieveFullResource(h.stored, bytes, 0);
                             return nameOf(error) + " " + bytes;
                         },
                         "NONE stored bytes", withResource},
        SecondThreadCase{"download_resource", downloaded, "NONE stored bytes", withResource},
        SecondThreadCase{"delete_resource", [](HeldJob& h) { return nameOf(h.link.deleteResource(h.stored)); }, "NONE",
                         withResource},
        SecondThreadCase{"available_resources",
                         [](HeldJob& h) { return std::to_string(h.link.getAvailableResources(ResourceTypeEnum::WAVE)->size()); },
                         "1", withResource},
        SecondThreadCase{"updated_resource_info",
                         [](HeldJob& h) {
                             Resource handle = Resource::fromId(ResourceTypeEnum::WAVE, h.stored.getId());
                             return nameOf(h.link.getUpdatedResourceInfo(handle)) + " " + handle.getName();
                         },
                         "NONE stored", withResource},
        // Calls that do not wait.
        SecondThreadCase{"flags", [](HeldJob& h) { return flagsSetAndCleared(h.link); }, "set cleared"},
        SecondThreadCase{"request_timeout",
                         [](HeldJob& h) {
                             h.link.setRequestTimeout(2000);
                             return "done";
                         },
                         "done"},
        SecondThreadCase{"destination_host_and_credentials",
                         [](HeldJob& h) {
                             h.link.setDestinationHost("127.0.0.1", h.simulator.portText());
                             h.link.setHttpAuthenticationInfo("user", "secret");
                             return "done";
                         },
                         "done"},
        SecondThreadCase{"tls_configuration",
                         [](HeldJob& h) {
                             h.link.sslSetTlsConfiguration(TlsConfiguration{});
                             return h.link.sslGetLastVerificationResult().error_message;
                         },
                         ""},
        SecondThreadCase{"event_handler", [](HeldJob& h) { return handlerSetAndCleared(h.link); }, "done"},
        SecondThreadCase{"status_callback",
                         [](HeldJob& h) {
                             h.link.setConnectionStatusCallback([](OstrelLinkConnectionStatusEnum) {});
                             return "done";
                         },
                         "done"},
        SecondThreadCase{"exception_suppression", [](HeldJob& h) { return suppression(h.link); },
                         "suppressed thrown"},
        SecondThreadCase{"connection_status",
                         [](HeldJob& h) { return std::string(h.link.isConnected() ? "connected" : "not connected"); },
                         "connected"},
        SecondThreadCase{"connect", [](HeldJob& h) { return nameOf(h.link.connect()); }, "ALREADY_CONNECTED"},
        SecondThreadCase{"stop",
                         [](HeldJob& h) {
                             h.link.sendStop(QueueStopModeEnum::QUEUE_STOP_MODE_FLUSH);
                             return "done";
                         },
                         "done", {}, ErrorCodeEnum::STOPPED_MANUALLY},
        SecondThreadCase{"cancel",
                         [](HeldJob& h) {
                             h.link.cancelPendingOperations();
                             return "done";
                         },
                         "done", {}, ErrorCodeEnum::STOPPED_MANUALLY},
        SecondThreadCase{"disconnect",
                         [](HeldJob& h) {
                             h.link.disconnect();
                             return nameOf(h.link.getWorkstationStatus());
                         },
                         // Stopped by the caller's own disconnect, not closed by the workstation.
                         "CONNECTION_NOT_ESTABLISHED", {}, ErrorCodeEnum::STOPPED_MANUALLY}};

} // namespace

INSTANTIATE_TEST_SUITE_P(Cases, SecondThread, testing::ValuesIn(secondThreadCases), CaseName());

namespace {

// Connect, disconnect and the registrations wait for a callback's thread: they must not be made inside a handler.
constexpr const char* notInAHandler[] = {"event_handler", "status_callback", "connect", "disconnect"};

std::vector<SecondThreadCase> casesInAHandler()
{
    std::vector<SecondThreadCase> cases;
    std::ranges::copy_if(secondThreadCases, std::back_inserter(cases), [](const SecondThreadCase& c) {
        return std::ranges::none_of(notInAHandler, [&](std::string_view name) { return name == c.name; });
    });
    return cases;
}

// The log message that has a handler make the call.
constexpr const char* logMessage = R"({"type":"EVENT","event":{"type":"MESSAGE_FROM_SERVER","message":{)"
                                   R"("severity":"MESSAGE","message":"hot","date_time":"2026-05-09 07:35:25"}}})";

} // namespace

// The same calls made inside an event handler while the job waits, in a handler of the call's own connection and
// in one of another connection to another workstation: answered as from the plain thread, but a job run of the
// own connection, whose end would come behind the handler (a wait for a job whose end has come is answered).
class InsideAHandler : public testing::TestWithParam<SecondThreadCase> {};

TEST_P(InsideAHandler, IsAnsweredAsFromAPlainThread)
{
    const auto& c = GetParam();
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "own connection's handler" : "another connection's handler");
        std::promise<std::pair<std::string, std::chrono::steady_clock::duration>> made;
        HeldJob h;
        if (c.prepare) {
            c.prepare(h);
        }
        h.hold();
        WorkstationSimulator anotherWorkstation;
        OstrelLink another("127.0.0.1", anotherWorkstation.portText(), 0, "", "");
        ASSERT_EQ(another.connect(), ErrorObject{});
        (own ? static_cast<OstrelLink&>(h.link) : another)
            .setEventHandler(OstrelLinkEventHandler::makeLogMessageEventHandler(
                [&](LogSeverityEnum, const std::string&, const std::string&) {
                    const auto began = std::chrono::steady_clock::now();
                    std::string outcome = outcomeOf([&] { return c.call(h); });
                    made.set_value({std::move(outcome), std::chrono::steady_clock::now() - began});
                }));
        // Each link is its workstation's first connection.
        (own ? h.simulator : anotherWorkstation).call("send", {{"text", logMessage}, {"connection", 0}});
        auto result = made.get_future();
        if (result.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "the call inside the handler did not end";
            h.link.cancelPendingOperations();
        }
        const auto [outcome, took] = result.get();
        const std::string expected = own && std::string_view(c.name) == "another_job" ? "INVALID_PARAMETER" : c.expected;
        const bool endedByTheCall = expected == c.expected && c.held != ErrorCodeEnum::NONE;
        const ErrorCodeEnum held = h.end(!endedByTheCall);
        another.disconnect();
        EXPECT_EQ(outcome, expected);
        EXPECT_LT(took, bound);
        EXPECT_EQ(errorCodeName(held), errorCodeName(endedByTheCall ? c.held : ErrorCodeEnum::NONE));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InsideAHandler, testing::ValuesIn(casesInAHandler()), CaseName());

// Inside the status callback of a connection that the workstation closed, no job's end can come behind the
// callback: a job run and a wait for the job that ran get what a plain thread gets there, the connection's error.
TEST(StatusCallbackOfAClosedConnection, JobCallsGetWhatAPlainThreadGets)
{
    HeldJob h;
    h.hold();
    const std::function<std::string()> calls[] = {
        [&] {
            TestJob another;
            return outcomeOf([&] { return nameOf(h.link.doJob(another)); });
        },
        [&] { return outcomeOf([&] { return nameOf(h.link.waitForJobToFinish(h.job)); }); },
    };
    std::vector<std::string> inside;
    std::vector<std::string> fromAThread;
    std::promise<void> heard;
    h.link.setConnectionStatusCallback([&](OstrelLinkConnectionStatusEnum status) {
        if (status != OstrelLinkConnectionStatusEnum::DISCONNECTED) {
            return;
        }
        for (const auto& call : calls) {
            inside.push_back(call());
            auto elsewhere = std::async(std::launch::async, call);
            fromAThread.push_back(elsewhere.wait_for(bound) == std::future_status::ready ? elsewhere.get()
                                                                                          : "still waiting");
        }
        heard.set_value();
    });
    h.simulator.call("close", {{"code", 1000}, {"reason", "bye"}});
    ASSERT_EQ(heard.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(errorCodeName(h.end(false)), errorCodeName(ErrorCodeEnum::CONNECTION_WAS_CLOSED));
    h.link.disconnect();
    EXPECT_EQ(inside, fromAThread);
    EXPECT_EQ(std::ranges::count(inside, "INVALID_PARAMETER"), 0);
}

// The JOB_DONE handler of each run waits for that run's job while the run's own thread takes the end in: run after
// run, the wait gets the end, whichever of the two is first, and never waits for the handler's own thread.
TEST(JobDoneHandlersWait, GetTheEndOfTheirRunRunAfterRun)
{
    WorkstationSimulator simulator;
    OstrelLink link("127.0.0.1", simulator.portText(), 0, "", "");
    TestJob job;
    std::mutex heardMutex;
    std::vector<std::string> heard;
    std::condition_variable heardOne;
    std::atomic<bool> waiting{false};
    link.setEventHandler(OstrelLinkEventHandler::makeJobDoneEventHandler([&](const JobInfo&) {
        if (!waiting) {
            return;
        }
        const auto began = std::chrono::steady_clock::now();
        std::string outcome = outcomeOf([&] { return nameOf(link.waitForJobToFinish(job)); });
        if (std::chrono::steady_clock::now() - began > bound) {
            outcome += " (late)";
        }
        const std::lock_guard lock(heardMutex);
        heard.push_back(std::move(outcome));
        heardOne.notify_all();
    }));
    ASSERT_EQ(link.connect(), ErrorObject{});
    waiting = true;
    constexpr int runs = 300;
    const auto began = std::chrono::steady_clock::now();
    int ran = 0;
    for (; ran < runs && std::chrono::steady_clock::now() - began < 40s; ++ran) {
        ASSERT_EQ(link.doJob(job), ErrorObject{}) << "run " << ran;
        // The next run gives the job another id: the handler waits for this one's.
        std::unique_lock lock(heardMutex);
        ASSERT_TRUE(heardOne.wait_for(lock, 5s, [&] { return std::ssize(heard) == ran + 1; })) << "run " << ran;
    }
    link.disconnect();
    const std::lock_guard lock(heardMutex);
    EXPECT_EQ(std::ranges::count(heard, std::string("NONE")), ran) << testing::PrintToString(heard);
}

// The JOB_DONE handler of a run waits for another job of the connection, still running on another thread: refused
// at once, as that job's end would come behind the handler.
TEST(JobDoneHandlersWait, ForAnotherRunningJobOfTheConnectionIsRefusedAtOnce)
{
    HeldJob h;
    h.hold();
    const std::string heldJobId = h.job.lastJobInfoCopy().job_id;
    std::promise<std::pair<std::string, std::chrono::steady_clock::duration>> made;
    h.link.setEventHandler(OstrelLinkEventHandler::makeJobDoneEventHandler([&, heldJobId](const JobInfo& info) {
        // The held job's own end, at the test's end, is not waited for.
        if (info.job_id == heldJobId) {
            return;
        }
        const auto began = std::chrono::steady_clock::now();
        std::string outcome = outcomeOf([&] { return nameOf(h.link.waitForJobToFinish(h.job)); });
        made.set_value({std::move(outcome), std::chrono::steady_clock::now() - began});
    }));
    TestJob another;
    EXPECT_EQ(h.link.doJob(another), ErrorObject{});
    auto result = made.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << "the wait inside the handler did not end";
    const auto [outcome, took] = result.get();
    EXPECT_EQ(outcome, "INVALID_PARAMETER");
    EXPECT_LT(took, bound);
    EXPECT_EQ(errorCodeName(h.end()), errorCodeName(ErrorCodeEnum::NONE));
}

// The JOB_DONE handler waits for its run's job, and the job list it asks for gets no answer: the wait ends, whoever
// ends the connection, with the first end that reached it (the job's, where it began while the run's caller took
// that end in, which then reached it; else the connection's), and the run has its own end.
struct EndDuringTheHandlersWaitCase {
    const char* name;
    std::function<void(WorkstationSimulator&, OstrelLink&)> end;
};

class EndDuringTheJobDoneHandlersWait : public testing::TestWithParam<EndDuringTheHandlersWaitCase> {};

TEST_P(EndDuringTheJobDoneHandlersWait, EndsTheWaitAndTheRunKeepsItsEnd)
{
    WorkstationSimulator simulator;
    OstrelLink link("127.0.0.1", simulator.portText(), 0, "", "");
    TestJob job;
    std::promise<std::string> made;
    link.setEventHandler(OstrelLinkEventHandler::makeJobDoneEventHandler(
        [&](const JobInfo&) { made.set_value(outcomeOf([&] { return nameOf(link.waitForJobToFinish(job)); })); }));
    ASSERT_EQ(link.connect(), ErrorObject{});
    simulator.call("script", {{"do", "/job/list"}, {"no_reply", true}});
    auto result = made.get_future();
    EXPECT_EQ(link.doJob(job), ErrorObject{});
    // The end comes once the wait's list is out; a wait that its job's end reached first asks for no list.
    const auto listBy = std::chrono::steady_clock::now() + 5s;
    while (simulator.call("requests", {{"do", "/job/list"}, {"count", 0}}).at("requests").as_array().empty() &&
           result.wait_for(20ms) != std::future_status::ready && std::chrono::steady_clock::now() < listBy) {
    }
    auto ending = std::async(std::launch::async, [&] { GetParam().end(simulator, link); });
    const bool ended = result.wait_for(5s) == std::future_status::ready;
    if (!ended) {
        link.cancelPendingOperations();
    }
    EXPECT_TRUE(ended) << "the wait inside the handler did not end";
    const std::string outcome = result.get();
    EXPECT_EQ(ending.wait_for(5s), std::future_status::ready);
    link.disconnect();
    EXPECT_TRUE(outcome == "NONE" || outcome == "CONNECTION_WAS_CLOSED" || outcome == "STOPPED_MANUALLY") << outcome;
    EXPECT_EQ(job.lastJobInfoCopy().status, JobStatusEnum::FINISHED);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndDuringTheJobDoneHandlersWait,
    testing::Values(
        EndDuringTheHandlersWaitCase{"workstation_drops",
                                     [](WorkstationSimulator& s, OstrelLink&) { s.call("drop", {}); }},
        EndDuringTheHandlersWaitCase{"workstation_closes",
                                     [](WorkstationSimulator& s, OstrelLink&) {
                                         s.call("close", {{"code", 1000}, {"reason", "bye"}});
                                     }},
        EndDuringTheHandlersWaitCase{"disconnect_on_another_thread",
                                     [](WorkstationSimulator&, OstrelLink& link) { link.disconnect(); }}),
    CaseName());

// Inside the status callback of a connection the workstation closed, job runs are made while another thread
// connects again: each answers at once with the end of the connection (or is stopped by it), none waits for the callback's thread, and the
// new connection runs jobs once the callback has returned.
TEST(StatusCallbackOfAClosedConnection, JobRunsWhileAnotherThreadConnectsAgainAnswerAtOnce)
{
    WorkstationSimulator simulator;
    OstrelLink link("127.0.0.1", simulator.portText(), 0, "", "");
    std::vector<std::string> inside;
    std::future<ErrorObject> reconnect;
    std::promise<void> heard;
    std::atomic<bool> first{true};
    link.setConnectionStatusCallback([&](OstrelLinkConnectionStatusEnum status) {
        if (status != OstrelLinkConnectionStatusEnum::DISCONNECTED || !first.exchange(false)) {
            return;
        }
        reconnect = std::async(std::launch::async, [&] { return link.connect(); });
        for (int run = 0; run < 20; ++run) {
            TestJob job;
            const auto began = std::chrono::steady_clock::now();
            std::string outcome = outcomeOf([&] { return nameOf(link.doJob(job)); });
            if (std::chrono::steady_clock::now() - began > bound) {
                outcome += " (late)";
            }
            inside.push_back(std::move(outcome));
        }
        heard.set_value();
    });
    ASSERT_EQ(link.connect(), ErrorObject{});
    simulator.call("close", {{"code", 1000}, {"reason", "bye"}});
    ASSERT_EQ(heard.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_EQ(reconnect.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reconnect.get(), ErrorObject{});
    TestJob after;
    EXPECT_EQ(link.doJob(after), ErrorObject{});
    link.disconnect();
    // A run that the connect's ending of the closed connection cuts short is stopped, as on any thread.
    EXPECT_EQ(std::ranges::count_if(inside,
                                    [](const std::string& o) {
                                        return o.starts_with("CONNECTION") || o == "STOPPED_MANUALLY";
                                    }),
              std::ssize(inside))
        << testing::PrintToString(inside);
}

// Sixteen threads on one connection, each with its own resources and jobs: every caller gets its own
// answers, none is lost, while another thread keeps changing the settings.
TEST(SharedConnection, ManyCallersEachGetTheirOwnAnswers)
{
    WorkstationSimulator simulator;
    OstrelLink link("127.0.0.1", simulator.portText(), 0, "", "");
    ASSERT_EQ(link.connect(), ErrorObject{});
    constexpr int callers = 16;
    constexpr int rounds = 10;
    std::atomic<bool> calling{true};
    std::atomic<int> finished{0};

    auto changing = std::async(std::launch::async, [&] {
        for (int i = 0; calling; ++i) {
            link.setRequestTimeout(5000 + i % 2);
            link.setFlag(8);
            link.clearFlag(8);
            link.setConnectionStatusCallback(i % 2 ? OstrelLink::ConnectionStatusCallback{} : [](auto) {});
            const auto handler = OstrelLinkEventHandler::makeLogMessageEventHandler(
                [](LogSeverityEnum, const std::string&, const std::string&) {});
            link.setEventHandler(handler);
            link.clearEventHandler(handler);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::future<void>> threads;
    for (int caller = 0; caller < callers; ++caller) {
        threads.push_back(std::async(std::launch::async, [&, caller] {
            for (int round = 0; round < rounds; ++round) {
                const std::string name = "caller " + std::to_string(caller) + " round " + std::to_string(round);
                const auto resource = link.createResource(ResourceTypeEnum::WAVE, name);
                ASSERT_TRUE(resource.has_value());
                EXPECT_EQ(resource->getName(), name);
                const std::vector<std::uint8_t> data(name.begin(), name.end());
                EXPECT_EQ(link.appendToResource(*resource, data), ErrorObject{});
                std::vector<std::uint8_t> back;
                EXPECT_EQ(link.retrieveResource(*resource, back, 0, 0), ErrorObject{});
                EXPECT_EQ(back, data);
                TestJob job;
                EXPECT_EQ(link.doJob(job), ErrorObject{});
                const auto info = link.getJobInfo(job);
                ASSERT_TRUE(info.has_value());
                EXPECT_EQ(info->job_id, job.lastJobInfoCopy().job_id);
                EXPECT_TRUE(link.getWorkstationStatus().has_value());
                EXPECT_EQ(link.deleteResource(*resource), ErrorObject{});
            }
            ++finished;
        }));
    }
    for (auto& thread : threads) {
        ASSERT_EQ(thread.wait_for(60s), std::future_status::ready);
        thread.get();
    }
    calling = false;
    changing.get();
    EXPECT_EQ(finished, callers);
    link.disconnect();
}

// A job's information asked for from another thread while the job runs, again and again: the id
// the session asks with is read while the job's own thread and the transport's write it. Each run
// starts without an id, which its start reply gives, so that a busy machine may let the asking
// thread miss every id of the runs: it asks on until the last run's id is answered.
TEST(SharedConnection, AJobsInformationIsAskedForWhileTheJobRunsAgainAndAgain)
{
    WorkstationSimulator simulator;
    OstrelLink link("127.0.0.1", simulator.portText(), 0, "", "");
    ASSERT_EQ(link.connect(), ErrorObject{});
    TestJob job;
    std::atomic<bool> running{true};
    auto asking = std::async(std::launch::async, [&] {
        int answered = 0;
        const auto giveUp = std::chrono::steady_clock::now() + 20s;
        while ((running || answered == 0) && std::chrono::steady_clock::now() < giveUp) {
            answered += link.getJobInfo(job).has_value() ? 1 : 0;
        }
        return answered;
    });
    for (int run = 0; run < 20; ++run) {
        EXPECT_EQ(link.doJob(job), ErrorObject{});
    }
    running = false;
    EXPECT_GT(asking.get(), 0);
}

// Calls made as their thread ends, by the destructor of a thread_local made
// before the thread's first call: what the library notes for a thread's calls
// is still there for them, and each is answered as on any other thread.
TEST(SharedConnection, CallsMadeAsTheirThreadEndsAreAnswered)
{
    WorkstationSimulator simulator;
    OstrelLink link("127.0.0.1", simulator.portText(), 0, "", "");
    ASSERT_EQ(link.connect(), ErrorObject{});
    struct AsTheThreadEnds {
        OstrelLink* link = nullptr;
        std::vector<std::string>* outcomes = nullptr;
        ~AsTheThreadEnds()
        {
            outcomes->push_back(nameOf(link->getWorkstationInfo()));
            link->disconnect();
            outcomes->push_back(link->isConnected() ? "connected" : "disconnected");
            outcomes->push_back(nameOf(link->connect()));
            outcomes->push_back(nameOf(link->getWorkstationStatus()));
        }
    };
    for (int thread = 0; thread < 5; ++thread) {
        std::vector<std::string> outcomes;
        std::thread([&] {
            thread_local AsTheThreadEnds atEnd;
            atEnd.link = &link;
            atEnd.outcomes = &outcomes;
            EXPECT_TRUE(link.getWorkstationInfo().has_value());
        }).join();
        EXPECT_EQ(outcomes, (std::vector<std::string>{"value", "disconnected", "NONE", "value"}))
            << "thread " << thread;
    }
}

// A connect that hangs (a TLS peer that never answers the handshake) keeps no other call waiting:
// they answer as without a connection, and the settings stay reachable.
TEST(ReplacedSession, CallsWhileConnectRunsAnswerAtOnce)
{
    SilentListener silent;
    OstrelLink link("127.0.0.1", silent.portText(),
                    static_cast<std::uint32_t>(OstrelLinkConnectionFlags::USE_SSL), "", "");
    auto connecting = std::async(std::launch::async, [&] { return link.connect(); });
    ASSERT_TRUE(silent.accept(5s));

    auto answers = std::async(std::launch::async, [&] {
        TestJob job;
        std::vector<std::string> seen{nameOf(link.getWorkstationStatus()), nameOf(link.doJob(job)),
                                      std::string(jobStatusDetailToString(job.lastJobInfoCopy().status_detail)),
                                      link.testFlag(static_cast<std::uint32_t>(OstrelLinkConnectionFlags::USE_SSL))
                                          ? "tls"
                                          : "plain"};
        link.setRequestTimeout(1000);
        return seen;
    });
    auto answered = answers.wait_for(bound) == std::future_status::ready;
    EXPECT_TRUE(answered) << "a call waited for connect";
    link.cancelPendingOperations();
    EXPECT_EQ(resultWithin(connecting, link), ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>());
    EXPECT_EQ(answers.get(), (std::vector<std::string>{"CONNECTION_NOT_ESTABLISHED", "CONNECTION_NOT_ESTABLISHED",
                                                       "NOT_CONNECTED", "tls"}));
}

// A connect with no time-out whose SYNs go unanswered waits on TCP's retries, for minutes: a
// cancellation from another thread ends it at once, and a disconnect after it returns at once.
TEST(ReplacedSession, ConnectWithoutATimeLimitEndsAtACancellation)
{
    FullListener full;
    OstrelLink link("127.0.0.1", full.portText(), 0, "", "");
    link.setRequestTimeout(0);
    auto connecting = std::async(std::launch::async, [&] { return link.connect(); });
    ASSERT_EQ(connecting.wait_for(bound), std::future_status::timeout) << "the attempt ended on its own";
    const auto began = std::chrono::steady_clock::now();
    link.cancelPendingOperations();
    EXPECT_EQ(resultWithin(connecting, link), ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>());
    link.disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - began, bound);
}

// The status callback runs while disconnect closes the connection: a call made from another thread
// meanwhile answers as without a connection, and settings work inside the callback.
TEST(ReplacedSession, CallsWhileDisconnectRunsAnswerAsWithoutAConnection)
{
    WorkstationSimulator simulator;
    Recorder<std::string> seen;
    OstrelLink link("127.0.0.1", simulator.portText(), 0, "", "");
    ASSERT_EQ(link.connect(), ErrorObject{});
    link.setConnectionStatusCallback([&](OstrelLinkConnectionStatusEnum status) {
        if (status != OstrelLinkConnectionStatusEnum::DISCONNECTED) {
            return;
        }
        auto other = std::async(std::launch::async, [&] { return nameOf(link.getWorkstationStatus()); });
        seen.add(other.wait_for(bound) == std::future_status::ready ? other.get() : "waited");
        seen.add(flagsSetAndCleared(link));
    });
    link.disconnect();
    ASSERT_TRUE(seen.waitFor(2));
    EXPECT_EQ(seen.snapshot(), (std::vector<std::string>{"CONNECTION_NOT_ESTABLISHED", "set cleared"}));
}

// A disconnect interrupted while an event handler runs leaves the object to connect again at once. Nothing of
// the session it gave up reaches the object's handlers or status callback once it has returned: neither the
// events that came behind the running handler nor its DISCONNECTED, which would be taken for news of the new
// connection.
TEST(ReplacedSession, TheSessionOfAnInterruptedDisconnectCallsNothingOnceItHasReturned)
{
    WorkstationSimulator simulator;
    Recorder<std::string> seen;
    OstrelLink link("127.0.0.1", simulator.portText(), 0, "", "");
    std::promise<void> entered;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    // The handler holds its own share of the release: the old session's thread may still be leaving its wait
    // as the test ends.
    link.setEventHandler(OstrelLinkEventHandler::makeLogMessageEventHandler(
        [&seen, &entered, released](LogSeverityEnum, const std::string&, const std::string& message) {
            seen.add(message);
            if (message == "slow") {
                entered.set_value();
                released.wait();
            }
        }));
    link.setConnectionStatusCallback([&](OstrelLinkConnectionStatusEnum status) {
        seen.add(status == OstrelLinkConnectionStatusEnum::CONNECTED ? "connected" : "status " + std::to_string(static_cast<int>(status)));
    });
    ASSERT_EQ(link.connect(), ErrorObject{});
    for (const char* message : {"slow", "behind", "behind"}) {
        simulator.call("send", {{"text", std::string(R"({"type":"EVENT","event":{"type":"MESSAGE_FROM_SERVER",)"
                                                     R"("message":{"severity":"MESSAGE","date_time":)"
                                                     R"("2026-01-01T00:00:00+00:00","message":")") +
                                             message + R"("}}})"}});
    }
    entered.get_future().wait();
    {
        InterruptibleCall<bool> disconnect([&] {
            link.disconnect();
            return true;
        });
        // Interrupted once it waits for the handler: past the lock, whose take asks once.
        EXPECT_TRUE(becomesTrueWithin(5s, [&] { return disconnect.checks.load() > 1; }));
        disconnect.interrupt();
        EXPECT_TRUE(disconnect.ended());
    }
    ASSERT_EQ(link.connect(), ErrorObject{});
    release.set_value();
    // The old connection closes once the handler has returned; what its session would call comes before that.
    simulator.call("closed", {{"connection", 0}});
    EXPECT_FALSE(seen.waitFor(4, 300ms)) << "the session given up called the object's callables";
    EXPECT_EQ(seen.snapshot(), (std::vector<std::string>{"connected", "slow", "connected"}));
    EXPECT_TRUE(link.isConnected());
}

// Inside an event handler and the status callback, the calls that do not wait work as elsewhere.
struct InCallbackCase {
    const char* name;
    std::function<std::string(OstrelLinkExc&)> call;
    std::string expected;
};

class InCallback : public testing::TestWithParam<InCallbackCase> {};

TEST_P(InCallback, NonWaitingCallsWorkInAnEventHandlerAndTheStatusCallback)
{
    const auto& c = GetParam();
    WorkstationSimulator simulator;
    Recorder<std::string> seen;
    OstrelLinkExc link("127.0.0.1", simulator.portText(), 0, "", "");
    link.setEventHandler(OstrelLinkEventHandler::makeLogMessageEventHandler(
        [&](LogSeverityEnum, const std::string&, const std::string&) { seen.add("event: " + c.call(link)); }));
    link.setConnectionStatusCallback([&](OstrelLinkConnectionStatusEnum status) {
        if (status == OstrelLinkConnectionStatusEnum::DISCONNECTED) {
            seen.add("status: " + c.call(link));
        }
    });
    ASSERT_EQ(link.connect(), ErrorObject{});
    simulator.call("send", {{"text", R"({"type":"EVENT","event":{"type":"MESSAGE_FROM_SERVER","message":{)"
                                     R"("severity":"MESSAGE","message":"hot","date_time":"2026-05-09 07:35:25"}}})"}});
    ASSERT_TRUE(seen.waitFor(1));
    simulator.call("close", {{"code", 1000}, {"reason", "bye"}});
    ASSERT_TRUE(seen.waitFor(2));
    EXPECT_EQ(seen.snapshot(), (std::vector<std::string>{"event: " + c.expected, "status: " + c.expected}));
    link.disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InCallback,
    testing::Values(InCallbackCase{"flags", [](OstrelLinkExc& l) { return flagsSetAndCleared(l); }, "set cleared"},
                    InCallbackCase{"request_timeout",
                                   [](OstrelLinkExc& l) {
                                       l.setRequestTimeout(3000);
                                       return "done";
                                   },
                                   "done"},
                    InCallbackCase{"destination_host_and_credentials",
                                   [](OstrelLinkExc& l) {
                                       l.setDestinationHost("127.0.0.1", "1994");
                                       l.setHttpAuthenticationInfo("user", "secret");
                                       return "done";
                                   },
                                   "done"},
                    InCallbackCase{"tls_configuration",
                                   [](OstrelLinkExc& l) {
                                       l.sslSetTlsConfiguration(TlsConfiguration{});
                                       return l.sslGetLastVerificationResult().error_message;
                                   },
                                   ""},
                    InCallbackCase{"exception_suppression", suppression, "suppressed thrown"},
                    // Sent from the event handler; refused, and thrown, in the status callback of the closing.
                    InCallbackCase{"stop",
                                   [](OstrelLinkExc& l) {
                                       try {
                                           l.sendStop(QueueStopModeEnum::QUEUE_STOP_MODE_CONTINUE);
                                       } catch (const OstrelLinkException& e) {
                                           if (e.getErrorObject().code != ErrorCodeEnum::CONNECTION_BROKEN) {
                                               return std::string("thrown: ") + e.what();
                                           }
                                       }
                                       return std::string("done");
                                   },
                                   "done"},
                    InCallbackCase{"cancel",
                                   [](OstrelLinkExc& l) {
                                       l.cancelPendingOperations();
                                       return "done";
                                   },
                                   "done"}),
    CaseName());

// A program that reacts to CONNECTED on a thread of its own and calls at once finds the connection taking calls.
TEST(ConnectedStatus, IsHeardOnceTheConnectionTakesCalls)
{
    WorkstationSimulator simulator;
    OstrelLink link("127.0.0.1", simulator.portText(), 0, "", "");
    std::vector<std::string> refused;
    for (int round = 0; round < 40; ++round) {
        std::promise<void> heard;
        std::future<void> heardFuture = heard.get_future();
        link.setConnectionStatusCallback([&heard](OstrelLinkConnectionStatusEnum status) {
            if (status == OstrelLinkConnectionStatusEnum::CONNECTED) {
                heard.set_value();
            }
        });
        auto reacting = std::async(std::launch::async, [&] {
            if (heardFuture.wait_for(5s) != std::future_status::ready) {
                return std::string("never heard");
            }
            const auto status = link.getWorkstationStatus();
            return status ? std::string() : status.error().getMessageFormatted();
        });
        ASSERT_EQ(link.connect(), ErrorObject{});
        if (std::string answer = reacting.get(); !answer.empty()) {
            refused.push_back(std::move(answer));
        }
        link.setConnectionStatusCallback({});
        link.disconnect();
    }
    EXPECT_EQ(refused, std::vector<std::string>{});
}

// A connect interrupted as its connection opens, which it then closes, never took calls: the status callback never
// hears CONNECTED of it, only the end.
TEST(ConnectedStatus, IsNotHeardOfAConnectionThatAnInterruptedConnectCloses)
{
    WorkstationSimulator simulator;
    OstrelLink link("127.0.0.1", simulator.portText(), 0, "", "");
    int interrupted = 0;
    std::vector<std::string> heardConnected;
    for (int round = 0; round < 20; ++round) {
        std::mutex heardMutex;
        std::vector<OstrelLinkConnectionStatusEnum> heard;
        link.setConnectionStatusCallback([&](OstrelLinkConnectionStatusEnum status) {
            const std::lock_guard lock(heardMutex);
            heard.push_back(status);
        });
        ErrorObject result;
        {
            // Says stop once the connection is open, before connect has opened it to calls.
            const CallInterruption stop(
                [&link] { return link.getConnectionStatus() == OstrelLinkConnectionStatusEnum::CONNECTED; });
            result = link.connect();
        }
        link.setConnectionStatusCallback({});
        link.disconnect();
        if (result.code != ErrorCodeEnum::STOPPED_MANUALLY) {
            continue;
        }
        ++interrupted;
        const std::lock_guard lock(heardMutex);
        if (std::ranges::find(heard, OstrelLinkConnectionStatusEnum::CONNECTED) != heard.end()) {
            heardConnected.push_back("round " + std::to_string(round));
        }
    }
    EXPECT_GT(interrupted, 0);
    EXPECT_EQ(heardConnected, std::vector<std::string>{});
}

// One cancel ends every identity query that waits, on however many threads; the
// next query, begun after it, is not cancelled by it and ends at its own time-out.
TEST(IdentityQueries, OneCancelEndsEveryWaitingQueryAndNoneAfter)
{
    constexpr int queries = 8;
    SilentListener silent;
    OstrelLink link("127.0.0.1", silent.portText(), 0, "", "");
    std::vector<std::future<std::expected<WorkstationInfo, ErrorObject>>> waiting;
    for (int i = 0; i < queries; ++i) {
        waiting.push_back(std::async(std::launch::async, [&] { return link.id(0); }));
    }
    for (int i = 0; i < queries; ++i) {
        ASSERT_TRUE(silent.accept(5s)) << "query " << i << " never connected";
    }

    link.cancelPendingOperations();
    const auto ends = endsWithin(10s, "the cancelled queries", [&] {
        std::vector<std::string> names;
        for (auto& query : waiting) {
            names.push_back(nameOf(query.get()));
        }
        return names;
    });
    EXPECT_EQ(ends, std::vector<std::string>(queries, "STOPPED_MANUALLY"));
    const auto next = link.id(100);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().getMessageFormatted(), "failed to read from socket: timed out after 100 ms");
}

} // namespace threads_test
