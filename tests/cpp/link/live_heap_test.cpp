// What connections hold does not grow with the calls made on them: after a few
// rounds of warm-up, rounds of result fetches, rounds of a mix of calls on
// two connections from several threads with reconnects and cancellations,
// and rounds of job runs on one connection, as a script runs jobs for days,
// leave the live heap where it was. The heap is counted on every thread of the
// process (liveHeapBytes), as the import cost table counts it, not sampled.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "json_common/job_parameters/dcparameters.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "link_fixture.hpp"
#include "ostrel_link_json/mev/datasets/dataset.hpp"
#include "support/allocation_probe.hpp"
#include "support/test_job.hpp"

namespace json = boost::json;

namespace {

using ::PrintTo;

constexpr int WARM_UP_ROUNDS = 4;
constexpr int MEASURED_ROUNDS = 9;
// Each phase is read as the least of its last rounds: a round may end while
// the handlers' thread still holds what its last bursts took (steps of some
// 120 KB, up to 850 KB under load), which goes once it has been idle; what a
// leak leaves stays, and grows from one phase's reading to the next's.
constexpr int READ_ROUNDS = 3;

std::size_t leastOfLastRounds(const std::vector<std::size_t>& live)
{
    return *std::ranges::min_element(live.end() - READ_ROUNDS, live.end());
}

// The values of the long row of a live-data event: an event of 80 KB, rows of 320 KB.
constexpr std::size_t LONG_ROW_VALUES = 40'000;

// Two connections to one test workstation, which holds a WAVE resource and
// the 20-row DC result of a job run on the first.
struct Traffic {
    Traffic()
    {
        stored = Resource(json::value_to<ResourceInfo>(
            simulator.call("resource_put", {{"type", "WAVE"}, {"size", 5000}, {"name", "stored"}}).at("resource")));
        EXPECT_EQ(one.connect(), ErrorObject{});
        EXPECT_EQ(two.connect(), ErrorObject{});
        job.parameters = json::value_from(CvParameters{}).as_object();
        simulator.call("job_plan", {{"result_rows", 20}});
        EXPECT_EQ(one.doJob(job), ErrorObject{});
    }

    void fetchResult(OstrelLink& link)
    {
        const auto result = link.getJobResultData(job);
        EXPECT_TRUE(!result || (*result)->getRowCount() == 20u);
    }

    // The calls of a script that reads and writes resources and fetches the result.
    void mixedCalls(OstrelLink& link)
    {
        (void)link.getWorkstationInfo();
        (void)link.getJobInfoList(false);
        std::vector<std::uint8_t> piece;
        (void)link.retrieveResource(stored, piece, 0, 0);
        Resource whole = stored;
        std::string bytes;
        (void)link.retrieveFullResource(whole, bytes, 0);
        fetchResult(link);
        if (const auto created = link.createResource(ResourceTypeEnum::WAVE, "made"); created && created->isValid()) {
            (void)link.deleteResource(*created);
        }
    }

