// A blocking call interrupted on its own thread (CallInterruption) ends at once
// with STOPPED_MANUALLY, cancelled alone: the entries it made end, nothing it
// would send leaves afterwards, the calls of other threads go on, and so does
// the session.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/call_interruption.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "ostrel_link_json/timed_mutex.hpp"
#include "scripted_session.hpp"
#include "session_test_access.hpp"
#include "support/error_object_print.hpp"
#include "support/interruptible_call.hpp"
#include "support/temporary_directory.hpp"
#include "support/test_job.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace interruption_test {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

using ::PrintTo;

const ErrorObject stopped = ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>();

using InterruptedSessionCall = InterruptibleCall<ErrorObject>;

template <class Done>
bool within(std::chrono::milliseconds bound, Done&& done)
{
    return becomesTrueWithin(bound, std::forward<Done>(done));
}

ErrorObject errorOf(const auto& expected)
{
    return expected ? ErrorObject{} : expected.error();
}

constexpr const char* jobId = "job-12345";
constexpr const char* runningList = R"({"type":"REPLY","request_id":"","status":"SUCCESS",
    "jobs":[{"job_id":"job-12345","status":"RUNNING"}]})";
constexpr const char* startReply = R"({"type":"REPLY","request_id":"","status":"SUCCESS",
    "job_info":{"job_id":"job-12345","status":"PENDING"}})";
constexpr const char* downloadReply = R"({"type":"REPLY","request_id":"","status":"SUCCESS"})";

Resource waveOfFiveBytes(const char* id)
{
    Resource resource = Resource::fromId(ResourceTypeEnum::WAVE, id);
    resource.size = 5;
    return resource;
}

// One call of the table and where it waits: the paths the session answers,
// and when the call has got to its wait.
struct InterruptedCase {
    const char* name;
    // Path and reply text of the answers given.
    std::vector<std::pair<const char*, const char*>> answers;
    std::function<ErrorObject(LinkJsonSession&, TestJob&)> call;
    std::function<bool(ScriptedSession&, TestJob&)> waits;
    // The job's status detail afterwards, for a run.
    std::optional<JobStatusDetailEnum> statusDetail = std::nullopt;
};

bool sent(ScriptedSession& s, const char* path)
{
    if (s.replies.requestsTo(path).empty()) {
        return false;
    }
    s.transport().drain();
    return true;
}

ErrorObject downloadOf(LinkJsonSession& session, const char* id)
{
    Resource resource = waveOfFiveBytes(id);
    std::string bytes;
    return session.retrieveFullResource(resource, bytes, 0);
}

} // namespace

class InterruptedCall : public testing::TestWithParam<InterruptedCase> {};

TEST_P(InterruptedCall, EndsAloneAtOnceAndNothingOfItLeavesAfterwards)
{
    const auto& c = GetParam();
    ScriptedSession s;
    for (const auto& [path, reply] : c.answers) {
        s.replies.answer(path, reply);
    }
    // Another thread's call, which goes on.
    auto other = std::async(std::launch::async, [&] { return s.session->getWorkstationInfo(); });
    ASSERT_TRUE(within(5s, [&] { return sent(s, "/id"); }));
    TestJob job;
    job.setJobId(jobId);

    InterruptedSessionCall call([&] { return c.call(*s.session, job); });
    ASSERT_TRUE(within(5s, [&] { return c.waits(s, job); })) << "the call did not get to its wait";
    EXPECT_TRUE(call.running());
    call.interrupt();
    EXPECT_EQ(call.ended(), stopped);
    if (c.statusDetail) {
        EXPECT_EQ(job.lastJobInfoCopy().status_detail, *c.statusDetail);
    }

    // The other thread's call waited on, and ends with its reply.
    s.transport().drain();
    EXPECT_EQ(other.wait_for(0ms), std::future_status::timeout);
    s.transport().deliverText(json::serialize(json::object{
        {"type", "REPLY"},
        {"request_id", s.replies.requestsTo("/id").front().at("request_id")},
        {"status", "SUCCESS"},
        {"workstation", {{"serial_number", "VQ3-1"}}}}));
    EXPECT_TRUE(other.get().has_value());

    // Nothing of the call waits or leaves any more, also once every time-out and pause has passed.
    const std::size_t sentThen = s.replies.requests.size();
    s.world->clock.fireAll();
    s.transport().drain();
    EXPECT_EQ(s.replies.requests.size(), sentThen);
    EXPECT_EQ(LinkJsonSessionTestAccess::waitingCount(*s.session), 0u);
    EXPECT_EQ(LinkJsonSessionTestAccess::jobChecks(*s.session), 0u);
    EXPECT_EQ(LinkJsonSessionTestAccess::downloadsWaitingForTheirTurn(*s.session), 0u);
    EXPECT_FALSE(LinkJsonSessionTestAccess::downloadTurnHeld(*s.session));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptedCall,
    testing::Values(
        InterruptedCase{"request", {}, [](LinkJsonSession& s, TestJob&) { return errorOf(s.getWorkstationStatus()); },
                        [](ScriptedSession& s, TestJob&) { return sent(s, "/status"); }},
        InterruptedCase{"job_run_before_its_start_reply", {},
                        [](LinkJsonSession& s, TestJob& j) { return s.doJob(j); },
                        [](ScriptedSession& s, TestJob&) { return sent(s, "/job/start"); },
                        JobStatusDetailEnum::STOPPED_BY_USER},
        InterruptedCase{"job_run_after_its_start_reply", {{"/job/start", startReply}},
                        [](LinkJsonSession& s, TestJob& j) { return s.doJob(j); },
                        [](ScriptedSession& s, TestJob& j) {
                            return sent(s, "/job/start") && j.lastJobInfoCopy().status == JobStatusEnum::PENDING;
                        },
                        JobStatusDetailEnum::STOPPED_BY_USER},
        InterruptedCase{"job_wait_as_it_asks_for_the_job_list", {},
                        [](LinkJsonSession& s, TestJob& j) { return s.waitForJobToFinish(j); },
                        [](ScriptedSession& s, TestJob&) { return sent(s, "/job/list"); }},
        InterruptedCase{"job_wait_for_the_end", {{"/job/list", runningList}},
                        [](LinkJsonSession& s, TestJob& j) { return s.waitForJobToFinish(j); },
                        [](ScriptedSession& s, TestJob&) {
                            return LinkJsonSessionTestAccess::jobChecked(*s.session, jobId);
                        }},
        InterruptedCase{"download_as_its_request_waits", {},
                        [](LinkJsonSession& s, TestJob&) { return downloadOf(s, "res-1"); },
                        [](ScriptedSession& s, TestJob&) { return sent(s, "/WAVE/download"); }},
        InterruptedCase{"download_as_its_bytes_are_awaited", {{"/WAVE/download", downloadReply}},
                        [](LinkJsonSession& s, TestJob&) { return downloadOf(s, "res-1"); },
                        [](ScriptedSession& s, TestJob&) {
                            return sent(s, "/WAVE/download") &&
                                   !LinkJsonSessionTestAccess::awaitsReply(
                                       *s.session, s.replies.requestsTo("/WAVE/download").front().at("request_id").as_string());
                        }},
        InterruptedCase{"result_data_as_its_resources_are_listed", {},
                        [](LinkJsonSession& s, TestJob& j) { return errorOf(s.getJobResultData(j)); },
                        [](ScriptedSession& s, TestJob&) { return sent(s, "/JOB_RESULT/list"); }},
        InterruptedCase{"upload_of_a_piece", {},
                        [](LinkJsonSession& s, TestJob&) {
                            const std::vector<std::uint8_t> data(10, 7);
                            return s.appendToResource(Resource::fromId(ResourceTypeEnum::WAVE, "res-1"), data);
                        },
                        [](ScriptedSession& s, TestJob&) { return sent(s, "/WAVE/append"); }}),
    CaseName());

