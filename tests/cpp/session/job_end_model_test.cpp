// A model test of how the session's waits end: seeded random sequences of what
// a workstation may send while one to three runs wait for their jobs, waits
// for those jobs run on other threads and downloads take turns, over the fake
// transport and on the test's clock. The workstation answers, drops, repeats
// and contradicts replies of every kind of request, sends JOB_DONEs of every
// shape (of its run, of no run, under one run's request naming another job,
// holding a member named as the session might name a note of its own),
// messages the session cannot read or route, and binary messages at any
// point. Calls made of many round trips (reads of a resource in pieces,
// appends of several pieces) meet a busy workstation that answers each piece
// at once. Cancellations come at every point of a call: as it begins (before
// it has made any entry), while its request leaves, and between any two
// steps. Calls are interrupted on their own thread (CallInterruption),
// several in a sequence: as any request of their own leaves, and between two
// steps or two parts of a download's bytes, one that certainly waits or any
// that has not ended.
// Before the sequence ends the workstation says FINISHED of every job and time
// passes; the sequence then ends with nothing, a cancellation or the
// connection's end. After it:
// - no exception left the session (nor was one caught inside it), so that no
//   wait was ended twice;
// - an interrupted call ended at once, alone: every other call that waited
//   then still waited; one interrupted as its request left, or while it
//   certainly waited, ended with STOPPED_MANUALLY and sent no request after;
//   one interrupted at another moment ended with STOPPED_MANUALLY or as it
//   would have without;
// - a call made of many round trips that nothing interrupted or cancelled
//   sent every piece and, a read, got the whole resource;
// - once the connection ended or the operations were cancelled, every run,
//   wait and download that had begun had ended, and nothing was sent until the
//   next call began;
// - a run whose own readable JOB_DONE came had ended, with the error it told;
// - a run that waited after a dropped message, and a wait whose job no run
//   here waited for, had ended once the workstation said FINISHED;
// - no run ended with NONE unless a readable FINISHED JOB_DONE of its own came,
//   or a readable FINISHED answer about its own job (not for a job whose result
//   only its JOB_DONE carries: then only that JOB_DONE, whose result it holds);
//   none took another job's information;
// - no run, wait or download ended with an error that nothing told: its own
//   JOB_DONE, its start reply, a JOB_DONE or an answer about its job, the job
//   list, a time-out, a cancellation or the end of the connection;
// - no wait ended with NONE unless the workstation told its job FINISHED;
// - no download got another download's bytes;
// - no job was asked about more than once per pause (while its run waited:
//   once every wait for a job has ended, a wait for it that begins later may
//   have it asked about at once);
// - disconnect returned within its bound, and nothing waited any more.
//
// The suite runs seeds 1 to 300 in blocks, once with calls interrupted only
// between steps and once also as their requests leave. JOB_END_MODEL_SEEDS=N runs N more, with every kind, from
// JOB_END_MODEL_FIRST_SEED (default 1000), for a longer search, which stops
// at a seed that fails fatally (rerun from the next to go on); the same runs
// under build/tsan and build/asan:
//   JOB_END_MODEL_SEEDS=100000 build/test/tests/test_session --gtest_filter='JobEndModelSearch.*'
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "captured_streams.hpp"
#include "json_common/protocol/base64.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "fake_transport.hpp"
#include "ostrel_link_json/call_interruption.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "recorder.hpp"
#include "session_test_access.hpp"
#include "support/ends_within.hpp"
#include "support/error_object_print.hpp"
#include "support/test_job.hpp"

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* loneSurrogate = "\\ud800";
// What a binary message that no download asked for holds, when it is no JOB_DONE.
constexpr const char* unaskedBytes = "bytes no download asked for";

// Asked for by the model, read by the call's CallInterruption on the call's thread.
using InterruptFlag = std::shared_ptr<std::atomic<bool>>;

// What the model knows of every call it makes on a thread of its own, and of
// its interruption.
struct ModelCall {
    explicit ModelCall(std::vector<std::string> ownPaths) : ownPaths(std::move(ownPaths)) {}

    bool owns(std::string_view path) const { return std::ranges::find(ownPaths, path) != ownPaths.end(); }
    bool wasInterrupted() const { return interrupted || interruptedAsRequestLeft; }

    std::string name;
    // The paths of the requests that the call sends itself (not the session's checks).
    std::vector<std::string> ownPaths;
    InterruptFlag interrupt = std::make_shared<std::atomic<bool>>(false);
    // Interrupted by the model while it certainly waited, with the requests it had sent then.
    bool interrupted = false;
    std::optional<std::size_t> requestsAtInterruption;
    // Interrupted at a moment the model does not know: it may have ended by itself.
    bool maybeInterrupted = false;
    // The request, counted from 1, as which leaves the call is interrupted on
    // its own thread; 0: none. Chosen before the call begins.
    std::size_t interruptAsRequest = 0;
    // Counted on the call's thread.
    std::atomic<std::size_t> requestsSent{0};
    std::atomic<bool> interruptedAsRequestLeft{false};
    std::atomic<bool> sentAfterInterruption{false};
};

// The model's call that the calling thread makes; null on the model's own threads.
thread_local ModelCall* currentCall = nullptr;

// Runs `call` as the call of a thread whose interruption the model call's flag asks for.
template <class Call>
auto interruptibleBy(ModelCall& modelCall, Call call)
{
    return [&modelCall, call = std::move(call)] {
        const CallInterruption interruption([flag = modelCall.interrupt] { return flag->load(); });
        currentCall = &modelCall;
        auto result = call();
        currentCall = nullptr;
        return result;
    };
}

// One job run of the model and what the workstation told of it.
struct ModelRun : ModelCall {
    ModelRun() : ModelCall({"/job/start"}) {}
    std::string jobId;
    // A job whose result comes only with its JOB_DONE (GetDateTimeJob), else a job without a result.
    bool resultOnlyInJobDone = false;
    std::unique_ptr<AbstractMeasurementJob> job;
    json::value requestId;
    bool startReplied = false;
    // Whether the session learnt the run's job id from its start reply.
    bool idKnown = false;
    // The first JOB_DONE the session took for the run's own: none yet, or
    // whether it was a readable FINISHED one, with the job it named and the
    // result it carried.
    std::optional<bool> firstJobDoneFinished;
    std::string firstJobDoneJobId;
    std::string firstJobDoneResult;
    // The error the first JOB_DONE taken for the run's own tells.
    ErrorCodeEnum firstJobDoneCode = ErrorCodeEnum::NONE;
    // The JOB_DONEs under its start request that came before its start
    // reply, the first of each job named (none is a name too) up to four,
    // which that reply judges: the first that names the job the reply gives,
    // or none, is the run's own.
    struct EarlyJobDone {
        bool finished;
        std::string jobId;
        std::string result;
        ErrorCodeEnum code;
        bool namesAnother;
        std::optional<std::string> named;
    };
    std::vector<EarlyJobDone> earlyJobDones;
    // Cancelled as it began: it sent nothing.
    bool cancelledAtStart = false;
    // Whether its start reply came while it waited, and was a failure.
    bool startRepliedWhileWaiting = false;
    bool startFailedWhileWaiting = false;
    // A message the model drops came while the run waited: before its job id
    // was known, and whether its job has been asked about since.
    bool dropBeforeIdKnown = false;
    bool checkedAfterDrop = false;
    // The step after which the run no longer waited for its JOB_DONE.
    std::optional<std::size_t> endedAtStep;
    std::future<ErrorObject> outcome;
};

// A wait for the end of a run's job, on a thread of its own.
struct ModelWait : ModelCall {
    ModelWait() : ModelCall({"/job/list"}) {}
    std::string jobId;
    std::unique_ptr<TestJob> job;
    json::value listRequestId;
    bool listAnswered = false;
    // The step at which the job list told a state that is no end.
    std::optional<std::size_t> waitingSinceStep;
    // The error the job list told, when its reply came while the request waited for it.
    std::optional<ErrorCodeEnum> listCode;
    std::size_t startStep = 0;
    bool cancelledAtStart = false;
    std::future<ErrorObject> outcome;
};

using Downloaded = std::pair<ErrorObject, std::string>;

// A download of the resource whose bytes are its id's text, on a thread of its own.
struct ModelDownload : ModelCall {
    ModelDownload() : ModelCall({"/WAVE/download"}) {}
    std::string id;
    bool bytesSent = false;
    std::size_t startStep = 0;
    bool cancelledAtStart = false;
    // A SUCCESS reply came while the request still waited for one: the
    // download then waits for its bytes (not for a time-out's end, which a
    // reply that comes later finds).
    bool replyTaken = false;
    std::future<Downloaded> outcome;
};

// A call made of many round trips to a busy workstation, which answers
// each at once: a read of a resource in pieces, or an append of several.
struct ModelTransfer : ModelCall {
    ModelTransfer() : ModelCall({"/WAVE/get", "/WAVE/append"}) {}
    std::string id;
    bool upload = false;
    std::size_t pieces = 0;
    std::future<ErrorObject> outcome;
};

template <class T>
bool ready(std::future<T>& outcome, std::chrono::milliseconds within)
{
    return !outcome.valid() || outcome.wait_for(within) == std::future_status::ready;
}

// Whether calls are also interrupted as their own requests leave, on their
// own threads, or only from the model's thread between two steps.
enum class Interruptions { BETWEEN_STEPS, ALSO_AS_REQUESTS_LEAVE };

