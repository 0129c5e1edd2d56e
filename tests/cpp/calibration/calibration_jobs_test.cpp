/*
 * Checks the calibration and mesh service jobs through parameterised gtest suites, each made of a
 * case struct, a TestWithParam fixture, a TEST_P body and an INSTANTIATE_TEST_SUITE_P list built
 * by small helpers in anonymous namespaces. The first two suites build every job kind and compare
 * its wire name, category, JSON parameters and XML parameter element with the case. The result
 * suites feed replies built by jobDone into processJobResult, an earlier reply first and then the
 * case's own. They then compare what the job holds with the case through unreadableResultOf and
 * the job's getters. Every test builds its own job, so no state passes between cases.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "jobparams/xmltext.hpp"
#include "ostrel_link_json/jobs/calibration/jobs/calibrationjobs.hpp"
#include "ostrel_link_json/jobs/jobparameterfactory.hpp"
#include "support/job_done.hpp"
#include "support/json_test_helpers.hpp"

namespace json = boost::json;
using JobDoneTest::jobDone;
using JobDoneTest::raisedBy;
using JobDoneTest::unreadableResultOf;
using JsonTest::parse;

namespace {

// Eight bytes that lead each service job's wire name; ServiceNamesCarryTheEightBytePrefix spells
// out the same bytes, so the two must change together.
const std::string servicePrefix = "\xF0\x9F\x9B\xA0\xEF\xB8\x8F/";

} // namespace

// One enum value and the text it must become, with a name for the gtest case title.
struct CalibrationTypeCase {
    const char* name;
    CalibrationTypesEnum type;
    const char* text;
};

class CalibrationTypeText : public testing::TestWithParam<CalibrationTypeCase> {};

// Checks both the free conversion and the "calibration_type" a CalibrateJob sends, so the job
// cannot use a mapping other than calibrationTypeToString.
TEST_P(CalibrationTypeText, IsWhatTheCalibrateJobSends)
{
    const auto& c = GetParam();
    EXPECT_EQ(calibrationTypeToString(c.type), c.text);
    // Only "calibration_type" is compared; the other fields just complete the parameter record.
    const CalibrateJob job(CalibrateParameters{c.type, "MAIN:1:POT", {1}, {"p"}});
    EXPECT_EQ(job.getParameterObject().at("calibration_type"), c.text);
}

namespace {

// Takes a raw integer so values outside the enumerators can be cast in too; typeCase("negative",
// -1, "dc") gives an enum holding -1.
CalibrationTypeCase typeCase(const char* name, std::int32_t value, const char* text)
{
    return {name, static_cast<CalibrationTypesEnum>(value), text};
}

} // namespace

// Values 0 to 21 each map to their own lower-case text, while 22, 99 and -1 lie outside that list
// and are expected to fall back to "dc", the same text as value 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationTypeText,
    testing::Values(typeCase("DUMP", 0, "dump"), typeCase("LOAD", 1, "load"), typeCase("DC", 2, "dc"),
                    typeCase("MAIN_SHUNTS_DC", 3, "main_shunts_dc"),
                    typeCase("EXTERNAL_POTENTIOSTAT_DC", 4, "external_potentiostat_dc"),
                    typeCase("FILTER", 5, "filter"), typeCase("GAIN", 6, "gain"),
                    typeCase("KIR_FILTER", 7, "kir_filter"), typeCase("KIR_GAIN", 8, "kir_gain"),
                    typeCase("KIRO_FILTER", 9, "kiro_filter"), typeCase("KIRO_GAIN", 10, "kiro_gain"),
                    typeCase("KIRO_DC_GAIN", 11, "kiro_dc_gain"), typeCase("VOLTAGE_RANGE", 12, "voltage_range"),
                    typeCase("SHUNT_OPEN", 13, "shunt_open"), typeCase("SHUNT_LOAD", 14, "shunt_load"),
                    typeCase("SHUNT_SHORT", 15, "shunt_short"), typeCase("SHUNT_REFERENCE", 16, "shunt_reference"),
                    typeCase("MAIN_VOLTAGE_RANGE", 17, "main_voltage_range"),
                    typeCase("MAIN_SHUNT_OPEN", 18, "main_shunt_open"),
                    typeCase("MAIN_SHUNT_LOAD", 19, "main_shunt_load"),
                    typeCase("MAIN_SHUNT_SHORT", 20, "main_shunt_short"),
                    typeCase("REFERENCE_ADC", 21, "reference_adc"), typeCase("first_beyond", 22, "dc"),
                    typeCase("far_beyond", 99, "dc"), typeCase("negative", -1, "dc")),
    CaseName());

// One job kind: a factory for fresh jobs, a writer for its parameter record, the wire name and
// category it must report, its JSON parameters as text and its expected XML element.
struct JobCase {
    const char* name;
    // Builds a new job on each call, so the test can compare two separate instances.
    std::function<std::unique_ptr<MeasurementJob>()> make;
    // Writes the job's parameter struct into the context.
    std::function<void(OXml::XmlWriteContext&)> writeParameters;
    // A std::string because the service names are built by concatenation with servicePrefix.
    std::string wireName;
    JobCategoryEnum category;
    // JSON text that is parsed and reserialised before comparing; spacing and line breaks do not
    // matter, but member order does, since boost::json objects keep insertion order on both sides.
    const char* parameters;
    // The <parameters> element the job info of such a job holds, or null for none.
    const char* xml;
};

class CalibrationJob : public testing::TestWithParam<JobCase> {};

// None of these job types is rebuilt from a job info: the job info of a run has no parameters.
TEST_P(CalibrationJob, NameCategoryParametersAndNoFactoryEntry)
{
    const auto& c = GetParam();
    const auto job = c.make();
    EXPECT_EQ(job->getJobName(), c.wireName);
    // Expects two separate jobs to return the same address from getJobName, so the name must be
    // shared by every job of the kind rather than stored per instance.
    EXPECT_EQ(&job->getJobName(), &c.make()->getJobName());
    EXPECT_EQ(job->getJobCategory(), c.category);
    EXPECT_EQ(job->getMetaDataObject(), json::object());
    EXPECT_EQ(job->getStopConditionArray(), json::array());
    EXPECT_EQ(json::serialize(job->getParameterObject()), json::serialize(parse(c.parameters)));
    // find must give nullptr for every wire name here, the prefixed service names included.
    EXPECT_EQ(JobParameterFactory::getInstance().find(c.wireName), nullptr);

    // A reply with no result is enough to record the job info: its id and type are taken over
    // while its parameters stay null.
    job->processJobResult(jobDone(*job, "job-1", std::nullopt));
    EXPECT_EQ(job->getLastJobInfo().job_id, "job-1");
    EXPECT_EQ(job->getLastJobInfo().type, c.wireName);
    EXPECT_EQ(job->getLastJobInfo().parameters, nullptr);
}

// Serialises the parameter record into a fresh tinyxml2 document and compares the element left in
// the context, as one-line text from compactText, with the case.
TEST_P(CalibrationJob, ParameterElement)
{
    const auto& c = GetParam();
    tinyxml2::XMLDocument document;
    OXml::XmlWriteContext context{document};
    c.writeParameters(context);
    // Service cases pass no xml, so their records must leave no element at all, not even an empty
    // <parameters/>.
    if (c.xml == nullptr) {
        EXPECT_EQ(context.element, nullptr);
    } else {
        // ASSERT stops the test before the dereference below when no element was written.
        ASSERT_NE(context.element, nullptr);
        EXPECT_EQ(compactText(*context.element), c.xml);
    }
}

namespace {

// Copies the job into both lambdas, so each call of make returns a new job built from that copy
// and writeParameters serialises the copy's parameter member; Job must therefore be copyable and
// expose a public parameter with serialize.
template <class Job>
JobCase jobCase(const char* name, const Job& job, std::string wireName, JobCategoryEnum category,
                const char* parameters, const char* xml = nullptr)
{
    return {name,
            [job] { return std::make_unique<Job>(job); },
            [job](OXml::XmlWriteContext& context) { job.parameter.serialize(context); },
            std::move(wireName),
            category,
            parameters,
            xml};
}

// A set-data record of type "spectra" with every value member filled; the expected JSON of its job
// holds only the spectra, with frequency 1e3 written as the key "1.000000000000000e+03".
SetCalibrationDataParameters spectraData()
{
    return {"kiro_filter", "KIRO:1:KIRO_U", {2}, "spectra", 7.5, {1.0}, {{1e3, {0.5, -0.25}}}, "unused"};
}

} // namespace

// The two calibrate cases show the job built from the enum or from free text, the text sent
// unchanged even when it names no type. Empty lists become [] in JSON and empty elements such as
// <paths_element/> in XML. Only calibrate has a plain wire name; the others carry servicePrefix,
// and cases without an xml argument expect no parameter element.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationJob,
    testing::Values(
        jobCase("calibrate_by_type",
                CalibrateJob(CalibrateParameters{CalibrationTypesEnum::KIRO_DC_GAIN, "KIRO:1", {3, 5}, {}}),
                "calibrate", JobCategoryEnum::AC,
                R"({"calibration_type":"kiro_dc_gain","calibration_path":"KIRO:1","indexes":[3,5],"paths":[]})",
                "<parameters><calibration_type>kiro_dc_gain</calibration_type>"
                "<calibration_path>KIRO:1</calibration_path>"
                "<indexes_element><index>3</index><index>5</index></indexes_element><paths_element/></parameters>"),
        jobCase("calibrate_by_text",
                CalibrateJob(CalibrateParametersString{"Not a type", "", {}, {"MAIN:1:POT:U", "KIR:1:KIR_U"}}),
                "calibrate", JobCategoryEnum::AC,
                R"({"calibration_type":"Not a type","calibration_path":"","indexes":[],
                    "paths":["MAIN:1:POT:U","KIR:1:KIR_U"]})",
                "<parameters><calibration_type>Not a type</calibration_type><calibration_path/><indexes_element/>"
                "<paths_element><path>MAIN:1:POT:U</path><path>KIR:1:KIR_U</path></paths_element></parameters>"),
        jobCase("set_calibration_data", SetCalibrationDataJob(spectraData()), servicePrefix + "set_calibration_data",
                JobCategoryEnum::AC,
                R"({"calibration_type":"kiro_filter","calibration_path":"KIRO:1:KIRO_U","indexes":[2],
                    "data":{"type":"spectra","value":{"1.000000000000000e+03":{"real":0.5,"imag":-0.25}}}})"),
        jobCase("get_calibration_data",
                GetCalibrationDataJob(GetCalibrationDataParameters{"gain", "MAIN:1:POT:I", {0, 4}}),
                servicePrefix + "get_calibration_data", JobCategoryEnum::OTHER,
                R"({"calibration_type":"gain","calibration_path":"MAIN:1:POT:I","indexes":[0,4]})"),
        jobCase("get_mesh_json_file", GetMeshJsonFileJob(), servicePrefix + "get_mesh_json_file",
                JobCategoryEnum::OTHER, "{}"),
        jobCase("set_mesh_json_file", SetMeshJsonFileJob(SetMeshJsonFileParameters{"4f2a"}),
                servicePrefix + "set_mesh_json_file", JobCategoryEnum::OTHER, R"({"resource_id":"4f2a"})"),
        jobCase("get_filter_usage_matrix", GetFilterUsageMatrixJob(GetFilterUsageMatrixParameters{"KIRO:1:KIRO_U"}),
                servicePrefix + "get_filter_usage_matrix", JobCategoryEnum::OTHER,
                R"({"kiro_path":"KIRO:1:KIRO_U"})")),
    CaseName());

// Sizes traced: the 8 prefix bytes plus the 20 characters of "get_calibration_data" give 28, and
// plus the 18 of "set_mesh_json_file" give 26.
TEST(CalibrationJob, ServiceNamesCarryTheEightBytePrefix)
{
    // Default parameters suffice because only the name is read.
    const std::string name = GetCalibrationDataJob(GetCalibrationDataParameters{}).getJobName();
    EXPECT_EQ(name.size(), 28u);
    EXPECT_EQ(name.substr(0, 8), "\xF0\x9F\x9B\xA0\xEF\xB8\x8F\x2F");
    EXPECT_EQ(SetMeshJsonFileJob(SetMeshJsonFileParameters{}).getJobName().size(), 26u);
}

// What a GetCalibrationDataJob holds: the kind and the value of each kind.
struct CalibrationItem {
    CalibrationDataTypeEnum type = CalibrationDataTypeEnum::UNDEFINED;
    // NaN marks "no float"; operator== treats two NaNs as equal, since NaN never compares equal to
    // itself.
    double floatData = std::nan("");
    std::vector<double> floatVector;
    CalibrationSpectra spectra;
    std::string text;

    // Reads all five getters whatever the kind, so each case also checks that the values of the
    // other kinds are empty or NaN.
    static CalibrationItem of(const GetCalibrationDataJob& job)
    {
        return {job.getCalibrationDataType(), job.getFloatData(), job.getFloatVectorData(), job.getSpectraData(),
                job.getStringData()};
    }

    bool operator==(const CalibrationItem& other) const
    {
        const bool sameFloat = floatData == other.floatData || (std::isnan(floatData) && std::isnan(other.floatData));
        return type == other.type && sameFloat && floatVector == other.floatVector && spectra == other.spectra &&
               text == other.text;
    }

    // gtest prints an item through this when an EXPECT_EQ fails; the vector and the spectra appear
    // only by their sizes.
    friend void PrintTo(const CalibrationItem& item, std::ostream* os)
    {
        *os << "type " << static_cast<int>(item.type) << ", float " << item.floatData << ", "
            << item.floatVector.size() << " floats, " << item.spectra.size() << " frequencies, text \"" << item.text
            << '"';
    }
};

struct CalibrationDataCase {
    const char* name;
    // The "result" of an earlier reply that the job holds, or none for a fresh job.
    std::optional<std::string> earlier;
    // The "result" of the reply, or none for a reply without one.
    std::optional<std::string> result;
    // What the job must hold after the second reply; {} means UNDEFINED with every value empty or
    // NaN.
    CalibrationItem expected;
    // Why the run cannot take its result (unreadableResultOf), "" when it can.
    std::string unreadable;
};

class CalibrationDataResult : public testing::TestWithParam<CalibrationDataCase> {};

// A result that cannot be read leaves the run without an item, and the
// finished job failed naming the member.
TEST_P(CalibrationDataResult, TakesTheItemOfItsKindOrNoneAndNamesWhatCannotBeRead)
{
    const auto& c = GetParam();
    GetCalibrationDataJob job(GetCalibrationDataParameters{"gain", "MAIN:1:POT:I", {0}});
    // A first reply "job-1" fills the job, so the case can show whether the second reply keeps,
    // replaces or clears that item.
    if (c.earlier) {
        job.processJobResult(jobDone(job, "job-1", c.earlier));
    }
    // processJobResult must not throw even for an unreadable result; the reason is reported
    // through unreadableResultOf instead, and the job id still moves to job-2.
    EXPECT_EQ(raisedBy([&] { job.processJobResult(jobDone(job, "job-2", c.result)); }), "");
    EXPECT_EQ(job.getLastJobInfo().job_id, "job-2");
    EXPECT_EQ(unreadableResultOf(job), c.unreadable);
    EXPECT_EQ(CalibrationItem::of(job), c.expected);
    // wasDataLost is expected to be true exactly when the reply could not be read.
    EXPECT_EQ(job.wasDataLost(), !c.unreadable.empty());
}

namespace {

// The earlier reply the kept and unreadable cases start from; keptString is the item it yields.
const char* const earlierString = R"({"data":{"type":"string","value":"kept"}})";
const CalibrationItem keptString{CalibrationDataTypeEnum::STRING, std::nan(""), {}, {}, "kept"};

// A FLOAT item whose other values are empty and NaN, as the getters report them.
CalibrationItem floatItem(double value)
{
    return {CalibrationDataTypeEnum::FLOAT, value, {}, {}, ""};
}

// A reply that delivers no item: the earlier one stays where no run began afresh.
CalibrationDataCase kept(const char* name, std::optional<std::string> result)
{
    return {name, earlierString, std::move(result), keptString, ""};
}

// A reply whose item cannot be read: the run has none.
CalibrationDataCase unreadable(const char* name, std::string result, std::string why)
{
    // {} expected: unlike the kept cases, the earlier string is cleared too.
    return {name, earlierString, std::move(result), {}, std::move(why)};
}

// Reason prefixes, one per nesting level; value + "not a number" gives "result" member "data"
// member "value" cannot be read: not a number.
const std::string item = R"("result" member "data" )";
const std::string value = item + R"(member "value" cannot be read: )";

} // namespace

// Integers are accepted as floats. Spectra keys are read as numbers, so "1e3" and
// "1.000000000000000e+03" name one frequency and the later member, real 2.0, wins. A new kind
// clears the values of the earlier one. Kinds match only in exact lower case, so "Float", "FLOAT",
// "" and unknown names give no item, as does a null value. "type_alone" lacks "value" yet is kept,
// while "no_value" with a known kind is unreadable: the value is checked only for known kinds.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationDataResult,
    testing::Values(
        CalibrationDataCase{"fresh_job", std::nullopt, std::nullopt, {}, ""},
        CalibrationDataCase{"float", std::nullopt, R"({"data":{"type":"float","value":1.5}})", floatItem(1.5), ""},
        CalibrationDataCase{"float_from_integer", std::nullopt, R"({"data":{"type":"float","value":-3}})",
                            floatItem(-3.0), ""},
        CalibrationDataCase{"float_vector",
                            std::nullopt,
                            R"({"data":{"type":"float_vector","value":[1.0,2,-0.5]}})",
                            {CalibrationDataTypeEnum::FLOAT_VECTOR, std::nan(""), {1.0, 2.0, -0.5}, {}, ""},
                            ""},
        CalibrationDataCase{"spectra",
                            std::nullopt,
                            R"({"data":{"type":"spectra","value":{"1.000000000000000e+03":{"real":1.0,"imag":0.5},
                                                                 "1e3":{"real":2.0,"imag":0.0},
                                                                 "5.000000000000000e-01":{"real":0.0,"imag":-1.0}}}})",
                            {CalibrationDataTypeEnum::SPECTRA, std::nan(""), {}, {{0.5, {0, -1}}, {1e3, {2, 0}}}, ""},
                            ""},
        CalibrationDataCase{"spectra_of_integers", std::nullopt,
                            R"({"data":{"type":"spectra","value":{"1000":{"real":1,"imag":0}}}})",
                            {CalibrationDataTypeEnum::SPECTRA, std::nan(""), {}, {{1e3, {1, 0}}}, ""}, ""},
        CalibrationDataCase{"string", std::nullopt, R"({"data":{"type":"string","value":"v1"}})",
                            {CalibrationDataTypeEnum::STRING, std::nan(""), {}, {}, "v1"}, ""},
        CalibrationDataCase{"a_new_kind_replaces_the_other_values",
                            R"({"data":{"type":"float","value":0.25}})",
                            R"({"data":{"type":"string","value":"v1"}})",
                            {CalibrationDataTypeEnum::STRING, std::nan(""), {}, {}, "v1"},
                            ""},
        kept("no_data", "{}"), kept("no_result", std::nullopt), kept("null_result", "null"),
        // An item of a kind this side does not know, as the library writes one (the type alone), and a null
        // value are none.
        kept("unknown_type", R"({"data":{"type":"bytes","value":"AAE="}})"),
        kept("type_in_capitals", R"({"data":{"type":"Float","value":1.0}})"),
        kept("type_alone", R"({"data":{"type":""}})"), kept("unknown_type_of_null", R"({"data":{"type":"FLOAT","value":null}})"),
        kept("null_value", R"({"data":{"type":"float","value":null}})"),
        kept("null_spectra", R"({"data":{"type":"spectra","value":null}})"),
        unreadable("bool_value", R"({"data":{"type":"float","value":true}})", value + "not a number"),
        unreadable("no_value", R"({"data":{"type":"float"}})", item + R"(member "value" is missing)"),
        unreadable("type_not_text", R"({"data":{"type":1,"value":1.0}})",
                   item + R"(member "type" cannot be read: value is not a string)"),
        unreadable("no_type", R"({"data":{"value":1.0}})", item + R"(member "type" is missing)"),
        unreadable("data_not_object", R"({"data":[1.0]})", item + "is not an object"),
        unreadable("result_not_object", "[]", R"("result" is not an object)"),
        unreadable("float_from_text", R"({"data":{"type":"float","value":"abc"}})", value + "not a number"),
        unreadable("float_vector_of_text", R"({"data":{"type":"float_vector","value":[1.0,"2"]}})",
                   value + "not a number"),
        unreadable("float_vector_not_array", R"({"data":{"type":"float_vector","value":1.0}})",
                   value + "value is not an array"),
        unreadable("string_from_number", R"({"data":{"type":"string","value":5}})", value + "value is not a string"),
        unreadable("spectra_not_object", R"({"data":{"type":"spectra","value":[]}})", value + "value is not an object"),
        unreadable("spectra_key_not_a_number", R"({"data":{"type":"spectra","value":{"abc":{"real":1.0,"imag":0.0}}}})",
                   value + "invalid stod argument"),
        unreadable("spectra_key_out_of_range",
                   R"({"data":{"type":"spectra","value":{"1e999":{"real":1.0,"imag":0.0}}}})",
                   value + "stod argument out of range")),
    CaseName());

struct MeshCase {
    const char* name;
    std::optional<std::string> result;
    // Bytes the job must hold after the second reply, or none for an unreadable one.
    std::optional<std::vector<std::uint8_t>> bytes;
    // Why the run cannot take its result (unreadableResultOf), "" when it can.
    const char* unreadable;
};

class MeshFileResult : public testing::TestWithParam<MeshCase> {};

// The job holds the bytes of an earlier file first; a reply without a result
// leaves them, one that cannot be read leaves none.
TEST_P(MeshFileResult, DecodesTheContentOrNamesWhatCannotBeRead)
{
    const auto& c = GetParam();
    GetMeshJsonFileJob job;
    // A fresh job holds no bytes; the first reply then stores the two bytes of earlierMesh, which
    // the ASSERT checks before the case's reply runs.
    EXPECT_EQ(job.getJobResult(), std::vector<std::uint8_t>{});
    job.processJobResult(jobDone(job, "job-1", R"({"file":{"content":"e30="}})"));
    ASSERT_EQ(job.getJobResult(), (std::vector<std::uint8_t>{'{', '}'}));
    EXPECT_EQ(raisedBy([&] { job.processJobResult(jobDone(job, "job-2", c.result)); }), "");
    EXPECT_EQ(job.getLastJobInfo().job_id, "job-2");
    EXPECT_EQ(unreadableResultOf(job), c.unreadable);
    EXPECT_EQ(job.getJobResult(), c.bytes);
}

namespace {

// Must equal what the first reply in the test body stores.
const std::vector<std::uint8_t> earlierMesh{'{', '}'};

} // namespace

// The file's "name" member is ignored and padding is optional; space_inside expects only the bytes
// before the space. A missing result keeps the earlier bytes, while any reply that cannot be read
// leaves none.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeshFileResult,
    testing::Values(
        MeshCase{"padded", R"({"file":{"name":"mesh.json","content":"QUJDREU="}})",
                 std::vector<std::uint8_t>{'A', 'B', 'C', 'D', 'E'}, ""},
        MeshCase{"unpadded", R"({"file":{"content":"QUJDREU"}})", std::vector<std::uint8_t>{'A', 'B', 'C', 'D', 'E'},
                 ""},
        MeshCase{"space_inside", R"({"file":{"content":"QUJD REU="}})", std::vector<std::uint8_t>{'A', 'B', 'C'}, ""},
        MeshCase{"empty_content", R"({"file":{"content":""}})", std::vector<std::uint8_t>{}, ""},
        MeshCase{"no_result", std::nullopt, earlierMesh, ""},
        MeshCase{"result_not_object", R"("QUJD")", std::nullopt, R"("result" is not an object)"},
        MeshCase{"no_file", "{}", std::nullopt, R"("result" member "file" is missing)"},
        MeshCase{"file_not_object", R"({"file":"QUJD"})", std::nullopt, R"("result" member "file" is not an object)"},
        MeshCase{"no_content", R"({"file":{"name":"mesh.json"}})", std::nullopt,
                 R"("result" member "file" member "content" is missing)"},
        MeshCase{"content_not_text", R"({"file":{"content":[65]}})", std::nullopt,
                 R"("result" member "file" member "content" cannot be read: value is not a string)"}),
    CaseName());

struct MatrixCase {
    const char* name;
    std::optional<std::string> result;
    // The pairs the job must hold afterwards, or none for an unreadable reply.
    std::optional<FilterUsageMatrix> matrix;
    // Why the run cannot take its result (unreadableResultOf), "" when it can.
    const char* unreadable;
};

class FilterUsageMatrixResult : public testing::TestWithParam<MatrixCase> {};

TEST_P(FilterUsageMatrixResult, ReadsPairsOfUnsignedIntegersOrNamesWhatCannotBeRead)
{
    const auto& c = GetParam();
    GetFilterUsageMatrixJob job(GetFilterUsageMatrixParameters{"KIRO:1:KIRO_U"});
    EXPECT_EQ(job.getJobResult(), FilterUsageMatrix{});
    // This first reply stores earlierMatrix, the single pair {9, 9}.
    job.processJobResult(jobDone(job, "job-1", R"({"matrix":[[9,9]]})"));
    EXPECT_EQ(raisedBy([&] { job.processJobResult(jobDone(job, "job-2", c.result)); }), "");
    EXPECT_EQ(unreadableResultOf(job), c.unreadable);
    EXPECT_EQ(job.getJobResult(), c.matrix);
}

namespace {

const FilterUsageMatrix earlierMatrix{{{9, 9}}};
// Reason for a pair with other than two numbers; the message after the colon is boost::json's text
// for a size mismatch.
const char* const matrixSize = R"("result" member "matrix" cannot be read: source composite size does not match target size)";

} // namespace

// Each pair must be exactly two non-negative integers. The largest index is 18446744073709551615,
// the top of a 64-bit unsigned value, and negative or fractional numbers fail as "not exact".
// Extra members beside "matrix", such as kiro_path in "empty", are ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterUsageMatrixResult,
    testing::Values(
        MatrixCase{"two_pairs", R"({"matrix":[[1,2],[3,4]]})", FilterUsageMatrix{{{1, 2}, {3, 4}}}, ""},
        MatrixCase{"largest_index", R"({"matrix":[[0,18446744073709551615]]})",
                   FilterUsageMatrix{{{0, 18446744073709551615u}}}, ""},
        MatrixCase{"empty", R"({"matrix":[],"kiro_path":"KIRO:1:KIRO_U"})", FilterUsageMatrix{}, ""},
        MatrixCase{"no_result", std::nullopt, earlierMatrix, ""},
        MatrixCase{"three_element_pair", R"({"matrix":[[1,2,3]]})", std::nullopt, matrixSize},
        MatrixCase{"one_element_pair", R"({"matrix":[[1,2],[3]]})", std::nullopt, matrixSize},
        MatrixCase{"negative_index", R"({"matrix":[[-1,2]]})", std::nullopt,
                   R"("result" member "matrix" cannot be read: not exact)"},
        MatrixCase{"fraction", R"({"matrix":[[1.5,2]]})", std::nullopt,
                   R"("result" member "matrix" cannot be read: not exact)"},
        MatrixCase{"pair_not_array", R"({"matrix":[{"a":1,"b":2}]})", std::nullopt,
                   R"("result" member "matrix" cannot be read: value is not an array)"},
        MatrixCase{"no_matrix", "{}", std::nullopt, R"("result" member "matrix" is missing)"}),
    CaseName());