// A call made of many round trips with a peer that answers each at once, so
// that no wait of the call ever lasts a slice: the interruption asked for as
// the call's request to `path` number `interruptedAt` leaves.
struct BusyLoopCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> answers;
    const char* path;
    std::function<ErrorObject(LinkJsonSession&, const std::filesystem::path& folder)> call;
    ErrorObject expected = stopped;
};

constexpr std::size_t interruptedAt = 4;
constexpr const char* pieceOfOneByte = R"({"type":"REPLY","request_id":"","status":"SUCCESS",
    "data":"QQ==","resource_total_size":1000})";
constexpr const char* succeeded = R"({"type":"REPLY","request_id":"","status":"SUCCESS"})";
constexpr const char* resourceReply = R"({"type":"REPLY","request_id":"","status":"SUCCESS",
    "resource":{"resource_id":"res-1","type":"WAVE","name":"n","size":1000}})";

class InterruptedBusyLoop : public testing::TestWithParam<BusyLoopCase> {};

TEST_P(InterruptedBusyLoop, EndsAtTheNextReplyAndSendsNoMore)
{
    const auto& c = GetParam();
    ScriptedSession s;
    for (const auto& [path, reply] : c.answers) {
        s.replies.answer(path, reply);
    }
    const TemporaryDirectory folder;
    auto outcome = std::async(std::launch::async, [&] {
        const CallInterruption interruption([&] { return s.replies.requestsTo(c.path).size() >= interruptedAt; });
        return c.call(*s.session, folder.path);
    });
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "the call did not end";
    EXPECT_EQ(outcome.get(), c.expected);
    EXPECT_EQ(s.replies.requestsTo(c.path).size(), interruptedAt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptedBusyLoop,
    testing::Values(
        BusyLoopCase{"read_in_pieces", {{"/WAVE/get", pieceOfOneByte}}, "/WAVE/get",
                     [](LinkJsonSession& s, const std::filesystem::path&) {
                         std::vector<std::uint8_t> bytes;
                         return s.retrieveResource(Resource::fromId(ResourceTypeEnum::WAVE, "res-1"), bytes, 0, 0);
                     }},
        BusyLoopCase{"download_to_a_file_in_pieces", {{"/WAVE/info", resourceReply}, {"/WAVE/get", pieceOfOneByte}},
                     "/WAVE/get",
                     [](LinkJsonSession& s, const std::filesystem::path& folder) {
                         return s.downloadResourceToFile(Resource::fromId(ResourceTypeEnum::WAVE, "res-1"),
                                                         folder / "copy");
                     }},
        BusyLoopCase{"append_in_pieces", {{"/WAVE/append", succeeded}}, "/WAVE/append",
                     [](LinkJsonSession& s, const std::filesystem::path&) {
                         const std::vector<std::uint8_t> data((interruptedAt + 3) * Resource::DATA_CHUNK_SIZE_LIMIT, 7);
                         return s.appendToResource(Resource::fromId(ResourceTypeEnum::WAVE, "res-1"), data);
                     }},
        BusyLoopCase{"upload_of_a_file_in_pieces", {{"/WAVE/create", resourceReply}, {"/WAVE/append", succeeded}},
                     "/WAVE/append",
                     [](LinkJsonSession& s, const std::filesystem::path& folder) {
                         const auto file = folder / "source";
                         std::ofstream(file, std::ios::binary)
                             << std::string((interruptedAt + 3) * Resource::DATA_CHUNK_SIZE_LIMIT, 'x');
                         const auto created = s.createResourceFromFile(ResourceTypeEnum::WAVE, file, "n");
                         return created ? ErrorObject{} : created.error();
                     },
                     // The upload names the resource it leaves.
                     ErrorObject(ErrorCodeEnum::STOPPED_MANUALLY,
                                 stopped.message + ", the resource '{0}' ({1}) is left on the workstation", "n",
                                 "res-1")}),
    CaseName());

TEST(InterruptedDownload, WaitingForItsTurnEndsAloneAndNeverSendsItsRequest)
{
    ScriptedSession s;
    auto first = std::async(std::launch::async, [&] { return downloadOf(*s.session, "res-1"); });
    ASSERT_TRUE(within(5s, [&] { return sent(s, "/WAVE/download"); }));

    InterruptedSessionCall second([&] { return downloadOf(*s.session, "res-2"); });
    ASSERT_TRUE(within(5s, [&] { return LinkJsonSessionTestAccess::downloadsWaitingForTheirTurn(*s.session) == 1; }));
    second.interrupt();
    EXPECT_EQ(second.ended(), stopped);
    EXPECT_EQ(LinkJsonSessionTestAccess::downloadsWaitingForTheirTurn(*s.session), 0u);

    // The first goes on, and ends with its bytes.
    const auto request = s.replies.requestsTo("/WAVE/download").front();
    s.transport().deliverText(json::serialize(
        json::object{{"type", "REPLY"}, {"request_id", request.at("request_id")}, {"status", "SUCCESS"}}));
    s.transport().deliverBinary("bytes");
    EXPECT_EQ(first.get(), ErrorObject{});
    EXPECT_EQ(s.replies.requestsTo("/WAVE/download").size(), 1u);
}

TEST(InterruptedDownload, InterruptedAsItsTurnComesSendsNothing)
{
    ScriptedSession s;
    auto first = std::async(std::launch::async, [&] { return downloadOf(*s.session, "res-1"); });
    ASSERT_TRUE(within(5s, [&] { return sent(s, "/WAVE/download"); }));
    std::atomic<bool> signalled{false};
    auto second = std::async(std::launch::async, [&] {
        const CallInterruption interruption([&] { return signalled.load(); });
        return downloadOf(*s.session, "res-2");
    });
    ASSERT_TRUE(within(5s, [&] { return LinkJsonSessionTestAccess::downloadsWaitingForTheirTurn(*s.session) == 1; }));

    // The signal comes just before the first download ends and hands over the turn.
    signalled = true;
    const auto request = s.replies.requestsTo("/WAVE/download").front();
    s.transport().deliverText(json::serialize(
        json::object{{"type", "REPLY"}, {"request_id", request.at("request_id")}, {"status", "SUCCESS"}}));
    s.transport().deliverBinary("bytes");
    EXPECT_EQ(first.get(), ErrorObject{});
    EXPECT_EQ(resultWithin(second, *s.session), stopped);
    s.transport().drain();
    EXPECT_EQ(s.replies.requestsTo("/WAVE/download").size(), 1u);
    EXPECT_FALSE(LinkJsonSessionTestAccess::downloadTurnHeld(*s.session));
}

// A call made within the check, as a signal handler makes one, after another
// thread's cancellation of every call that began before it returned.
TEST(CallWithinTheCheck, BeginsThereAndIsAnsweredAfterACancellation)
{
    ScriptedSession s("/status", R"({"type":"REPLY","request_id":"","status":"SUCCESS"})");
    std::optional<json::object> handlersReply;
    auto outer = std::async(std::launch::async, [&] {
        const CallInterruption interruption([&] {
            if (!handlersReply) {
                std::async(std::launch::async, [&] {
                    s.session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
                }).get();
                handlersReply = s.session->sendRequest(json::object{{"do", "/status"}});
            }
            return false;
        });
        return LinkJsonSession::extractError(s.session->sendRequest(json::object{{"do", "/settings/get"}}));
    });
    EXPECT_EQ(resultWithin(outer, *s.session), stopped);
    ASSERT_TRUE(handlersReply.has_value());
    EXPECT_TRUE(LinkJsonSession::wasSuccessful(*handlersReply)) << json::serialize(*handlersReply);
    EXPECT_EQ(s.replies.requestsTo("/status").size(), 1u);
}

TEST(InterruptedJobRun, LeavesTheWaitsOfOtherCallsForItsJobToItsJobDone)
{
    ScriptedSession s;
    s.replies.answer("/job/start", startReply);
    s.replies.answer("/job/list", runningList);
    TestJob job;
    InterruptedSessionCall run([&] { return s.session->doJob(job); });
    ASSERT_TRUE(within(5s, [&] { return job.lastJobInfoCopy().job_id == jobId; }));
    TestJob sameJob;
    sameJob.setJobId(jobId);
    auto wait = std::async(std::launch::async, [&] { return s.session->waitForJobToFinish(sameJob); });
    ASSERT_TRUE(within(5s, [&] { return sent(s, "/job/list"); }));

    run.interrupt();
    EXPECT_EQ(run.ended(), stopped);
    EXPECT_EQ(wait.wait_for(100ms), std::future_status::timeout);

    // The workstation sends the job's JOB_DONE to the connection that started it.
    s.transport().deliverText(json::serialize(json::object{
        {"type", "JOB_DONE"},
        {"request_id", s.replies.requestsTo("/job/start").front().at("request_id")},
        {"job_info", {{"job_id", jobId}, {"status", "FINISHED"}}}}));
    EXPECT_EQ(resultWithin(wait, *s.session), ErrorObject{});
}

// The signal comes as the end the call waits for does: once armed, the check
// says stop only after the end has been delivered, whether it runs at that
// delivery's wake or at a slice's end just before.
struct EndWithTheSignalCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> answers;
    std::function<ErrorObject(LinkJsonSession&, TestJob&)> call;
    std::function<bool(ScriptedSession&, TestJob&)> waits;
    // The job's status detail afterwards, for a run: the end that came.
    std::optional<JobStatusDetailEnum> statusDetail = std::nullopt;
};