class Model {
public:
    Model(std::uint64_t seed, Interruptions interruptions)
        : random(seed), answerRandom(~seed), interruptions(interruptions)
    {
    }
    ~Model()
    {
        // What still waits, after a failure, ends here instead of hanging the
        // test; what not even that ends leaves a thread that cannot be joined.
        const auto cancelUntil = [this](auto& outcome) {
            const auto giveUp = std::chrono::steady_clock::now() + 5s;
            while (!ready(outcome, 100ms)) {
                if (std::chrono::steady_clock::now() > giveUp) {
                    std::fprintf(stderr, "FAILED: a wait that no cancellation ends\n%s", log().c_str());
                    std::fflush(stderr);
                    std::_Exit(1);
                }
                session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
            }
        };
        for (auto& run : runs) {
            cancelUntil(run->outcome);
        }
        for (auto& wait : waits) {
            cancelUntil(wait->outcome);
        }
        for (auto& download : downloads) {
            cancelUntil(download->outcome);
        }
        for (auto& transfer : transfers) {
            cancelUntil(transfer->outcome);
        }
        for (auto& cancelling : takeLaunchedCancels()) {
            cancelling.wait();
        }
    }
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Runs one sequence; the failures name the seed and the steps taken.
    void run()
    {
        world->script.responder = [this](FakeTransport& transport, const json::object& request) {
            respond(transport, request);
        };
        ASSERT_EQ(session->connect(), ErrorObject{});
        // Every one bounds its requests (0 would set no limit), the shortest below the pause's floor.
        const int timeouts[] = {1, 50, 200, 1000};
        requestTimeoutMs = timeouts[pick(4)];
        session->setRequestTimeout(requestTimeoutMs);
        pauseMs = std::max(requestTimeoutMs, LinkJsonSession::JOB_CHECK_PAUSE_FLOOR_MS);
        note("request time-out " + std::to_string(requestTimeoutMs));

        startRuns(1 + pick(3));
        const std::size_t steps = 5 + pick(50);
        for (std::size_t step = 0; step < steps && !testing::Test::HasFatalFailure(); ++step) {
            takeStep();
            noteRunEnds();
        }
        // Time passes, so that the questions under way are answered or asked again.
        for (std::size_t tick = pick(8); tick > 0; --tick) {
            passTime();
        }
        finishCancelsOfStep();
        checkEndsSoFar();
        finishEveryJob();
        end();
        checkOutcomes();
        cleanUp();
    }

    // The steps taken, and the answers given to the questions about the jobs.
    std::string log() const
    {
        std::lock_guard lock(mutex);
        return steps.str() + "answers:\n" + answers.str();
    }

private:
    // The steps' picks come from the main thread alone; the answers', made on
    // the threads that send, from a source of their own, so that the steps
    // of a seed do not hang on the order in which threads send.
    std::size_t pick(std::size_t n, std::mt19937_64& from)
    {
        std::lock_guard lock(mutex);
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(from);
    }
    std::size_t pick(std::size_t n) { return pick(n, random); }
    std::size_t pickAnswer(std::size_t n) { return pick(n, answerRandom); }

    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

    // The call is to be interrupted as its request `n` leaves, where the sequence has such interruptions.
    void interruptAsRequest(ModelCall& call, std::size_t n)
    {
        if (interruptions == Interruptions::ALSO_AS_REQUESTS_LEAVE) {
            call.interruptAsRequest = n;
        }
    }
    bool answerChance(int percent) { return static_cast<int>(pickAnswer(100)) < percent; }

    void note(const std::string& text)
    {
        std::lock_guard lock(mutex);
        steps << text << "\n";
    }

    void deliver(const std::string& text)
    {
        world->transport().deliverText(text);
        settle();
    }

    void deliverBinary(const std::string& bytes)
    {
        world->transport().deliverBinary(bytes);
        settle();
    }

    // Waits until the transport's thread has handled everything delivered so
    // far, the answers that its handling brought about included, and the
    // downloads have moved as far as that lets them.
    void settle()
    {
        for (;;) {
            const std::size_t posted = answersPosted;
            world->transport().drain();
            if (posted == answersPosted) {
                break;
            }
        }
        settleDownloads();
    }

    // The downloads that have neither sent their request nor ended.
    std::size_t inFlightUnsent()
    {
        return static_cast<std::size_t>(std::ranges::count_if(downloads, [this](auto& download) {
            return !ready(download->outcome, 0ms) && requestOf(download->id).empty();
        }));
    }

    // A download that the turn lets go sends its request on its own thread:
    // waits, for a while, until each download waits for the turn while
    // another holds it, has sent its request, or has ended, and nothing moves.
    // A turn held with no download installed, no placeholder and no download
    // request awaiting its reply is one whose download has ended and is about
    // to let it go.
    void settleDownloads()
    {
        if (std::ranges::all_of(downloads, [](auto& download) { return ready(download->outcome, 0ms); })) {
            return;
        }
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        std::vector<std::size_t> last;
        for (int still = 0; still < 3 && std::chrono::steady_clock::now() < giveUp;) {
            const std::size_t inFlightUnsent = this->inFlightUnsent();
            const std::size_t turnWaits = LinkJsonSessionTestAccess::downloadsWaitingForTheirTurn(*session);
            const bool held = LinkJsonSessionTestAccess::downloadTurnHeld(*session);
            const bool holderKnown =
                !LinkJsonSessionTestAccess::installedDownloadRequest(*session).empty() ||
                !LinkJsonSessionTestAccess::placeholderRequest(*session).empty() ||
                std::ranges::any_of(downloads, [this](auto& download) {
                    const std::string requestId = requestOf(download->id);
                    return !requestId.empty() &&
                           LinkJsonSessionTestAccess::awaitsReply(*session, json::string(requestId));
                });
            std::vector<std::size_t> now{inFlightUnsent, turnWaits, held ? 1u : 0u, world->clock.pending().size(),
                                         sentRequests.size()};
            const bool resting = inFlightUnsent == turnWaits && (turnWaits == 0 || held) && (!held || holderKnown);
            still = resting && now == last ? still + 1 : 0;
            last = std::move(now);
            std::this_thread::sleep_for(200us);
        }
    }

    void startRuns(std::size_t count)
    {
        for (std::size_t n = 0; n < count; ++n) {
            expectQuietSinceCancel("a run began");
            auto run = std::make_unique<ModelRun>();
            run->name = "run " + std::to_string(n);
            run->jobId = "job-" + std::to_string(10000 + n);
            run->resultOnlyInJobDone = chance(50);
            if (run->resultOnlyInJobDone) {
                run->job = std::make_unique<GetDateTimeJob>();
            } else {
                auto job = std::make_unique<TestJob>();
                run->cancelledAtStart = chance(8);
                if (run->cancelledAtStart) {
                    job->onRead = cancelOnce("the cancellation as run " + std::to_string(n) + " began");
                }
                run->job = std::move(job);
            }
            if (!run->cancelledAtStart && chance(5)) {
                interruptAsRequest(*run, 1);
            }
            const std::size_t sent = sentRequests.size();
            const std::size_t timing = world->clock.pending().size();
            run->outcome = std::async(std::launch::async, interruptibleBy(*run, [this, job = run->job.get()] {
                                          return session->doJob(*job);
                                      }));
            if (run->cancelledAtStart) {
                EXPECT_TRUE(ready(run->outcome, 5s)) << "run " << n << " cancelled as it began did not end";
                EXPECT_EQ(sentRequests.size(), sent) << "run " << n << " cancelled as it began sent a request";
                run->requestId = "never-started";
                note("run " + std::to_string(n) + " cancelled as it began");
                runs.push_back(std::move(run));
                afterCancel("the cancellation as a run began");
                continue;
            }
            ASSERT_TRUE(sentRequests.waitFor(sent + 1));
            run->requestId = sentRequests.snapshot().at(sent).at("request_id");
            note("run " + std::to_string(n) + (run->resultOnlyInJobDone ? " (result in its JOB_DONE)" : ""));
            if (run->interruptAsRequest != 0) {
                EXPECT_TRUE(ready(run->outcome, 5s)) << "run " << n << " interrupted as its start left did not end";
            } else {
                // Its start's time-out runs, so that every time-out that follows is started in a known order.
                ASSERT_TRUE(world->clock.waitForPending(timing + 1));
            }
            runs.push_back(std::move(run));
            finishCancelsOfStep();
        }
    }

    // The runs that no longer wait for their JOB_DONE, by the step that ended them.
    void noteRunEnds()
    {
        ++stepsTaken;
        for (auto& run : runs) {
            if (!run->endedAtStep && !LinkJsonSessionTestAccess::awaitsJobDone(*session, run->requestId.as_string())) {
                run->endedAtStep = stepsTaken;
                note("  (run " + std::to_string(&run - runs.data()) + " no longer waits)");
            }
        }
    }

    // A message the session drops may have been a JOB_DONE: every run that
    // still waits, and whose job id the session knows, has its job asked about.
    void expectAwaitedJobsChecked(const std::string& message)
    {
        // A cancellation made as a question left clears the checks, and ends
        // the runs only after that.
        if (std::lock_guard lock(mutex); !launchedCancels.empty()) {
            return;
        }
        for (std::size_t n = 0; n < runs.size(); ++n) {
            ModelRun& run = *runs[n];
            if (!LinkJsonSessionTestAccess::awaitsJobDone(*session, run.requestId.as_string())) {
                continue;
            }
            if (!run.idKnown) {
                run.dropBeforeIdKnown = true;
                continue;
            }
            run.checkedAfterDrop = true;
            EXPECT_TRUE(LinkJsonSessionTestAccess::jobChecked(*session, run.jobId))
                << "the job of run " << n << " was not asked about after " << message;
        }
    }

    void takeStep()
    {
        const std::size_t kind = pick(100);
        const std::size_t n = pick(runs.size());
        ModelRun& run = *runs[n];
        if (kind < 10) {
            startReply(run, n);
        } else if (kind < 30) {
            jobDone(run, n);
        } else if (kind < 33) {
            jobDoneOfNoRun(run);
        } else if (kind < 41) {
            droppedMessage(run);
        } else if (kind < 45) {
            binaryMessage(run);
        } else if (kind < 52) {
            startWait(runWithKnownId().value_or(n));
        } else if (kind < 60) {
            answerList();
        } else if (kind < 65) {
            startDownload();
        } else if (kind < 74) {
            downloadReply();
        } else if (kind < 80) {
            downloadBytes();
        } else if (kind < 84) {
            transfer();
        } else if (kind < 94) {
            passTime();
        } else if (kind < 97) {
            interruptOne();
        } else {
            note("cancel");
            cancel("a cancellation between two steps");
            afterCancel("a cancellation between two steps");
        }
        finishCancelsOfStep();
    }

