// One job object given to a second run while its first runs, on the same
// connection or another: the second is refused at once, the first ends as it
// would have, and no handler of the job stays behind. Run under
// ThreadSanitizer too.

#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "link_fixture.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "ostrel_link_json/ostrellink.hpp"
#include "session/recorder.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace one_run_test {

namespace json = boost::json;
using LinkTest::object;
using LinkTest::resultWithin;
using namespace std::chrono_literals;

namespace {

// The refused run must end within this, while the first one is held.
constexpr auto bound = 1500ms;

// What a job's live-data listener hears, on the transport thread.
using Heard = Recorder<std::string>;

std::unique_ptr<MeasurementJob> cvJob(Heard& heard)
{
    return std::make_unique<CvJob>(
        CvParameters{0, 0.5, -0.5, 0, 0.1, 10, 1, true, 0, false, 0, 0, 0.001, 0},
        std::map<std::string, std::string>{}, std::vector<std::shared_ptr<AbstractStopCondition>>{},
        std::vector<DcMeasurementJobFeatures::Listener>{[&heard](const DcLiveDataEvent& event) {
            switch (event.kind) {
            case DcLiveDataEvent::HEADER:
                heard.add("header " + event.header->measurement_type_short);
                break;
            case DcLiveDataEvent::ROWS:
                heard.add("rows " + std::to_string(event.rows->size()));
                break;
            default:
                heard.add("finished");
            }
        }});
}

std::unique_ptr<MeasurementJob> hardwareInfoJob(Heard&)
{
    return std::make_unique<GetHardwareInfoJob>();
}

// Held once it runs; released, it sends its live data and ends.
const char* const heldPlan = R"({"job_id": "job-held", "steps": [
    {"status": "RUNNING"},
    {"hold": true},
    {"header": {"measurement_type": "Cyclic Voltammetry", "measurement_type_short": "CV",
                "columns": {"dimensions": ["time", "voltage"], "units": ["s", "V"]}}},
    {"rows": [[0.0, 0.1], [0.5, 0.2]]},
    {"live_data_finished": true}]})";

const char* const liveDataFinished = R"({"type":"EVENT","event":{"type":"LIVE_DATA_FINISHED"}})";

// Links to one workstation, each noting when a job of its own runs; the
// connected ones connect.
struct Links {
    Links(int count, int connected)
    {
        for (int i = 0; i < count; ++i) {
            links.push_back(std::make_unique<OstrelLink>("127.0.0.1", simulator.portText(), 0, "", ""));
            links.back()->setEventHandler(OstrelLinkEventHandler::makeJobStatusUpdateEventHandler(
                [this](JobStatusEnum status, const JobInfo&) {
                    if (status == JobStatusEnum::RUNNING) {
                        running.add(1);
                    }
                }));
            if (i < connected) {
                EXPECT_EQ(links.back()->connect(), ErrorObject{});
            }
        }
    }

    OstrelLink& first() { return *links.front(); }
    OstrelLink& last() { return *links.back(); }

    WorkstationSimulator simulator;
    // Heard by the links' handlers, which may run until the links are gone.
    Recorder<int> running;
    std::vector<std::unique_ptr<OstrelLink>> links;
};

} // namespace

struct SecondRunCase {
    const char* name;
    // Links, of which the first `connected` are connected; the second run goes through the last link.
    int links;
    int connected;
    std::function<std::unique_ptr<MeasurementJob>(Heard&)> make;
    // What the job's listener hears of the first run.
    std::vector<std::string> heard;
};

class SecondRun : public testing::TestWithParam<SecondRunCase> {};

TEST_P(SecondRun, IsRefusedAtOnceWhileTheFirstEndsAsItWouldHave)
{
    const auto& c = GetParam();
    Heard heard;
    Links links(c.links, c.connected);
    const auto job = c.make(heard);
    links.simulator.call("job_plan", object(heldPlan));
    auto first = std::async(std::launch::async, [&] { return links.first().doJob(*job); });
    ASSERT_TRUE(links.running.waitFor(1));

    auto second = std::async(std::launch::async, [&] { return links.last().doJob(*job); });
    const bool refusedAtOnce = second.wait_for(bound) == std::future_status::ready;
    EXPECT_TRUE(refusedAtOnce) << "the second run waited for the first";
    links.simulator.call("job_release", {{"job_id", "job-held"}});
    EXPECT_EQ(resultWithin(first, links.first()), ErrorObject{});
    const ErrorObject refused = resultWithin(second, links.last());

    EXPECT_EQ(errorCodeName(refused.code), errorCodeName(ErrorCodeEnum::INVALID_PARAMETER));
    EXPECT_EQ(refused.getMessageFormatted(),
              "invalid parameter 'job': the job is already running; it may run again once that run has ended");
    EXPECT_EQ(links.simulator.call("jobs").at("jobs").as_array().size(), 1u);
    const JobInfo ended = job->getLastJobInfoSnapshot();
    EXPECT_EQ(ended.job_id, "job-held");
    EXPECT_EQ(ended.status, JobStatusEnum::FINISHED);
    ASSERT_TRUE(heard.waitFor(c.heard.size()));

    // No handler of the job is left in any session: later live data reach no one.
    for (int connection = 0; connection < c.connected; ++connection) {
        links.simulator.call("send", {{"text", liveDataFinished}, {"connection", connection}});
        // Answered after the event, which has then been handled.
        EXPECT_TRUE(links.links[connection]->getWorkstationStatus().has_value());
    }
    EXPECT_EQ(heard.snapshot(), c.heard);

    // Once the first run has ended, the job runs again.
    EXPECT_EQ(links.first().doJob(*job), ErrorObject{});
    EXPECT_EQ(job->getLastJobInfoSnapshot().job_id, "job-0001");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondRun,
    testing::Values(SecondRunCase{"measurement_job_on_the_same_connection", 1, 1, cvJob,
                                  {"header CV", "rows 2", "finished"}},
                    SecondRunCase{"measurement_job_on_another_connection", 2, 2, cvJob,
                                  {"header CV", "rows 2", "finished"}},
                    SecondRunCase{"measurement_job_on_a_link_without_connection", 2, 1, cvJob,
                                  {"header CV", "rows 2", "finished"}},
                    SecondRunCase{"control_job_on_the_same_connection", 1, 1, hardwareInfoJob, {}},
                    SecondRunCase{"control_job_on_another_connection", 2, 2, hardwareInfoJob, {}}),
    CaseName());

} // namespace one_run_test
