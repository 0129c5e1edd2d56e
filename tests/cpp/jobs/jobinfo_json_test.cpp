/*
 * Tests reading job information records from JSON, writing and reading job options, building job
 * requests, and reading complex numbers. Records are compared through a summary of their
 * comparable fields. They are first read with jobInfoFromJson, which keeps defaults for members
 * that are missing or of the wrong type. They are then read with readJobInfoGuarded, which also
 * lists each part it left out, both for a workstation source and for a file source. Meta values
 * that are not strings, and stop conditions of a known type whose parameters do not fit, raise a
 * boost system_error instead of being passed over.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <complex>

#include <boost/json.hpp>

#include "json_common/complex.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_json.hpp"
#include "ostrel_link_json/jobs/common/jobrequest_json.hpp"
#include "ostrel_link_json/jobs/common/stopcondition.hpp"
#include "support/json_test_helpers.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace jobinfo_json_test {

namespace json = boost::json;
using JsonTest::parse;
using JsonTest::raisedReading;

namespace {

// The fields of a JobInfo a table can compare at a glance.
struct JobInfoSummary {
    std::string job_id;
    JobStatusEnum status;
    JobStatusDetailEnum status_detail;
    ErrorCodeEnum error;
    // Stop conditions and meta entries are counted only; the tests that need their contents
    // compare those themselves.
    std::size_t stop_conditions;
    std::size_t job_meta;
    bool bypass_queue;
    bool discard_result_data;

    // The defaulted comparison lets EXPECT_EQ compare whole summaries, and PrintTo below makes a
    // mismatch readable.
    bool operator==(const JobInfoSummary&) const = default;
};

// gtest finds this PrintTo through argument lookup and uses it in failure messages. The two option
// flags print as adjacent 0 or 1 digits.
void PrintTo(const JobInfoSummary& s, std::ostream* os)
{
    *os << "{" << s.job_id << ", " << jobStatusToString(s.status) << ", " << jobStatusDetailToString(s.status_detail)
        << ", " << errorCodeName(s.error) << ", " << s.stop_conditions << " conditions, " << s.job_meta << " meta, "
        << s.bypass_queue << s.discard_result_data << "}";
}

JobInfoSummary summaryOf(const JobInfo& info)
{
    return {info.job_id,   info.status,         info.status_detail,        info.error.code,
            info.stop_conditions.size(), info.job_meta.size(), info.options.bypass_queue,
            info.options.discard_result_data};
}

using enum JobStatusEnum;
using enum JobStatusDetailEnum;
// A short name for the no-error code, used in the tables below.
constexpr auto NO_ERROR = ErrorCodeEnum::NONE;

// What reading gives for a record it does not take as a job: empty id, UNKNOWN status,
// FAILED_TO_CREATE detail, no error, and nothing else set.
const JobInfoSummary defaultSummary{"", UNKNOWN, FAILED_TO_CREATE, NO_ERROR, 0, 0, false, false};

} // namespace

// The unknown member "unrelated" is ignored. The error's number is read but is not among the
// compared fields. The integer minimum -2 reads back as the double -2.0.
TEST(JobInfoFromJson, ReadsEveryMemberOfACompleteObject)
{
    const JobInfo info = jobInfoFromJson(parse(R"({
        "job_id": "job-00042", "status": "FINISHED", "status_detail": "RUN_TO_COMPLETION",
        "created": "c-time", "started": "s-time", "ended": "e-time",
        "job_meta": {"sample": "A1", "operator": "kim"},
        "error": {"number": 65537, "code": "STOP_CONDITION_TRIGGERED", "message": "stopped by {0}",
                  "message_parameters": ["max"]},
        "type": "calibrate", "parameters": {"calibration_type": "dc"},
        "stop_conditions": [{"type": "max", "parameters": {"for_dimension": "voltage", "maximum": 1.5}},
                            {"type": "min", "parameters": {"for_dimension": "current", "minimum": -2}}],
        "options": {"bypass_queue": true, "discard_result_data": true},
        "unrelated": 1})")
                                             .as_object());

    EXPECT_EQ(summaryOf(info), (JobInfoSummary{"job-00042", FINISHED, RUN_TO_COMPLETION,
                                               ErrorCodeEnum::STOP_CONDITION_TRIGGERED, 2, 2, true, true}));
    EXPECT_EQ(info.created + "|" + info.started + "|" + info.ended + "|" + info.type, "c-time|s-time|e-time|calibrate");
    EXPECT_EQ(info.job_meta, (std::map<std::string, std::string>{{"operator", "kim"}, {"sample", "A1"}}));
    EXPECT_EQ(info.error, ErrorObject(ErrorCodeEnum::STOP_CONDITION_TRIGGERED, "stopped by {0}", "max"));
    ASSERT_EQ(info.stop_conditions.size(), 2u);
    EXPECT_EQ(info.stop_conditions[0]->getType(), "max");
    EXPECT_EQ(info.stop_conditions[1]->getParameterObject(),
              json::parse(R"({"for_dimension":"current","minimum":-2.0})"));
    // No job parameter builder knows "calibrate".
    EXPECT_EQ(info.parameters, nullptr);
}

struct JobInfoCase {
    const char* name;
    const char* json;
    JobInfoSummary expected;
};

class JobInfoReader : public testing::TestWithParam<JobInfoCase> {};

// A job_id that is missing or not a text gives the whole default record, even when later members
// are valid. Once the id is a text, each other member falls back to its default on its own.
TEST_P(JobInfoReader, KeepsDefaultsForWhatIsMissingOrMistyped)
{
    EXPECT_EQ(summaryOf(jobInfoFromJson(parse(GetParam().json))), GetParam().expected);
}

// Status names are matched case-sensitively, so "finished" stays UNKNOWN, and status and
// status_detail are read independently. Of the five stop conditions, only the last, a max
// condition with fitting parameters, is kept. An empty error object gives UNKNOWN_ERR, while an
// error given as a string gives none. An option is set only by JSON true.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobInfoReader,
    testing::Values(
        JobInfoCase{"no_job_id", R"({"status":"FINISHED","error":{"code":"UNKNOWN_ERR","number":195948557}})",
                    defaultSummary},
        JobInfoCase{"numeric_job_id", R"({"job_id":12345,"status":"FINISHED","options":{"bypass_queue":true}})",
                    defaultSummary},
        JobInfoCase{"not_an_object", R"(["job_id","job-1"])", defaultSummary},
        JobInfoCase{"only_job_id", R"({"job_id":"j"})", {"j", UNKNOWN, FAILED_TO_CREATE, NO_ERROR, 0, 0, false, false}},
        JobInfoCase{"lower_case_status", R"({"job_id":"j","status":"finished","status_detail":"stopped_by_user"})",
                    {"j", UNKNOWN, FAILED_TO_CREATE, NO_ERROR, 0, 0, false, false}},
        JobInfoCase{"status_without_detail", R"({"job_id":"j","status":"RUNNING"})",
                    {"j", RUNNING, FAILED_TO_CREATE, NO_ERROR, 0, 0, false, false}},
        JobInfoCase{"detail_without_status", R"({"job_id":"j","status":7,"status_detail":"CONNECTION_LOSS"})",
                    {"j", UNKNOWN, CONNECTION_LOSS, NO_ERROR, 0, 0, false, false}},
        JobInfoCase{"malformed_stop_conditions_skipped",
                    R"({"job_id":"j","stop_conditions":[1,{"type":"max"},{"type":"nope","parameters":{}},
                        {"type":"max","parameters":[]},{"type":"max","parameters":{"for_dimension":"v","maximum":1}}]})",
                    {"j", UNKNOWN, FAILED_TO_CREATE, NO_ERROR, 1, 0, false, false}},
        JobInfoCase{"stop_conditions_not_array", R"({"job_id":"j","stop_conditions":{"type":"max"}})",
                    {"j", UNKNOWN, FAILED_TO_CREATE, NO_ERROR, 0, 0, false, false}},
        JobInfoCase{"error_as_string", R"({"job_id":"j","error":"broken"})",
                    {"j", UNKNOWN, FAILED_TO_CREATE, NO_ERROR, 0, 0, false, false}},
        JobInfoCase{"error_empty_object", R"({"job_id":"j","error":{}})",
                    {"j", UNKNOWN, FAILED_TO_CREATE, ErrorCodeEnum::UNKNOWN_ERR, 0, 0, false, false}},
        JobInfoCase{"job_meta_array_ignored", R"({"job_id":"j","job_meta":[["a","b"]]})",
                    {"j", UNKNOWN, FAILED_TO_CREATE, NO_ERROR, 0, 0, false, false}},
        JobInfoCase{"options_need_json_booleans",
                    R"({"job_id":"j","options":{"bypass_queue":1,"discard_result_data":true}})",
                    {"j", UNKNOWN, FAILED_TO_CREATE, NO_ERROR, 0, 0, false, true}},
        JobInfoCase{"options_not_object", R"({"job_id":"j","options":[true,true]})",
                    {"j", UNKNOWN, FAILED_TO_CREATE, NO_ERROR, 0, 0, false, false}}),
    CaseName());

// Parameters stay null when "type" is missing, empty, or a type the factory does not build
// parameters for; the id is still read in each case.
TEST(JobInfoFromJson, ReadsParametersOnlyForATypeTheFactoryKnows)
{
    for (const char* text : {R"({"job_id":"j","parameters":{"x":1}})", R"({"job_id":"j","type":"","parameters":{"x":1}})",
                             R"({"job_id":"j","type":"get_date_time","parameters":{"x":1}})"}) {
        const JobInfo info = jobInfoFromJson(parse(text));
        EXPECT_EQ(info.parameters, nullptr) << text;
        EXPECT_EQ(info.job_id, "j");
    }
}

TEST(JobInfoFromJson, RaisesForMetaValuesThatAreNoStringsAndForStopConditionsThatDoNotFit)
{
    // Runs the lenient reader and returns the code of any boost system_error it throws, or an
    // empty code when nothing is thrown.
    const auto raised = [](const char* text) -> boost::system::error_code {
        try {
            (void)jobInfoFromJson(parse(text));
        } catch (const boost::system::system_error& e) {
            return e.code();
        }
        return {};
    };
    EXPECT_EQ(raised(R"({"job_id":"j","job_meta":{"sample":"A1","count":3}})"), json::error::not_string);
    // A max condition without for_dimension does not fit its parameter struct, so reading raises.
    // Only that some code is returned is checked, not which one.
    EXPECT_TRUE(raised(R"({"job_id":"j","stop_conditions":[{"type":"max","parameters":{"maximum":1.0}}]})"));
    // Without a job id nothing is read, so nothing raises.
    EXPECT_FALSE(raised(R"({"job_meta":{"count":3}})"));
}

struct PassedOverCase {
    const char* name;
    const char* json;
    // The descriptions of what the record left out, in order.
    std::vector<std::string> leftOut;
};

class JobInfoPassingOver : public testing::TestWithParam<PassedOverCase> {};

// What the lenient rules pass over, and the members the strict ones refuse, the
// record names: a job built again from it can tell what it would run without.
TEST_P(JobInfoPassingOver, NotesEachPartItLeavesOut)
{
    const json::object object = parse(GetParam().json).as_object();
    // Both sources must list the same parts for these cases; they differ only on an id that is not
    // a text, which is tested afterwards.
    for (const JobInfoSource source : {JobInfoSource::workstation, JobInfoSource::file}) {
        std::vector<std::string> leftOut;
        // Only the descriptions are compared, in the order the reader noted them.
        for (const LeftOutPart& part : readJobInfoGuarded(object, source).jobInfo.left_out) {
            leftOut.push_back(part.description);
        }
        EXPECT_EQ(leftOut, GetParam().leftOut) << (source == JobInfoSource::file ? "file" : "workstation");
    }
}

// Null for created and for error counts as absent and is not noted. A condition of a type with no
// class is noted and skipped. A known type whose parameters do not fit spoils the whole
// stop_conditions member with one note. A job_meta value that cannot be read is noted, and reading
// still goes on to the stop conditions.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobInfoPassingOver,
    testing::Values(
        PassedOverCase{"read_whole",
                       R"({"job_id":"j","status":"FINISHED","type":"ocv","created":null,"error":null,
                           "parameters":{"duration":1,"output_data_rate":2},"stop_conditions":[],"job_meta":{}})",
                       {}},
        PassedOverCase{"stop_condition_of_a_type_without_class",
                       R"({"job_id":"j","stop_conditions":[{"type":"max","parameters":{"for_dimension":"v","maximum":1}},
                           {"type":"power","parameters":{"maximum":5}}]})",
                       {R"(member "stop_conditions[1]" is of the type "power", which this library has no class for)"}},
        PassedOverCase{"stop_conditions_of_another_shape",
                       R"({"job_id":"j","stop_conditions":[1,{"type":"max"},{"type":"max","parameters":[]}]})",
                       {R"(member "stop_conditions[0]" is no object with a text "type" and an object "parameters")",
                        R"(member "stop_conditions[1]" is no object with a text "type" and an object "parameters")",
                        R"(member "stop_conditions[2]" is no object with a text "type" and an object "parameters")"}},
        PassedOverCase{"stop_conditions_not_an_array", R"({"job_id":"j","stop_conditions":{"type":"max"}})",
                       {R"(member "stop_conditions" is not an array)"}},
        PassedOverCase{"stop_condition_that_cannot_be_read",
                       R"({"job_id":"j","stop_conditions":[{"type":"max","parameters":{}},{"type":"power","parameters":{}}]})",
                       {R"(member "stop_conditions" cannot be read: source composite size does not match target size)"}},
        PassedOverCase{"texts_of_another_kind", R"({"job_id":"j","created":5,"type":["cv"],"ended":false})",
                       {R"(member "created" is not a text)", R"(member "type" is not a text)",
                        R"(member "ended" is not a text)"}},
        PassedOverCase{"status_naming_no_status", R"({"job_id":"j","status":"finished","status_detail":""})",
                       {R"(member "status" names none of its values: "finished")",
                        R"(member "status_detail" names none of its values: "")"}},
        PassedOverCase{"parameters_of_a_job_type_without_parameters",
                       R"({"job_id":"j","type":"power_scan","parameters":{"x":1}})",
                       {R"(member "parameters" is of the job type "power_scan", for which this library has no parameters)"}},
        PassedOverCase{"parameters_without_job_type", R"({"job_id":"j","parameters":{"x":1}})",
                       {R"(member "parameters" comes without the text "type" of its job)"}},
        PassedOverCase{"objects_of_another_kind", R"({"job_id":"j","error":"broken","job_meta":[1],"options":true})",
                       {R"(member "error" is not an object)", R"(member "job_meta" is not an object)",
                        R"(member "options" is not an object)"}},
        PassedOverCase{"unreadable_member_first",
                       R"({"job_id":"j","job_meta":{"a":1},"stop_conditions":[{"type":"power","parameters":{}}]})",
                       {R"(member "job_meta" cannot be read: value is not a string)",
                        R"(member "stop_conditions[0]" is of the type "power", which this library has no class for)"}}),
    CaseName());

// The workstation names a job by its id: a record without one is no job (the
// default record). A file's job information is kept around it.
TEST(JobInfoPassingOver, AFilesRecordKeepsWhatItHoldsAroundAnIdThatIsNoText)
{
    // Read for the workstation, the object gives the default record. Read as a file, it keeps
    // status, type and one meta entry around the empty id. Both readings note job_id alone as left
    // out.
    const json::object object =
        parse(R"({"job_id":12345,"status":"FINISHED","type":"ocv","job_meta":{"sample":"A1"}})").as_object();
    const JobInfo workstation = readJobInfoGuarded(object).jobInfo;
    EXPECT_EQ(summaryOf(workstation), defaultSummary);
    const JobInfo file = readJobInfoGuarded(object, JobInfoSource::file).jobInfo;
    EXPECT_EQ(summaryOf(file), (JobInfoSummary{"", FINISHED, FAILED_TO_CREATE, NO_ERROR, 0, 1, false, false}));
    EXPECT_EQ(file.type, "ocv");
    for (const JobInfo& info : {workstation, file}) {
        // Each left-out part pairs the member's name with the reason it was passed over.
        EXPECT_EQ(info.left_out, (std::vector<LeftOutPart>{{"job_id", R"(member "job_id" is not a text)"}}));
    }
}

struct OptionsCase {
    const char* name;
    JobOptions options;
    const char* json;
};

class JobOptionsJson : public testing::TestWithParam<OptionsCase> {};

// jobOptionsToJson and value_from give the same text, and options that are false are left out.
// Reading that text back restores both flags.
TEST_P(JobOptionsJson, WritesOnlyTheOptionsThatAreSetAndReadsThemBack)
{
    const auto& c = GetParam();
    EXPECT_EQ(json::serialize(jobOptionsToJson(c.options)), c.json);
    EXPECT_EQ(json::serialize(json::value_from(c.options)), c.json);
    const JobOptions read = jobOptionsFromJson(parse(c.json).as_object());
    EXPECT_EQ(read.bypass_queue, c.options.bypass_queue);
    EXPECT_EQ(read.discard_result_data, c.options.discard_result_data);
}

INSTANTIATE_TEST_SUITE_P(Cases, JobOptionsJson,
                         testing::Values(OptionsCase{"none", {false, false}, "{}"},
                                         OptionsCase{"bypass", {true, false}, R"({"bypass_queue":true})"},
                                         OptionsCase{"discard", {false, true}, R"({"discard_result_data":true})"},
                                         OptionsCase{"both", {true, true},
                                                     R"({"bypass_queue":true,"discard_result_data":true})"}),
                         CaseName());

// Only a JSON boolean true sets an option; the number 1 and the string "true" both read as false.
TEST(JobOptionsJson, ReadsAnythingButJsonTrueAsFalse)
{
    const JobOptions read = jobOptionsFromJson(parse(R"({"bypass_queue":1,"discard_result_data":"true"})").as_object());
    EXPECT_FALSE(read.bypass_queue);
    EXPECT_FALSE(read.discard_result_data);
}

struct RequestCase {
    const char* name;
    JobOptions options;
    const char* stopConditions;
    const char* jobMeta;
    const char* expected;
};

class JobRequest : public testing::TestWithParam<RequestCase> {};

// "do" comes first, then "job" with type, parameters, stop conditions and meta in that order. Each
// option is added at the top level only when it is true, and empty stop conditions and meta are
// still written. The scan rate 0.1 appears as 1E-1.
TEST_P(JobRequest, HasDoJobAndTheSetOptionsInThatOrder)
{
    const auto& c = GetParam();
    const json::object request =
        makeJobRequestObject("/job/start", "cv", parse(R"({"scan_rate":0.1})").as_object(),
                             parse(c.stopConditions).as_array(), parse(c.jobMeta).as_object(), c.options);
    EXPECT_EQ(json::serialize(request), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JobRequest,
    testing::Values(
        RequestCase{"empty_pieces_still_present", {false, false}, "[]", "{}",
                    R"({"do":"/job/start","job":{"type":"cv","parameters":{"scan_rate":1E-1},"stop_conditions":[],"job_meta":{}}})"},
        RequestCase{"both_options_at_the_top", {true, true}, R"([{"type":"max","parameters":{}}])", R"({"s":"A1"})",
                    R"({"do":"/job/start","job":{"type":"cv","parameters":{"scan_rate":1E-1},"stop_conditions":[{"type":"max","parameters":{}}],"job_meta":{"s":"A1"}},"bypass_queue":true,"discard_result_data":true})"},
        RequestCase{"discard_only", {false, true}, "[]", "{}",
                    R"({"do":"/job/start","job":{"type":"cv","parameters":{"scan_rate":1E-1},"stop_conditions":[],"job_meta":{}},"discard_result_data":true})"}),
    CaseName());

struct ComplexCase {
    const char* name;
    const char* json;
    std::complex<double> expected;
    boost::system::error_code raised;
};

class ComplexReader : public testing::TestWithParam<ComplexCase> {};

TEST_P(ComplexReader, TakesNumericRealAndImagOrRaises)
{
    const auto& c = GetParam();
    // raisedReading gives the conversion's error code, and the value is converted again only when
    // no error is expected.
    EXPECT_EQ(raisedReading<std::complex<double>>(c.json), c.raised);
    if (!c.raised) {
        EXPECT_EQ(json::value_to<std::complex<double>>(parse(c.json)), c.expected);
    }
}

// Member order does not matter and extra members are ignored. Integers are accepted as numbers. A
// string imag raises not_number, a missing member raises size_mismatch, and an array raises
// not_object.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComplexReader,
    testing::Values(ComplexCase{"floats", R"({"real":1.0,"imag":-2.5})", {1.0, -2.5}, {}},
                    ComplexCase{"exponent_counts_as_float", R"({"imag":2e0,"real":-0.5,"x":"y"})", {-0.5, 2.0}, {}},
                    ComplexCase{"integers", R"({"real":1,"imag":-2})", {1.0, -2.0}, {}},
                    ComplexCase{"string_imag", R"({"real":1.0,"imag":"0.5"})", {}, json::error::not_number},
                    ComplexCase{"imag_missing", R"({"real":1.0})", {}, json::error::size_mismatch},
                    ComplexCase{"not_object", R"([1.0,2.0])", {}, json::error::not_object}),
    CaseName());

TEST(ComplexReader, ConvertsEveryElementOfAList)
{
    // The element conversion also serves std::vector, converting each object in order.
    const auto values = json::value_to<std::vector<std::complex<double>>>(
        parse(R"([{"real":1.0,"imag":0.0},{"real":0.0,"imag":1.0}])"));
    EXPECT_EQ(values, (std::vector<std::complex<double>>{{1.0, 0.0}, {0.0, 1.0}}));
}

} // namespace jobinfo_json_test