    // The calls that certainly wait, by what the session holds for them: a
    // run its JOB_DONE wait, a wait its job list request while no end has
    // reached it (which ends it without the list), a download its
    // request, its installed download or its wait for the turn.
    std::vector<ModelCall*> certainlyWaiting()
    {
        std::vector<ModelCall*> waiting;
        for (auto& run : runs) {
            if (!run->wasInterrupted() && LinkJsonSessionTestAccess::awaitsJobDone(*session, run->requestId.as_string())) {
                waiting.push_back(run.get());
            }
        }
        for (auto& wait : waits) {
            if (!wait->wasInterrupted() && !wait->listAnswered && wait->listRequestId.is_string() &&
                LinkJsonSessionTestAccess::waitAwaitsItsList(*session, wait->listRequestId.as_string())) {
                waiting.push_back(wait.get());
            }
        }
        const std::string installed = LinkJsonSessionTestAccess::installedDownloadRequest(*session);
        for (auto& download : downloads) {
            if (download->wasInterrupted() || ready(download->outcome, 0ms)) {
                continue;
            }
            const std::string requestId = requestOf(download->id);
            if (requestId.empty() || (requestId == installed && download->replyTaken) ||
                LinkJsonSessionTestAccess::awaitsReply(*session, json::string(requestId))) {
                waiting.push_back(download.get());
            }
        }
        return waiting;
    }

    // The calls that have not ended, nor been interrupted.
    std::vector<ModelCall*> unended()
    {
        std::vector<ModelCall*> calls;
        const auto add = [&](auto& of) {
            for (auto& call : of) {
                if (!call->wasInterrupted() && !call->maybeInterrupted && !ready(call->outcome, 0ms)) {
                    calls.push_back(call.get());
                }
            }
        };
        add(runs);
        add(waits);
        add(downloads);
        return calls;
    }

    bool ended(const ModelCall& call)
    {
        bool done = false;
        const auto find = [&](auto& of) {
            for (auto& each : of) {
                if (each.get() == &call) {
                    done = ready(each->outcome, 5s);
                }
            }
        };
        find(runs);
        find(waits);
        find(downloads);
        return done;
    }

    // A call is interrupted on its own thread: one that certainly waits,
    // mostly, or any that has not ended. It ends at once, alone; one that
    // certainly waited with STOPPED_MANUALLY, and sends nothing more.
    void interruptOne()
    {
        const auto waiting = certainlyWaiting();
        auto candidates = waiting;
        if (candidates.empty() || chance(30)) {
            candidates = unended();
        }
        if (candidates.empty()) {
            return;
        }
        ModelCall& call = *candidates[pick(candidates.size())];
        const bool certain = std::ranges::find(waiting, &call) != waiting.end();
        note("interrupt " + call.name + (certain ? "" : " at any moment"));
        if (certain) {
            call.interrupted = true;
            call.requestsAtInterruption = call.requestsSent.load();
        } else {
            call.maybeInterrupted = true;
        }
        call.interrupt->store(true);
        EXPECT_TRUE(ended(call)) << call.name << " did not end when interrupted";
        settle();
        expectStillWaiting(waiting, call.name + " was interrupted");
    }

    // Every call of `waiting` still waits, unless it has been interrupted itself.
    void expectStillWaiting(const std::vector<ModelCall*>& waiting, const std::string& since)
    {
        // A request that left meanwhile (a download given the turn) may have
        // brought a cancellation of the model's own, which ends every call.
        if (std::lock_guard lock(mutex); !launchedCancels.empty()) {
            return;
        }
        const auto stillWaiting = certainlyWaiting();
        for (const ModelCall* other : waiting) {
            if (!other->wasInterrupted() && !other->maybeInterrupted) {
                EXPECT_NE(std::ranges::find(stillWaiting, other), stillWaiting.end())
                    << other->name << " no longer waits since " << since;
            }
        }
    }

    // A reply to the request, with that status (none: without one); a failed
    // one carries an error.
    static json::object replyWith(const json::value& requestId, const char* status)
    {
        json::object reply{{"type", "REPLY"}, {"request_id", requestId}};
        if (status != nullptr) {
            reply["status"] = status;
        }
        if (status != nullptr && std::string_view(status) == "FAILED") {
            reply["error"] = {{"number", 16400}, {"code", "ID_NOT_FOUND"}, {"message", "gone"}};
        }
        return reply;
    }

    // The status of a second reply to a request that had one: another
    // SUCCESS, a contradicting FAILED, one that tells nothing, or none.
    const char* secondStatus(std::mt19937_64& from)
    {
        static const char* const statuses[] = {"SUCCESS", "FAILED", "PENDING", nullptr};
        return statuses[pick(std::size(statuses), from)];
    }
    const char* secondStatus() { return secondStatus(random); }

    void startReply(ModelRun& run, std::size_t n)
    {
        if (run.startReplied) {
            return;
        }
        run.startReplied = true;
        const bool waiting = LinkJsonSessionTestAccess::awaitsJobDone(*session, run.requestId.as_string());
        json::object reply = replyWith(run.requestId, "SUCCESS");
        const std::size_t form = pick(20);
        if (form < 11) {
            reply["job_info"] = {{"job_id", run.jobId}, {"status", "PENDING"}};
        } else if (form < 13) {
            reply["job_info"] = {{"job_id", run.jobId}, {"status", "PENDING"}, {"job_meta", {{"a", 1}}}};
        } else if (form < 14) {
            reply["job_info"] = {{"job_id", run.jobId}, {"status", "PENDING"}, {"rebuilt_because", "a note"}};
        } else if (form < 17) {
            reply = replyWith(run.requestId, "FAILED");
        }
        run.idKnown = waiting && reply.contains("job_info");
        // A JOB_DONE that came before the reply is the run's own once the
        // reply shows it names the run's job, or shows no job.
        bool earlyDropped = false;
        if (waiting && reply.at("status") == "SUCCESS" && !run.firstJobDoneFinished) {
            const auto own = std::ranges::find_if(run.earlyJobDones, [&](const ModelRun::EarlyJobDone& early) {
                return !run.idKnown || !early.namesAnother;
            });
            earlyDropped = run.idKnown && std::ranges::any_of(run.earlyJobDones, &ModelRun::EarlyJobDone::namesAnother);
            if (own != run.earlyJobDones.end()) {
                run.firstJobDoneFinished = own->finished;
                run.firstJobDoneJobId = own->jobId;
                run.firstJobDoneResult = own->result;
                run.firstJobDoneCode = own->code;
            }
        }
        run.startRepliedWhileWaiting = waiting;
        run.startFailedWhileWaiting = waiting && reply.at("status") == "FAILED";
        run.checkedAfterDrop = run.checkedAfterDrop || (run.idKnown && run.dropBeforeIdKnown);
        note("start reply " + std::to_string(n) + ": " + json::serialize(reply));
        deliver(json::serialize(reply));
        if (earlyDropped) {
            expectAwaitedJobsChecked("a JOB_DONE before its start reply that names another job");
        }
        if (chance(20)) {
            const std::string second = json::serialize(replyWith(run.requestId, secondStatus()));
            note("start reply again " + std::to_string(n) + ": " + second);
            deliver(second);
        }
    }

    std::string otherJobId(const ModelRun& run)
    {
        const ModelRun& other = *runs[pick(runs.size())];
        return &other == &run ? std::string("job-99999") : other.jobId;
    }

    void jobDone(ModelRun& run, std::size_t n)
    {
        static const char* const forms[] = {
            "finished", "finished", "finished", "failed", "failed without error", "failed with its own error",
            "deleted", "running", "paused", "dropped", "no job_info", "job_info an array", "no job_id",
            "job_id a number", "status a number", "job_meta unreadable", "parameters unreadable",
            "names another job", "names another job", "holds the name of a mark"};
        const std::string form = forms[pick(std::size(forms))];
        const std::string dateTime = "2025-01-0" + std::to_string(1 + pick(9)) + "T00:00:00";
        std::string namedJobId = run.jobId;
        if (form == "names another job") {
            namedJobId = otherJobId(run);
        }
        json::object jobInfo{{"job_id", namedJobId}, {"status", "FINISHED"}, {"status_detail", "RUN_TO_COMPLETION"}};
        json::object message{{"type", "JOB_DONE"}, {"request_id", run.requestId}};
        bool readableFinished = false;
        if (form == "finished" || form == "names another job" || form == "holds the name of a mark") {
            readableFinished = true;
            if (run.resultOnlyInJobDone) {
                message["result"] = {{"datetime", dateTime}};
            }
            if (form == "holds the name of a mark") {
                message["rebuilt_because"] = "a note of the workstation";
            }
        } else if (form == "failed") {
            jobInfo["status"] = "FAILED";
            jobInfo["error"] = {{"number", 262145}, {"code", "QUEUE_FULL"}, {"message", "full"}};
        } else if (form == "failed without error") {
            jobInfo["status"] = "FAILED";
        } else if (form == "failed with its own error") {
            jobInfo["status"] = "FAILED";
            message["error"] = {{"number", 65539}, {"code", "STOPPED_MANUALLY"}, {"message", "manually stopped"}};
        } else if (form == "deleted") {
            jobInfo["status"] = "DELETED";
        } else if (form == "running") {
            jobInfo["status"] = "RUNNING";
        } else if (form == "paused") {
            jobInfo["status"] = "PAUSED";
        } else if (form == "no job_id") {
            jobInfo.erase("job_id");
        } else if (form == "job_id a number") {
            jobInfo["job_id"] = 10000;
        } else if (form == "status a number") {
            jobInfo["status"] = 3;
        } else if (form == "job_meta unreadable") {
            jobInfo["job_meta"] = {{"a", 1}};
        } else if (form == "parameters unreadable") {
            jobInfo["type"] = "cv";
            jobInfo["parameters"] = json::object();
        }
        if (form == "no job_info") {
            message["error"] = {{"number", 0}, {"code", "NONE"}, {"message", ""}};
        } else if (form == "job_info an array") {
            message["job_info"] = json::array{jobInfo};
        } else {
            message["job_info"] = jobInfo;
        }
        std::string text = json::serialize(message);
        const bool waiting = LinkJsonSessionTestAccess::awaitsJobDone(*session, run.requestId.as_string());
        // Where the run's job id is known, a JOB_DONE naming another job is not its end.
        const bool another = jobInfo.contains("job_id") && jobInfo.at("job_id").is_string() &&
                             namedJobId != run.jobId && form != "job_info an array" && form != "no job_info";
        if (form == "dropped") {
            text.insert(text.size() - 1, std::string(R"(,"note":")") + loneSurrogate + "\"");
        } else if (waiting && !run.startReplied) {
            // The job the message names as the session reads it: none where its job_id is no text.
            std::optional<std::string> named;
            const json::value* info = message.if_contains("job_info");
            if (const json::value* id = info != nullptr && info->is_object() ? info->as_object().if_contains("job_id")
                                                                              : nullptr;
                id != nullptr && id->is_string()) {
                named = std::string(id->as_string());
            }
            if (run.earlyJobDones.size() < LinkJsonSession::maxEarlyJobDones &&
                std::ranges::find(run.earlyJobDones, named, &ModelRun::EarlyJobDone::named) == run.earlyJobDones.end()) {
                run.earlyJobDones.push_back(ModelRun::EarlyJobDone{
                    readableFinished, namedJobId, readableFinished && run.resultOnlyInJobDone ? dateTime : "",
                    jobDoneCode(form), another, std::move(named)});
            }
        } else if (waiting && !run.firstJobDoneFinished && !(another && run.idKnown)) {
            run.firstJobDoneFinished = readableFinished;
            run.firstJobDoneJobId = namedJobId;
            run.firstJobDoneResult = readableFinished && run.resultOnlyInJobDone ? dateTime : "";
            run.firstJobDoneCode = jobDoneCode(form);
        }
        if (form != "dropped") {
            std::lock_guard lock(mutex);
            toldOfJob[run.jobId].insert(jobDoneCode(form));
            toldOfJob[namedJobId].insert(jobDoneCode(form));
        }
        if (readableFinished && form != "dropped" && !(waiting && another && (run.idKnown || !run.startReplied))) {
            std::lock_guard lock(mutex);
            finishedJobs.insert(namedJobId);
        }
        note("JOB_DONE " + std::to_string(n) + " (" + form + "): " + text);
        deliver(text);
        if (form == "dropped" || (waiting && another && run.idKnown)) {
            expectAwaitedJobsChecked("a JOB_DONE that was dropped");
        }
    }

