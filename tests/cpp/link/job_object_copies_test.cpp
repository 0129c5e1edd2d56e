// One job object of each kind shared by threads against the test workstation:
// one thread reruns it while others copy it, change its parameters, options,
// meta data and stop conditions through its setters, take its request and check
// it, and read it. Every copy, request and reading holds whole values, and every
// run its own result. Run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "link_fixture.hpp"
#include "ostrel_link_json/jobs/ac/jobs/impedancejobs.hpp"
#include "ostrel_link_json/jobs/calibration/jobs/calibrationjobs.hpp"
#include "ostrel_link_json/jobs/common/stopcondition.hpp"
#include "ostrel_link_json/jobs/control/jobs/devicejobs.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "support/ends_within.hpp"
#include "support/named_case.hpp"

namespace json = boost::json;

namespace {

using ::PrintTo;
using MetaData = std::map<std::string, std::string>;
using StopConditions = std::vector<std::shared_ptr<AbstractStopCondition>>;
using Faults = std::map<std::string, int>;

// Threads that share one job: companions turn over and over until the runner is done.
class Sharing {
public:
    // Ends the companions also where the runner was left by an exception.
    ~Sharing() { done.store(true); }

    // Runs `turn` over and over on a thread of its own until the runs are over.
    void companion(std::function<void()> turn)
    {
        ++unturned;
        threads.emplace_back([this, turn = std::move(turn)] {
            turn();
            --unturned;
            while (!done.load()) {
                turn();
            }
        });
    }

    // Runs `run` at least `runs` times and on until every companion has turned
    // once; then ends the companions. Returns the number of runs.
    int rerun(int runs, const std::function<void()>& run)
    {
        int count = 0;
        for (; count < runs || unturned.load() > 0; ++count) {
            run();
        }
        done.store(true);
        threads.clear();
        return count;
    }

    // Any thread.
    void fault(const std::string& what)
    {
        std::lock_guard lock(faultMutex);
        ++seen[what];
    }