    WorkstationSimulator simulator;
    // The events the connection's handlers were called with, once set on `one`:
    // declared before it, since its handlers count here until it is gone.
    std::atomic<std::size_t> handled{0};
    OstrelLink one{"127.0.0.1", simulator.portText(), 0, "", ""};
    OstrelLink two{"127.0.0.1", simulator.portText(), 0, "", ""};
    Resource stored;
    TestJob job{"cv"};
    // LIVE_DATA_ROWS events sent so far.
    std::size_t liveEvents = 0;
    // The least live heap read after each call of a round of many calls, of
    // which some find the handlers' thread idle where the reading after the
    // round may find it still holding a job's last messages (17 to 25 KB
    // under load); none before the round's first. Read and reset after each round.
    std::size_t leastWithinRound = std::numeric_limits<std::size_t>::max();
    void noteLiveHeap() { leastWithinRound = std::min(leastWithinRound, liveHeapBytes()); }
    // The jobs a script runs again and again, one object each, as it would.
    GetDateTimeJob dateTime;
    CvJob cv{CvParameters{}, {}, {}};
    std::vector<std::shared_ptr<OstrelLinkEventHandler>> handlers;
};

// Jobs run in rounds of this many: what each run left behind would grow by
// some hundreds of runs from one phase's reading to the next's.
constexpr int JOBS_PER_ROUND = 100;

// A control job, its result and its job information read after each run.
void controlJobRuns(Traffic& traffic)
{
    for (int i = 0; i < JOBS_PER_ROUND; ++i) {
        EXPECT_EQ(traffic.one.doJob(traffic.dateTime), ErrorObject{});
        EXPECT_TRUE(traffic.dateTime.getJobResult().has_value());
        EXPECT_EQ(traffic.dateTime.getLastJobInfoSnapshot().status, JobStatusEnum::FINISHED);
        traffic.noteLiveHeap();
    }
}

// A DC job, whose live-data features take the rows, with the connection's
// handlers of job status, live data and job end called on every run.
void dcJobRunsToHandlers(Traffic& traffic)
{
    if (traffic.handlers.empty()) {
        const auto count = [&traffic] { ++traffic.handled; };
        traffic.handlers = {
            OstrelLinkEventHandler::makeJobStatusUpdateEventHandler(
                [count](JobStatusEnum, const JobInfo&) { count(); }),
            OstrelLinkEventHandler::makeLiveDataRowsEventHandler([count](const auto&) { count(); }),
            OstrelLinkEventHandler::makeLiveDataFinishedEventHandler([count](const JobInfo&) { count(); }),
            OstrelLinkEventHandler::makeJobDoneEventHandler([count](const JobInfo&) { count(); })};
        for (const auto& handler : traffic.handlers) {
            EXPECT_TRUE(traffic.one.setEventHandler(handler));
        }
    }
    json::array steps{json::object{{"status", "RUNNING"}},
                      json::object{{"rows", json::array{json::array{0.0, 0.1}, json::array{0.5, 0.2}}}},
                      json::object{{"live_data_finished", true}}};
    traffic.simulator.call("job_plan", {{"times", JOBS_PER_ROUND}, {"steps", std::move(steps)}});
    for (int i = 0; i < JOBS_PER_ROUND; ++i) {
        EXPECT_EQ(traffic.one.doJob(traffic.cv), ErrorObject{});
        traffic.noteLiveHeap();
    }
    EXPECT_GT(traffic.handled.load(), 0u);
}

// A DC job whose result is fetched after each run, and then deleted, so that
// the workstation's list of results, which each fetch reads, stays short.
void dcJobRunsWithResultsFetched(Traffic& traffic)
{
    traffic.simulator.call("job_plan", {{"times", JOBS_PER_ROUND}, {"result_rows", 5}});
    for (int i = 0; i < JOBS_PER_ROUND; ++i) {
        EXPECT_EQ(traffic.one.doJob(traffic.cv), ErrorObject{});
        const auto result = traffic.one.getJobResultData(traffic.cv);
        EXPECT_TRUE(result && (*result)->getRowCount() == 5u);
        const auto results = traffic.one.getAvailableResources(ResourceTypeEnum::JOB_RESULT);
        ASSERT_TRUE(results);
        for (const Resource& made : *results) {
            if (made.job_id == traffic.cv.getLastJobId()) {
                EXPECT_EQ(traffic.one.deleteResource(made), ErrorObject{});
            }
        }
        traffic.noteLiveHeap();
    }
}

// Ten LIVE_DATA_ROWS events, event k of all rounds made of k empty rows and
// then one long row, so that the long row lands in a new row each time.
void liveRowsMovingDown(Traffic& traffic, AbstractMeasurementJob& job)
{
    json::array steps;
    for (int i = 0; i < 10; ++i, ++traffic.liveEvents) {
        json::array data(traffic.liveEvents, json::array());
        data.emplace_back(json::array(LONG_ROW_VALUES, 1));
        steps.emplace_back(json::object{{"rows", std::move(data)}});
    }
    traffic.simulator.call("job_plan", {{"steps", std::move(steps)}});
    EXPECT_EQ(traffic.one.doJob(job), ErrorObject{});
}

// A DC job, whose live-data features take the rows.
void liveRowsToADcJob(Traffic& traffic)
{
    CvJob job(CvParameters{}, {}, {});
    liveRowsMovingDown(traffic, job);
}

// A job that takes no live data, and no handler on the connection.
void liveRowsToNoHandler(Traffic& traffic)
{
    TestJob job("cv");
    job.parameters = json::value_from(CvParameters{}).as_object();
    liveRowsMovingDown(traffic, job);
}

void resultFetches(Traffic& traffic)
{
    for (int i = 0; i < 100; ++i) {
        traffic.fetchResult(traffic.one);
    }
}

// Three threads call on the two connections while a fourth reconnects the
// second and cancels what waits on the first.
void mixedTraffic(Traffic& traffic)
{
    const auto calls = [&](OstrelLink& link) {
        for (int i = 0; i < 20; ++i) {
            traffic.mixedCalls(link);
        }
    };
    std::atomic<bool> done{false};
    std::thread churn([&] {
        while (!done) {
            traffic.two.disconnect();
            (void)traffic.two.connect();
            traffic.one.cancelPendingOperations();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<std::thread> callers;
    callers.emplace_back(calls, std::ref(traffic.one));
    callers.emplace_back(calls, std::ref(traffic.one));
    callers.emplace_back(calls, std::ref(traffic.two));
    for (std::thread& caller : callers) {
        caller.join();
    }
    done = true;
    churn.join();
    if (!traffic.two.isConnected()) {
        EXPECT_EQ(traffic.two.connect(), ErrorObject{});
    }
}

// The live heap after a round: the least of what it held as the round ended
// and as its calls did.
std::size_t afterRound(Traffic& traffic)
{
    return std::min(liveHeapBytes(), std::exchange(traffic.leastWithinRound, std::numeric_limits<std::size_t>::max()));
}

} // namespace

struct RoundsCase {
    const char* name;
    std::function<void(Traffic&)> round;
    // How far the live heap may stray above where the warm-up left it: what
    // time-outs started in the last moments and the allocator's caches hold.
    std::size_t tolerance;
};

class LiveHeap : public testing::TestWithParam<RoundsCase> {};

TEST_P(LiveHeap, StaysFlatOverRoundsAfterWarmUp)
{
    const auto& c = GetParam();
    Traffic traffic;
    std::vector<std::size_t> warmUp;
    for (int round = 0; round < WARM_UP_ROUNDS; ++round) {
        c.round(traffic);
        warmUp.push_back(afterRound(traffic));
    }
    const std::size_t warm = leastOfLastRounds(warmUp);
    std::vector<std::size_t> live;
    for (int round = 0; round < MEASURED_ROUNDS; ++round) {
        c.round(traffic);
        live.push_back(afterRound(traffic));
    }
    // Nine rounds apart: a leak of a ninth of the tolerance a round shows.
    EXPECT_LE(leastOfLastRounds(live), warm + c.tolerance)
        << "after warm-up " << testing::PrintToString(warmUp) << " bytes, after each round "
        << testing::PrintToString(live);
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveHeap,
                         testing::Values(RoundsCase{"result_fetches", resultFetches, 32 << 10},
                                         RoundsCase{"mixed_traffic", mixedTraffic, 128 << 10},
                                         RoundsCase{"live_rows_to_a_dc_job", liveRowsToADcJob, 256 << 10},
                                         RoundsCase{"live_rows_to_no_handler", liveRowsToNoHandler, 256 << 10},
                                         // Some 900 runs apart: 16 bytes a run would show.
                                         RoundsCase{"control_job_runs", controlJobRuns, 16 << 10},
                                         RoundsCase{"dc_job_runs_to_handlers", dcJobRunsToHandlers, 16 << 10},
                                         RoundsCase{"dc_job_runs_with_results_fetched", dcJobRunsWithResultsFetched,
                                                    16 << 10}),
                         CaseName());
