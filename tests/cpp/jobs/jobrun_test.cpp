/*
 * Live data events, fed to an offline session as JSON text, reach a job's listeners only while
 * runJob has the job's handlers subscribed; each listener call is reduced to a Seen record and
 * whole sequences are compared. Further tests check the start request built from a job's pieces
 * and the error read back from the reply's job info, handler removal when the reply cannot be
 * read, that a copy subscribes handlers of its own, that a copy's failed subscription leaves its
 * source's handlers in place, and how the feature classes treat unreadable events and empty
 * listeners.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <functional>
#include <memory>
#include <new>
#include <ostream>

#include <boost/json.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "jobrun.hpp"
#include "ostrel_link_json/jobs/ac/jobs/impedancejobs.hpp"
#include "ostrel_link_json/jobs/common/stopcondition.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "support/allocation_probe.hpp"

namespace json = boost::json;

using Meta = std::map<std::string, std::string>;
using JobPointer = std::unique_ptr<AbstractMeasurementJob>;

// One listener call: its kind, the short type of the header it came with, and
// one number of its data (the first meta value of a row, the offset of waves,
// the number of DC rows).
struct Seen {
    // The event kind as a number; the cases expect EIS header 0, row 1, waves 2, finished 3, and
    // DC header 0, rows 1, finished 2.
    int kind;
    // The header's measurement_type_short; the cases expect an empty string for events that arrive
    // before any header of the job's own family.
    std::string header;
    double data;

    // Member-wise equality lets EXPECT_EQ compare whole vectors of Seen.
    bool operator==(const Seen&) const = default;
};

// Used by gtest to print a Seen in failure messages instead of its raw bytes.
void PrintTo(const Seen& seen, std::ostream* os)
{
    *os << "{" << seen.kind << ", " << seen.header << ", " << seen.data << "}";
}

namespace {

// An EIS header with one voltage path and a frequency meta dimension; eisHeaderOfType edits only
// its short type.
const char* const eisHeader = R"({"header":{"measurement_type":"Impedance Spectroscopy",
    "measurement_type_short":"EIS","meta":{"dimensions":["frequency"],"units":["Hz"]},"impedances":[],
    "paths":[{"uri":"MAIN:1:POT:U","name":"voltage","dimensions":["v"],"units":["V"]}],"async_paths":[],
    "potentiostats":[]}})";
const char* const cvHeader = R"({"header":{"measurement_type":"Cyclic Voltammetry","measurement_type_short":"CV",
    "columns":{"dimensions":["time","voltage"],"units":["s","V"]}}})";

// Gives a second EIS header that differs from eisHeaderEvent only by its short type, so a replaced
// header shows in Seen::header.
std::string eisHeaderOfType(const char* shortType)
{
    auto body = json::parse(eisHeader);
    body.at("header").as_object()["measurement_type_short"] = shortType;
    return eventMessage("LIVE_DATA_HEADER_EIS", json::serialize(body));
}

// The DC counterpart of eisHeaderOfType, used to show a second LIVE_DATA_HEADER replacing the
// first.
std::string dcHeaderOfType(const char* shortType)
{
    auto body = json::parse(cvHeader);
    body.at("header").as_object()["measurement_type_short"] = shortType;
    return eventMessage("LIVE_DATA_HEADER", json::serialize(body));
}

// The single meta value is the frequency, which the EIS listener records; std::to_string(1000)
// gives "1000.000000", so the row is seen as 1000.
std::string eisRow(double frequency)
{
    return eventMessage("LIVE_DATA_ROW_EIS", R"({"impedances":[],"paths":[[1.5]],"paths_waves":[[]],"async_paths":[],
        "potentiostats":[],"meta":[)" + std::to_string(frequency) + "]}");
}

const std::string eisHeaderEvent = eventMessage("LIVE_DATA_HEADER_EIS", eisHeader);
// The offset of 4 is what the EIS listener records for a waves event.
const std::string wavesEvent =
    eventMessage("LIVE_DATA_WAVES", R"({"paths_waves":[[0.5,0.25]],"offset":4,"full_wave_size":8})");
const std::string finishedEvent = eventMessage("LIVE_DATA_FINISHED", R"({"job_info":{"job_id":"job-1"}})");
const std::string dcHeaderEvent = eventMessage("LIVE_DATA_HEADER", cvHeader);
// Two rows, so the DC listener records 2 for each of these events.
const std::string rowsEvent = eventMessage("LIVE_DATA_ROWS", R"({"data":[[1.0,2.0],[3.0,4.0]]})");

// A start reply with status RUNNING: the run ends with no error and the job RUNNING.
const json::object runningReply = json::parse(R"({"type":"REPLY","status":"SUCCESS","job_info":{"job_id":"job-1",
    "status":"RUNNING","status_detail":"NOT_FINISHED"}})").as_object();

JobPointer eisJob(std::vector<Seen>& seen)
{
    return std::make_unique<EisGenerateJob>(
        EisParametersGenerate{}, Meta{},
        std::vector<AcMeasurementJobFeatures::Listener>{[&seen](const AcLiveDataEvent& event) {
            // Waves events record their offset; every other kind records the row's first meta
            // value, or 0 when meta is empty, which is what the cases expect for header and
            // finished events.
            const double data = event.kind == AcLiveDataEvent::WAVES
                                    ? static_cast<double>(event.waves->offset)
                                    : (event.row->meta.empty() ? 0.0 : event.row->meta.front());
            seen.push_back({event.kind, event.header->measurement_type_short, data});
        }});
}

JobPointer cvJob(std::vector<Seen>& seen)
{
    return std::make_unique<CvJob>(
        CvParameters{}, Meta{}, std::vector<std::shared_ptr<AbstractStopCondition>>{},
        std::vector<DcMeasurementJobFeatures::Listener>{[&seen](const DcLiveDataEvent& event) {
            // The DC listener records only the row count: 2 for rowsEvent, 0 for header and
            // finished events.
            seen.push_back({event.kind, event.header->measurement_type_short, static_cast<double>(event.rows->size())});
        }});
}

} // namespace

// make builds the job with a listener that appends to the given vector, events are dispatched in
// order, and expected lists the listener calls in order.
struct LiveDataCase {
    const char* name;
    std::function<JobPointer(std::vector<Seen>&)> make;
    std::vector<std::string> events;
    std::vector<Seen> expected;
};

namespace {

class LiveData : public testing::TestWithParam<LiveDataCase> {};

} // namespace

// The events arrive while the job runs; the same events after the run reach nobody.
TEST_P(LiveData, ReachesTheListenersWhileTheJobRuns)
{
    const auto session = makeOfflineSession();
    std::vector<Seen> seen;
    const auto job = GetParam().make(seen);
    const auto deliver = [&] {
        for (const auto& event : GetParam().events) {
            session->dispatchIncommingJson(event);
        }
    };

    // The fake workstation dispatches the events during the request, while runJob has the handlers
    // subscribed, then replies RUNNING.
    const auto error = runJob(*job, *session, [&](const json::object&) {
        deliver();
        return runningReply;
    });
    EXPECT_EQ(error, ErrorObject{});
    EXPECT_EQ(job->getLastJobStatus(), JobStatusEnum::RUNNING);
    EXPECT_EQ(seen, GetParam().expected);

    // runJob's Unsubscribe guard has removed the handlers by now, so a second delivery must leave
    // seen unchanged.
    deliver();
    EXPECT_EQ(seen, GetParam().expected);
}

// Rows before any header carry an empty short type, a later header replaces the earlier one, and
// events of the other family neither reach the listener nor set its header.
INSTANTIATE_TEST_SUITE_P(
    Cases, LiveData,
    testing::Values(
        LiveDataCase{"eis_header_rows_finished", eisJob,
                     {eisHeaderEvent, eisRow(1000), eisRow(100), eisRow(10), finishedEvent},
                     {{0, "EIS", 0}, {1, "EIS", 1000}, {1, "EIS", 100}, {1, "EIS", 10}, {3, "EIS", 0}}},
        LiveDataCase{"eis_waves", eisJob,
                     {eisHeaderEvent, wavesEvent, finishedEvent},
                     {{0, "EIS", 0}, {2, "EIS", 4}, {3, "EIS", 0}}},
        LiveDataCase{"eis_row_before_any_header", eisJob,
                     {eisRow(5), eisHeaderEvent},
                     {{1, "", 5}, {0, "EIS", 0}}},
        LiveDataCase{"eis_second_header_replaces_the_first", eisJob,
                     {eisHeaderEvent, eisRow(1), eisHeaderOfType("EIS2"), eisRow(2)},
                     {{0, "EIS", 0}, {1, "EIS", 1}, {0, "EIS2", 0}, {1, "EIS2", 2}}},
        LiveDataCase{"eis_ignores_dc_events", eisJob, {dcHeaderEvent, rowsEvent, eisRow(3)}, {{1, "", 3}}},
        LiveDataCase{"dc_header_rows_finished", cvJob,
                     {dcHeaderEvent, rowsEvent, rowsEvent, rowsEvent, finishedEvent},
                     {{0, "CV", 0}, {1, "CV", 2}, {1, "CV", 2}, {1, "CV", 2}, {2, "CV", 0}}},
        LiveDataCase{"dc_second_header_replaces_the_first", cvJob,
                     {dcHeaderEvent, rowsEvent, dcHeaderOfType("LSV"), rowsEvent},
                     {{0, "CV", 0}, {1, "CV", 2}, {0, "LSV", 0}, {1, "LSV", 2}}},
        LiveDataCase{"dc_ignores_impedance_events", cvJob,
                     {eisHeaderEvent, eisRow(1), wavesEvent, rowsEvent},
                     {{1, "", 2}}}),
    CaseName());

TEST(JobRun, SendsTheJobsPiecesAndReturnsTheErrorOfItsJobInfo)
{
    const auto session = makeOfflineSession();
    // Serialized in the request as type "max" with for_dimension "current" and maximum 1E-3.
    const auto condition = std::make_shared<StopCondition<MaxLimitStopConditionParameters, &StopConditionTypes::max>>(
        MaxLimitStopConditionParameters{"current", 1e-3});
    // boost::json writes these doubles as 6E1 and 1E1 in the expected request.
    OcvJob job(OcvParameters{60, 10}, Meta{{"sample", "A1"}}, {condition});
    // Only bypass_queue is set, so the request gains "bypass_queue":true at its top level and no
    // discard_result_data key.
    job.getJobOptions().bypass_queue = true;

    // The reply's job_info carries this error as JSON; runJob must return it as read back, and the
    // job's error message is its text.
    const auto notFound = ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("job", "job_id", "job-9");
    json::object request;
    const auto error = runJob(job, *session, [&](const json::object& sent) {
        request = sent;
        json::object reply{{"status", "SUCCESS"},
                           {"job_info",
                            {{"job_id", "job-9"}, {"status", "FAILED"}, {"status_detail", "RUNTIME_ERROR"},
                             {"error", json::value_from(notFound)}}}};
        return reply;
    });

    // Exact text fixes the key order: do, then job with type, parameters, stop_conditions and
    // job_meta, then bypass_queue.
    EXPECT_EQ(json::serialize(request),
              R"({"do":"/job/start","job":{"type":"ocv","parameters":{"duration":6E1,"output_data_rate":1E1},)"
              R"("stop_conditions":[{"type":"max","parameters":{"for_dimension":"current","maximum":1E-3}}],)"
              R"("job_meta":{"sample":"A1"}},"bypass_queue":true})");
    EXPECT_EQ(error, notFound);
    EXPECT_FALSE(job.wasSuccessful());
    EXPECT_EQ(job.getLastJobErrorMessage(), "could not find job with job_id 'job-9'");
}

TEST(JobRun, HandlersAreRemovedWhenTheReplyCannotBeRead)
{
    const auto session = makeOfflineSession();
    std::vector<Seen> seen;
    const auto job = cvJob(seen);
    // A finished, successful info from an earlier run; afterwards the id is job-1 and the job is
    // not successful, so the unreadable reply still replaced it.
    job->setLastJobInfo(JobInfo("job-0", JobStatusEnum::FINISHED, JobStatusDetailEnum::RUN_TO_COMPLETION, "", "", "",
                                {}, ErrorObject{}, "cv", nullptr, {}, JobOptions{}));

    // The header reaches the listener during the run; the reply's job_meta holds a number where a
    // string is read, so processing yields JSON_MALFORMED.
    const ErrorObject error = runJob(*job, *session, [&](const json::object&) {
        session->dispatchIncommingJson(dcHeaderEvent);
        return json::parse(R"({"status":"SUCCESS","job_info":{"job_id":"job-1","job_meta":{"sample":1}}})")
            .as_object();
    });
    EXPECT_EQ(error, ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                         R"(JOB_DONE whose "job_info" member "job_meta" cannot be read: value is not a string)"));
    EXPECT_EQ(job->getLastJobInfo().job_id, "job-1");
    EXPECT_FALSE(job->wasSuccessful());

    // Rows after the failed run reach nobody: the handlers were removed although the reply could
    // not be read.
    session->dispatchIncommingJson(rowsEvent);
    EXPECT_EQ(seen, (std::vector<Seen>{{0, "CV", 0}}));
}

// A copy keeps the listeners but subscribes handlers of its own.
TEST(JobRun, ACopiedJobRunsWithItsOwnHandlers)
{
    const auto session = makeOfflineSession();
    const auto otherSession = makeOfflineSession();
    std::vector<Seen> seen;
    const auto original = eisJob(seen);
    // The copy shares the original's listeners, so both append to the same seen.
    auto copy = std::make_unique<EisGenerateJob>(dynamic_cast<const EisGenerateJob&>(*original));

    // The original is subscribed on a separate session, so its handlers and the copy's can be told
    // apart.
    original->setEventHandlers(*otherSession);
    runJob(*copy, *session, [&](const json::object&) {
        session->dispatchIncommingJson(eisHeaderEvent);
        return runningReply;
    });
    // The original's handlers saw no header, so the row carries an empty short type: the header
    // the copy took is not shared with the original.
    otherSession->dispatchIncommingJson(eisRow(7));
    original->removeEventHandlers(*otherSession);

    EXPECT_EQ(seen, (std::vector<Seen>{{0, "EIS", 0}, {1, "", 7}}));
}

// copy builds a copy of the same dynamic type as the source; heard is the single listener call the
// header must give.
struct SubscribedSourceCase {
    const char* name;
    std::function<JobPointer(std::vector<Seen>&)> make;
    std::function<JobPointer(const AbstractMeasurementJob&)> copy;
    std::string header;
    Seen heard;
};

namespace {

// The reference dynamic_cast throws std::bad_cast if the job is not a Job; each case pairs make
// and copy of the same type.
template <class Job>
JobPointer copyOf(const AbstractMeasurementJob& job)
{
    return std::make_unique<Job>(dynamic_cast<const Job&>(job));
}

class SubscribedSource : public testing::TestWithParam<SubscribedSourceCase> {};

} // namespace

// A run of a copy whose handlers could not be made (no memory) ends as every
// run does, by removing its handlers: those of its source, subscribed on the
// same session for a run of its own, stay, and its listeners hear on.
TEST_P(SubscribedSource, KeepsItsHandlersWhereACopyCouldNotMakeItsOwn)
{
    const auto session = makeOfflineSession();
    std::vector<Seen> seen;
    const auto source = GetParam().make(seen);
    source->setEventHandlers(*session);
    const auto copy = GetParam().copy(*source);
    {
        // While failing is alive the copy's subscription must throw std::bad_alloc.
        const AllocationFailure failing(1);
        EXPECT_THROW(copy->setEventHandlers(*session), std::bad_alloc);
    }
    // Removing the copy's handlers after its failed subscription must leave the source's handlers
    // subscribed on the same session.
    copy->removeEventHandlers(*session);

    // Only the source's handlers are left to pass the header on, giving the single expected call.
    session->dispatchIncommingJson(GetParam().header);
    source->removeEventHandlers(*session);
    EXPECT_EQ(seen, std::vector<Seen>{GetParam().heard});
}

INSTANTIATE_TEST_SUITE_P(
    Copies, SubscribedSource,
    testing::Values(
        SubscribedSourceCase{"eis", eisJob, copyOf<EisGenerateJob>, eisHeaderEvent, {AcLiveDataEvent::HEADER, "EIS", 0}},
        SubscribedSourceCase{"dc", cvJob, copyOf<CvJob>, dcHeaderEvent, {DcLiveDataEvent::HEADER, "CV", 0}}),
    CaseName());

TEST(LiveDataFeatures, AnUnreadableEventKeepsTheHeaderAndCallsNobody)
{
    std::vector<int> kinds;
    std::vector<std::string> headers;
    DcMeasurementJobFeatures features({[&](const DcLiveDataEvent& event) {
        kinds.push_back(event.kind);
        headers.push_back(event.header->measurement_type_short);
    }});
    const auto event = [](const char* text) { return json::parse(text).as_object(); };

    // A valid CV header is taken and its listener call recorded as kind 0 with "CV".
    features.headerEventHandler(json::parse(cvHeader).as_object());
    // A header event without a header member, rows without data, and rows with a string cell each
    // throw, none calling the listener or replacing the CV header.
    EXPECT_ANY_THROW(features.headerEventHandler(event(R"({"type":"LIVE_DATA_HEADER"})")));
    EXPECT_ANY_THROW(features.rowEventHandler(event(R"({"type":"LIVE_DATA_ROWS"})")));
    EXPECT_THROW(features.rowEventHandler(event(R"({"data":[[1.0,"2"]]})")), boost::system::system_error);
    // An empty data array is still read, giving a rows call (kind 1) that carries the earlier CV
    // header.
    features.rowEventHandler(event(R"({"data":[]})"));

    EXPECT_EQ(kinds, (std::vector<int>{0, 1}));
    EXPECT_EQ(headers, (std::vector<std::string>{"CV", "CV"}));
}

TEST(LiveDataFeatures, AnEmptyListenerFailsAfterTheListenersBeforeIt)
{
    int called = 0;
    // The empty listener sits between two valid ones.
    AcMeasurementJobFeatures features({[&](const AcLiveDataEvent&) { ++called; }, nullptr,
                                       [&](const AcLiveDataEvent&) { ++called; }});
    // The first listener runs, the empty one throws std::bad_function_call, and the third is never
    // reached, so called ends at 1.
    EXPECT_THROW(features.finishedEventHandler(json::object()), std::bad_function_call);
    EXPECT_EQ(called, 1);
}
