// A call made within the check of an interruption, as a signal handler makes
// one while the call it interrupted waits on the same thread, is a call of its
// own. It never waits for what the interrupted call holds, since that call goes
// on only once it has returned: it ends as it would on another thread, or, for
// the download turn that the interrupted call holds, at once with the error
// saying so, having sent nothing.
//
// Every call kind is interrupted at each of its waits, and every call kind is
// made within its check there.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "fake_transport.hpp"
#include "ostrel_link_json/call_interruption.hpp"
#include "session_test_access.hpp"
#include "support/error_object_print.hpp"
#include "support/interruptible_call.hpp"
#include "support/temporary_directory.hpp"
#include "support/test_job.hpp"

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// How long a call made within the check may take: far beyond what it needs, on
// a loaded machine too. At this bound its own interruption gives it up, as a
// second Ctrl-C would, so that one that waits for the interrupted call shows.
constexpr auto withinTheCheckBound = 2s;
// The bound a call made within the check must stay under for the test to pass. It is half of
// withinTheCheckBound, so a call that waited until its own interruption gave it up fails the
// expectation on withinTook.
constexpr auto withinTheCheckTakesAtMost = 1s;

// The job id that the /JOB_RESULT/list reply gives its resource, so the impedance_result call's
// job finds that resource.
constexpr const char* resultJobId = "job-55555";
// The job that /job/list reports FINISHED, so the job_wait call ends on its first list.
constexpr const char* finishedJobId = "job-77777";

// Copies the doubles' in-memory bytes in host byte order, sizeof(double) bytes each; with 8-byte
// doubles, four values give 32 bytes.
std::string bytesOfDoubles(std::initializer_list<double> values)
{
    std::string bytes(values.size() * sizeof(double), '\0');
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
}

// Two rows of an impedance result: the frequency column and one path's.
const std::string impedancePayload = bytesOfDoubles({1000.0, 10.0, 0.5, 0.25});

// What the workstation holds back until the test lets it go: the reply to the
// first request to a path (and what follows it), the bytes of the first
// whole-resource download, or the JOB_DONE of the first run.
struct Hold {
    // REPLY holds a path's whole answer from its first message on. BYTES and JOB_DONE hold from
    // the second message, letting the reply go first.
    enum class What { REPLY, BYTES, JOB_DONE };
    What what;
    // Read only for REPLY. BYTES matches any path ending in /download, and JOB_DONE matches
    // /job/start.
    const char* path = "";
};

// A workstation that answers every request at once, but the one it holds.
class HoldingWorkstation {
public:
    explicit HoldingWorkstation(Hold hold) : hold(hold) {}

    // The responder keeps this pointer, so the workstation must outlive every request the session
    // sends through the script.
    void install(FakeScript& script)
    {
        script.responder = [this](FakeTransport& transport, const json::object& request) {
            respond(transport, request);
        };
    }

    // Whether it holds the message now.
    bool holding() const
    {
        std::lock_guard lock(mutex);
        return heldDelivery != nullptr;
    }

    // Takes the held delivery out under the lock and runs it after unlocking, so the mutex is not
    // held while the transport hands the messages on. Since exchange leaves nullptr behind, a
    // second release does nothing; EndsTheCall's destructor relies on that after the test's own
    // release.
    void release()
    {
        std::function<void()> delivery;
        {
            std::lock_guard lock(mutex);
            delivery = std::exchange(heldDelivery, nullptr);
        }
        if (delivery) {
            delivery();
        }
    }

    // Returns 0 for a path never requested; std::less<> lets the string_view look up without
    // building a string.
    std::size_t requestsTo(std::string_view path) const
    {
        std::lock_guard lock(mutex);
        const auto found = counts.find(path);
        return found == counts.end() ? 0 : found->second;
    }

private:
    struct Message {
        bool binary = false;
        std::string data;
    };

    // type, request_id and status are written after the given fields, so they overwrite any keys
    // of the same name in fields.
    static Message reply(const json::object& request, json::object fields = {})
    {
        fields["type"] = "REPLY";
        fields["request_id"] = request.at("request_id");
        fields["status"] = "SUCCESS";
        return {false, json::serialize(fields)};
    }

