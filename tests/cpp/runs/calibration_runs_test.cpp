/*
 * Runs the calibration service jobs against a connected simulator and checks both what they send
 * and what they read back. Each test builds a Connected fixture, runs jobs with runWithin, then
 * looks at the simulator through call() and at the job through its getters. Runs on one fixture
 * get ids from job-0001 upward, so a second run is job-0002. unreadableRun covers runs whose
 * result the job cannot take: the run must not throw, and its error must be the one recorded in
 * the job information. The tables cover calibrate requests, set-then-get of each item kind, odd
 * stored items, mesh file encodings and the filter usage matrix.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "json_common/protocol/base64.hpp"
#include "link/link_fixture.hpp"
#include "ostrel_link_json/jobs/calibration/jobs/calibrationjobs.hpp"
#include "run_fixture.hpp"
#include "support/job_done.hpp"

namespace json = boost::json;
using LinkTest::object;
using RunTest::Connected;
using RunTest::runWithin;

namespace {

const std::string servicePrefix = "\xF0\x9F\x9B\xA0\xEF\xB8\x8F/";

// Checks the job's last snapshot: status FINISHED and the expected job id.
void expectFinished(const MeasurementJob& job, const char* jobId)
{
    const auto info = job.getLastJobInfoSnapshot();
    EXPECT_EQ(info.status, JobStatusEnum::FINISHED);
    EXPECT_EQ(info.job_id, jobId);
}

// Runs the job, which must raise nothing: why its run could not take its
// result (JobDoneTest::unreadableResultOf), which is then the run's error and
// the job's, its id `jobId`; empty for a run that finished.
std::string unreadableRun(OstrelLink& link, MeasurementJob& job, const char* jobId)
{
    ErrorObject error;
    // raisedBy gives "" when the call throws nothing. An unreadable result must come back as an
    // error, never as an exception.
    EXPECT_EQ(JobDoneTest::raisedBy([&] { error = runWithin(link, job); }), "");
    const std::string why = JobDoneTest::unreadableResultOf(job);
    // No reason means the run must have finished cleanly. Otherwise the error the run returned
    // must be the one in the job information, with the RUNTIME_ERROR detail.
    if (why.empty()) {
        EXPECT_EQ(error, ErrorObject{});
        expectFinished(job, jobId);
    } else {
        const auto info = job.getLastJobInfoSnapshot();
        EXPECT_EQ(error, info.error);
        EXPECT_EQ(info.job_id, jobId);
        EXPECT_EQ(info.status_detail, JobStatusDetailEnum::RUNTIME_ERROR);
    }
    return why;
}

} // namespace

// `make` builds the job, because CalibrateJob is built from two parameter types. `parameters` is
// the JSON expected both in the start request and in the simulator's calibration record.
struct CalibrateCase {
    const char* name;
    std::function<CalibrateJob()> make;
    const char* parameters;
};

class CalibrateRun : public testing::TestWithParam<CalibrateCase> {};

// The workstation records the calibration with the parameters it received.
TEST_P(CalibrateRun, SendsTheCalibrationTypeText)
{
    const auto& c = GetParam();
    Connected connected;
    auto job = c.make();
    EXPECT_EQ(runWithin(connected.link, job), ErrorObject{});
    expectFinished(job, "job-0001");

    const auto started = RunTest::lastStartedJob(connected.simulator);
    EXPECT_EQ(started.at("type"), "calibrate");
    // Compared as serialized text, so member order and number format must match, not only the
    // values.
    EXPECT_EQ(json::serialize(started.at("parameters")), json::serialize(object(c.parameters)));
    // The simulator holds exactly one calibration record, equal to the parameters sent.
    EXPECT_EQ(connected.simulator.call("calibrations").at("calibrations"), json::array{object(c.parameters)});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrateRun,
    testing::Values(
        CalibrateCase{"by_enumeration",
                      [] {
                          // The enum MAIN_SHUNT_LOAD goes out as the text "main_shunt_load". The
                          // string form sends its text unchanged, and empty indexes or paths are
                          // still sent as [].
                          return CalibrateJob(
                              CalibrateParameters{CalibrationTypesEnum::MAIN_SHUNT_LOAD, "MAIN:1:POT", {0, 2}, {}});
                      },
                      R"({"calibration_type":"main_shunt_load","calibration_path":"MAIN:1:POT","indexes":[0,2],
                          "paths":[]})"},
        CalibrateCase{"by_text",
                      [] {
                          return CalibrateJob(CalibrateParametersString{"kiro_gain_v2", "KIRO:1", {},
                                                                        {"KIRO:1:KIRO_U", "KIRO:1:KIRO_I"}});
                      },
                      R"({"calibration_type":"kiro_gain_v2","calibration_path":"KIRO:1","indexes":[],
                          "paths":["KIRO:1:KIRO_U","KIRO:1:KIRO_I"]})"}),
    CaseName());

// One row: an item to set, the record the simulator must then hold, and checks on the get job that
// reads it back.
struct CalibrationDataCase {
    const char* name;
    SetCalibrationDataParameters item;
    // The item as the workstation lists it (spectra as [frequency, real, imag]).
    const char* stored;
    std::function<void(const GetCalibrationDataJob&)> check;
};

class CalibrationDataRun : public testing::TestWithParam<CalibrationDataCase> {};

// Set stores the item under its type, path and indexes; get of the same key reads it back.
TEST_P(CalibrationDataRun, SetThenGetGivesTheItemBack)
{
    const auto& c = GetParam();
    Connected connected;
    // The set runs first on the fixture, so it is job-0001. The stored record keeps only the value
    // of the item's own "type".
    SetCalibrationDataJob set(c.item);
    EXPECT_EQ(runWithin(connected.link, set), ErrorObject{});
    expectFinished(set, "job-0001");
    EXPECT_EQ(connected.simulator.call("calibration_items").at("items"), json::array{object(c.stored)});

    // The same calibration type, path and indexes as the set, so the get, job-0002, must find the
    // item.
    GetCalibrationDataJob get(GetCalibrationDataParameters{c.item.calibration_type, c.item.calibration_path,
                                                           c.item.indexes});
    EXPECT_EQ(runWithin(connected.link, get), ErrorObject{});
    expectFinished(get, "job-0002");
    c.check(get);

    // Another key holds nothing, and the job keeps what it read.
    GetCalibrationDataJob other(GetCalibrationDataParameters{c.item.calibration_type, c.item.calibration_path, {99}});
    // A key with no item still runs without error; an absent item is not a failure.
    EXPECT_EQ(runWithin(connected.link, other), ErrorObject{});
    EXPECT_EQ(other.getCalibrationDataType(), CalibrationDataTypeEnum::UNDEFINED);
}

namespace {

SetCalibrationDataParameters item(const char* dataType)
{
    // One item carrying a value of every kind; dataType picks which value is stored. The spectra
    // are given out of frequency order (1e5, 0.1, 1000), and the "spectra" row expects them stored
    // ascending.
    return {"kiro_filter", "KIRO:1:KIRO_U", {1, 2}, dataType, -0.125, {1.5, -2.0, 1e-300},
            {{1e5, {0.5, -0.25}}, {0.1, {1.0, 0.0}}, {1000.0, {-3.0, 2.0}}}, "calibrated 2024"};
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Kinds, CalibrationDataRun,
    testing::Values(
        CalibrationDataCase{"float", item("float"),
                            R"({"calibration_type":"kiro_filter","calibration_path":"KIRO:1:KIRO_U","indexes":[1,2],
                                "type":"float","value":-0.125})",
                            [](const GetCalibrationDataJob& job) {
                                EXPECT_EQ(job.getCalibrationDataType(), CalibrationDataTypeEnum::FLOAT);
                                // The float value comes back exactly; the string getter is empty
                                // because no string item is held.
                                EXPECT_EQ(job.getFloatData(), -0.125);
                                EXPECT_TRUE(job.getStringData().empty());
                            }},
        CalibrationDataCase{"float_vector", item("float_vector"),
                            R"({"calibration_type":"kiro_filter","calibration_path":"KIRO:1:KIRO_U","indexes":[1,2],
                                "type":"float_vector","value":[1.5,-2.0,1e-300]})",
                            [](const GetCalibrationDataJob& job) {
                                EXPECT_EQ(job.getCalibrationDataType(), CalibrationDataTypeEnum::FLOAT_VECTOR);
                                // Doubles are compared exactly, so 1e-300 must pass through JSON
                                // unchanged.
                                EXPECT_EQ(job.getFloatVectorData(), (std::vector<double>{1.5, -2.0, 1e-300}));
                                // The float getter gives NaN when the item held is not a float.
                                EXPECT_TRUE(std::isnan(job.getFloatData()));
                            }},
        CalibrationDataCase{"spectra", item("spectra"),
                            R"({"calibration_type":"kiro_filter","calibration_path":"KIRO:1:KIRO_U","indexes":[1,2],
                                "type":"spectra","value":[[0.1,1.0,0.0],[1000.0,-3.0,2.0],[1e5,0.5,-0.25]]})",
                            [](const GetCalibrationDataJob& job) {
                                EXPECT_EQ(job.getCalibrationDataType(), CalibrationDataTypeEnum::SPECTRA);
                                // Read back, the spectra must equal the item's own spectra.
                                EXPECT_EQ(job.getSpectraData(), item("spectra").spectra_data);
                            }},
        CalibrationDataCase{"string", item("string"),
                            R"({"calibration_type":"kiro_filter","calibration_path":"KIRO:1:KIRO_U","indexes":[1,2],
                                "type":"string","value":"calibrated 2024"})",
                            [](const GetCalibrationDataJob& job) {
                                EXPECT_EQ(job.getCalibrationDataType(), CalibrationDataTypeEnum::STRING);
                                EXPECT_EQ(job.getStringData(), "calibrated 2024");
                            }}),
    CaseName());

// One row: the "data" the simulator answers the second run with, the reason expected for an
// unreadable run, and the kind and spectra the job must hold afterwards.
struct StoredItemCase {
    const char* name;
    // The "data" the workstation answers with.
    const char* data;
    // Why the run cannot read it ("" when it can).
    const char* unreadable;
    // The item's kind afterwards; UNDEFINED for none.
    CalibrationDataTypeEnum type;
    CalibrationSpectra spectra;
};

class StoredItemRun : public testing::TestWithParam<StoredItemCase> {};

// The job first holds a string item; a reply it cannot read fails the run,
// after the job information was taken, and leaves no item, never the earlier
// run's.
TEST_P(StoredItemRun, ReadsOrFailsAndKeepsNothingOfTheEarlierItem)
{
    const auto& c = GetParam();
    Connected connected;
    const GetCalibrationDataParameters key{"filter", "KIR:1:KIR_U", {3}};
    // The first stored item is the string "first", so the job holds a string item before the run
    // under test.
    json::object stored{{"calibration_type", key.calibration_type},
                        {"calibration_path", key.calibration_path},
                        {"indexes", json::array{3}},
                        {"data", object(R"({"type":"string","value":"first"})")}};
    connected.simulator.call("calibration_data", stored);
    GetCalibrationDataJob job(key);
    ASSERT_EQ(runWithin(connected.link, job), ErrorObject{});

    // Only "data" changes under the same key, so the second run, job-0002, reads the row's data.
    stored["data"] = object(c.data);
    connected.simulator.call("calibration_data", stored);
    EXPECT_EQ(unreadableRun(connected.link, job, "job-0002"), c.unreadable);
    EXPECT_EQ(job.getCalibrationDataType(), c.type);
    // In every row, data counts as lost exactly when the job ends with no item kind.
    EXPECT_EQ(job.wasDataLost(), c.type == CalibrationDataTypeEnum::UNDEFINED);
    // Empty in every row: the earlier "first" never survives, whether or not the new reply can be
    // read.
    EXPECT_EQ(job.getStringData(), "");
    EXPECT_EQ(job.getSpectraData(), c.spectra);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredItemRun,
    testing::Values(
        StoredItemCase{"value_of_the_wrong_kind", R"({"type":"float","value":"1.5"})",
                       R"("result" member "data" member "value" cannot be read: not a number)",
                       CalibrationDataTypeEnum::UNDEFINED, {}},
        StoredItemCase{"null_value", R"({"type":"spectra","value":null})", "", CalibrationDataTypeEnum::UNDEFINED, {}},
        StoredItemCase{"unknown_type", R"({"type":"complex","value":{"real":1.0,"imag":0.0}})", "",
                       CalibrationDataTypeEnum::UNDEFINED, {}},
        StoredItemCase{"one_frequency_twice", R"({"type":"spectra","value":{"1e3":{"real":1.0,"imag":0.0},
                                                                          "1000":{"real":2.0,"imag":0.0}}})",
                       "", CalibrationDataTypeEnum::SPECTRA, {{1000.0, {2.0, 0.0}}}},
        StoredItemCase{"key_not_a_number", R"({"type":"spectra","value":{"1000":{"real":1.0,"imag":0.0},
                                                                       "DC":{"real":2.0,"imag":0.0}}})",
                       R"("result" member "data" member "value" cannot be read: invalid stod argument)",
                       CalibrationDataTypeEnum::UNDEFINED, {}}),
    CaseName());

// `shape` is sent with the file to the simulator's "mesh_file" call and controls its encoding:
// "padded", "space_after" or "omit".
struct MeshCase {
    const char* name;
    json::object shape;
    // How many of the file's bytes arrive; -1 for none.
    int decoded;
    // Why the run cannot read the file ("" when it can).
    const char* unreadable;
};

class MeshFileRun : public testing::TestWithParam<MeshCase> {};

// The mesh file holds every byte value and a length that leaves a final group
// of two characters.
TEST_P(MeshFileRun, DecodesTheContentTheWorkstationSends)
{
    const auto& c = GetParam();
    std::string file;
    // 256 bytes, each value 0 to 255 once. 256 = 3 × 85 + 1, so the last group holds one byte and
    // encodes as two characters, followed by "==" when padded.
    for (int i = 0; i < 256; ++i) {
        file.push_back(static_cast<char>(i));
    }
    Connected connected;
    auto shape = c.shape;
    shape["data"] = Base64::encode(file);
    const auto content = connected.simulator.call("mesh_file", shape).at("content").as_string();
    // Confirms the simulator honoured the shape: content ends in "==" unless the row gives
    // "padded".
    EXPECT_EQ(content.ends_with("=="), !c.shape.contains("padded"));

    GetMeshJsonFileJob job;
    EXPECT_EQ(unreadableRun(connected.link, job, "job-0001"), c.unreadable);
    // A negative count means the job has no result at all, rather than an empty byte vector.
    if (c.decoded < 0) {
        EXPECT_EQ(job.getJobResult(), std::nullopt);
    } else {
        EXPECT_EQ(job.getJobResult(), std::vector<std::uint8_t>(file.begin(), file.begin() + c.decoded));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MeshFileRun,
    testing::Values(MeshCase{"padded", {}, 256, ""}, MeshCase{"unpadded", {{"padded", false}}, 256, ""},
                    MeshCase{"space_inside", {{"space_after", 8}}, 6, ""},
                    MeshCase{"no_file", {{"omit", "file"}}, -1, R"("result" member "file" is missing)"},
                    MeshCase{"no_content", {{"omit", "content"}}, -1,
                             R"("result" member "file" member "content" is missing)"}),
    CaseName());

// A stored CALIB_MESH resource becomes the mesh file.
TEST(MeshFileRun, SetReplacesTheFileWithAStoredResource)
{
    Connected connected;
    // The file holds non-ASCII bytes, and the get must return it byte for byte.
    const std::string file = R"({"mesh":{"points":[[0.0,1.5],[2.0,-1.0]],"name":"Kalibrierung \xC3\xBC"}})";
    // The resource is stored first. Its returned id is what the set job is told to use.
    const auto resource = connected.simulator.call(
        "resource_put", {{"type", "CALIB_MESH"}, {"name", "mesh.json"}, {"data", Base64::encode(file)}});
    const std::string resourceId(resource.at("resource").at("resource_id").as_string());
    SetMeshJsonFileJob set(SetMeshJsonFileParameters{resourceId});
    EXPECT_EQ(runWithin(connected.link, set), ErrorObject{});
    expectFinished(set, "job-0001");

    GetMeshJsonFileJob get;
    EXPECT_EQ(runWithin(connected.link, get), ErrorObject{});
    EXPECT_EQ(get.getJobResult(), std::vector<std::uint8_t>(file.begin(), file.end()));
}

TEST(FilterUsageMatrixRun, ReadsTheMatrixOrFailsForAPairOfThree)
{
    Connected connected;
    GetFilterUsageMatrixJob job(GetFilterUsageMatrixParameters{"KIRO:1:KIRO_U"});
    EXPECT_EQ(runWithin(connected.link, job), ErrorObject{});
    EXPECT_EQ(RunTest::lastStartedJob(connected.simulator).at("parameters"),
              object(R"({"kiro_path":"KIRO:1:KIRO_U"})"));
    // The simulator's matrix before any change: three pairs.
    const FilterUsageMatrix expected{{{0, 1}, {1, 3}, {2, 3}}};
    EXPECT_EQ(job.getJobResult(), expected);

    // The simulator is told to answer with a second row of three entries, which cannot be read as
    // a pair. The run on the same job is job-0002.
    connected.simulator.call("filter_usage_matrix",
                             {{"matrix", json::array{json::array{0, 1}, json::array{1, 2, 3}}}});
    EXPECT_EQ(unreadableRun(connected.link, job, "job-0002"),
              R"("result" member "matrix" cannot be read: source composite size does not match target size)");
    // The unreadable run has no result, never the earlier run's.
    EXPECT_EQ(job.getJobResult(), std::nullopt);
}

// Each service job's type is the 8-byte prefix and its name, byte for byte.
TEST(ServiceJobRun, TypesCarryThePrefix)
{
    Connected connected;
    SetCalibrationDataJob setData(SetCalibrationDataParameters{"gain", "MAIN:1:POT:U", {0}, "float", 1.0, {}, {}, ""});
    GetCalibrationDataJob getData(GetCalibrationDataParameters{"gain", "MAIN:1:POT:U", {0}});
    GetMeshJsonFileJob getMesh;
    SetMeshJsonFileJob setMesh(SetMeshJsonFileParameters{"unknown"});
    GetFilterUsageMatrixJob matrix(GetFilterUsageMatrixParameters{"KIRO:1:KIRO_U"});
    // All five jobs run on one fixture, so exactly five start requests are taken below, in run
    // order.
    for (AbstractMeasurementJob* job : std::vector<AbstractMeasurementJob*>{&setData, &getData, &getMesh, &setMesh,
                                                                            &matrix}) {
        EXPECT_EQ(runWithin(connected.link, *job), ErrorObject{});
    }
    std::vector<std::string> types;
    for (const auto& request : LinkTest::requestsTo(connected.simulator, "/job/start", 5)) {
        const std::string type(request.at("job").at("type").as_string());
        // Each type must start with the same 8 bytes, and the rest must be the job's own name.
        EXPECT_EQ(type.substr(0, 8), "\xF0\x9F\x9B\xA0\xEF\xB8\x8F\x2F");
        types.push_back(type.substr(8));
    }
    EXPECT_EQ(types, (std::vector<std::string>{"set_calibration_data", "get_calibration_data", "get_mesh_json_file",
                                               "set_mesh_json_file", "get_filter_usage_matrix"}));
    // The get read the float 1.0 that setData stored under the same type, path and indexes.
    EXPECT_EQ(getData.getFloatData(), 1.0);
}
