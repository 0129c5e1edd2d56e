/*
 * Runs a CV job and an EIS job through a link connected to a simulated workstation that plays a
 * scripted plan, and records each live-data event the job's listener receives as one line of text.
 * A poller thread takes snapshots of the job's last job information and notes each status change.
 * The plan holds the job once it has started, and the test releases it only after the poller has
 * seen a second status. The test then checks the listener's lines, the statuses seen, the final
 * job information against the workstation's job list, and that an event sent after the run reaches
 * no listener.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "link/link_fixture.hpp"
#include "ostrel_link_json/jobs/ac/jobs/impedancejobs.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "run_fixture.hpp"
#include "session/recorder.hpp"

namespace json = boost::json;
using LinkTest::object;
using RunTest::Connected;

namespace {

// Writes each part to the stream followed by one space, then removes the last space, so that
// line("rows", 2, "first", 0.25) gives "rows 2 first 0.25".
template <class... Parts>
std::string line(const Parts&... parts)
{
    std::ostringstream text;
    ((text << parts << ' '), ...);
    auto result = text.str();
    result.pop_back();
    return result;
}

// Joins each column as dimension[unit], separated by commas, so the CV header gives
// time[s],voltage[V],current[A]; an empty list gives an empty string.
std::string columnsOf(const std::vector<ColumnHeader>& columns)
{
    std::string text;
    for (const auto& column : columns) {
        text += (text.empty() ? "" : ",") + column.dimension + "[" + column.unit + "]";
    }
    return text;
}

// What the listener of a job hears; it runs on the transport thread.
using Heard = Recorder<std::string>;

// The CV job has no stop conditions and one listener, which holds heard by reference, so heard
// must outlive every event of the run.
std::unique_ptr<MeasurementJob> cvJob(Heard& heard)
{
    return std::make_unique<CvJob>(
        CvParameters{0, 0.5, -0.5, 0, 0.1, 10, 1, true, 0, false, 0, 0, 0.001, 0}, RunTest::runMeta,
        std::vector<std::shared_ptr<AbstractStopCondition>>{},
        std::vector<DcMeasurementJobFeatures::Listener>{[&heard](const DcLiveDataEvent& event) {
            const auto& header = *event.header;
            // Every kind other than HEADER and ROWS is recorded as finished.
            switch (event.kind) {
            case DcLiveDataEvent::HEADER:
                heard.add(line("header", header.measurement_type_short, columnsOf(header.columns)));
                break;
            case DcLiveDataEvent::ROWS:
                // The second value of the first row in the batch: the plan's first rows step
                // starts with [0.0, 0.25, 1e-6], so the listener hears "rows 2 first 0.25 under
                // CV".
                heard.add(line("rows", event.rows->size(), "first", event.rows->front().at(1), "under",
                               header.measurement_type_short));
                break;
            default:
                heard.add(line("finished", header.measurement_type_short));
            }
        }});
}

// The EIS listener writes one line for each of the header, each row, each waves chunk and the end,
// in the order they arrive.
std::unique_ptr<MeasurementJob> eisJob(Heard& heard)
{
    return std::make_unique<EisGenerateJob>(
        EisParametersGenerate{0, 10, 1000, 1000, 1, 1, 0, 1, 0, 1, 0.01, std::nullopt}, RunTest::runMeta,
        std::vector<AcMeasurementJobFeatures::Listener>{[&heard](const AcLiveDataEvent& event) {
            const auto& header = *event.header;
            switch (event.kind) {
            case AcLiveDataEvent::HEADER:
                heard.add(line("header", header.measurement_type_short, header.impedances.at(0).impedance_name,
                               "paths", header.paths.size(), columnsOf(header.columns)));
                break;
            case AcLiveDataEvent::ROW:
                // meta.at(0) is the row's frequency and impedances.at(0).at(0) is the first value
                // of its first impedance, which gives "row at 1000 Hz, impedance 12.5" for the
                // plan's first row_eis.
                heard.add(line("row at", event.row->meta.at(0), "Hz, impedance", event.row->impedances.at(0).at(0),
                               "under", header.measurement_type_short));
                break;
            case AcLiveDataEvent::WAVES:
                // With the plan's waves step this gives "waves from 4 of 8 paths 2": an offset of
                // 4 into a full wave of 8, for two paths.
                heard.add(line("waves from", event.waves->offset, "of", event.waves->full_wave_size, "paths",
                               event.waves->paths_waves.size()));
                break;
            default:
                heard.add(line("finished", header.measurement_type_short));
            }
        }});
}

// Both plans hold the job once it has started, so that the poller sees it
// pending; each step comes 5 ms after the one before.
const char* const cvPlan = R"({"job_id": "job-cv-01", "interval": 0.005, "steps": [
    {"status": "RUNNING"},
    {"hold": true},
    {"header": {"measurement_type": "Cyclic Voltammetry", "measurement_type_short": "CV",
                "columns": {"dimensions": ["time", "voltage", "current"], "units": ["s", "V", "A"]}}},
    {"rows": [[0.0, 0.25, 1e-6], [0.1, 0.5, 2e-6]]},
    {"rows": [[0.2, -0.5, 3e-6]]},
    {"live_data_finished": true}]})";

// The two rows come at 1000 Hz and then at 10 Hz, with a waves chunk between them, so the expected
// lines also test the order of delivery.
const char* const eisPlan = R"({"job_id": "job-eis-01", "interval": 0.005, "steps": [
    {"status": "RUNNING"},
    {"hold": true},
    {"header_eis": {"measurement_type": "Impedance Spectroscopy", "measurement_type_short": "EIS",
                    "meta": {"dimensions": ["frequency"], "units": ["Hz"]},
                    "impedances": [{"paths": {"numerator": "MAIN:1:POT:U", "denominator": "MAIN:1:POT:I"},
                                    "dimensions": ["real", "imag"], "units": ["Ohm", "Ohm"]}],
                    "paths": [{"uri": "MAIN:1:POT:U", "name": "voltage", "dimensions": ["v"], "units": ["V"]},
                              {"uri": "MAIN:1:POT:I", "name": "current", "dimensions": ["i"], "units": ["A"]}],
                    "async_paths": [], "potentiostats": []}},
    {"row_eis": {"impedances": [[12.5, -3.0]], "paths": [[0.01], [0.0008]], "paths_waves": [[], []],
                 "async_paths": [], "potentiostats": [], "meta": [1000.0]}},
    {"waves": {"paths_waves": [[0.5, 0.25], [1e-4, 2e-4]], "offset": 4, "full_wave_size": 8}},
    {"row_eis": {"impedances": [[20.0, -8.5]], "paths": [[0.01], [0.0005]], "paths_waves": [[], []],
                 "async_paths": [], "potentiostats": [], "meta": [10.0]}},
    {"live_data_finished": true}]})";

// Takes snapshots of the job's last job information as fast as it can while the
// job runs, from a thread of its own, and notes each status it sees change to.
// Constructed, it has seen the job as it was before the run.
class SnapshotPoller {
public:
    // The thread starts in the member initializer; thread is the last member declared, so statuses
    // and stopping already exist when it first runs.
    explicit SnapshotPoller(const MeasurementJob& job)
        : thread([this, &job] {
              std::string last;
              const auto poll = [&] {
                  const JobInfo info = job.getLastJobInfoSnapshot();
                  // An empty job id is shown as "-", so the state before the run reads "UNKNOWN
                  // -".
                  const auto seen = line(jobStatusToString(info.status), info.job_id.empty() ? "-" : info.job_id);
                  // Only a change is recorded, so the busy loop leaves one entry for each distinct
                  // status and id.
                  if (seen != last) {
                      statuses.add(seen);
                      last = seen;
                  }
              };
              while (!stopping) {
                  poll();
              }
              // One more look after stopping, so the state at the moment of stop() is recorded
              // even if the loop missed it.
              poll();
          })
    {
        // Returns only once the state before the run has been recorded, so that this state is
        // always the first entry.
        statuses.waitFor(1);
    }
    ~SnapshotPoller() { stop(); }

    // Can be called more than once: the test calls it before reading statuses, and the destructor
    // calls it again, when the thread is no longer joinable.
    void stop()
    {
        stopping = true;
        if (thread.joinable()) {
            thread.join();
        }
    }

    Recorder<std::string> statuses;

private:
    std::atomic<bool> stopping{false};
    std::thread thread;
};

} // namespace

// make builds the job with its listener wired to heard; plan is loaded into the workstation; type
// is the job information's expected type; heard is the listener's expected lines, in order.
struct LiveRunCase {
    const char* name;
    std::function<std::unique_ptr<MeasurementJob>(Heard&)> make;
    const char* plan;
    const char* type;
    std::vector<std::string> heard;
};

namespace {

class LiveRun : public testing::TestWithParam<LiveRunCase> {};

} // namespace

TEST_P(LiveRun, HandsTheLiveDataToTheListenerInOrderAndEndsWithTheJobDoneInformation)
{
    const auto& c = GetParam();
    Connected connected;
    Heard heard;
    const auto job = c.make(heard);
    // The plan is loaded before the run starts, so that the workstation plays it for this job.
    connected.simulator.call("job_plan", object(c.plan));
    const std::string jobId(object(c.plan).at("job_id").as_string());

    // Created before the run, so its first status is "UNKNOWN -".
    SnapshotPoller poller(*job);
    auto run = std::async(std::launch::async, [&] { return connected.link.doJob(*job); });
    // Released also when the poller never saw the job pending, so that the run ends.
    EXPECT_TRUE(poller.statuses.waitFor(2));
    connected.simulator.call("job_release");
    EXPECT_EQ(LinkTest::resultWithin(run, connected.link), ErrorObject{});
    // Stopped before its snapshot is read, so the FINISHED state is included.
    poller.stop();

    EXPECT_EQ(heard.snapshot(), c.heard);
    EXPECT_EQ(poller.statuses.snapshot(),
              (std::vector<std::string>{"UNKNOWN -", "PENDING " + jobId, "FINISHED " + jobId}));

    // The last job information is the JOB_DONE's, which only the workstation's end fills in.
    const JobInfo last = job->getLastJobInfoSnapshot();
    // The first job in the workstation's list is this run's job; its "ended" must match what the
    // link reports.
    const auto listed = connected.simulator.call("jobs").at("jobs").as_array().at(0).as_object();
    EXPECT_TRUE(job->wasSuccessful());
    EXPECT_EQ(last.job_id, jobId);
    EXPECT_EQ(last.status_detail, JobStatusDetailEnum::RUN_TO_COMPLETION);
    EXPECT_EQ(last.ended, listed.at("ended").as_string());
    EXPECT_FALSE(last.ended.empty());
    EXPECT_EQ(last.type, c.type);
    EXPECT_NE(last.parameters, nullptr);
    EXPECT_EQ(last.job_meta, RunTest::runMeta);
    EXPECT_EQ(last.error, ErrorObject{});

    // Unsubscribed: live data arriving after the run reaches nobody.
    connected.simulator.call(
        "send", {{"text", R"({"type":"EVENT","event":{"type":"LIVE_DATA_FINISHED","job_info":{"job_id":"x"}}})"}});
    // A request and reply made after the send, so that the event has come in before heard is
    // counted; the count must not have grown.
    EXPECT_TRUE(connected.link.getJobInfoList(false).has_value());
    EXPECT_EQ(heard.size(), c.heard.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveRun,
    testing::Values(LiveRunCase{"cv", cvJob, cvPlan, "cv",
                                {"header CV time[s],voltage[V],current[A]", "rows 2 first 0.25 under CV",
                                 "rows 1 first -0.5 under CV", "finished CV"}},
                    LiveRunCase{"eis", eisJob, eisPlan, "eis",
                                {"header EIS MAIN.1.POT.U/MAIN.1.POT.I paths 2 frequency[Hz]",
                                 "row at 1000 Hz, impedance 12.5 under EIS", "waves from 4 of 8 paths 2",
                                 "row at 10 Hz, impedance 20 under EIS", "finished EIS"}}),
    CaseName());
