/*
 * For each impedance and DC job type, builds a job from a parameter record (and stop conditions
 * for DC), runs it against a simulated workstation, and compares the serialized "job" object of
 * its /job/start request with expected JSON text. It then checks that the JOB_DONE job information
 * reports FINISHED and carries the same parameter record, typed. The ac and dc helpers build each
 * job once and wrap it, with runAndCompare, in the case's run function. The test body only calls
 * run with its own case.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <functional>
#include <memory>
#include <vector>

#include <boost/json.hpp>

#include "link/link_fixture.hpp"
#include "ostrel_link_json/jobs/ac/jobs/impedancejobs.hpp"
#include "ostrel_link_json/jobs/common/stopcondition.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "run_fixture.hpp"

namespace json = boost::json;
using LinkTest::object;
using RunTest::Connected;

// run takes the case it belongs to, so that the job captured in it meets the expected texts of the
// same row; stopConditions is the text of a JSON array.
struct StartCase {
    const char* name;
    std::function<void(const StartCase&)> run;
    const char* type;
    // As the workstation receives them; doubles written with a point, counts without.
    const char* parameters;
    const char* stopConditions;
};

namespace {

using Stops = std::vector<std::shared_ptr<AbstractStopCondition>>;
using InRange = StopCondition<InRangeStopConditionParameters, &StopConditionTypes::in_range>;
using Integrating = StopCondition<IntegratingLimitStopConditionParameters, &StopConditionTypes::integrating>;
using Max = StopCondition<MaxLimitStopConditionParameters, &StopConditionTypes::max>;
using Min = StopCondition<MinLimitStopConditionParameters, &StopConditionTypes::min>;
using MinMax = StopCondition<MinMaxLimitStopConditionParameters, &StopConditionTypes::min_max>;
using Stability =
    StopCondition<StabilityToleranceLimitStopConditionParameters, &StopConditionTypes::stability_tolerance>;

// Runs the job against the workstation and compares the "job" object of its
// start request, key order and number kinds included. The job information
// of the JOB_DONE brings the same parameter record back, typed.
template <class Job>
void runAndCompare(Job job, const StartCase& c)
{
    // Each case gets a simulated workstation and a link of its own, so no request from another
    // case is seen.
    Connected connected;
    EXPECT_EQ(RunTest::runWithin(connected.link, job), ErrorObject{});

    // Built in the order type, parameters, stop_conditions, job_meta. Comparing serialized strings
    // makes key order part of the check, and so the number kinds: 1.0 on one side against 1 on the
    // other.
    json::object expected{{"type", c.type},
                          {"parameters", object(c.parameters)},
                          {"stop_conditions", json::parse(c.stopConditions)},
                          {"job_meta", object(RunTest::runMetaText)}};
    EXPECT_EQ(json::serialize(RunTest::lastStartedJob(connected.simulator)), json::serialize(expected));

    // The job was taken by value, so this is the copy that ran, and its last job information comes
    // from the run.
    const JobInfo last = job.getLastJobInfoSnapshot();
    EXPECT_EQ(last.status, JobStatusEnum::FINISHED);
    EXPECT_EQ(last.type, c.type);
    // A null result means the parameters came back missing or of another type; the ASSERT stops
    // before the pointer is dereferenced.
    const auto* typed = dynamic_cast<const typename Job::SerializableParameterStruct*>(last.parameters.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_TRUE(typed->parameterRecord() == job.parameter.parameterRecord());
}

// The job is built once, when the suite is instantiated. The lambda holds a copy, and
// runAndCompare takes another by value, so a run never changes the stored job. Impedance jobs have
// no stop conditions, so "[]" is expected.
template <class Job>
StartCase ac(const char* name, const typename Job::ParameterRecord& record, const char* type, const char* parameters)
{
    const Job job(record, RunTest::runMeta);
    return {name, [job](const StartCase& c) { runAndCompare(job, c); }, type, parameters, "[]"};
}

// The stop conditions are moved into the job; a nullptr among them is a slot that the expected
// text of the ramp case leaves out.
template <class Job>
StartCase dc(const char* name, const typename Job::ParameterRecord& record, Stops stops, const char* type,
             const char* parameters, const char* stopConditions)
{
    const Job job(record, RunTest::runMeta, std::move(stops));
    return {name, [job](const StartCase& c) { runAndCompare(job, c); }, type, parameters, stopConditions};
}

// The same entry is used by eis_table and geis_va_table; on the wire the frequency 1000 is written
// 1000.0, while pre_waves and meas_waves stay counts.
const EisParametersFrequencyTableEntry tableEntry{1000, 0.01, 0.5, 2, 1.5, 3};
const char* const tableEntryText = R"({"frequency":1000.0,"amplitude":0.01,"pre_duration":0.5,"pre_waves":2,)"
                                   R"("meas_duration":1.5,"meas_waves":3})";

// The "frequency_range" of a generate record: the keys all three share, then the rest in the record's order.
std::string generateRange(const char* rest)
{
    // With the EIS rest this gives the shared keys, from "type":"generate" to "pre_waves":1,
    // followed by "meas_duration":0.3,"meas_waves":4,"amplitude":0.01 and the closing brace.
    return std::string(R"({"type":"generate","min_frequency":0.5,"max_frequency":100000.0,)"
                       R"("start_frequency":1000.0,"points_per_decade_upper":10,"points_per_decade_lower":5,)"
                       R"("pre_duration":0.2,"pre_waves":1,)") +
           rest + "}";
}

// drift_correction follows frequency_range; in the record it is DC_ONLY, and here it is written as
// that name.
const std::string eisGenerateText = R"({"bias":0.1,"frequency_range":)" +
                                    generateRange(R"("meas_duration":0.3,"meas_waves":4,"amplitude":0.01)") +
                                    R"(,"drift_correction":"DC_ONLY"})";
// In the multisine record the amplitude comes before the durations, and the wire keeps that order,
// unlike the plain generate record.
const std::string multisineGenerateText =
    R"({"bias":0.1,"frequency_range":)" +
    generateRange(R"("amplitude":0.01,"meas_duration":0.3,"meas_waves":4,"multisine_pre_waves":2,)"
                  R"("multisine_meas_waves":8,"multisine_decades":3,"multisine_starting_harmonic":1)") +
    R"(,"multisine_wave_in_result":false,"drift_correction":"FULL"})";
// The GEIS record passes std::nullopt for drift correction, and the expected text has no
// drift_correction key, so an empty option is left out rather than written null.
const std::string geisGenerateText =
    R"({"bias":0.001,"minimum_current_amplitude":1e-05,"maximum_current_amplitude":0.01,"frequency_range":)" +
    generateRange(R"("meas_duration":0.3,"meas_waves":4,"amplitude":0.01)") + "}";
// The record's drift correction is std::nullopt, so no drift_correction key is expected after the
// table either.
const std::string eisTableText =
    std::string(R"({"bias":-0.2,"frequency_range":{"type":"table","spectrum":[)") + tableEntryText + "]}}";
// The drift correction is set to OFF here, so the key appears after the frequency range, unlike
// eis_table.
const std::string geisTableText =
    std::string(R"({"bias":0.001,"minimum_current_amplitude":1e-05,"maximum_current_amplitude":0.01,)"
                R"("frequency_range":{"type":"table","spectrum":[)") +
    tableEntryText + R"(]},"drift_correction":"OFF"})";

class StartRequest : public testing::TestWithParam<StartCase> {};

} // namespace

TEST_P(StartRequest, CarriesTheJobsTypeParametersStopConditionsAndMetaData)
{
    // The row's run function gets the row itself, which supplies the expected type and texts.
    GetParam().run(GetParam());
}

// The wire order is not the record order: in eis_multisine_table, fundamental_frequency 10 is the
// seventh record value but the first key after "type". 1e5 is written 100000.0, and the harmonics
// stay counts with double weights.
INSTANTIATE_TEST_SUITE_P(
    Impedance, StartRequest,
    testing::Values(
        ac<EisGenerateJob>("eis", {0.1, 0.5, 1e5, 1000, 10, 5, 0.2, 1, 0.3, 4, 0.01, DriftCorrection::DC_ONLY}, "eis",
                           eisGenerateText.c_str()),
        ac<EisFrequencyTableJob>("eis_table", {-0.2, {tableEntry}, std::nullopt}, "eis_table", eisTableText.c_str()),
        ac<EisMultisineGenerateJob>("eis_multisine",
                                    {0.1, 0.5, 1e5, 1000, 10, 5, 0.2, 1, 0.01, 0.3, 4, 2, 8, 3, 1, false,
                                     DriftCorrection::FULL},
                                    "eis_multisine", multisineGenerateText.c_str()),
        ac<EisMultisineTableJob>("eis_multisine_table",
                                 {0.1, 0.2, 1, 0.3, 4, 0.01, 10, {{1, 1.0}, {3, 0.5}}, true, std::nullopt},
                                 "eis_multisine_table",
                                 R"({"bias":0.1,"frequency_range":{"type":"table","fundamental_frequency":10.0,)"
                                 R"("pre_duration":0.2,"pre_waves":1,"meas_duration":0.3,"meas_waves":4,)"
                                 R"("amplitude":0.01,"harmonics":[{"harmonic":1,"weight":1.0},)"
                                 R"({"harmonic":3,"weight":0.5}]},"multisine_wave_in_result":true})"),
        ac<GeisVaGenerateJob>("geis_va", {1e-3, 0.5, 1e5, 1000, 10, 5, 0.2, 1, 0.3, 4, 0.01, 1e-5, 1e-2, std::nullopt},
                              "geis_va", geisGenerateText.c_str()),
        ac<GeisVaFrequencyTableJob>("geis_va_table", {1e-3, 1e-5, 1e-2, {tableEntry}, DriftCorrection::OFF},
                                    "geis_va_table", geisTableText.c_str())),
    CaseName());

// DC records also differ from the wire in order: dpv and npv begin with output_data_rate and
// current_range. num_cycles, given as 2 and 50, is written 2.0 and 50.0, while wave repetitions
// stay counts. The ramp case's nullptr slot gives two stop conditions on the wire, and empty Stops
// give "[]".
INSTANTIATE_TEST_SUITE_P(
    Dc, StartRequest,
    testing::Values(
        dc<CvJob>("cv", {0, 1, -1, 0, 0.1, 10, 2, true, 1e-3, true, 1.5, -1.5, 1e-3, 0.5},
                  {std::make_shared<MinMax>(MinMaxLimitStopConditionParameters{"current", -0.01, 0.01})}, "cv",
                  R"({"start_value":0.0,"first_vertex":1.0,"second_vertex":-1.0,"end_value":0.0,"scan_rate":0.1,)"
                  R"("output_data_rate":10.0,"num_cycles":2.0,"autorange":true,"current_range":0.001,)"
                  R"("turn_limit_check":true,"upper_turn_boundary":1.5,"lower_turn_boundary":-1.5,)"
                  R"("step_height":0.001,"ir_drop":0.5})",
                  R"([{"type":"min_max","parameters":{"for_dimension":"current","minimum":-0.01,"maximum":0.01}}])"),
        dc<DpvJob>("dpv", {0.1, 0.005, 0.05, 0.5, 0.5, 0.05, true, 20, 1e-3},
                   {std::make_shared<Max>(MaxLimitStopConditionParameters{"current", 0.02})}, "dpv",
                   R"({"output_data_rate":20.0,"current_range":0.001,"start_value":0.1,"step_value":0.005,)"
                   R"("pulse_value":0.05,"invert_pulse":true,"end_value":0.5,"step_time":0.5,"pulse_time":0.05})",
                   R"([{"type":"max","parameters":{"for_dimension":"current","maximum":0.02}}])"),
        dc<FastCyclingJob>("fast_cycling", {0.5, -0.5, 0, 0.01, 100, 50, false, 0.01, false, 0, 0},
                           {std::make_shared<Min>(MinLimitStopConditionParameters{"voltage", -2})}, "fast_cycling",
                           R"({"first_step":0.5,"second_step":-0.5,"end_value":0.0,"step_time":0.01,)"
                           R"("output_data_rate":100.0,"num_cycles":50.0,"autorange":false,"current_range":0.01,)"
                           R"("turn_limit_check":false,"upper_turn_boundary":0.0,"lower_turn_boundary":0.0})",
                           R"([{"type":"min","parameters":{"for_dimension":"voltage","minimum":-2.0}}])"),
        dc<NpvJob>("npv", {0, 0.1, 0.01, 0.6, 0.5, 0.05, 10, 1e-4},
                   {std::make_shared<InRange>(InRangeStopConditionParameters{"voltage", -1, 1})}, "npv",
                   R"({"output_data_rate":10.0,"current_range":0.0001,"base_value":0.0,"start_value":0.1,)"
                   R"("step_value":0.01,"end_value":0.6,"step_time":0.5,"pulse_time":0.05})",
                   R"([{"type":"in_range","parameters":{"for_dimension":"voltage","minimum":-1.0,"maximum":1.0}}])"),
        dc<OcvJob>("ocv", {60, 10},
                   {std::make_shared<Stability>(StabilityToleranceLimitStopConditionParameters{"voltage", 1e-4, 5})},
                   "ocv", R"({"duration":60.0,"output_data_rate":10.0})",
                   R"([{"type":"stability_tolerance","parameters":{"for_dimension":"voltage",)"
                   R"("stability_tolerance":0.0001,"minimum_duration":5.0}}])"),
        dc<PogaJob>("poga", {1e-3, 30, 5, true, 0.01},
                    {std::make_shared<Integrating>(IntegratingLimitStopConditionParameters{"current", "time", 0.5})},
                    "poga",
                    R"({"bias":0.001,"duration":30.0,"output_data_rate":5.0,"autorange":true,"current_range":0.01})",
                    R"([{"type":"integrating","parameters":{"for_dimension":"current","over_dimension":"time",)"
                    R"("maximum":0.5}}])"),
        dc<RampJob>("ramp_with_two_conditions_and_an_empty_slot", {-0.5, 0.5, 0.05, 0.002, 10, true, 0},
                    {std::make_shared<Max>(MaxLimitStopConditionParameters{"current", 0.1}), nullptr,
                     std::make_shared<Min>(MinLimitStopConditionParameters{"current", -0.1})},
                    "ramp",
                    R"({"output_data_rate":10.0,"current_range":0.0,"start_value":-0.5,"end_value":0.5,)"
                    R"("scan_rate":0.05,"step_height":0.002,"autorange":true})",
                    R"([{"type":"max","parameters":{"for_dimension":"current","maximum":0.1}},)"
                    R"({"type":"min","parameters":{"for_dimension":"current","minimum":-0.1}}])"),
        dc<SteadyStairsJob>("steady_stairs", {0, 1, 2, 0.1, 1, 1e-3, 2, false, 1e-3}, {}, "steady_stairs",
                            R"({"start_value":0.0,"end_value":1.0,"step_time":2.0,"step_height":0.1,"hold_time":1.0,)"
                            R"("stability_tolerance":0.001,"output_data_rate":2.0,"autorange":false,)"
                            R"("current_range":0.001})",
                            "[]"),
        dc<SwvJob>("swv", {-0.2, 0.005, 0.025, 0.4, 0.04, 25, 1e-3}, {}, "swv",
                   R"({"output_data_rate":25.0,"current_range":0.001,"start_value":-0.2,"step_value":0.005,)"
                   R"("amplitude":0.025,"end_value":0.4,"period":0.04})",
                   "[]"),
        dc<WaveJob>("wave", {100, 1000, 3, 0.01, {0, 0.5, -0.5}, 0.1}, {}, "wave",
                    R"({"output_data_rate":100.0,"value_rate":1000.0,"repetitions":3,"current_range":0.01,)"
                    R"("values":[0.0,0.5,-0.5],"bias":0.1})",
                    "[]"),
        dc<WaveFileJob>("wave_file", {100, 1000, 2, 0.01, "resource-wave-1", 0}, {}, "wave_file",
                        R"({"output_data_rate":100.0,"value_rate":1000.0,"repetitions":2,"current_range":0.01,)"
                        R"("resource_id":"resource-wave-1","bias":0.0})",
                        "[]")),
    CaseName());
