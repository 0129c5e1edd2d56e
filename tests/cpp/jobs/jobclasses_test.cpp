/*
 * Checks a list of job classes, both AC impedance and DC, against their wire name, category,
 * registration in the parameter factory and the exact JSON of their parameters. It then tests
 * behaviour the jobs share: their state before any run, recording local failures, meta data, stop
 * conditions, reading replies, and the single-value query job template. Each table case holds a
 * factory function, so every run of a case builds fresh jobs. The AC and DC helpers differ only in
 * that DC jobs also take a list of stop conditions. Parameters are compared as serialised text, so
 * key order and integer-versus-double kinds must match too.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <functional>
#include <memory>

#include <boost/json.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/jobs/ac/jobs/impedancejobs.hpp"
#include "ostrel_link_json/jobs/common/stopcondition.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "ostrel_link_json/jobs/jobparameterfactory.hpp"
#include "ostrel_link_json/jobs/measurementjobtemplate_impl.hpp"

namespace json = boost::json;

using Meta = std::map<std::string, std::string>;
using JobPointer = std::unique_ptr<AbstractMeasurementJob>;

// make builds a new job on each call. The test calls it twice to check that two jobs share one
// name object.
struct JobClassCase {
    const char* name;
    std::function<JobPointer()> make;
    const char* wireName;
    JobCategoryEnum category;
    // The "parameters" the job sends; doubles written with a point or an exponent.
    const char* parameters;
};

namespace {

// Wraps a parameter record into a factory for an AC job. The lambda captures its own copy of the
// record, so each call builds an independent job with empty meta data.
template <class Job, class P>
std::function<JobPointer()> ac(P record)
{
    return [record] { return std::make_unique<Job>(record, Meta{}); };
}

// Same as above for DC jobs, whose constructors also take stop conditions; an empty list is
// passed.
template <class Job, class P>
std::function<JobPointer()> dc(P record)
{
    return [record] {
        return std::make_unique<Job>(record, Meta{}, std::vector<std::shared_ptr<AbstractStopCondition>>{});
    };
}

// The serialised text keeps member order and number kinds, which value equality does not compare.
std::string canonical(const json::value& jv)
{
    return json::serialize(jv);
}

class JobClass : public testing::TestWithParam<JobClassCase> {};

} // namespace

TEST_P(JobClass, NameCategoryFactoryAndParameters)
{
    const auto& c = GetParam();
    // Two separate jobs are built so that the name's address can be compared across instances.
    const auto job = c.make();
    const auto other = c.make();
    EXPECT_EQ(job->getJobName(), c.wireName);
    // Equal addresses show that getJobName returns a reference to one shared name object rather
    // than a string held by each job.
    EXPECT_EQ(&job->getJobName(), &other->getJobName());
    EXPECT_EQ(job->getJobCategory(), c.category);
    // The wire name must be registered in the factory, so that a record naming this type can have
    // its parameters read back.
    EXPECT_NE(JobParameterFactory::getInstance().find(c.wireName), nullptr);
    // Whole numbers held as doubles are expected with ".0", for example 1e5 as 100000.0, while
    // counts such as points_per_decade_upper stay integers. Comparing JSON values could miss this
    // difference; comparing serialised text catches it.
    EXPECT_EQ(canonical(job->getParameterObject()), canonical(json::parse(c.parameters)));
}

// Each record is built positionally, so the values in the braces must follow the struct's member
// order. The expected text names the same values, for example 1e5 as max_frequency. A drift
// correction left as std::nullopt or {} does not appear in the JSON at all, while one that is set
// is written by name.
INSTANTIATE_TEST_SUITE_P(
    Impedance, JobClass,
    testing::Values(
        JobClassCase{"eis",
                     ac<EisGenerateJob>(EisParametersGenerate{0.1, 0.5, 1e5, 1000, 10, 5, 0.2, 1, 0.3, 4, 0.01,
                                                              DriftCorrection::DC_ONLY}),
                     "eis", JobCategoryEnum::AC,
                     R"({"bias":0.1,"frequency_range":{"type":"generate","min_frequency":0.5,
                         "max_frequency":100000.0,"start_frequency":1000.0,"points_per_decade_upper":10,
                         "points_per_decade_lower":5,"pre_duration":0.2,"pre_waves":1,"meas_duration":0.3,
                         "meas_waves":4,"amplitude":0.01},"drift_correction":"DC_ONLY"})"},
        JobClassCase{"eis_table",
                     ac<EisFrequencyTableJob>(
                         EisParametersFrequencyTable{-0.2, {{1000, 0.01, 0.5, 2, 1.5, 3}}, std::nullopt}),
                     "eis_table", JobCategoryEnum::AC,
                     R"({"bias":-0.2,"frequency_range":{"type":"table","spectrum":[{"frequency":1000.0,
                         "amplitude":0.01,"pre_duration":0.5,"pre_waves":2,"meas_duration":1.5,"meas_waves":3}]}})"},
        JobClassCase{"eis_multisine",
                     ac<EisMultisineGenerateJob>(EisMultisineParametersGenerate{
                         0, 0.5, 1e5, 1000, 10, 5, 0.2, 1, 0.01, 0.3, 4, 2, 8, 3, 1, false, std::nullopt}),
                     "eis_multisine", JobCategoryEnum::AC,
                     R"({"bias":0.0,"frequency_range":{"type":"generate","min_frequency":0.5,
                         "max_frequency":100000.0,"start_frequency":1000.0,"points_per_decade_upper":10,
                         "points_per_decade_lower":5,"pre_duration":0.2,"pre_waves":1,"amplitude":0.01,
                         "meas_duration":0.3,"meas_waves":4,"multisine_pre_waves":2,"multisine_meas_waves":8,
                         "multisine_decades":3,"multisine_starting_harmonic":1},
                         "multisine_wave_in_result":false})"},
        JobClassCase{"eis_multisine_table",
                     ac<EisMultisineTableJob>(EisMultiSineTable{0.1, 0.2, 1, 0.3, 4, 0.01, 10, {{1, 1.0}, {3, 0.5}},
                                                                true, DriftCorrection::FULL}),
                     "eis_multisine_table", JobCategoryEnum::AC,
                     R"({"bias":0.1,"frequency_range":{"type":"table","fundamental_frequency":10.0,
                         "pre_duration":0.2,"pre_waves":1,"meas_duration":0.3,"meas_waves":4,"amplitude":0.01,
                         "harmonics":[{"harmonic":1,"weight":1.0},{"harmonic":3,"weight":0.5}]},
                         "multisine_wave_in_result":true,"drift_correction":"FULL"})"},
        JobClassCase{"geis_va",
                     ac<GeisVaGenerateJob>(GeisVaParametersGenerate{1e-3, 0.5, 1e5, 1000, 10, 5, 0.2, 1, 0.3, 4, 0.01,
                                                                    1e-5, 1e-2, DriftCorrection::OFF}),
                     "geis_va", JobCategoryEnum::AC,
                     R"({"bias":0.001,"minimum_current_amplitude":1e-5,"maximum_current_amplitude":0.01,
                         "frequency_range":{"type":"generate","min_frequency":0.5,"max_frequency":100000.0,
                         "start_frequency":1000.0,"points_per_decade_upper":10,"points_per_decade_lower":5,
                         "pre_duration":0.2,"pre_waves":1,"meas_duration":0.3,"meas_waves":4,"amplitude":0.01},
                         "drift_correction":"OFF"})"},
        JobClassCase{"geis_va_table",
                     ac<GeisVaFrequencyTableJob>(
                         GeisVaParametersFrequencyTable{1e-3, 1e-5, 1e-2, {{1000, 0.01, 0.5, 2, 1.5, 3}}, {}}),
                     "geis_va_table", JobCategoryEnum::AC,
                     R"({"bias":0.001,"minimum_current_amplitude":1e-5,"maximum_current_amplitude":0.01,
                         "frequency_range":{"type":"table","spectrum":[{"frequency":1000.0,"amplitude":0.01,
                         "pre_duration":0.5,"pre_waves":2,"meas_duration":1.5,"meas_waves":3}]}})"}),
    CaseName());

// Rates, durations and num_cycles are doubles in these records, so they appear as 2.0 or 10.0.
// wave_empty shows that an empty values list is still written as []. The two wave cases share the
// wire name "wave" but have distinct test names.
INSTANTIATE_TEST_SUITE_P(
    Dc, JobClass,
    testing::Values(
        JobClassCase{"cv", dc<CvJob>(CvParameters{0.1, 1, -1, 0, 0.05, 10, 2, true, 1e-4, false, 1, -1, 0, 12.5}), "cv",
                     JobCategoryEnum::DC,
                     R"({"start_value":0.1,"first_vertex":1.0,"second_vertex":-1.0,"end_value":0.0,
                         "scan_rate":0.05,"output_data_rate":10.0,"num_cycles":2.0,"autorange":true,
                         "current_range":1e-4,"turn_limit_check":false,"upper_turn_boundary":1.0,
                         "lower_turn_boundary":-1.0,"step_height":0.0,"ir_drop":12.5})"},
        JobClassCase{"dpv", dc<DpvJob>(DpvParameters{0.1, 0.005, 0.05, 0.5, 0.2, 0.05, true, 20, 1e-6}), "dpv",
                     JobCategoryEnum::DC,
                     R"({"output_data_rate":20.0,"current_range":1e-6,"start_value":0.1,"step_value":0.005,
                         "pulse_value":0.05,"invert_pulse":true,"end_value":0.5,"step_time":0.2,
                         "pulse_time":0.05})"},
        JobClassCase{"fast_cycling",
                     dc<FastCyclingJob>(
                         FastCyclingParameters{0.5, -0.5, 0, 1, 100, 0.5, true, 0.01, true, 1e-3, -1e-3}),
                     "fast_cycling", JobCategoryEnum::DC,
                     R"({"first_step":0.5,"second_step":-0.5,"end_value":0.0,"step_time":1.0,
                         "output_data_rate":100.0,"num_cycles":0.5,"autorange":true,"current_range":0.01,
                         "turn_limit_check":true,"upper_turn_boundary":0.001,"lower_turn_boundary":-0.001})"},
        JobClassCase{"npv", dc<NpvJob>(NpvParameters{0, 0.1, 0.01, 0.9, 0.2, 0.05, 20, 1e-5}), "npv",
                     JobCategoryEnum::DC,
                     R"({"output_data_rate":20.0,"current_range":1e-5,"base_value":0.0,"start_value":0.1,
                         "step_value":0.01,"end_value":0.9,"step_time":0.2,"pulse_time":0.05})"},
        JobClassCase{"ocv", dc<OcvJob>(OcvParameters{60, 10}), "ocv", JobCategoryEnum::DC,
                     R"({"duration":60.0,"output_data_rate":10.0})"},
        JobClassCase{"poga", dc<PogaJob>(PogaParameters{0.5, 60, 10, false, 0.01}), "poga", JobCategoryEnum::DC,
                     R"({"bias":0.5,"duration":60.0,"output_data_rate":10.0,"autorange":false,
                         "current_range":0.01})"},
        JobClassCase{"ramp", dc<RampJob>(RampParameters{0, 1, 0.1, 0.001, 10, true, 0.01}), "ramp",
                     JobCategoryEnum::DC,
                     R"({"output_data_rate":10.0,"current_range":0.01,"start_value":0.0,"end_value":1.0,
                         "scan_rate":0.1,"step_height":0.001,"autorange":true})"},
        JobClassCase{"steady_stairs",
                     dc<SteadyStairsJob>(SteadyStairsParameters{0, 1, 10, 0.1, 5, 1e-4, 10, true, 0.01}),
                     "steady_stairs", JobCategoryEnum::DC,
                     R"({"start_value":0.0,"end_value":1.0,"step_time":10.0,"step_height":0.1,"hold_time":5.0,
                         "stability_tolerance":1e-4,"output_data_rate":10.0,"autorange":true,
                         "current_range":0.01})"},
        JobClassCase{"swv", dc<SwvJob>(SwvParameters{0, 0.005, 0.025, 0.5, 0.1, 50, 1e-4}), "swv",
                     JobCategoryEnum::DC,
                     R"({"output_data_rate":50.0,"current_range":1e-4,"start_value":0.0,"step_value":0.005,
                         "amplitude":0.025,"end_value":0.5,"period":0.1})"},
        JobClassCase{"wave", dc<WaveJob>(WaveParameters{1000, 100, 1, 0.01, {0, 0.5, 1}, 0}), "wave",
                     JobCategoryEnum::DC,
                     R"({"output_data_rate":1000.0,"value_rate":100.0,"repetitions":1,"current_range":0.01,
                         "values":[0.0,0.5,1.0],"bias":0.0})"},
        JobClassCase{"wave_empty", dc<WaveJob>(WaveParameters{1000, 100, 1, 0.01, {}, 0}), "wave", JobCategoryEnum::DC,
                     R"({"output_data_rate":1000.0,"value_rate":100.0,"repetitions":1,"current_range":0.01,
                         "values":[],"bias":0.0})"},
        JobClassCase{"wave_file", dc<WaveFileJob>(WaveFileParameters{1000, 100, 3, 0.01, "res-1", -0.5}), "wave_file",
                     JobCategoryEnum::DC,
                     R"({"output_data_rate":1000.0,"value_rate":100.0,"repetitions":3,"current_range":0.01,
                         "resource_id":"res-1","bias":-0.5})"}),
    CaseName());

namespace {

// A fixed CV record for building jobs whose parameters do not matter to the test. It is also what
// the parameters read back from a reply are compared against.
const CvParameters cv{0, 1, -1, 0, 0.1, 10, 1, true, 0.01, false, 0, 0, 0, 0};

// Builds a max-limit condition on "current" as a shared pointer, the form in which the DC job
// constructors take their conditions.
std::shared_ptr<AbstractStopCondition> maxCondition(double maximum)
{
    return std::make_shared<StopCondition<MaxLimitStopConditionParameters, &StopConditionTypes::max>>(
        MaxLimitStopConditionParameters{"current", maximum});
}

} // namespace

// A job that has never run reports UNKNOWN and is not successful. Its meta data and stop
// conditions serialise as empty containers, and a copy of it has both job options off.
TEST(MeasurementJob, AFreshJobNeverRan)
{
    const EisGenerateJob job(EisParametersGenerate{}, Meta{});
    EXPECT_FALSE(job.wasSuccessful());
    EXPECT_EQ(job.getLastJobStatus(), JobStatusEnum::UNKNOWN);
    EXPECT_EQ(job.getLastJobErrorMessage(), "no error occoured");
    EXPECT_EQ(job.getMetaDataObject(), json::object());
    EXPECT_EQ(job.getStopConditionArray(), json::array());
    auto copy = job;
    EXPECT_FALSE(copy.getJobOptions().bypass_queue);
    EXPECT_FALSE(copy.getJobOptions().discard_result_data);
}

TEST(MeasurementJob, LocalFailuresAreRecordedAndRendered)
{
    CvJob job(cv, Meta{}, {});
    // A running JobInfo is set first, so that the failure below can be seen to keep its id and
    // created time.
    job.setLastJobInfo(JobInfo("job-12345", JobStatusEnum::RUNNING, JobStatusDetailEnum::NOT_FINISHED, "c", "", "",
                               {}, ErrorObject{}, "cv", nullptr, {}, JobOptions{}));
    // setJobFailed sets the status to FAILED and replaces the detail and the error, but keeps the
    // identifying fields of the earlier record.
    job.setJobFailed(ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_NOT_ESTABLISHED>(),
                     JobStatusDetailEnum::NOT_CONNECTED);
    EXPECT_EQ(job.getLastJobStatus(), JobStatusEnum::FAILED);
    EXPECT_EQ(job.getLastJobInfo().status_detail, JobStatusDetailEnum::NOT_CONNECTED);
    EXPECT_EQ(job.getLastJobInfo().error.code, ErrorCodeEnum::CONNECTION_NOT_ESTABLISHED);
    EXPECT_EQ(job.getLastJobInfo().job_id, "job-12345");
    EXPECT_EQ(job.getLastJobInfo().created, "c");
    EXPECT_FALSE(job.wasSuccessful());
    EXPECT_EQ(job.getLastJobErrorMessage(), "no network connection has been established yet");

    // Each new failure replaces the stored error, so the message is rendered again from the new
    // code with its parameters filled in.
    job.setJobFailed(ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("job", "job_id", "job-12345"),
                     JobStatusDetailEnum::RUNTIME_ERROR);
    EXPECT_EQ(job.getLastJobErrorMessage(), "could not find job with job_id 'job-12345'");
}

// The workstation's message may not fit its parameters; the message is then given as it came, with its parameters.
TEST(MeasurementJob, AnErrorThatCannotBeFormattedIsGivenAsItCame)
{
    CvJob job(cv, Meta{}, {});
    job.setJobFailed(ErrorObject(ErrorCodeEnum::PARAMETER_VALUE_TOO_HIGH, "{0} is above {1}", "current"),
                     JobStatusDetailEnum::RUNTIME_ERROR);
    // The text uses placeholder {1} but only one parameter is given, so formatting cannot
    // complete. The raw text is shown with its parameters appended in JSON quoting.
    EXPECT_EQ(job.getLastJobErrorMessage(), "{0} is above {1} (parameters: \"current\")");
}

TEST(MeasurementJob, MetaDataTravelsInKeyOrder)
{
    // std::map orders keys by byte value: "B" comes before "a" and "b", and the key with high
    // bytes comes last. The serialised object follows that order.
    CvJob job(cv, Meta{{"b", "2"}, {"a", "1"}, {"\xC3\xA4", "3"}, {"B", "4"}}, {});
    EXPECT_EQ(json::serialize(job.getMetaDataObject()), R"({"B":"4","a":"1","b":"2","ä":"3"})");
    // getMetaData returns a modifiable reference, so an entry added through it shows up in
    // getMetaDataObject at once.
    job.getMetaData()["c"] = "5";
    EXPECT_EQ(job.getMetaDataObject().size(), 5u);
    // Setting the map to its own contents keeps all five entries. setMetaData replaces the map
    // rather than merging, leaving only "x".
    job.setMetaData(job.getMetaData());
    EXPECT_EQ(job.getMetaData().size(), 5u);
    job.setMetaData({{"x", "y"}});
    EXPECT_EQ(json::serialize(job.getMetaDataObject()), R"({"x":"y"})");
}

// Conditions are held by shared pointer, not cloned. Building the job raises the first condition's
// count from 1 to 2, and copying the job raises it to 3. The null entry in the list produces
// nothing in the array.
TEST(MeasurementJob, StopConditionsAreSharedAndNullEntriesSkipped)
{
    const auto first = maxCondition(1);
    using MinMax = StopCondition<MinMaxLimitStopConditionParameters, &StopConditionTypes::min_max>;
    const auto second = std::make_shared<MinMax>(MinMaxLimitStopConditionParameters{"voltage", -1, 1});
    const auto third = maxCondition(1e-4);
    const CvJob job(cv, Meta{}, {first, nullptr, second, third});
    EXPECT_EQ(first.use_count(), 2);
    // The expected text shows doubles in condition parameters in exponent form, 1 as 1E0 and 1e-4
    // as 1E-4, with the conditions in the order they were given.
    EXPECT_EQ(json::serialize(job.getStopConditionArray()),
              R"([{"type":"max","parameters":{"for_dimension":"current","maximum":1E0}},)"
              R"({"type":"min_max","parameters":{"for_dimension":"voltage","minimum":-1E0,"maximum":1E0}},)"
              R"({"type":"max","parameters":{"for_dimension":"current","maximum":1E-4}}])");

    const CvJob copy = job;
    EXPECT_EQ(first.use_count(), 3);
    // The copy's array equals the original's because both jobs hold the same condition objects.
    EXPECT_EQ(copy.getStopConditionArray(), job.getStopConditionArray());
}

// A SUCCESS reply whose job_info is an object replaces the last JobInfo, and its parameters are
// read back into the job's own parameter type. A job_info given as an array, or left out, leaves
// the previous record in place.
TEST(MeasurementJob, ReplyWithJobInfoObjectReplacesTheLastJobInfo)
{
    CvJob job(cv, Meta{}, {});
    auto reply = json::parse(R"({"status":"SUCCESS","job_info":{"job_id":"job-1","status":"FINISHED",
        "status_detail":"RUN_TO_COMPLETION","type":"cv"}})");
    // The parameters are taken from the job itself, so the round trip can be compared exactly with
    // cv.
    reply.at("job_info").as_object()["parameters"] = job.getParameterObject();
    job.processJobResult(reply.as_object());
    EXPECT_TRUE(job.wasSuccessful());
    EXPECT_EQ(job.getLastJobInfo().job_id, "job-1");
    EXPECT_EQ(job.getLastJobInfo().status_detail, JobStatusDetailEnum::RUN_TO_COMPLETION);
    // The parameters come back built for the "cv" type, so the cast to the CV holder must succeed.
    const auto* parameters =
        dynamic_cast<const SerializableParameterStruct<CvParameters>*>(job.getLastJobInfo().parameters.get());
    ASSERT_NE(parameters, nullptr);
    EXPECT_EQ(parameters->parameterRecord(), cv);

    for (const char* other : {R"({"status":"SUCCESS","job_info":[{"job_id":"job-2"}]})", R"({"status":"SUCCESS"})"}) {
        job.processJobResult(json::parse(other).as_object());
        EXPECT_EQ(job.getLastJobInfo().job_id, "job-1") << other;
    }
}

// A query job over a small record, standing in for the named query jobs.
template class SingleValueMeasurementJobTemplate<OcvParameters, OcvParameters, &JobNames::OCV_JOB_NAME>;
using OcvQueryJob = SingleValueMeasurementJobTemplate<OcvParameters, OcvParameters, &JobNames::OCV_JOB_NAME>;

// A new query job already holds a default-valued record as its result, not an empty one, and its
// category is OTHER. The result is read from "result" even when job_info is not an object, and the
// JobInfo then stays at its default.
TEST(SingleValueJob, TakesItsResultFromTheResultObjectOnly)
{
    OcvQueryJob job(OcvParameters{1, 2});
    EXPECT_EQ(job.getJobResult(), OcvParameters{});
    EXPECT_EQ(job.getJobCategory(), JobCategoryEnum::OTHER);

    // "job_info" that is not an object still lets the result through.
    job.processJobResult(json::parse(R"({"job_info":[],"result":{"duration":5,"output_data_rate":6}})").as_object());
    EXPECT_EQ(job.getJobResult(), (OcvParameters{5, 6}));
    EXPECT_EQ(job.getLastJobInfo().job_id, "");

    // One that cannot be read leaves none, and raises nothing.
    for (const char* unreadable : {R"({"result":[1,2]})", R"({"result":{"duration":5}})"}) {
        // Each round first stores a valid result. The following nullopt therefore shows that an
        // unreadable result clears the old one rather than leaving it. A non-object result and one
        // missing output_data_rate both count as unreadable.
        job.processJobResult(json::parse(R"({"result":{"duration":5,"output_data_rate":6}})").as_object());
        EXPECT_NO_THROW(job.processJobResult(json::parse(unreadable).as_object())) << unreadable;
        EXPECT_EQ(job.getJobResult(), std::nullopt) << unreadable;
    }
}

// When job_info is an object but one of its members cannot be read, the new id is still taken. The
// run is marked failed with RUNTIME_ERROR and a JSON_MALFORMED error naming the member, and the
// result is dropped even though it could be read.
TEST(SingleValueJob, AJobInfoThatCannotBeReadFailsTheRunWithoutItsResult)
{
    OcvQueryJob job(OcvParameters{1, 2});
    // The earlier job-7 record shows that the id from the reply, job-8, replaces it rather than
    // being ignored.
    job.setLastJobInfo(JobInfo("job-7", JobStatusEnum::RUNNING, JobStatusDetailEnum::NOT_FINISHED, "", "", "", {},
                               ErrorObject{}, "ocv", nullptr, {}, JobOptions{}));
    EXPECT_NO_THROW(job.processJobResult(json::parse(R"({"job_info":{"job_id":"job-8","status":"FINISHED",
                                                         "job_meta":{"a":1}},
                                                         "result":{"duration":5,"output_data_rate":6}})")
                                             .as_object()));
    EXPECT_EQ(job.getLastJobInfo().job_id, "job-8");
    EXPECT_FALSE(job.wasSuccessful());
    EXPECT_EQ(job.getLastJobInfo().status_detail, JobStatusDetailEnum::RUNTIME_ERROR);
    EXPECT_EQ(job.getLastJobInfo().error,
              ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                  R"(JOB_DONE whose "job_info" member "job_meta" cannot be read: value is not a string)"));
    EXPECT_EQ(job.getJobResult(), std::nullopt);
}
