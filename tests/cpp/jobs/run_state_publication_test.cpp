// What a reader on another thread meets of a run as it begins and ends: the
// job information and the typed result of one run, published together, so that
// a job read FINISHED holds its run's result, one read FAILED or afresh holds
// none, and a copy holds both of one moment. The probe reads where another
// thread may: right after each publication of the job's information, through
// the guard that a binding puts around every such publication.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "ostrel_link_json/jobs/calibration/jobs/calibrationjobs.hpp"
#include "ostrel_link_json/jobs/control/jobs/devicejobs.hpp"
#include "support/job_done.hpp"
#include "support/json_test_helpers.hpp"

namespace json = boost::json;

namespace {

using ::PrintTo;

// Which run's result a reading holds.
enum class Held { NONE, EARLIER, THIS_RUN };

struct Reading {
    JobStatusEnum status;
    Held result;

    bool operator==(const Reading&) const = default;
};

std::string describe(const Reading& reading)
{
    static const char* const held[] = {"no", "the earlier run's", "this run's"};
    return std::string(jobStatusToString(reading.status)) + " with " + held[static_cast<int>(reading.result)] +
           " result";
}

// A job kind: its job, the "result" of its JOB_DONE as the earlier run and this
// run give it, and which of them the job (or a copy of it) holds.
struct Kind {
    const char* name;
    std::function<std::unique_ptr<AbstractMeasurementJob>()> make;
    const char* earlierResult;
    const char* thisResult;
    std::function<Held(const AbstractMeasurementJob&)> held;
    std::function<std::unique_ptr<AbstractMeasurementJob>(const AbstractMeasurementJob&)> copy;
};

template <class Job>
std::function<std::unique_ptr<AbstractMeasurementJob>(const AbstractMeasurementJob&)> copier()
{
    return [](const AbstractMeasurementJob& job) { return std::make_unique<Job>(dynamic_cast<const Job&>(job)); };
}

template <class Value>
Held heldOf(const std::optional<Value>& result, const Value& earlier, const Value& mine)
{
    if (!result) {
        return Held::NONE;
    }
    return *result == mine ? Held::THIS_RUN : *result == earlier ? Held::EARLIER : Held::NONE;
}

const std::vector<Kind> kinds{
    {"hardware_property",
     [] { return std::make_unique<GetHardwarePropertyJob>(GetHardwarePropertyParameters{"A", "K"}); },
     R"({"value":"earlier"})", R"({"value":"mine"})",
     [](const AbstractMeasurementJob& job) {
         return heldOf(dynamic_cast<const GetHardwarePropertyJob&>(job).getJobResult(),
                       HardwarePropertyValue(std::string("earlier")), HardwarePropertyValue(std::string("mine")));
     },
     copier<GetHardwarePropertyJob>()},
    {"calibration_data",
     [] {
         return std::make_unique<GetCalibrationDataJob>(GetCalibrationDataParameters{"gain", "MAIN:1:POT:I", {0}});
     },
     R"({"data":{"type":"string","value":"earlier"}})", R"({"data":{"type":"string","value":"mine"}})",
     [](const AbstractMeasurementJob& job) {
         const CalibrationDataItem item = dynamic_cast<const GetCalibrationDataJob&>(job).getDataItem();
         if (item.lost) {
             return Held::NONE;
         }
         return item.stringData == "mine" ? Held::THIS_RUN : item.stringData == "earlier" ? Held::EARLIER : Held::NONE;
     },
     copier<GetCalibrationDataJob>()},
    {"mesh_file", [] { return std::make_unique<GetMeshJsonFileJob>(); }, R"({"file":{"content":"ZQ=="}})",
     R"({"file":{"content":"bQ=="}})",
     [](const AbstractMeasurementJob& job) {
         return heldOf(dynamic_cast<const GetMeshJsonFileJob&>(job).getJobResult(), std::vector<std::uint8_t>{'e'},
                       std::vector<std::uint8_t>{'m'});
     },
     copier<GetMeshJsonFileJob>()},
};

// How this run ends, after the earlier one finished with its result.
struct End {
    const char* name;
    std::function<void(AbstractMeasurementJob&, const Kind&)> run;
};

void beginAndStart(AbstractMeasurementJob& job)
{
    job.beginRun(JobOptions{});
    job.setLastJobInfo(JobInfo("job-2", JobStatusEnum::PENDING, JobStatusDetailEnum::NOT_FINISHED, "", "", "", {},
                               ErrorObject{}, "", nullptr, {}, JobOptions{}));
}

const std::vector<End> ends{
    {"finished_with_its_result",
     [](AbstractMeasurementJob& job, const Kind& kind) {
         beginAndStart(job);
         job.processJobResult(JobDoneTest::jobDone(job, "job-2", std::string(kind.thisResult)));
     }},
    {"finished_with_its_job_done_lost",
     [](AbstractMeasurementJob& job, const Kind&) {
         beginAndStart(job);
         job.processRebuiltJobResult(JobDoneTest::jobDone(job, "job-2", std::nullopt), "it could not be read");
     }},
    {"failed",
     [](AbstractMeasurementJob& job, const Kind&) {
         beginAndStart(job);
         json::object failed = JobDoneTest::jobDone(job, "job-2", std::nullopt);
         failed.at("job_info").as_object()["status"] = "FAILED";
         job.processJobResult(failed);
     }},
};

// What a reader takes of the job: its state and the result beside it.
struct Reader {
    const char* name;
    std::function<Reading(const AbstractMeasurementJob&, const Kind&)> read;
};

const std::vector<Reader> readers{
    {"status_then_result",
     [](const AbstractMeasurementJob& job, const Kind& kind) {
         const JobStatusEnum status = job.getLastJobStatus();
         return Reading{status, kind.held(job)};
     }},
    {"information_then_result",
     [](const AbstractMeasurementJob& job, const Kind& kind) {
         const JobStatusEnum status = job.getLastJobInfoSnapshot().status;
         return Reading{status, kind.held(job)};
     }},
    {"success_then_result",
     [](const AbstractMeasurementJob& job, const Kind& kind) {
         const bool finished = job.wasSuccessful();
         return Reading{finished ? JobStatusEnum::FINISHED : job.getLastJobStatus(), kind.held(job)};
     }},
    {"copy",
     [](const AbstractMeasurementJob& job, const Kind& kind) {
         const auto copy = kind.copy(job);
         return Reading{copy->getLastJobStatus(), kind.held(*copy)};
     }},
};

// What one run holds at one moment: afresh and started nothing; finished its
// result; failed (also FINISHED with its result lost) nothing.
bool oneRunsState(const Reading& reading)
{
    switch (reading.status) {
    case JobStatusEnum::UNKNOWN:
    case JobStatusEnum::PENDING:
    case JobStatusEnum::FAILED:
        return reading.result == Held::NONE;
    case JobStatusEnum::FINISHED:
        return reading.result == Held::THIS_RUN;
    default:
        return false;
    }
}

struct PublicationCase {
    std::string name;
    const Kind* kind;
    const End* end;
    const Reader* reader;
};

std::vector<PublicationCase> publicationCases()
{
    std::vector<PublicationCase> cases;
    for (const Kind& kind : kinds) {
        for (const End& end : ends) {
            for (const Reader& reader : readers) {
                cases.push_back({std::string(kind.name) + "_" + end.name + "_" + reader.name, &kind, &end, &reader});
            }
        }
    }
    return cases;
}

// Reads the job after each publication of its information; set while the run under test goes on.
std::function<void()>* probe = nullptr;

void probingGuard(const std::function<void()>& update)
{
    update();
    if (probe != nullptr) {
        (*probe)();
    }
}

class RunStatePublication : public testing::TestWithParam<PublicationCase> {};

TEST_P(RunStatePublication, EveryReadingHoldsOneRunsStateWhole)
{
    const auto& c = GetParam();
    const auto job = c.kind->make();
    job->beginRun(JobOptions{});
    job->processJobResult(JobDoneTest::jobDone(*job, "job-1", std::string(c.kind->earlierResult)));
    ASSERT_EQ(c.kind->held(*job), Held::EARLIER);
    job->guardLastJobInfoUpdates(&probingGuard);

    std::vector<std::string> readings;
    std::vector<std::string> torn;
    std::function<void()> read = [&] {
        const Reading reading = c.reader->read(*job, *c.kind);
        readings.push_back(describe(reading));
        if (!oneRunsState(reading)) {
            torn.push_back(describe(reading));
        }
    };
    probe = &read;
    c.end->run(*job, *c.kind);
    probe = nullptr;

    EXPECT_FALSE(readings.empty());
    EXPECT_EQ(torn, std::vector<std::string>{}) << "readings: " << testing::PrintToString(readings);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunStatePublication, testing::ValuesIn(publicationCases()), CaseName());

} // namespace