    Faults faults()
    {
        std::lock_guard lock(faultMutex);
        return seen;
    }

private:
    std::atomic<bool> done{false};
    std::atomic<int> unturned{0};
    std::mutex faultMutex;
    Faults seen;
    // Last: joined before the rest goes.
    std::vector<std::jthread> threads;
};

template <class T, std::size_t N>
bool oneOf(const T& value, const std::array<T, N>& choices)
{
    return std::ranges::find(choices, value) != choices.end();
}

bool whole(const JobOptions& options)
{
    return options.bypass_queue == options.discard_result_data;
}

const std::array<MetaData, 2> metaData{
    MetaData{{"side", "A"}, {"text", std::string(16 * 1024, 'A')}},
    MetaData{{"more", "B"}, {"side", "B"}, {"text", std::string(24 * 1024, 'B')}},
};
const std::array<JobOptions, 2> options{JobOptions{false, false}, JobOptions{true, true}};

template <class Job>
concept TakesStopConditions = requires(Job& job, StopConditions conditions) {
    job.setStopConditions(conditions);
    job.getStopConditions();
};

// A job kind's two parameter records, the two lists of stop conditions of a DC
// job, and what counts as its result whole: a result the job may hold at any
// time, and one a run of its own leaves.
template <class Job>
struct Values {
    std::array<typename Job::ParameterRecord, 2> parameters;
    std::array<StopConditions, 2> stopConditions;
    std::function<bool(const Job&)> resultWhole;
    std::function<bool(const Job&)> ranWhole;
};

// The request pieces of value i, taken from a job of its own.
template <class Job>
JobRequest requestOf(const Job& job, const Values<Job>& values, std::size_t i)
{
    Job model = job;
    model.setParameters(values.parameters[i]);
    model.setMetaData(metaData[i]);
    model.setJobOptions(options[i]);
    if constexpr (TakesStopConditions<Job>) {
        model.setStopConditions(values.stopConditions[i]);
    }
    return model.takeRequest();
}

// Shares `job`, which holds the values of index 0, between a runner and five
// companions until the job has run `runs` times; returns the number of runs.
template <class Job>
int share(Sharing& sharing, OstrelLink& link, Job& job, const Values<Job>& values, int runs)
{
    const std::array<JobRequest, 2> requests{requestOf(job, values, 0), requestOf(job, values, 1)};
    const auto wholeJob = [&](const Job& seen, const std::string& what) {
        if (!oneOf(seen.getParameters(), values.parameters)) {
            sharing.fault(what + ": parameters torn");
        }
        if (!oneOf(seen.getMetaDataSnapshot(), metaData)) {
            sharing.fault(what + ": meta data torn");
        }
        if (!whole(seen.getJobOptionsSnapshot())) {
            sharing.fault(what + ": options torn");
        }
        if constexpr (TakesStopConditions<Job>) {
            if (!oneOf(seen.getStopConditions(), values.stopConditions)) {
                sharing.fault(what + ": stop conditions torn");
            }
        }
        if (!values.resultWhole(seen)) {
            sharing.fault(what + ": result torn");
        }
    };
    sharing.companion([&, turn = 0]() mutable {
        ++turn;
        job.setParameters(values.parameters[turn % 2]);
        job.setMetaData(metaData[turn % 2]);
        job.setJobOptions(options[turn % 2]);
        if constexpr (TakesStopConditions<Job>) {
            job.setStopConditions(values.stopConditions[turn % 2]);
        }
    });
    for (int copier = 0; copier < 2; ++copier) {
        sharing.companion([&] {
            const Job copy = job;
            wholeJob(copy, "copy");
        });
    }
    sharing.companion([&] {
        wholeJob(job, "reading");
        static_cast<void>(job.getLastJobInfoSnapshot());
    });
    sharing.companion([&] {
        const JobRequest request = job.takeRequest();
        const auto sent = [&](auto piece) {
            return std::ranges::any_of(requests, [&](const JobRequest& one) { return one.*piece == request.*piece; });
        };
        if (!sent(&JobRequest::parameters) || !sent(&JobRequest::metaData) || !sent(&JobRequest::stopConditions) ||
            !whole(request.options)) {
            sharing.fault("request torn");
        }
        if (const ErrorObject error = link.checkJobParameters(job); error != ErrorObject{}) {
            sharing.fault("check: " + std::string(errorCodeName(error.code)));
        }
    });
    return sharing.rerun(runs, [&] {
        if (const ErrorObject error = link.doJob(job); error != ErrorObject{}) {
            sharing.fault("run: " + std::string(errorCodeName(error.code)));
        } else if (!values.ranWhole(job)) {
            sharing.fault("run: no whole result of its own");
        }
    });
}

// A query job with long texts: the uri sent, and the value the workstation keeps for it.
Faults hardwareProperty(WorkstationSimulator& simulator, OstrelLink& link)
{
    const std::array<std::string, 2> uris{std::string(256 * 1024, 'A'), std::string(384 * 1024, 'B')};
    const std::array<HardwarePropertyValue, 2> properties{std::string(384 * 1024, 'a'),
                                                          std::string(256 * 1024, 'b')};
    for (std::size_t i = 0; i < 2; ++i) {
        simulator.call("hardware_property",
                       {{"uri", uris[i]}, {"key", "K"}, {"value", std::get<std::string>(properties[i])}});
    }
    const auto resultWhole = [&](const GetHardwarePropertyJob& job) {
        const auto result = job.getJobResult();
        return !result || *result == HardwarePropertyValue(false) || oneOf(*result, properties);
    };
    const Values<GetHardwarePropertyJob> values{
        {GetHardwarePropertyParameters{uris[0], "K"}, GetHardwarePropertyParameters{uris[1], "K"}},
        {},
        resultWhole,
        [&](const GetHardwarePropertyJob& job) { return job.getJobResult().has_value() && resultWhole(job); }};
    GetHardwarePropertyJob job(values.parameters[0]);
    job.setMetaData(metaData[0]);
    Sharing sharing;
    share(sharing, link, job, values, 20);
    return sharing.faults();
}

// The calibration-data job, whose item is a vector of 20,000 or 30,000 values.
Faults calibrationData(WorkstationSimulator& simulator, OstrelLink& link)
{
    const std::array<std::vector<double>, 2> vectors{std::vector<double>(20'000, 1.5),
                                                     std::vector<double>(30'000, 2.5)};
    const std::array<GetCalibrationDataParameters, 2> keys{GetCalibrationDataParameters{"gain", "MAIN:1", {0}},
                                                           GetCalibrationDataParameters{"filter", "MAIN:1", {1, 2}}};
    for (std::size_t i = 0; i < 2; ++i) {
        simulator.call("calibration_data",
                       {{"calibration_type", keys[i].calibration_type},
                        {"calibration_path", keys[i].calibration_path},
                        {"indexes", json::value_from(keys[i].indexes)},
                        {"data", {{"type", "float_vector"}, {"value", json::value_from(vectors[i])}}}});
    }
    const auto itemWhole = [&](const CalibrationDataItem& item) {
        return item.type == CalibrationDataTypeEnum::FLOAT_VECTOR && oneOf(item.floatVectorData, vectors);
    };
    const Values<GetCalibrationDataJob> values{
        keys,
        {},
        [&](const GetCalibrationDataJob& job) {
            const CalibrationDataItem item = job.getDataItem();
            return itemWhole(item) ||
                   (item.type == CalibrationDataTypeEnum::UNDEFINED && item.floatVectorData.empty());
        },
        [&](const GetCalibrationDataJob& job) { return itemWhole(job.getDataItem()); }};
    GetCalibrationDataJob job(keys[0]);
    job.setMetaData(metaData[0]);
    Sharing sharing;
    share(sharing, link, job, values, 20);
    return sharing.faults();
}

// Counts the live data of a job's runs as its listener hears them: each run
// brings one header and one end, under the header of its own.
class LiveDataHeard {
public:
    void heard(bool header, bool end, bool headerWhole)
    {
        headers += header ? 1 : 0;
        ends += end ? 1 : 0;
        tornHeaders += headerWhole ? 0 : 1;
    }

    void check(Faults& faults, int runs) const
    {
        if (headers.load() != runs || ends.load() != runs) {
            ++faults["live data: " + std::to_string(headers.load()) + " headers and " + std::to_string(ends.load()) +
                     " ends in " + std::to_string(runs) + " runs"];
        }
        if (tornHeaders.load() != 0) {
            faults["live data: header torn"] += tornHeaders.load();
        }
    }

private:
    std::atomic<int> headers{0};
    std::atomic<int> ends{0};
    std::atomic<int> tornHeaders{0};
};

// The live data of an OCV run: a header, two rows and the end.
constexpr std::string_view ocvPlan = R"({"steps": [
        {"header": {"measurement_type": "Open Circuit Voltage", "measurement_type_short": "OCV",
                    "columns": {"dimensions": ["time", "voltage"], "units": ["s", "V"]}}},
        {"rows": [[0.0, 0.25], [0.1, 0.5]]},
        {"live_data_finished": true}]})";

// The live data of an impedance run: a header, a row, waves and the end.
constexpr std::string_view eisPlan = R"({"steps": [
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
        {"live_data_finished": true}]})";