    // The error that a JOB_DONE of the form tells.
    static ErrorCodeEnum jobDoneCode(const std::string& form)
    {
        if (form == "finished" || form == "names another job" || form == "holds the name of a mark") {
            return ErrorCodeEnum::NONE;
        }
        if (form == "failed") {
            return ErrorCodeEnum::QUEUE_FULL;
        }
        if (form == "failed with its own error") {
            return ErrorCodeEnum::STOPPED_MANUALLY;
        }
        return ErrorCodeEnum::JSON_MALFORMED;
    }

    void jobDoneOfNoRun(ModelRun& run)
    {
        json::object message{{"type", "JOB_DONE"},
                             {"request_id", "no-such-start"},
                             {"job_info", {{"job_id", run.jobId}, {"status", "FINISHED"}}}};
        {
            std::lock_guard lock(mutex);
            finishedJobs.insert(run.jobId);
            toldOfJob[run.jobId].insert(ErrorCodeEnum::NONE);
        }
        note("JOB_DONE of no run: " + json::serialize(message));
        deliver(json::serialize(message));
        expectAwaitedJobsChecked("a JOB_DONE of no run");
    }

    // A message the session cannot read or route, which holds the run's JOB_DONE.
    void droppedMessage(const ModelRun& run)
    {
        const std::string jobDone = json::serialize(json::object{
            {"type", "JOB_DONE"}, {"request_id", run.requestId}, {"job_info", {{"job_id", run.jobId}, {"status", "FINISHED"}}}});
        const std::string members = jobDone.substr(1, jobDone.size() - 2);
        const std::string texts[] = {
            jobDone.substr(0, jobDone.size() - 1) + R"(,"note":")" + loneSurrogate + "\"}",
            "[" + jobDone + "]",
            "{" + members.substr(members.find(',') + 1) + "}",
            R"({"type":4,)" + members.substr(members.find(',') + 1) + "}",
            R"({"type":"job_done",)" + members.substr(members.find(',') + 1) + "}",
            "{" + members + R"(,"request_id":null})",
            "{" + members + R"(,"request_id":7})",
            "{" + members + R"(,"request_id":["x"]})",
            "{" + members + R"(,"type":5})",
            R"({"type":"JOB_DONE","job_info":{"job_id":")" + run.jobId + R"(","status":"FINISHED"}})",
            R"({"type":"REPLY","status":"SUCCESS"})"};
        const std::string& text = texts[pick(std::size(texts))];
        note("message that cannot be routed: " + text);
        deliver(text);
        expectAwaitedJobsChecked("a message that cannot be routed");
    }

    void binaryMessage(const ModelRun& run)
    {
        const std::string bytes =
            chance(50) ? std::string(unaskedBytes)
                       : json::serialize(json::object{{"type", "JOB_DONE"},
                                                      {"request_id", run.requestId},
                                                      {"job_info", {{"job_id", run.jobId}, {"status", "FINISHED"}}}});
        const bool unasked = LinkJsonSessionTestAccess::installedDownloadRequest(*session).empty() &&
                             LinkJsonSessionTestAccess::placeholderRequest(*session).empty();
        note("binary message: " + bytes);
        deliverBinary(bytes);
        if (unasked) {
            expectAwaitedJobsChecked("a binary message while no download waited");
        }
    }

    // A run whose job id the session learnt, mostly, if there is one.
    std::optional<std::size_t> runWithKnownId()
    {
        std::vector<std::size_t> known;
        for (std::size_t n = 0; n < runs.size(); ++n) {
            if (runs[n]->idKnown) {
                known.push_back(n);
            }
        }
        if (known.empty() || chance(30)) {
            return std::nullopt;
        }
        return known[pick(known.size())];
    }

    void startWait(std::size_t n)
    {
        const ModelRun& run = *runs[n];
        if (waits.size() >= 3) {
            return;
        }
        expectQuietSinceCancel("a wait began");
        auto wait = std::make_unique<ModelWait>();
        wait->name = "wait " + std::to_string(waits.size());
        wait->jobId = run.jobId;
        wait->job = std::make_unique<TestJob>();
        wait->job->setJobId(run.jobId);
        wait->startStep = stepsTaken + 1;
        wait->cancelledAtStart = chance(8);
        if (wait->cancelledAtStart) {
            wait->job->onRead = cancelOnce("the cancellation as a wait began");
        }
        if (!wait->cancelledAtStart && chance(5)) {
            interruptAsRequest(*wait, 1);
        }
        const std::size_t lists = listRequests.size();
        wait->outcome = std::async(std::launch::async, interruptibleBy(*wait, [this, job = wait->job.get()] {
                                       return session->waitForJobToFinish(*job);
                                   }));
        if (wait->cancelledAtStart) {
            EXPECT_TRUE(ready(wait->outcome, 5s)) << "a wait cancelled as it began did not end";
            EXPECT_EQ(listRequests.size(), lists) << "a wait cancelled as it began asked for the job list";
            wait->listAnswered = true;
            note("wait " + std::to_string(waits.size()) + " for " + run.jobId + " cancelled as it began");
            waits.push_back(std::move(wait));
            afterCancel("the cancellation as a wait began");
            return;
        }
        // A wait that its job's end reached first (a run of the job taking its end) ends without asking.
        const auto listBy = std::chrono::steady_clock::now() + 5s;
        while (listRequests.size() == lists && !ready(wait->outcome, 10ms) && std::chrono::steady_clock::now() < listBy) {
        }
        if (listRequests.size() == lists && ready(wait->outcome, 0ms)) {
            wait->listAnswered = true;
            note("wait " + std::to_string(waits.size()) + " for " + run.jobId + " ended by its job's end, asking no list");
            waits.push_back(std::move(wait));
            return;
        }
        ASSERT_TRUE(listRequests.waitFor(lists + 1));
        wait->listRequestId = listRequests.snapshot().at(lists);
        note("wait " + std::to_string(waits.size()) + " for " + run.jobId);
        if (wait->interruptAsRequest != 0) {
            EXPECT_TRUE(ready(wait->outcome, 5s))
                << "wait " << waits.size() << " interrupted as its job list request left did not end";
        }
        waits.push_back(std::move(wait));
        settle();
        if (chance(60)) {
            answerList(*waits.back());
        }
    }

    void answerList()
    {
        std::vector<ModelWait*> unanswered;
        for (auto& wait : waits) {
            if (!wait->listAnswered) {
                unanswered.push_back(wait.get());
            }
        }
        if (!unanswered.empty()) {
            answerList(*unanswered[pick(unanswered.size())]);
        }
    }

    void answerList(ModelWait& wait)
    {
        wait.listAnswered = true;
        static const char* const forms[] = {"running", "running", "running", "pending", "finished", "failed",
                                            "failed without error", "absent", "another entry unreadable",
                                            "its entry unreadable", "failed reply", "no jobs"};
        const std::string form = forms[pick(std::size(forms))];
        json::object own{{"job_id", wait.jobId}, {"status", "RUNNING"}};
        json::array jobs;
        static const std::map<std::string, ErrorCodeEnum> codes{
            {"finished", ErrorCodeEnum::NONE},
            {"failed", ErrorCodeEnum::QUEUE_FULL},
            {"failed without error", ErrorCodeEnum::JSON_MALFORMED},
            {"absent", ErrorCodeEnum::ID_NOT_FOUND},
            {"its entry unreadable", ErrorCodeEnum::JSON_MALFORMED},
            {"failed reply", ErrorCodeEnum::ID_NOT_FOUND},
            {"no jobs", ErrorCodeEnum::JSON_MALFORMED}};
        const bool pending = LinkJsonSessionTestAccess::awaitsReply(*session, wait.listRequestId.as_string());
        if (const auto code = codes.find(form); pending && code != codes.end()) {
            wait.listCode = code->second;
        }
        if (form == "pending") {
            own["status"] = "PENDING";
        } else if (form == "finished") {
            own["status"] = "FINISHED";
            std::lock_guard lock(mutex);
            finishedJobs.insert(wait.jobId);
        } else if (form == "failed") {
            own["status"] = "FAILED";
            own["error"] = {{"number", 262145}, {"code", "QUEUE_FULL"}, {"message", "full"}};
        } else if (form == "failed without error") {
            own["status"] = "FAILED";
        } else if (form == "another entry unreadable") {
            jobs.push_back(json::object{{"job_id", "job-99999"}, {"status", "RUNNING"}, {"job_meta", {{"a", 1}}}});
        } else if (form == "its entry unreadable") {
            own["job_meta"] = {{"a", 1}};
        }
        if (form != "absent") {
            jobs.push_back(std::move(own));
        }
        json::object reply = replyWith(wait.listRequestId, form == "failed reply" ? "FAILED" : "SUCCESS");
        if (form != "failed reply" && form != "no jobs") {
            reply["jobs"] = std::move(jobs);
        }
        if (pending && (form == "running" || form == "pending" || form == "another entry unreadable")) {
            wait.waitingSinceStep = stepsTaken;
        }
        note("job list (" + form + "): " + json::serialize(reply));
        deliver(json::serialize(reply));
        if (chance(20)) {
            const std::string second = json::serialize(replyWith(wait.listRequestId, secondStatus()));
            note("job list again: " + second);
            deliver(second);
        }
    }

    // The request of the download, once it has left; empty until then.
    std::string requestOf(const std::string& downloadId)
    {
        std::lock_guard lock(mutex);
        const auto found = downloadRequests.find(downloadId);
        return found != downloadRequests.end() ? found->second : std::string();
    }

    void startDownload()
    {
        if (downloads.size() >= 3) {
            return;
        }
        expectQuietSinceCancel("a download began");
        auto download = std::make_unique<ModelDownload>();
        download->id = "res-" + std::to_string(downloads.size());
        download->name = "download " + download->id;
        download->startStep = stepsTaken + 1;
        download->cancelledAtStart = chance(8);
        if (!download->cancelledAtStart && chance(8)) {
            interruptAsRequest(*download, 1);
        }
        const std::size_t sent = sentRequests.size();
        download->outcome = std::async(
            std::launch::async,
            interruptibleBy(*download, [this, id = download->id, cancelled = download->cancelledAtStart] {
                Resource resource = Resource::fromId(ResourceTypeEnum::WAVE, id);
                resource.size = id.size();
                std::string bytes;
                // As an owner's call that begins before it reaches the session.
                const LinkJsonSession::BlockingCallScope call(*session);
                if (cancelled) {
                    cancel("the cancellation as a download began");
                }
                ErrorObject error = session->retrieveFullResource(resource, bytes, 0);
                return Downloaded{std::move(error), std::move(bytes)};
            }));
        note("download " + download->id + (download->cancelledAtStart ? " cancelled as it began" : ""));
        if (download->cancelledAtStart) {
            EXPECT_TRUE(ready(download->outcome, 5s))
                << "download " << download->id << " cancelled as it began did not end";
            EXPECT_EQ(sentRequests.size(), sent)
                << "download " << download->id << " cancelled as it began sent a request";
            downloads.push_back(std::move(download));
            afterCancel("the cancellation as a download began");
            return;
        }
        downloads.push_back(std::move(download));
        // It has begun once it has sent its request, has ended, or waits for
        // the turn: once every download that has neither sent nor ended waits
        // (an earlier one may still be taking the turn it was given).
        const auto& begun = *downloads.back();
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        while (requestOf(begun.id).empty() && !ready(downloads.back()->outcome, 0ms) &&
               LinkJsonSessionTestAccess::downloadsWaitingForTheirTurn(*session) < inFlightUnsent()) {
            ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "download " << begun.id << " did not begin";
            std::this_thread::sleep_for(100us);
        }
        settle();
    }

    void downloadReply()
    {
        std::vector<std::string> sent;
        for (auto& download : downloads) {
            if (!requestOf(download->id).empty()) {
                sent.push_back(download->id);
            }
        }
        if (sent.empty()) {
            return;
        }
        const std::string& id = sent[pick(sent.size())];
        const std::string requestId = requestOf(id);
        static const char* const statuses[] = {"SUCCESS", "SUCCESS", "SUCCESS", "FAILED", "PENDING", nullptr};
        const char* status = statuses[pick(std::size(statuses))];
        const std::string first = json::serialize(replyWith(json::value(requestId), status));
        note("reply to download " + id + ": " + first);
        if (status != nullptr && std::string_view(status) == "SUCCESS" &&
            LinkJsonSessionTestAccess::awaitsReply(*session, json::string(requestId))) {
            for (auto& download : downloads) {
                if (download->id == id) {
                    download->replyTaken = true;
                }
            }
        }
        deliver(first);
        if (chance(30)) {
            const std::string second = json::serialize(replyWith(json::value(requestId), secondStatus()));
            note("reply again to download " + id + ": " + second);
            deliver(second);
        }
    }

    // The workstation sends a download's bytes only while that download, or
    // its placeholder, holds the turn: a download cannot tell from its own
    // bytes those of another that come later.
    void downloadBytes()
    {
        const std::string installed = LinkJsonSessionTestAccess::installedDownloadRequest(*session);
        const std::string placeholder = LinkJsonSessionTestAccess::placeholderRequest(*session);
        for (auto& download : downloads) {
            const std::string requestId = requestOf(download->id);
            if (download->bytesSent || requestId.empty() || (requestId != installed && requestId != placeholder)) {
                continue;
            }
            download->bytesSent = true;
            if (chance(60)) {
                note("bytes of download " + download->id);
                deliverBinary(download->id);
                return;
            }
            // In two parts, with time for an interruption between them.
            const std::size_t split = 1 + pick(download->id.size() - 1);
            note("first bytes of download " + download->id);
            world->transport().deliverBinaryStart(download->id.substr(0, split));
            settle();
            if (chance(50)) {
                interruptOne();
            }
            note("last bytes of download " + download->id);
            world->transport().deliverBinaryRest(download->id.substr(split));
            settle();
            return;
        }
    }

    void passTime()
    {
        if (world->clock.fireNext()) {
            settle();
            note("time " + std::to_string(world->clock.nowMs()));
        }
    }

    // Answers a question about a job as the model picks, on the thread that
    // asks; records the other requests of the waits and downloads.
    void respond(FakeTransport& transport, const json::object& request)
    {
        sentRequests.add(request);
        const auto& path = request.at("do").as_string();
        if (ModelCall* call = currentCall; call != nullptr && call->owns(path)) {
            if (call->interruptedAsRequestLeft) {
                call->sentAfterInterruption = true;
            }
            if (++call->requestsSent == call->interruptAsRequest) {
                {
                    std::lock_guard lock(mutex);
                    steps << "interrupt " << call->name << " as its request " << call->interruptAsRequest << " ("
                          << path.c_str() << ") leaves\n";
                }
                call->interruptedAsRequestLeft = true;
                call->interrupt->store(true);
            }
        }
        // Recorded before a cancellation can begin, so that the question counts none it may not precede.
        if (path == "/job/info") {
            std::lock_guard lock(mutex);
            questions[std::string(request.at("job_id").as_string())].push_back(
                {world->clock.nowMs(), cancellationsBegun, cancellationsEnded});
        }
        // A cancellation as the request leaves, made on a thread of its own,
        // since it waits until the request has left.
        if (responderCancels &&
            (path == "/job/start" || path == "/job/list" || path == "/WAVE/download" || path == "/job/info" ||
             path == "/WAVE/get" || path == "/WAVE/append") &&
            answerChance(3)) {
            std::lock_guard lock(mutex);
            steps << "cancel as " << path.c_str() << " leaves\n";
            launchedCancels.push_back(std::async(std::launch::async, [this] {
                cancel("a cancellation as a request left");
            }));
        }
        if (path == "/job/list") {
            listRequests.add(request.at("request_id"));
            return;
        }
        if (path == "/WAVE/get" || path == "/WAVE/append") {
            answerPiece(transport, request);
            return;
        }
        if (path == "/WAVE/download") {
            std::lock_guard lock(mutex);
            downloadRequests[std::string(request.at("resource_id").as_string())] =
                std::string(request.at("request_id").as_string());
            return;
        }
        if (path != "/job/info") {
            return;
        }
        const std::string jobId(request.at("job_id").as_string());
        static const char* const forms[] = {
            "none", "none", "running", "running", "pending", "unknown", "paused", "finished", "finished", "failed",
            "failed without error", "deleted", "another job", "no job_id", "null job_id", "no job_info",
            "status a number", "reply status a number", "job_meta unreadable", "timed out", "not found",
            "connection closed", "dropped"};
        // Once every job has finished on the workstation, it says so.
        const std::string form = truthful ? "finished" : forms[pickAnswer(std::size(forms))];
        static const std::map<std::string, std::vector<ErrorCodeEnum>> codes{
            {"finished", {ErrorCodeEnum::NONE}},
            {"failed", {ErrorCodeEnum::QUEUE_FULL}},
            {"failed without error", {ErrorCodeEnum::JSON_MALFORMED}},
            {"deleted", {ErrorCodeEnum::JSON_MALFORMED}},
            {"status a number", {ErrorCodeEnum::JSON_MALFORMED}},
            {"reply status a number", {ErrorCodeEnum::JSON_MALFORMED}},
            {"job_meta unreadable", {ErrorCodeEnum::JSON_MALFORMED}},
            // The checks of a wait end it with the workstation's error; those after a dropped message wrap it.
            {"not found", {ErrorCodeEnum::JSON_MALFORMED, ErrorCodeEnum::ID_NOT_FOUND}}};
        if (const auto told = codes.find(form); told != codes.end()) {
            std::lock_guard lock(mutex);
            answeredOfJob[jobId].insert(told->second.begin(), told->second.end());
        }
        if (form == "none") {
            noteAnswer(jobId, "no answer");
            return;
        }
        json::object jobInfo{{"job_id", jobId}, {"status", "RUNNING"}};
        json::object reply = replyWith(request.at("request_id"), "SUCCESS");
        if (form == "pending") {
            jobInfo["status"] = "PENDING";
        } else if (form == "unknown") {
            jobInfo["status"] = "UNKNOWN";
        } else if (form == "paused") {
            jobInfo["status"] = "PAUSED";
        } else if (form == "finished") {
            jobInfo["status"] = "FINISHED";
            std::lock_guard lock(mutex);
            finishedAnswers.insert(jobId);
            finishedJobs.insert(jobId);
        } else if (form == "failed") {
            jobInfo["status"] = "FAILED";
            jobInfo["error"] = {{"number", 262145}, {"code", "QUEUE_FULL"}, {"message", "full"}};
        } else if (form == "failed without error") {
            jobInfo["status"] = "FAILED";
        } else if (form == "deleted") {
            jobInfo["status"] = "DELETED";
        } else if (form == "another job") {
            jobInfo["job_id"] = "job-99999";
            jobInfo["status"] = "FINISHED";
        } else if (form == "no job_id") {
            jobInfo.erase("job_id");
            jobInfo["status"] = "FINISHED";
        } else if (form == "null job_id") {
            jobInfo["job_id"] = nullptr;
            jobInfo["status"] = "FINISHED";
        } else if (form == "status a number") {
            jobInfo["status"] = 3;
        } else if (form == "reply status a number") {
            reply["status"] = 5;
            jobInfo["status"] = "FINISHED";
        } else if (form == "job_meta unreadable") {
            jobInfo["status"] = "FINISHED";
            jobInfo["job_meta"] = {{"a", 1}};
        }
        if (form == "timed out" || form == "not found" || form == "connection closed") {
            reply["status"] = "FAILED";
            reply["error"] = form == "timed out" ? json::object{{"number", 4103}, {"code", "OPERATION_TIMED_OUT"},
                                                                {"message", "operation timed out"}}
                             : form == "not found"
                                 ? json::object{{"number", 16400}, {"code", "ID_NOT_FOUND"}, {"message", "gone"}}
                                 : json::object{{"number", 4100}, {"code", "CONNECTION_WAS_CLOSED"}, {"message", "m"}};
        } else if (form != "no job_info") {
            reply["job_info"] = jobInfo;
        }
        std::string text = json::serialize(reply);
        if (form == "dropped") {
            text.insert(text.size() - 1, std::string(R"(,"note":")") + loneSurrogate + "\"");
        }
        noteAnswer(jobId, text);
        ++answersPosted;
        transport.deliverText(std::move(text));
        if (!truthful && answerChance(15)) {
            // A second answer completes no request, and ends no wait, unless the first was dropped.
            const char* status = secondStatus(answerRandom);
            if (form == "dropped" && (status == nullptr || std::string_view(status) != "SUCCESS")) {
                std::lock_guard lock(mutex);
                auto& told = answeredOfJob[jobId];
                told.insert(ErrorCodeEnum::JSON_MALFORMED);
                if (status != nullptr) {
                    told.insert(std::string_view(status) == "FAILED" ? ErrorCodeEnum::ID_NOT_FOUND
                                                                      : ErrorCodeEnum::UNKNOWN_ERR);
                }
            }
            std::string second = json::serialize(replyWith(request.at("request_id"), status));
            noteAnswer(jobId, "again: " + second);
            ++answersPosted;
            transport.deliverText(std::move(second));
        }
    }

    // The busy workstation answers each piece of a transfer at once.
    void answerPiece(FakeTransport& transport, const json::object& request)
    {
        json::object reply = replyWith(request.at("request_id"), "SUCCESS");
        if (request.at("do") == "/WAVE/get") {
            std::string content;
            std::size_t piece = 0;
            {
                std::lock_guard lock(mutex);
                std::tie(content, piece) = transferContents.at(std::string(request.at("resource_id").as_string()));
            }
            const auto offset = json::value_to<std::size_t>(request.at("offset"));
            const auto limit = json::value_to<std::size_t>(request.at("limit"));
            reply["data"] = Base64::encode(std::string_view(content).substr(std::min(offset, content.size()),
                                                                             std::min(limit, piece)));
            reply["resource_total_size"] = content.size();
        }
        ++answersPosted;
        transport.deliverText(json::serialize(reply));
    }

    // A transfer of many pieces, on a thread of its own, whose end the step
    // waits for; it may be interrupted as any of its requests leaves.
    void transfer()
    {
        expectQuietSinceCancel("a transfer began");
        auto transfer = std::make_unique<ModelTransfer>();
        transfer->id = "piecewise-" + std::to_string(transfers.size());
        transfer->upload = chance(25);
        transfer->name = std::string(transfer->upload ? "upload " : "read ") + transfer->id;
        std::string content;
        if (transfer->upload) {
            transfer->pieces = 1 + pick(3);
            content.assign((transfer->pieces - 1) * Resource::DATA_CHUNK_SIZE_LIMIT + 1 + pick(50), 'u');
        } else {
            for (std::size_t length = 1 + pick(24); content.size() < length;) {
                content += transfer->id.substr(content.size() % transfer->id.size(), 1);
            }
            const std::size_t piece = 1 + pick(5);
            transfer->pieces = (content.size() + piece - 1) / piece;
            std::lock_guard lock(mutex);
            transferContents[transfer->id] = {content, piece};
        }
        if (chance(60)) {
            interruptAsRequest(*transfer, 1 + pick(transfer->pieces));
        }
        note(transfer->name + " in " + std::to_string(transfer->pieces) + " pieces");
        const auto waiting = certainlyWaiting();
        auto got = std::make_shared<std::vector<std::uint8_t>>();
        transfer->outcome = std::async(
            std::launch::async, interruptibleBy(*transfer, [this, got, content, id = transfer->id, upload = transfer->upload] {
                const Resource resource = Resource::fromId(ResourceTypeEnum::WAVE, id);
                if (upload) {
                    return session->appendToResource(
                        resource, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
                }
                return session->retrieveResource(resource, *got, 0, 0);
            }));
        ModelTransfer& call = *transfer;
        transfers.push_back(std::move(transfer));
        if (!ready(call.outcome, 5s)) {
            ADD_FAILURE() << call.name << " did not end";
            return;
        }
        settle();
        const ErrorObject result = call.outcome.get();
        bool cancelled = false;
        {
            std::lock_guard lock(mutex);
            cancelled = !launchedCancels.empty();
        }
        const auto none = ErrorFactory::makeError<ErrorCodeEnum::NONE>();
        const auto stopped = ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>();
        if (call.interruptedAsRequestLeft) {
            EXPECT_EQ(result, stopped) << call.name << " interrupted as its request " << call.interruptAsRequest
                                       << " left";
        } else if (cancelled) {
            EXPECT_TRUE(result == none || result == stopped)
                << call.name << " ended with " << errorCodeName(result.code) << " by a cancellation";
        } else {
            EXPECT_EQ(result, none) << call.name;
        }
        if (result == none && !call.upload) {
            EXPECT_EQ(std::string(got->begin(), got->end()), content) << call.name;
        }
        if (result == none) {
            EXPECT_EQ(call.requestsSent, call.pieces) << call.name << " ended with NONE";
        }
        expectNothingSentAfterInterruption(call);
        expectStillWaiting(waiting, call.name + " ended");
    }

    void noteAnswer(const std::string& jobId, const std::string& answer)
    {
        std::lock_guard lock(mutex);
        answers << "  asked about " << jobId << " at " << world->clock.nowMs() << ": " << answer << "\n";
    }

    void checkEndsSoFar()
    {
        for (std::size_t n = 0; n < runs.size(); ++n) {
            if (runs[n]->firstJobDoneFinished) {
                EXPECT_TRUE(ready(runs[n]->outcome, 5s)) << "run " << n << " got its JOB_DONE but did not end";
            }
        }
        // Whatever ends a run ends the waits for its job that were waiting then.
        for (std::size_t w = 0; w < waits.size(); ++w) {
            const ModelWait& wait = *waits[w];
            for (std::size_t n = 0; n < runs.size(); ++n) {
                const ModelRun& run = *runs[n];
                // An interrupted run leaves the waits for its job waiting.
                if (run.jobId == wait.jobId && run.idKnown && !run.wasInterrupted() && wait.waitingSinceStep &&
                    run.endedAtStep && *run.endedAtStep > *wait.waitingSinceStep) {
                    EXPECT_TRUE(ready(waits[w]->outcome, 5s)) << "wait " << w << " did not end with run " << n;
                }
            }
        }
    }

    // Everything that waited has ended.
    void expectAllEnded(const std::string& by)
    {
        for (std::size_t n = 0; n < runs.size(); ++n) {
            EXPECT_TRUE(ready(runs[n]->outcome, 5s)) << "run " << n << " did not end with " << by;
        }
        for (std::size_t n = 0; n < waits.size(); ++n) {
            EXPECT_TRUE(ready(waits[n]->outcome, 5s)) << "wait " << n << " did not end with " << by;
        }
        for (const auto& download : downloads) {
            EXPECT_TRUE(ready(download->outcome, 5s)) << "download " << download->id << " did not end with " << by;
        }
    }

    void cancel(const std::string& by)
    {
        {
            std::lock_guard lock(mutex);
            ++cancellationsBegun;
        }
        try {
            session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
        } catch (const std::exception& e) {
            ADD_FAILURE() << by << " raised: " << e.what();
        }
        std::lock_guard lock(mutex);
        ++cancellationsEnded;
    }

    void end()
    {
        const std::size_t how = pick(3);
        if (how == 0) {
            note("end: nothing");
            return;
        }
        if (how == 1) {
            note("end: cancel");
            cancel("the cancellation");
            noteCancel();
            expectAllEnded("the cancellation");
        } else {
            note("end: connection lost");
            lostInStep.insert(stepsTaken + 1);
            world->transport().loseConnection();
            settle();
            expectAllEnded("the connection");
        }
        noteRunEnds();
    }

    // A job's hook that cancels, once, as the call that reads the job begins.
    std::function<void()> cancelOnce(std::string by)
    {
        auto once = std::make_shared<std::once_flag>();
        return [this, once, by = std::move(by)] { std::call_once(*once, [&] { cancel(by); }); };
    }

    void noteCancel() { cancelledInStep.insert(stepsTaken + 1); }

    // After a cancellation every call that began before it has ended, and
    // nothing leaves until the next call begins.
    void afterCancel(const std::string& by)
    {
        noteCancel();
        expectAllEnded(by);
        settle();
        sentAtCancel = sentRequests.size();
    }

    void expectQuietSinceCancel(const std::string& what)
    {
        if (sentAtCancel) {
            EXPECT_EQ(sentRequests.size(), *sentAtCancel)
                << "a request left after a cancellation had ended every call, before " << what;
            sentAtCancel.reset();
        }
    }

    std::vector<std::future<void>> takeLaunchedCancels()
    {
        std::lock_guard lock(mutex);
        return std::exchange(launchedCancels, {});
    }

    // The cancellations made as requests left during the step have returned.
    void finishCancelsOfStep()
    {
        auto launched = takeLaunchedCancels();
        if (launched.empty()) {
            return;
        }
        for (auto& cancelling : launched) {
            EXPECT_EQ(cancelling.wait_for(10s), std::future_status::ready) << "a cancellation did not return";
        }
        afterCancel("a cancellation as a request left");
    }

    // Whether a run here waits for the job's JOB_DONE, its job not asked about:
    // a wait for that job then ends with that run.
    bool leftToARun(const ModelWait& wait)
    {
        return std::ranges::any_of(runs, [&](const auto& run) {
            return run->jobId == wait.jobId && run->idKnown && !run->checkedAfterDrop &&
                   LinkJsonSessionTestAccess::awaitsJobDone(*session, run->requestId.as_string());
        });
    }

    // The workstation says FINISHED of every job from now on, and time passes:
    // every run that waits after a dropped message, and every wait whose job
    // no run here waits for the JOB_DONE of, ends.
    void finishEveryJob()
    {
        expectQuietSinceCancel("every job finished");
        responderCancels = false;
        truthful = true;
        note("every job finished");
        std::vector<std::size_t> mustEndRuns;
        for (std::size_t n = 0; n < runs.size(); ++n) {
            const ModelRun& run = *runs[n];
            if (run.checkedAfterDrop && LinkJsonSessionTestAccess::awaitsJobDone(*session, run.requestId.as_string())) {
                mustEndRuns.push_back(n);
            }
        }
        std::vector<std::size_t> mustEndWaits;
        for (std::size_t n = 0; n < waits.size(); ++n) {
            ModelWait& wait = *waits[n];
            if (wait.waitingSinceStep && !ready(wait.outcome, 0ms) && !leftToARun(wait)) {
                mustEndWaits.push_back(n);
            }
        }
        const auto allEnded = [&] {
            return std::ranges::all_of(mustEndRuns, [&](std::size_t n) { return ready(runs[n]->outcome, 0ms); }) &&
                   std::ranges::all_of(mustEndWaits, [&](std::size_t n) { return ready(waits[n]->outcome, 0ms); });
        };
        // A wait begins its pause on its own thread, once it has read the job list.
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        for (int fired = 0; fired < 1000 && !allEnded() && std::chrono::steady_clock::now() < giveUp;) {
            if (world->clock.fireNext()) {
                ++fired;
                settle();
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        noteRunEnds();
        for (const std::size_t n : mustEndRuns) {
            EXPECT_TRUE(ready(runs[n]->outcome, 5s))
                << "run " << n << " still waits after a dropped message while the workstation says FINISHED";
        }
        for (const std::size_t n : mustEndWaits) {
            EXPECT_TRUE(ready(waits[n]->outcome, 5s))
                << "wait " << n << " still waits while the workstation says FINISHED";
        }
    }

    bool cancelledSince(std::size_t step) const
    {
        return cancelledInStep.lower_bound(step) != cancelledInStep.end();
    }
    bool lostSince(std::size_t step) const { return lostInStep.lower_bound(step) != lostInStep.end(); }

    // The errors something told of the wait's end.
    std::set<ErrorCodeEnum> causesOf(const ModelWait& wait, const std::map<std::string, ErrorCodeEnum>& runResults)
    {
        std::set<ErrorCodeEnum> causes;
        if (wait.listCode) {
            causes.insert(*wait.listCode);
        } else if (!wait.waitingSinceStep) {
            causes.insert(ErrorCodeEnum::OPERATION_TIMED_OUT);
        }
        {
            std::lock_guard lock(mutex);
            causes.insert(toldOfJob[wait.jobId].begin(), toldOfJob[wait.jobId].end());
            causes.insert(answeredOfJob[wait.jobId].begin(), answeredOfJob[wait.jobId].end());
        }
        if (const auto ended = runResults.find(wait.jobId); ended != runResults.end()) {
            causes.insert(ended->second);
        }
        if (cancelledSince(wait.startStep)) {
            causes.insert(ErrorCodeEnum::STOPPED_MANUALLY);
        }
        if (lostSince(wait.startStep)) {
            causes.insert(ErrorCodeEnum::CONNECTION_WAS_CLOSED);
        }
        return causes;
    }

    // The errors something told of the end of a run that neither its own
    // JOB_DONE nor its start reply ended.
    std::set<ErrorCodeEnum> causesOf(const ModelRun& run)
    {
        std::set<ErrorCodeEnum> causes;
        if (run.idKnown) {
            std::lock_guard lock(mutex);
            causes = answeredOfJob[run.jobId];
        }
        if (run.resultOnlyInJobDone && causes.contains(ErrorCodeEnum::NONE)) {
            causes.insert(ErrorCodeEnum::JSON_MALFORMED);
        }
        if (run.endedAtStep && cancelledInStep.contains(*run.endedAtStep)) {
            causes.insert(ErrorCodeEnum::STOPPED_MANUALLY);
        }
        if (run.endedAtStep && lostInStep.contains(*run.endedAtStep)) {
            causes.insert(ErrorCodeEnum::CONNECTION_WAS_CLOSED);
        }
        if (!run.startRepliedWhileWaiting) {
            causes.insert(ErrorCodeEnum::OPERATION_TIMED_OUT);
        }
        return causes;
    }

    void checkOutcomes()
    {
        std::set<std::string> answeredFinished;
        std::set<std::string> toldFinished;
        {
            std::lock_guard lock(mutex);
            answeredFinished = finishedAnswers;
            toldFinished = finishedJobs;
        }
        std::map<std::string, ErrorCodeEnum> runResults;
        for (std::size_t n = 0; n < runs.size(); ++n) {
            if (const auto code = checkRun(n, answeredFinished)) {
                runResults[runs[n]->jobId] = *code;
            }
        }
        for (std::size_t n = 0; n < waits.size(); ++n) {
            ModelWait& wait = *waits[n];
            if (!ready(wait.outcome, 0ms)) {
                continue;
            }
            try {
                const ErrorObject result = wait.outcome.get();
                EXPECT_TRUE(result.code != ErrorCodeEnum::NONE || toldFinished.contains(wait.jobId))
                    << "wait " << n << " ended with NONE, but its job was never told FINISHED";
                expectNothingSentAfterInterruption(wait);
                if (wait.wasInterrupted()) {
                    EXPECT_EQ(result, ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>())
                        << "wait " << n << " interrupted";
                } else if (wait.maybeInterrupted && result.code == ErrorCodeEnum::STOPPED_MANUALLY) {
                } else if (wait.cancelledAtStart) {
                    EXPECT_EQ(result, ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>())
                        << "wait " << n << " cancelled as it began";
                } else if (result.code != ErrorCodeEnum::NONE) {
                    EXPECT_TRUE(causesOf(wait, runResults).contains(result.code))
                        << "wait " << n << " ended with " << errorCodeName(result.code) << ", which nothing told";
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << "wait " << n << " raised: " << e.what();
            }
        }
        std::set<std::string> downloadIds;
        for (const auto& download : downloads) {
            downloadIds.insert(download->id);
        }
        for (auto& download : downloads) {
            if (!ready(download->outcome, 0ms)) {
                continue;
            }
            const Downloaded got = download->outcome.get();
            expectNothingSentAfterInterruption(*download);
            if (download->wasInterrupted()) {
                EXPECT_EQ(got.first, ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>())
                    << "download " << download->id << " interrupted";
            } else if (download->maybeInterrupted && got.first.code == ErrorCodeEnum::STOPPED_MANUALLY) {
            } else if (download->cancelledAtStart) {
                EXPECT_EQ(got.first, ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>())
                    << "download " << download->id << " cancelled as it began";
            } else if (got.first.code == ErrorCodeEnum::STOPPED_MANUALLY) {
                EXPECT_TRUE(cancelledSince(download->startStep))
                    << "download " << download->id << " ended STOPPED_MANUALLY without a cancellation";
            } else if (got.first.code == ErrorCodeEnum::CONNECTION_WAS_CLOSED) {
                EXPECT_TRUE(lostSince(download->startStep))
                    << "download " << download->id << " ended CONNECTION_WAS_CLOSED with the connection open";
            }
            if (got.first.code == ErrorCodeEnum::NONE) {
                EXPECT_TRUE(got.second == download->id || !downloadIds.contains(got.second))
                    << "download " << download->id << " got the bytes of " << got.second;
            } else if (got.first.code != ErrorCodeEnum::RESOURCE_CONTENT_INVALID) {
                EXPECT_EQ(got.second, "") << "download " << download->id << " ended with "
                                          << errorCodeName(got.first.code);
            }
        }
        std::set<std::string> waitedFor;
        for (const auto& wait : waits) {
            waitedFor.insert(wait->jobId);
        }
        std::lock_guard lock(mutex);
        for (const auto& [jobId, asked] : questions) {
            // Once every wait for a job has ended, its checks end; a wait for it
            // that begins afterwards may have it asked about again at once.
            if (waitedFor.contains(jobId)) {
                continue;
            }
            for (std::size_t i = 1; i < asked.size(); ++i) {
                // A cancellation ends the checks; a message dropped while it
                // has not yet ended the runs may begin one anew. One under way
                // at the first question may act after it.
                if (asked[i].begun != asked[i - 1].ended) {
                    continue;
                }
                EXPECT_GE(asked[i].atMs - asked[i - 1].atMs, pauseMs)
                    << jobId << " was asked about at " << asked[i - 1].atMs << " and again at " << asked[i].atMs;
            }
        }
    }

    // Nothing of an interrupted call left after its interruption: once it
    // certainly waited, or as its own request left on its thread.
    static void expectNothingSentAfterInterruption(const ModelCall& call)
    {
        EXPECT_FALSE(call.sentAfterInterruption ||
                     (call.requestsAtInterruption && call.requestsSent != *call.requestsAtInterruption))
            << call.name << " sent its request after it was interrupted";
    }

    // The run's error, once it has ended.
    std::optional<ErrorCodeEnum> checkRun(std::size_t n, const std::set<std::string>& answeredFinished)
    {
        ModelRun& run = *runs[n];
        if (!ready(run.outcome, 0ms)) {
            return std::nullopt;
        }
        ErrorObject result;
        try {
            result = run.outcome.get();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "run " << n << " raised: " << e.what();
            return std::nullopt;
        }
        const JobInfo info = run.resultOnlyInJobDone
                                 ? dynamic_cast<GetDateTimeJob&>(*run.job).getLastJobInfoSnapshot()
                                 : dynamic_cast<TestJob&>(*run.job).lastJobInfoCopy();
        if (run.idKnown) {
            EXPECT_EQ(info.job_id, run.jobId) << "run " << n << " took another job's information";
        }
        expectNothingSentAfterInterruption(run);
        if (run.maybeInterrupted && result.code == ErrorCodeEnum::STOPPED_MANUALLY) {
            return std::nullopt;
        }
        if (run.wasInterrupted()) {
            EXPECT_EQ(result, ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>()) << "run " << n << " interrupted";
            // Ended by the interruption or by a cancellation that came with it, never as a job not made.
            EXPECT_EQ(info.status_detail, JobStatusDetailEnum::STOPPED_BY_USER)
                << "run " << n << " interrupted ended " << static_cast<int>(info.status_detail);
            // Its job ran on: its end tells the waits for the job nothing.
            return std::nullopt;
        }
        if (run.cancelledAtStart) {
            EXPECT_EQ(result, ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>())
                << "run " << n << " cancelled as it began";
            EXPECT_EQ(info.status_detail, JobStatusDetailEnum::STOPPED_BY_USER) << "run " << n;
            return result.code;
        }
        // The first JOB_DONE the session took for the run's own ended it, with the error it told.
        if (run.firstJobDoneFinished) {
            EXPECT_EQ(result.code == ErrorCodeEnum::NONE, *run.firstJobDoneFinished)
                << "run " << n << " ended with " << errorCodeName(result.code) << " by its own JOB_DONE";
            EXPECT_EQ(result.code, run.firstJobDoneCode)
                << "run " << n << " ended with " << errorCodeName(result.code) << " by its own JOB_DONE";
        } else if (run.startFailedWhileWaiting) {
            EXPECT_EQ(result.code, ErrorCodeEnum::ID_NOT_FOUND)
                << "run " << n << " ended with " << errorCodeName(result.code) << " by its failed start";
        } else if (result.code != ErrorCodeEnum::NONE) {
            EXPECT_TRUE(causesOf(run).contains(result.code))
                << "run " << n << " ended with " << errorCodeName(result.code) << ", which nothing told";
        }
        if (result.code != ErrorCodeEnum::NONE) {
            EXPECT_NE(info.status, JobStatusEnum::FINISHED) << "run " << n << " ended FINISHED with " << result.message;
            return result.code;
        }
        EXPECT_EQ(info.status, JobStatusEnum::FINISHED) << "run " << n << " ended with NONE";
        const bool finishedJobDone = run.firstJobDoneFinished.value_or(false);
        EXPECT_EQ(info.job_id, finishedJobDone ? run.firstJobDoneJobId : run.jobId) << "run " << n;
        if (run.resultOnlyInJobDone) {
            EXPECT_TRUE(finishedJobDone) << "run " << n << " ended with NONE without its JOB_DONE";
            EXPECT_EQ(dynamic_cast<GetDateTimeJob&>(*run.job).getJobResult(), run.firstJobDoneResult) << "run " << n;
        } else {
            EXPECT_TRUE(finishedJobDone || answeredFinished.contains(run.jobId))
                << "run " << n << " ended with NONE without a FINISHED JOB_DONE or answer";
        }
        return result.code;
    }

    void cleanUp()
    {
        cancel("the last cancellation");
        expectAllEnded("the last cancellation");
        settle();
        EXPECT_EQ(LinkJsonSessionTestAccess::jobChecks(*session), 0u);
        EXPECT_EQ(LinkJsonSessionTestAccess::waitingCount(*session), 0u);
        EXPECT_EQ(LinkJsonSessionTestAccess::downloadsWaitingForTheirTurn(*session), 0u);
        endsWithin(5s, "disconnect", [this] { session->disconnect(); });
        EXPECT_EQ(streams.err.str().find("issue handling"), std::string::npos)
            << "an exception was caught inside the session:\n"
            << streams.err.str();
    }

    CapturedStreams streams;
    // Guards the random numbers, the log and what the workstation told.
    mutable std::mutex mutex;
    std::mt19937_64 random;
    std::mt19937_64 answerRandom;
    Interruptions interruptions;
    std::ostringstream steps;
    std::ostringstream answers;
    int requestTimeoutMs = 0;
    int pauseMs = 0;
    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    std::unique_ptr<LinkJsonSession> session = makeFakeSession(world);
    Recorder<json::object> sentRequests;
    Recorder<json::value> listRequests;
    std::atomic<std::size_t> answersPosted{0};
    std::size_t stepsTaken = 0;
    std::vector<std::unique_ptr<ModelRun>> runs;
    std::vector<std::unique_ptr<ModelWait>> waits;
    std::vector<std::unique_ptr<ModelDownload>> downloads;
    std::vector<std::unique_ptr<ModelTransfer>> transfers;
    // All guarded by mutex.
    std::map<std::string, std::string> downloadRequests;
    // By resource id, what a piecewise read reads and the size of the pieces the workstation sends.
    std::map<std::string, std::pair<std::string, std::size_t>> transferContents;
    // Each question about a job: when it was asked, and how many cancellations had begun and ended then.
    struct Question {
        std::int64_t atMs = 0;
        std::uint64_t begun = 0;
        std::uint64_t ended = 0;
    };
    std::map<std::string, std::vector<Question>> questions;
    // Guarded by mutex.
    std::uint64_t cancellationsBegun = 0;
    std::uint64_t cancellationsEnded = 0;
    std::set<std::string> finishedAnswers;
    // The jobs the workstation told FINISHED in a way the session reads.
    std::set<std::string> finishedJobs;
    // By job, the errors that JOB_DONEs naming it or under its run's request,
    // and answers about it, told.
    std::map<std::string, std::set<ErrorCodeEnum>> toldOfJob;
    std::map<std::string, std::set<ErrorCodeEnum>> answeredOfJob;
    // The cancellations made as requests left, on threads of their own.
    std::vector<std::future<void>> launchedCancels;
    // Main thread only: the steps in which a cancellation came or the
    // connection ended, and what had been sent once the last cancellation
    // had ended every call, until the next call began.
    std::set<std::size_t> cancelledInStep;
    std::set<std::size_t> lostInStep;
    std::optional<std::size_t> sentAtCancel;
    // Whether a request that leaves may be cancelled, and whether the
    // workstation says FINISHED of every job.
    std::atomic<bool> responderCancels{true};
    std::atomic<bool> truthful{false};
};

// The failures of the running test so far.
int failuresSoFar()
{
    const testing::TestResult& result = *testing::UnitTest::GetInstance()->current_test_info()->result();
    int failures = 0;
    for (int part = 0; part < result.total_part_count(); ++part) {
        failures += result.GetTestPartResult(part).failed() ? 1 : 0;
    }
    return failures;
}

void runSeed(std::uint64_t seed, Interruptions interruptions = Interruptions::ALSO_AS_REQUESTS_LEAVE)
{
    const int before = failuresSoFar();
    Model model(seed, interruptions);
    model.run();
    if (failuresSoFar() > before) {
        ADD_FAILURE() << "seed " << seed << ":\n" << model.log();
    }
}

std::uint64_t environmentNumber(const char* name, std::uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

} // namespace

// The fixed seeds run in blocks, each a test of its own, so that each ends
// well within its time-out on a busy machine and the blocks run side by side.
constexpr std::uint64_t SEEDS_PER_BLOCK = 50;

class JobEndModel : public testing::TestWithParam<std::uint64_t> {};

TEST_P(JobEndModel, RandomSequencesOfWorkstationMessages)
{
    const std::uint64_t first = GetParam() * SEEDS_PER_BLOCK + 1;
    for (std::uint64_t seed = first; seed < first + SEEDS_PER_BLOCK && !HasFailure(); ++seed) {
        runSeed(seed, Interruptions::BETWEEN_STEPS);
    }
}

// The same seeds with calls also interrupted as their own requests leave, so
// that a reply or bytes that come at once after the interruption must not be
// acted on (ending the call with them, or sending its next request).
TEST_P(JobEndModel, RandomSequencesWithInterruptionsAsRequestsLeave)
{
    const std::uint64_t first = GetParam() * SEEDS_PER_BLOCK + 1;
    for (std::uint64_t seed = first; seed < first + SEEDS_PER_BLOCK && !HasFailure(); ++seed) {
        runSeed(seed);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, JobEndModel, testing::Range<std::uint64_t>(0, 6),
                         [](const testing::TestParamInfo<std::uint64_t>& info) {
                             const std::uint64_t first = info.param * SEEDS_PER_BLOCK + 1;
                             return std::to_string(first) + "_to_" + std::to_string(first + SEEDS_PER_BLOCK - 1);
                         });

// Every seed runs, and each that fails is told, until one fails fatally.
TEST(JobEndModelSearch, RandomSequencesOfWorkstationMessagesFromTheEnvironment)
{
    const std::uint64_t first = environmentNumber("JOB_END_MODEL_FIRST_SEED", 1000);
    const std::uint64_t more = environmentNumber("JOB_END_MODEL_SEEDS", 0);
    for (std::uint64_t seed = first; seed < first + more && !HasFatalFailure(); ++seed) {
        runSeed(seed);
    }
}