    // Answers each path with its messages in the order they go out. Any other path gets no
    // message, so such a request stays unanswered.
    std::vector<Message> answer(const json::object& request, std::string_view path)
    {
        if (path == "/status") {
            return {reply(request,
                          {{"workstation_status", {{"uptime", 1}, {"busy", false}, {"last_dc_calibration", ""}}}})};
        }
        if (path == "/id") {
            return {reply(request, {{"workstation", {{"serial_number", "VQ3-1"}, {"protocol_version", 12}}}})};
        }
        if (path == "/JOB_RESULT/list") {
            // The header names a frequency column and one path, matching impedancePayload: two
            // rows of two doubles, for number_of_rows 2.
            const json::value header = json::parse(R"({"job_info": {"job_id": "job-55555", "status": "FINISHED"},
                "number_of_rows": 2, "job_data_header": {"measurement_type": "Impedance",
                "measurement_type_short": "EIS", "meta": {"dimensions": ["frequency"], "units": ["Hz"]},
                "impedances": [], "paths": [{"uri": "MAIN:1:POT:U", "name": "voltage", "dimensions": ["v"],
                "units": ["V"]}], "async_paths": [], "potentiostats": []}})");
            // size is the payload's byte count, 32 with 8-byte doubles.
            return {reply(request, {{"resources", json::array{json::object{{"resource_id", "result-1"},
                                                                           {"type", "JOB_RESULT"},
                                                                           {"sub_type", "DATASET_AC"},
                                                                           {"job_id", resultJobId},
                                                                           {"size", impedancePayload.size()},
                                                                           {"header", header}}}}})};
        }
        if (path == "/JOB_RESULT/download") {
            // The reply goes as text and the data as a second, binary message; a BYTES hold keeps
            // back only the second.
            return {reply(request), {true, impedancePayload}};
        }
        if (path == "/WAVE/download") {
            return {reply(request), {true, "bytes"}};
        }
        if (path == "/WAVE/get") {
            // resource_total_size 5 agrees with the size that /WAVE/info reports and with the size
            // the whole_download call sets.
            return {reply(request, {{"data", "Ynl0ZXM="}, {"resource_total_size", 5}})};
        }
        if (path == "/WAVE/info") {
            return {reply(request,
                          {{"resource", {{"resource_id", "res-1"}, {"type", "WAVE"}, {"name", "n"}, {"size", 5}}}})};
        }
        if (path == "/WAVE/append") {
            return {reply(request)};
        }
        if (path == "/job/start") {
            // Each start gets a new id: the first is job-00001, the second job-00002.
            const std::string jobId = "job-0000" + std::to_string(++jobs);
            // The JOB_DONE carries the start's request_id, so it is matched to the run that the
            // PENDING reply began.
            return {reply(request, {{"job_info", {{"job_id", jobId}, {"status", "PENDING"}}}}),
                    {false, json::serialize(json::object{{"type", "JOB_DONE"},
                                                         {"request_id", request.at("request_id")},
                                                         {"job_info", {{"job_id", jobId}, {"status", "FINISHED"}}}})}};
        }
        if (path == "/job/list") {
            return {reply(request,
                          {{"jobs", json::array{json::object{{"job_id", finishedJobId}, {"status", "FINISHED"}}}}})};
        }
        return {};
    }

    void respond(FakeTransport& transport, const json::object& request)
    {
        // at and as_string throw if the request has no string "do" field.
        const std::string path(request.at("do").as_string());
        std::vector<Message> messages;
        std::size_t firstHeld = 0;
        {
            std::lock_guard lock(mutex);
            // Counted before any hold, so a request whose answer is held still counts as sent.
            ++counts[path];
            messages = answer(request, path);
            // firstHeld equal to the answer's size means nothing is held.
            firstHeld = messages.size();
            // used limits the hold to the first request that matches. Later requests to the same
            // path are answered at once.
            if (!used) {
                const bool download = path.ends_with("/download");
                if (hold.what == Hold::What::REPLY && path == hold.path) {
                    firstHeld = 0;
                } else if ((hold.what == Hold::What::BYTES && download) ||
                           (hold.what == Hold::What::JOB_DONE && path == "/job/start")) {
                    // For /WAVE/download the answer is [reply, bytes]; with firstHeld 1 the reply
                    // goes now and the bytes wait.
                    firstHeld = 1;
                }
                // When the answer has no message at firstHeld, nothing is held and used stays
                // false, so a later request can still be held.
                if (firstHeld < messages.size()) {
                    used = true;
                    std::vector<Message> held(messages.begin() + static_cast<std::ptrdiff_t>(firstHeld),
                                              messages.end());
                    // The held messages are copied into the closure, but the transport is captured
                    // by reference and must still exist at release.
                    heldDelivery = [&transport, held] { deliver(transport, held); };
                    messages.resize(firstHeld);
                }
            }
        }
        // Delivered after the lock is released, like the held messages, so the transport never
        // runs with the mutex held.
        deliver(transport, messages);
    }

    static void deliver(FakeTransport& transport, const std::vector<Message>& messages)
    {
        for (const auto& message : messages) {
            if (message.binary) {
                transport.deliverBinary(message.data);
            } else {
                transport.deliverText(message.data);
            }
        }
    }

    mutable std::mutex mutex;
    const Hold hold;
    // All guarded by mutex.
    bool used = false;
    // Non-empty exactly while a message is held; holding() reports this.
    std::function<void()> heldDelivery;
    std::map<std::string, std::size_t, std::less<>> counts;
    int jobs = 0;
};