// Queues the live data of every run of the test: the steps of `plan`.
void planLiveData(WorkstationSimulator& simulator, std::string_view plan)
{
    simulator.call("job_plan", {{"times", 1'000'000}, {"steps", LinkTest::object(plan).at("steps")}});
}

// A DC job with live data and stop conditions.
Faults ocvWithLiveData(WorkstationSimulator& simulator, OstrelLink& link)
{
    planLiveData(simulator, ocvPlan);
    LiveDataHeard heard;
    const auto listener = [&](const DcLiveDataEvent& event) {
        heard.heard(event.kind == DcLiveDataEvent::HEADER, event.kind == DcLiveDataEvent::FINISHED,
                    event.header->measurement_type_short == "OCV" && event.header->columns.size() == 2);
    };
    const auto minimum = std::make_shared<StopCondition<MinLimitStopConditionParameters, &StopConditionTypes::min>>(
        MinLimitStopConditionParameters{"voltage", -1.0});
    const auto maximum = std::make_shared<StopCondition<MaxLimitStopConditionParameters, &StopConditionTypes::max>>(
        MaxLimitStopConditionParameters{"voltage", 1.0});
    const Values<OcvJob> values{{OcvParameters{1.0, 10.0}, OcvParameters{2.0, 20.0}},
                                {StopConditions{minimum}, StopConditions{maximum, minimum}},
                                [](const OcvJob&) { return true; },
                                [](const OcvJob&) { return true; }};
    OcvJob job(values.parameters[0], metaData[0], values.stopConditions[0], {listener});
    Sharing sharing;
    const int runs = share(sharing, link, job, values, 40);
    Faults faults = sharing.faults();
    heard.check(faults, runs);
    return faults;
}

// An impedance job with live data.
Faults eisWithLiveData(WorkstationSimulator& simulator, OstrelLink& link)
{
    planLiveData(simulator, eisPlan);
    LiveDataHeard heard;
    const auto listener = [&](const AcLiveDataEvent& event) {
        heard.heard(event.kind == AcLiveDataEvent::HEADER, event.kind == AcLiveDataEvent::FINISHED,
                    event.header->measurement_type_short == "EIS" && event.header->paths.size() == 2);
    };
    EisParametersGenerate first;
    first.min_frequency = 10.0;
    first.max_frequency = 1000.0;
    EisParametersGenerate second = first;
    second.amplitude = 0.01;
    second.drift_correction = DriftCorrection::OFF;
    const Values<EisGenerateJob> values{
        {first, second}, {}, [](const EisGenerateJob&) { return true; }, [](const EisGenerateJob&) { return true; }};
    EisGenerateJob job(first, metaData[0], {listener});
    Sharing sharing;
    const int runs = share(sharing, link, job, values, 40);
    Faults faults = sharing.faults();
    heard.check(faults, runs);
    return faults;
}