class EndWithTheSignal : public testing::TestWithParam<EndWithTheSignalCase> {};

TEST_P(EndWithTheSignal, EndsTheCallAsInterruptedAndARunHoldsTheEndThatCame)
{
    const auto& c = GetParam();
    ScriptedSession s;
    for (const auto& [path, reply] : c.answers) {
        s.replies.answer(path, reply);
    }
    TestJob job;
    job.setJobId(jobId);
    std::atomic<bool> armed{false};
    std::atomic<bool> delivered{false};
    auto outcome = std::async(std::launch::async, [&] {
        const CallInterruption interruption([&] {
            return armed.load() && within(5s, [&] { return delivered.load(); });
        });
        return c.call(*s.session, job);
    });
    ASSERT_TRUE(within(5s, [&] { return c.waits(s, job); })) << "the call did not get to its wait";

    armed = true;
    const auto starts = s.replies.requestsTo("/job/start");
    s.transport().deliverText(json::serialize(json::object{
        {"type", "JOB_DONE"},
        {"request_id", starts.empty() ? json::value("elsewhere") : starts.front().at("request_id")},
        {"job_info", {{"job_id", jobId}, {"status", "FINISHED"}, {"status_detail", "RUN_TO_COMPLETION"}}}}));
    s.transport().drain();
    delivered = true;
    EXPECT_EQ(resultWithin(outcome, *s.session), stopped);
    if (c.statusDetail) {
        const JobInfo info = job.lastJobInfoCopy();
        EXPECT_EQ(info.job_id, jobId);
        EXPECT_EQ(info.status_detail, *c.statusDetail);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndWithTheSignal,
    testing::Values(EndWithTheSignalCase{"job_run", {{"/job/start", startReply}},
                                         [](LinkJsonSession& s, TestJob& j) { return s.doJob(j); },
                                         [](ScriptedSession& s, TestJob& j) {
                                             return sent(s, "/job/start") &&
                                                    j.lastJobInfoCopy().status == JobStatusEnum::PENDING;
                                         },
                                         JobStatusDetailEnum::RUN_TO_COMPLETION},
                    EndWithTheSignalCase{"job_wait", {{"/job/list", runningList}},
                                         [](LinkJsonSession& s, TestJob& j) { return s.waitForJobToFinish(j); },
                                         [](ScriptedSession& s, TestJob&) {
                                             return LinkJsonSessionTestAccess::jobChecked(*s.session, jobId);
                                         }}),
    CaseName());

// The signal comes while the run subscribes its job's handlers (where it waits
// for an event handler that runs): its start never leaves.
TEST(InterruptedJobRun, BeforeItsStartLeavesSendsNothing)
{
    ScriptedSession s;
    s.replies.answer("/job/start", startReply);
    TestJob job;
    std::atomic<bool> subscribed{false};
    job.onRead = [&] { subscribed = true; };
    auto outcome = std::async(std::launch::async, [&] {
        const CallInterruption interruption([&] { return subscribed.load(); });
        return s.session->doJob(job);
    });
    EXPECT_EQ(resultWithin(outcome, *s.session), stopped);
    s.transport().drain();
    EXPECT_TRUE(s.replies.requestsTo("/job/start").empty());
    const JobInfo info = job.lastJobInfoCopy();
    EXPECT_EQ(info.job_id, "");
    EXPECT_EQ(info.status_detail, JobStatusDetailEnum::STOPPED_BY_USER);
    EXPECT_EQ(LinkJsonSessionTestAccess::waitingCount(*s.session), 0u);
}

// A connect interrupted before its attempt, or as its transport connects,
// leaves the session unconnected, with no transport left running.
struct InterruptedConnectCase {
    const char* name;
    // Whether the check says stop, given the transports made so far.
    bool (*stopsWith)(FakeWorld& world);
    std::size_t transportsMade;
};

class InterruptedConnect : public testing::TestWithParam<InterruptedConnectCase> {};

TEST_P(InterruptedConnect, LeavesTheSessionUnconnected)
{
    const auto& c = GetParam();
    auto world = std::make_shared<FakeWorld>();
    auto session = makeFakeSession(world);
    auto outcome = std::async(std::launch::async, [&] {
        const CallInterruption interruption([&] { return c.stopsWith(*world); });
        return session->connect();
    });
    EXPECT_EQ(resultWithin(outcome, *session), stopped);
    EXPECT_EQ(session->getConnectionStatus(), OstrelLinkConnectionStatusEnum::DISCONNECTED);
    EXPECT_EQ(world->created.size(), c.transportsMade);
    EXPECT_EQ(world->destroyed, static_cast<int>(c.transportsMade));
    EXPECT_EQ(world->stoppedBeforeDestroy, static_cast<int>(c.transportsMade));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptedConnect,
    testing::Values(InterruptedConnectCase{"before_its_attempt", [](FakeWorld&) { return true; }, 0},
                    InterruptedConnectCase{"as_its_transport_connects",
                                           [](FakeWorld& world) {
                                               return !world.created.empty() &&
                                                      world.transport().getConnectionStatus() ==
                                                          OstrelLinkConnectionStatusEnum::CONNECTED;
                                           },
                                           1}),
    CaseName());

namespace {

// A job's start request, answered: the start reply of the job of that id, or its JOB_DONE.
void answerStart(ScriptedSession& s, std::size_t start, const char* type, json::object jobInfo)
{
    json::object message{{"type", type},
                         {"request_id", s.replies.requestsTo("/job/start").at(start).at("request_id")},
                         {"job_info", std::move(jobInfo)}};
    if (std::string_view(type) == "REPLY") {
        message["status"] = "SUCCESS";
    }
    s.transport().deliverText(json::serialize(message));
}

// The job has run once, as job-0001, and finished.
void runOnce(ScriptedSession& s, OcvJob& job)
{
    auto run = std::async(std::launch::async, [&] { return s.session->doJob(job); });
    ASSERT_TRUE(within(5s, [&] { return sent(s, "/job/start"); }));
    answerStart(s, 0, "REPLY", {{"job_id", "job-0001"}, {"status", "RUNNING"}});
    answerStart(s, 0, "JOB_DONE", {{"job_id", "job-0001"}, {"status", "FINISHED"}});
    ASSERT_EQ(resultWithin(run, *s.session), ErrorObject{});
    ASSERT_EQ(job.getLastJobId(), "job-0001");
}

OcvJob ocvJob()
{
    return OcvJob(OcvParameters{1, 10}, {}, {});
}

} // namespace

struct RunAgainCase {
    const char* name;
    // Ends the second run, started and waiting for its start reply.
    std::function<void(ScriptedSession&, InterruptedSessionCall&)> end;
    ErrorObject error;
    // The job's id afterwards: its second run has none.
    const char* jobId;
    // How the run ended: whether the job was made is not known, so never FAILED_TO_CREATE.
    JobStatusDetailEnum statusDetail;
};

class JobRunAgain : public testing::TestWithParam<RunAgainCase> {};

// Nothing of the first run is taken for the second: a wait reports that the
// job has no id, and its result is none of the first run's.
TEST_P(JobRunAgain, EndedBeforeItsStartReplyKeepsNothingOfTheRunBefore)
{
    const auto& c = GetParam();
    ScriptedSession s;
    // Answered, so that a fetch or a wait for the first run's job ends.
    s.replies.answer("/job/list", R"({"type":"REPLY","request_id":"","status":"SUCCESS",
        "jobs":[{"job_id":"job-0001","status":"FINISHED"}]})");
    s.replies.answer("/JOB_RESULT/list", R"({"type":"REPLY","request_id":"","status":"SUCCESS","resources":[]})");
    OcvJob job = ocvJob();
    runOnce(s, job);

    InterruptedSessionCall run([&] { return s.session->doJob(job); });
    ASSERT_TRUE(within(5s, [&] { return s.replies.requestsTo("/job/start").size() == 2; }));
    c.end(s, run);
    EXPECT_EQ(run.ended(), c.error);

    EXPECT_EQ(job.getLastJobId(), c.jobId);
    EXPECT_EQ(job.getLastJobInfoSnapshot().status_detail, c.statusDetail);
    const ErrorObject noId = ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("job", "job_id", c.jobId);
    EXPECT_EQ(errorOf(s.session->getJobResultData(job)), noId);
    EXPECT_EQ(s.session->waitForJobToFinish(job), noId);
    EXPECT_TRUE(s.replies.requestsTo("/JOB_RESULT/list").empty());
    EXPECT_TRUE(s.replies.requestsTo("/job/list").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JobRunAgain,
    testing::Values(RunAgainCase{"interrupted", [](ScriptedSession&, InterruptedSessionCall& run) { run.interrupt(); },
                                 stopped, "", JobStatusDetailEnum::STOPPED_BY_USER},
                    RunAgainCase{"its_connection_lost",
                                 [](ScriptedSession& s, InterruptedSessionCall&) { s.transport().loseConnection(); },
                                 ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>(), "",
                                 JobStatusDetailEnum::CONNECTION_LOSS},
                    RunAgainCase{"cancelled",
                                 [](ScriptedSession& s, InterruptedSessionCall&) {
                                     s.session->cancelPendingOperations(
                                         LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
                                 },
                                 stopped, "", JobStatusDetailEnum::STOPPED_BY_USER}),
    CaseName());

struct GivenUpStartCase {
    const char* name;
    // Ends the second run, started and waiting for its start reply.
    std::function<void(ScriptedSession&, InterruptedSessionCall&)> end;
    ErrorObject error;
    JobStatusDetailEnum statusDetail;
};

class JobRunEndedBeforeItsStartReply : public testing::TestWithParam<GivenUpStartCase> {};

// The start reply that comes after the run was given up, whatever gave it
// up while the connection stays, gives the job its id, so that a wait on the
// job waits for the end of that run's job.
TEST_P(JobRunEndedBeforeItsStartReply, TakesTheIdOfTheReplyThatComesLater)
{
    const auto& c = GetParam();
    ScriptedSession s;
    OcvJob job = ocvJob();
    runOnce(s, job);
    {
        InterruptedSessionCall run([&] { return s.session->doJob(job); });
        ASSERT_TRUE(within(5s, [&] { return s.replies.requestsTo("/job/start").size() == 2; }));
        c.end(s, run);
        EXPECT_EQ(run.ended(), c.error);
    }
    EXPECT_EQ(job.getLastJobId(), "");

    answerStart(s, 1, "REPLY", {{"job_id", "job-0002"}, {"status", "RUNNING"}});
    s.transport().drain();
    const JobInfo info = job.getLastJobInfoSnapshot();
    EXPECT_EQ(info.job_id, "job-0002");
    EXPECT_EQ(info.status, JobStatusEnum::FAILED);
    EXPECT_EQ(info.status_detail, c.statusDetail);

    s.replies.answer("/job/list", R"({"type":"REPLY","request_id":"","status":"SUCCESS",
        "jobs":[{"job_id":"job-0001","status":"FINISHED"},{"job_id":"job-0002","status":"RUNNING"}]})");
    auto wait = std::async(std::launch::async, [&] { return s.session->waitForJobToFinish(job); });
    ASSERT_TRUE(within(5s, [&] { return sent(s, "/job/list"); }));
    EXPECT_EQ(wait.wait_for(100ms), std::future_status::timeout);
    answerStart(s, 1, "JOB_DONE",
                {{"job_id", "job-0002"},
                 {"status", "FAILED"},
                 {"error", json::value_from(ErrorFactory::makeError<ErrorCodeEnum::OPERATION_TIMED_OUT>())}});
    EXPECT_EQ(resultWithin(wait, *s.session), ErrorFactory::makeError<ErrorCodeEnum::OPERATION_TIMED_OUT>());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JobRunEndedBeforeItsStartReply,
    testing::Values(GivenUpStartCase{"interrupted", [](ScriptedSession&, InterruptedSessionCall& run) { run.interrupt(); },
                                  stopped, JobStatusDetailEnum::STOPPED_BY_USER},
                    GivenUpStartCase{"cancelled",
                                  [](ScriptedSession& s, InterruptedSessionCall&) {
                                      s.session->cancelPendingOperations(
                                          LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
                                  },
                                  stopped, JobStatusDetailEnum::STOPPED_BY_USER},
                    // As a disconnect begins: its calls end while the connection still brings what comes.
                    GivenUpStartCase{"closed_by_its_owner",
                                  [](ScriptedSession& s, InterruptedSessionCall&) {
                                      s.session->cancelPendingOperations(
                                          LinkJsonSession::CancellationReason::CONNECTION_CLOSED);
                                  },
                                  ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>(),
                                  JobStatusDetailEnum::CONNECTION_LOSS}),
    CaseName());

// A late start reply finds the job run again, or gone: it changes nothing.
TEST(JobRunAgain, ALateStartReplyLeavesTheNextRunAndAJobThatIsGoneAlone)
{
    ScriptedSession s;
    auto job = std::make_unique<OcvJob>(ocvJob());
    runOnce(s, *job);
    for (int i = 0; i < 2; ++i) {
        InterruptedSessionCall run([&] { return s.session->doJob(*job); });
        ASSERT_TRUE(within(5s, [&] { return s.replies.requestsTo("/job/start").size() == std::size_t(2 + i); }));
        run.interrupt();
        EXPECT_EQ(run.ended(), stopped);
    }

    answerStart(s, 1, "REPLY", {{"job_id", "job-0002"}, {"status", "RUNNING"}});
    s.transport().drain();
    EXPECT_EQ(job->getLastJobId(), "");

    job.reset();
    answerStart(s, 2, "REPLY", {{"job_id", "job-0003"}, {"status", "RUNNING"}});
    s.transport().drain();
    EXPECT_EQ(LinkJsonSessionTestAccess::waitingCount(*s.session), 0u);
}

// The start reply comes as the run is interrupted: the check that says stop
// lets it go to the I/O thread first, which handles it before, during or after
// the interruption takes the run and its request out. Whichever step it meets,
// the job takes its id, and nothing waits for the reply afterwards.
TEST(JobRunAgain, AStartReplyThatComesAsTheRunIsInterruptedGivesTheJobItsId)
{
    std::mt19937 random(7);
    std::size_t withoutId = 0;
    std::size_t stillAwaited = 0;
    for (int batch = 0; batch < 3; ++batch) {
        ScriptedSession s;
        OcvJob job = ocvJob();
        for (std::size_t round = 0; round < 60; ++round) {
            const std::string id = "job-" + std::to_string(1000 + round);
            const int spin = std::uniform_int_distribution<int>(0, 4000)(random);
            std::atomic<bool> stop{false};
            auto run = std::async(std::launch::async, [&] {
                const CallInterruption interruption([&] {
                    if (s.replies.requestsTo("/job/start").size() == round + 1) {
                        answerStart(s, round, "REPLY", {{"job_id", id}, {"status", "RUNNING"}});
                        for (volatile int i = 0; i < spin;) {
                            i = i + 1;
                        }
                        stop = true;
                    }
                    return stop.load();
                });
                return s.session->doJob(job);
            });
            ASSERT_EQ(resultWithin(run, *s.session), stopped);
            s.transport().drain();
            withoutId += job.getLastJobId() == id ? 0 : 1;
            stillAwaited = LinkJsonSessionTestAccess::lateStartCount(*s.session);
        }
    }
    EXPECT_EQ(withoutId, 0u) << "of 180 runs";
    EXPECT_EQ(stillAwaited, 0u) << "start replies awaited";
}

// A cancellation that comes once the run has made its entry, while its start
// is being made ready to leave (a large one takes milliseconds), ends the run
// before the start leaves: no reply can come, and nothing waits for one, with
// no time-out to end the wait.
TEST(JobRunAgain, CancelledBeforeItsStartLeftAwaitsNoStartReply)
{
    ScriptedSession s;
    OcvJob job(OcvParameters{1, 10}, {{"note", std::string(std::size_t(16) << 20, 'x')}}, {});
    auto run = std::async(std::launch::async, [&] { return s.session->doJob(job); });
    ASSERT_TRUE(within(3s, [&] { return LinkJsonSessionTestAccess::waitingCount(*s.session) > 0; }));
    s.session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
    EXPECT_EQ(resultWithin(run, *s.session), stopped);
    ASSERT_TRUE(s.replies.requestsTo("/job/start").empty()) << "the start left before the cancellation";

    EXPECT_EQ(LinkJsonSessionTestAccess::lateStartCount(*s.session), 0u);
    EXPECT_EQ(LinkJsonSessionTestAccess::waitingCount(*s.session), 0u);
}

TEST(CallInterruptionCheck, RunsWhileTheCallWaitsAndACheckThatSaysGoOnLetsItEnd)
{
    ScriptedSession s;
    InterruptedSessionCall call([&] { return errorOf(s.session->getWorkstationStatus()); });
    ASSERT_TRUE(within(5s, [&] { return sent(s, "/status"); }));
    ASSERT_TRUE(within(5s, [&] { return call.checks.load() >= 3; })) << "the wait does not ask its check";
    s.transport().deliverText(json::serialize(json::object{
        {"type", "REPLY"},
        {"request_id", s.replies.requestsTo("/status").front().at("request_id")},
        {"status", "FAILED"},
        {"error", {{"number", 0x4010}, {"code", "ID_NOT_FOUND"}, {"message", "gone"}}}}));
    EXPECT_EQ(call.ended().code, ErrorCodeEnum::ID_NOT_FOUND);
}

// A lock of the library taken on a thread with a check: the check runs with the
// lock let go, since a signal handler may make a call that takes it.
TEST(CallInterruptionLock, RunsTheCheckWithTheLockLetGo)
{
    for (const bool stop : {false, true}) {
        TimedMutex mutex;
        std::unique_lock lock(mutex, std::defer_lock);
        int checks = 0;
        bool heldInCheck = false;
        const auto heldElsewhere = [&] {
            return std::async(std::launch::async, [&] {
                       if (!mutex.try_lock()) {
                           return true;
                       }
                       mutex.unlock();
                       return false;
                   }).get();
        };
        {
            const CallInterruption interruption([&] {
                ++checks;
                heldInCheck = heldInCheck || heldElsewhere();
                return stop;
            });
            EXPECT_EQ(CallInterruption::lock(lock), !stop);
        }
        EXPECT_EQ(lock.owns_lock(), !stop);
        EXPECT_EQ(checks, 1);
        EXPECT_FALSE(heldInCheck);
    }
}

// An interruption made within another that it asks (a save's own reason to
// stop within a call's interruption): either check that says stop stops the
// waits, the outer one for good, as it would alone; one set aside is not asked.
struct AskedOuterCase {
    const char* name;
    CallInterruption::Outer outerOne;
    bool innerStops;
    bool outerStops;
    // What the inner one says, at each of two wakes.
    bool stopped;
    // How often the outer check ran meanwhile.
    int outerChecks;
    // Whether the outer one's waits stop once the inner one has gone.
    bool outerStopped;
};

class AskedOuter : public testing::TestWithParam<AskedOuterCase> {};

TEST_P(AskedOuter, StopsWhereEitherSaysStop)
{
    const auto& c = GetParam();
    int outerChecks = 0;
    const CallInterruption outer(
        [&] {
            ++outerChecks;
            return c.outerStops;
        },
        [] noexcept { return true; });
    {
        const CallInterruption inner([&] { return c.innerStops; }, nullptr, c.outerOne);
        EXPECT_EQ(CallInterruption::stopDue(), c.stopped);
        EXPECT_EQ(CallInterruption::stopDue(), c.stopped);
        EXPECT_EQ(outerChecks, c.outerChecks);
    }
    EXPECT_EQ(CallInterruption::stopDue(), c.outerStopped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AskedOuter,
    testing::Values(AskedOuterCase{"own_stop", CallInterruption::Outer::ASKED, true, false, true, 0, false},
                    AskedOuterCase{"outer_stop", CallInterruption::Outer::ASKED, false, true, true, 1, true},
                    AskedOuterCase{"neither", CallInterruption::Outer::ASKED, false, false, false, 2, false},
                    AskedOuterCase{"outer_set_aside", CallInterruption::Outer::SET_ASIDE, false, true, false, 0, true}),
    CaseName());

// The first query of the protocol version, ended by an interruption or a cancellation.
struct EndedVersionQueryCase {
    const char* name;
    void (*end)(InterruptedSessionCall& call, LinkJsonSession& session);
};

class EndedVersionQuery : public testing::TestWithParam<EndedVersionQueryCase> {};

TEST_P(EndedVersionQuery, FixesNothingAndTheNextCallAsksAgain)
{
    ScriptedSession s;
    InterruptedSessionCall call([&] { return errorOf(s.session->getWorkstationProtocolVersion()); });
    ASSERT_TRUE(within(5s, [&] { return sent(s, "/id"); }));
    GetParam().end(call, *s.session);
    EXPECT_EQ(call.ended(), stopped);

    s.replies.answer("/id", R"({"type":"REPLY","request_id":"","status":"SUCCESS",
        "workstation":{"serial_number":"VQ3-1","protocol_version":9}})");
    EXPECT_EQ(s.session->getWorkstationProtocolVersion(), 9);
    EXPECT_EQ(s.replies.requestsTo("/id").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndedVersionQuery,
    testing::Values(EndedVersionQueryCase{"interrupted", [](InterruptedSessionCall& call, LinkJsonSession&) {
                                              call.interrupt();
                                          }},
                    EndedVersionQueryCase{"cancelled", [](InterruptedSessionCall&, LinkJsonSession& session) {
                                              session.cancelPendingOperations(
                                                  LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
                                          }}),
    CaseName());

// A call asks for the version beside another call's question, rather than
// waiting for it: interrupted, it ends alone, and the other goes on.
TEST(ProtocolVersionQuery, AskedBesideAnotherCallsQuestionAndInterruptedEndsAlone)
{
    ScriptedSession s;
    auto first = std::async(std::launch::async, [&] { return s.session->getWorkstationProtocolVersion(); });
    ASSERT_TRUE(within(5s, [&] { return sent(s, "/id"); }));
    InterruptedSessionCall second([&] { return errorOf(s.session->getWorkstationProtocolVersion()); });
    ASSERT_TRUE(within(5s, [&] { return s.replies.requestsTo("/id").size() == 2 && second.checks.load() >= 1; }));
    second.interrupt();
    EXPECT_EQ(second.ended(), stopped);
    EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
    s.transport().deliverText(json::serialize(json::object{
        {"type", "REPLY"},
        {"request_id", s.replies.requestsTo("/id").front().at("request_id")},
        {"status", "SUCCESS"},
        {"workstation", {{"serial_number", "VQ3-1"}, {"protocol_version", 9}}}}));
    EXPECT_EQ(first.get(), 9);
}

// Calls on many threads, each interrupted at a moment of its own while
// replies come from the transport's thread, end once each, with their reply
// or with STOPPED_MANUALLY, and leave nothing behind.
TEST(InterruptionsWhileRepliesCome, EndEachCallOnceAndLeaveNothingWaiting)
{
    constexpr int threads = 4;
    constexpr int callsPerThread = 25;
    auto world = std::make_shared<FakeWorld>();
    std::mutex randomMutex;
    std::mt19937 random(7);
    const auto pick = [&](int n) {
        std::lock_guard lock(randomMutex);
        return std::uniform_int_distribution<int>(0, n - 1)(random);
    };
    std::vector<std::jthread> answering;
    std::mutex answeringMutex;
    world->script.responder = [&](FakeTransport& transport, const json::object& request) {
        const auto delay = std::chrono::milliseconds(pick(40));
        std::lock_guard lock(answeringMutex);
        answering.emplace_back([&transport, request, delay] {
            std::this_thread::sleep_for(delay);
            echoReplies(transport, request);
        });
    };
    auto session = makeFakeSession(world);
    ASSERT_EQ(session->connect(), ErrorObject{});
    session->setRequestTimeout(60000);

    std::atomic<int> answered{0};
    std::atomic<int> interrupted{0};
    std::vector<std::future<void>> callers;
    for (int t = 0; t < threads; ++t) {
        callers.push_back(std::async(std::launch::async, [&] {
            for (int n = 0; n < callsPerThread; ++n) {
                const auto interruptAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(pick(60));
                const CallInterruption interruption(
                    [&] { return std::chrono::steady_clock::now() >= interruptAt; });
                const auto reply = session->sendRequest(json::object{{"do", "/status"}});
                if (LinkJsonSession::wasSuccessful(reply)) {
                    ++answered;
                } else {
                    EXPECT_EQ(LinkJsonSession::extractError(reply), stopped);
                    ++interrupted;
                }
            }
        }));
    }
    for (auto& caller : callers) {
        EXPECT_EQ(caller.wait_for(30s), std::future_status::ready);
    }
    {
        std::lock_guard lock(answeringMutex);
        answering.clear();
    }
    world->transport().drain();
    EXPECT_EQ(answered + interrupted, threads * callsPerThread);
    EXPECT_GT(interrupted.load(), 0);
    EXPECT_EQ(LinkJsonSessionTestAccess::waitingCount(*session), 0u);
    session->disconnect();
}

} // namespace interruption_test