// An empty ErrorObject stands for success, so each call kind's outcome can be compared with
// ErrorObject{}.
ErrorObject errorOf(const auto& expected)
{
    return expected ? ErrorObject{} : expected.error();
}

struct CallKind {
    const char* name;
    // Whether it downloads a whole resource, which takes the download turn.
    bool downloadsWhole;
    // Whether it runs the job that both calls of a pair may run, which one run holds at a time.
    bool runsTheSharedJob;
    // Gets a file path for the kinds that write one, and the job shared by both calls of a pair;
    // kinds that need neither ignore them.
    std::function<ErrorObject(LinkJsonSession&, const std::filesystem::path& file, TestJob& sharedJob)> call;
};

const std::vector<CallKind>& callKinds()
{
    // Built once and shared across all test cases; no lambda in it keeps state.
    static const std::vector<CallKind> kinds{
        {"status", false, false,
         [](LinkJsonSession& s, const auto&, auto&) { return errorOf(s.getWorkstationStatus()); }},
        {"impedance_result", true, false,
         [](LinkJsonSession& s, const auto&, auto&) {
             // Carries resultJobId so that the resource in the list reply belongs to this job.
             TestJob job;
             job.setJobId(resultJobId);
             return errorOf(s.getJobResultData(job));
         }},
        {"whole_download", true, false,
         [](LinkJsonSession& s, const auto&, auto&) {
             Resource resource = Resource::fromId(ResourceTypeEnum::WAVE, "res-1");
             // Matches the size the workstation reports for res-1.
             resource.size = 5;
             std::string bytes;
             return s.retrieveFullResource(resource, bytes, 0);
         }},
        {"read_in_pieces", false, false,
         [](LinkJsonSession& s, const auto&, auto&) {
             std::vector<std::uint8_t> bytes;
             return s.retrieveResource(Resource::fromId(ResourceTypeEnum::WAVE, "res-1"), bytes, 0, 0);
         }},
        {"download_to_a_file", false, false,
         [](LinkJsonSession& s, const std::filesystem::path& file, auto&) {
             return s.downloadResourceToFile(Resource::fromId(ResourceTypeEnum::WAVE, "res-1"), file);
         }},
        {"append", false, false,
         [](LinkJsonSession& s, const auto&, auto&) {
             const std::vector<std::uint8_t> bytes{1, 2, 3};
             return s.appendToResource(Resource::fromId(ResourceTypeEnum::WAVE, "res-1"), bytes);
         }},
        {"job_run", false, false,
         [](LinkJsonSession& s, const auto&, auto&) {
             TestJob job;
             // A new job on each call, so two job_run calls never share a job and are never
             // refused for it.
             return s.doJob(job);
         }},
        {"run_of_the_shared_job", false, true,
         [](LinkJsonSession& s, const auto&, TestJob& sharedJob) { return s.doJob(sharedJob); }},
        {"job_wait", false, false,
         [](LinkJsonSession& s, const auto&, auto&) {
             TestJob job;
             job.setJobId(finishedJobId);
             return s.waitForJobToFinish(job);
         }},
    };
    return kinds;
}