// A listener that uses its own job on the transport thread, amid the run that
// brings its live data: copies the job, changes it through its setters, reads
// it and takes its request. None of that may wait for a lock that the run or
// the live data hold, nor keep a run from its own end.
template <class Job, class Event>
Faults listenerUsesItsJob(WorkstationSimulator& simulator, OstrelLink& link, std::string_view plan,
                          typename Job::ParameterRecord parameters, int eventsPerRun)
{
    planLiveData(simulator, plan);
    const auto minimum = std::make_shared<StopCondition<MinLimitStopConditionParameters, &StopConditionTypes::min>>(
        MinLimitStopConditionParameters{"voltage", -1.0});
    Job* self = nullptr;
    std::atomic<int> heard{0};
    const auto listener = [&](const Event&) {
        ++heard;
        Job copy = *self;
        self->setParameters(copy.getParameters());
        self->setMetaData(copy.getMetaDataSnapshot());
        self->setJobOptions(copy.getJobOptionsSnapshot());
        if constexpr (TakesStopConditions<Job>) {
            self->setStopConditions(StopConditions{minimum});
            static_cast<void>(self->getStopConditions());
        }
        static_cast<void>(self->takeRequest());
        static_cast<void>(self->getLastJobInfoSnapshot());
        static_cast<void>(Job(copy).takeRequest());
    };
    Job job = [&] {
        if constexpr (TakesStopConditions<Job>) {
            return Job(parameters, metaData[0], StopConditions{minimum}, {listener});
        } else {
            return Job(parameters, metaData[0], {listener});
        }
    }();
    self = &job;
    constexpr int runs = 20;
    Faults faults;
    const int failed = endsWithin(std::chrono::seconds(30), "runs of a job whose listener uses it", [&] {
        int count = 0;
        for (int run = 0; run < runs; ++run) {
            count += link.doJob(job) == ErrorObject{} ? 0 : 1;
        }
        return count;
    });
    if (failed != 0) {
        faults["runs failed"] = failed;
    }
    if (heard.load() != runs * eventsPerRun) {
        faults["events heard"] = heard.load();
    }
    return faults;
}

struct JobKindCase {
    const char* name;
    Faults (*share)(WorkstationSimulator&, OstrelLink&);
};

class JobObjectCopies : public testing::TestWithParam<JobKindCase> {};

TEST_P(JobObjectCopies, CopiesRequestsAndReadingsHoldWholeValuesBesideReruns)
{
    WorkstationSimulator simulator;
    OstrelLink link("127.0.0.1", simulator.portText(), 0, "", "");
    ASSERT_EQ(link.connect(), ErrorObject{});
    const Faults faults = GetParam().share(simulator, link);
    link.disconnect();
    EXPECT_EQ(faults, Faults{});
}

INSTANTIATE_TEST_SUITE_P(Jobs, JobObjectCopies,
                         testing::Values(JobKindCase{"hardware_property", &hardwareProperty},
                                         JobKindCase{"calibration_data", &calibrationData},
                                         JobKindCase{"ocv_with_live_data", &ocvWithLiveData},
                                         JobKindCase{"eis_with_live_data", &eisWithLiveData},
                                         JobKindCase{"ocv_listener_uses_its_job",
                                                     [](WorkstationSimulator& simulator, OstrelLink& link) {
                                                         return listenerUsesItsJob<OcvJob, DcLiveDataEvent>(
                                                             simulator, link, ocvPlan, OcvParameters{1.0, 10.0}, 3);
                                                     }},
                                         JobKindCase{"eis_listener_uses_its_job",
                                                     [](WorkstationSimulator& simulator, OstrelLink& link) {
                                                         EisParametersGenerate parameters;
                                                         parameters.min_frequency = 10.0;
                                                         parameters.max_frequency = 1000.0;
                                                         return listenerUsesItsJob<EisGenerateJob, AcLiveDataEvent>(
                                                             simulator, link, eisPlan, parameters, 4);
                                                     }}),
                         CaseName{});

} // namespace