// Aborts on a name that no kind has, so a misspelt kind in a WaitPoint stops the run rather than
// returning a bad reference.
const CallKind& callKind(std::string_view name)
{
    for (const auto& kind : callKinds()) {
        if (kind.name == name) {
            return kind;
        }
    }
    std::abort();
}

// Both download paths count together, because a request to either is what the download turn
// guards.
std::size_t downloadRequests(const HoldingWorkstation& workstation)
{
    return workstation.requestsTo("/JOB_RESULT/download") + workstation.requestsTo("/WAVE/download");
}

} // namespace

// Where the interrupted call waits.
struct WaitPoint {
    const char* name;
    const char* kind;
    Hold hold;
    // True for every wait inside a whole-resource download, at its reply or at its bytes.
    bool holdsTheDownloadTurn;
};

namespace {

// The first parameter of the refusal that the call made within the check gets
// at once, where it needs what the interrupted call holds; none where it needs nothing of it.
std::optional<std::string> refusal(const CallKind& within, const CallKind& interrupted, const WaitPoint& point)
{
    // The download check comes first. For example, impedance_result made at result_bytes gives
    // "download", and run_of_the_shared_job made during shared_job_done gives "job".
    // whole_download made at the piece point gives none, because the interrupted call holds no
    // download turn there.
    if (within.downloadsWhole && point.holdsTheDownloadTurn) {
        return "download";
    }
    if (within.runsTheSharedJob && interrupted.runsTheSharedJob) {
        return "job";
    }
    return std::nullopt;
}

} // namespace

class CallInsideAnInterruptedWait : public testing::TestWithParam<WaitPoint> {};

TEST_P(CallInsideAnInterruptedWait, EndsAsOnAnotherThreadWithoutWaitingForTheInterruptedCall)
{
    const WaitPoint& point = GetParam();
    const CallKind& interrupted = callKind(point.kind);
    const TemporaryDirectory folder;
    // Gives each call its own file: the first call kind uses file-1 and file-2, the second file-3
    // and file-4.
    int files = 0;
    for (const CallKind& within : callKinds()) {
        SCOPED_TRACE(std::string("the call made within the check: ") + within.name);
        // A new workstation, transport and session for each call kind, so holds, counts and
        // session state do not carry over from one kind to the next.
        HoldingWorkstation workstation(point.hold);
        auto world = std::make_shared<FakeWorld>();
        workstation.install(world->script);
        auto session = makeFakeSession(world);
        ASSERT_EQ(session->connect(), ErrorObject{});
        TestJob sharedJob;
        const auto outerFile = folder.path / ("file-" + std::to_string(++files));
        const auto innerFile = folder.path / ("file-" + std::to_string(++files));

        // callNow lets the check make its call only once the interrupted call waits at the hold;
        // called keeps it to one call even though the check runs again.
        std::atomic<bool> callNow{false};
        std::atomic<bool> called{false};
        std::optional<ErrorObject> withinOutcome;
        Clock::duration withinTook{};
        std::size_t downloadsBefore = 0;
        std::size_t startsBefore = 0;
        // The interrupted call runs on its own thread with the check in place, and the call within
        // the check runs on that same thread.
        auto outer = std::async(std::launch::async, [&] {
            const CallInterruption interruption([&] {
                if (callNow && !called) {
                    // Counted just before the inner call, so the refusal expectations see only the
                    // requests it sends.
                    downloadsBefore = downloadRequests(workstation);
                    startsBefore = workstation.requestsTo("/job/start");
                    const auto began = Clock::now();
                    // The call's own interruption, as a signal handler's call has one.
                    const CallInterruption own([&] { return Clock::now() - began >= withinTheCheckBound; });
                    withinOutcome = within.call(*session, innerFile, sharedJob);
                    withinTook = Clock::now() - began;
                    // Set after withinOutcome and withinTook are written, so the test thread reads
                    // them only once called is true.
                    called = true;
                }
                // Always false, so the check never gives up the interrupted call; it serves only
                // as the place where the other call is made.
                return false;
            });
            return interrupted.call(*session, outerFile, sharedJob);
        });
        // On every way out: the held message goes, and a call that still waits is cancelled.
        struct EndsTheCall {
            HoldingWorkstation& workstation;
            LinkJsonSession& session;
            std::future<ErrorObject>& outer;
            ~EndsTheCall()
            {
                workstation.release();
                if (outer.valid() && outer.wait_for(5s) != std::future_status::ready) {
                    ADD_FAILURE() << "the interrupted call did not end";
                    session.cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
                    if (outer.wait_for(5s) != std::future_status::ready) {
                        std::fprintf(stderr, "FAILED: the interrupted call did not end after a cancellation\n");
                        std::_Exit(1);
                    }
                }
            }
        } const ends{workstation, *session, outer};
        // A held message exists only once the interrupted call has sent the request whose answer
        // it waits for.
        ASSERT_TRUE(becomesTrueWithin(5s, [&] { return workstation.holding(); })) << "the call did not get to its wait";
        callNow = true;
        // Ten seconds leave room for the inner call's own two-second bound.
        ASSERT_TRUE(becomesTrueWithin(10s, [&] { return called.load(); })) << "no check ran";

        if (const auto refused = refusal(within, interrupted, point)) {
            // A refused call ends with INVALID_PARAMETER, and the parameter names what the
            // interrupted call holds.
            EXPECT_EQ(withinOutcome->code, ErrorCodeEnum::INVALID_PARAMETER) << testing::PrintToString(*withinOutcome);
            EXPECT_EQ(firstTextParameter(*withinOutcome), *refused);
            // Unchanged counts show that the refused call sent no request.
            EXPECT_EQ(downloadRequests(workstation), downloadsBefore) << "the download's request left";
            EXPECT_EQ(workstation.requestsTo("/job/start"), startsBefore) << "the run's request left";
        } else {
            EXPECT_EQ(*withinOutcome, ErrorObject{});
        }
        // A call that waited for the interrupted call reaches its own two-second bound and fails
        // here.
        EXPECT_LT(withinTook, withinTheCheckTakesAtMost);

        // Only now may the interrupted call go on, so it must end successfully and leave no waiter
        // behind and no download turn held.
        workstation.release();
        ASSERT_EQ(outer.wait_for(5s), std::future_status::ready) << "the interrupted call did not end";
        EXPECT_EQ(outer.get(), ErrorObject{});
        EXPECT_EQ(LinkJsonSessionTestAccess::waitingCount(*session), 0u);
        EXPECT_FALSE(LinkJsonSessionTestAccess::downloadTurnHeld(*session));
        session->disconnect();
    }
}

// Each point names the interrupted call kind and the message that is held. For example,
// result_protocol_version holds the /id reply during an impedance_result call.
INSTANTIATE_TEST_SUITE_P(
    WaitPoints, CallInsideAnInterruptedWait,
    testing::Values(
        WaitPoint{"status_reply", "status", {Hold::What::REPLY, "/status"}, false},
        WaitPoint{"result_list", "impedance_result", {Hold::What::REPLY, "/JOB_RESULT/list"}, false},
        WaitPoint{"result_download_reply", "impedance_result", {Hold::What::REPLY, "/JOB_RESULT/download"}, true},
        WaitPoint{"result_bytes", "impedance_result", {Hold::What::BYTES}, true},
        WaitPoint{"result_protocol_version", "impedance_result", {Hold::What::REPLY, "/id"}, false},
        WaitPoint{"whole_download_reply", "whole_download", {Hold::What::REPLY, "/WAVE/download"}, true},
        WaitPoint{"whole_download_bytes", "whole_download", {Hold::What::BYTES}, true},
        WaitPoint{"piece", "read_in_pieces", {Hold::What::REPLY, "/WAVE/get"}, false},
        WaitPoint{"file_refresh", "download_to_a_file", {Hold::What::REPLY, "/WAVE/info"}, false},
        WaitPoint{"file_piece", "download_to_a_file", {Hold::What::REPLY, "/WAVE/get"}, false},
        WaitPoint{"append_reply", "append", {Hold::What::REPLY, "/WAVE/append"}, false},
        WaitPoint{"job_start_reply", "job_run", {Hold::What::REPLY, "/job/start"}, false},
        WaitPoint{"job_done", "job_run", {Hold::What::JOB_DONE}, false},
        WaitPoint{"shared_job_start_reply", "run_of_the_shared_job", {Hold::What::REPLY, "/job/start"}, false},
        WaitPoint{"shared_job_done", "run_of_the_shared_job", {Hold::What::JOB_DONE}, false},
        WaitPoint{"job_list", "job_wait", {Hold::What::REPLY, "/job/list"}, false}),
    CaseName());
