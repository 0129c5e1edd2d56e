/*
 * Tests MevImporter on .mev bytes, which are JSON metadata, a NUL byte, then a binary payload. The
 * helpers build these bytes from one DC and one impedance (AC) base whose members `with` changes
 * one at a time, and parameterized suites check the outcomes: the error code and message parameter
 * of refused inputs, the decoded rows of accepted ones, and what the importer writes to standard
 * error about job information it takes only in part. Further tests cover precise number reading,
 * file errors and allocation bounds. WorkstationSimulator-written snapshots show that the
 * simulator's encoding and this decoder agree; each simulator fixture creates one simulator per
 * suite and deletes it after the suite's last case.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <bit>
#include <fstream>
#include <limits>
#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/allocation_probe.hpp"
#include "support/other_programs_jobs.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_json.hpp"
#include "ostrel_link_json/jobs/common/stopcondition.hpp"
#include "json_common/protocol/base64.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/datasets/eisdataset.hpp"
#include "ostrel_link_json/mev/mevimporter.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "payload_builder.hpp"
#include "support/simulated_measurement.hpp"
#include "support/error_object_print.hpp"
#include "support/temporary_directory.hpp"
#include "support/workstation_simulator.hpp"

namespace json = boost::json;
using namespace DatasetTest;

namespace {

using ImportResult = std::expected<std::shared_ptr<DataSet>, ErrorObject>;

// Copies the builder's bytes into a std::string so they can be appended after the metadata and its
// NUL separator.
std::string bytesOf(const PayloadBuilder& payload)
{
    const auto view = payload.view();
    // The (pointer, size) constructor keeps the payload's 0x00 bytes; building from the pointer
    // alone would stop at the first of them.
    return std::string(reinterpret_cast<const char*>(view.data()), view.size());
}

// Two DC columns t and E over two rows; the 0.0 values put 0x00 bytes into the payload.
const std::string dcPayload = bytesOf(PayloadBuilder().add({0.0, 1.0, 0.0, -0.5}));

// DC base metadata: "size" 32 is the byte count of dcPayload, as the size_one_off case's message
// confirms, and job_info gives the job id "mev-1" that the zero_bytes_in_the_payload case checks.
json::object dcMetadata()
{
    // Parsed from text so the nesting is easy to read; as_object is valid because the literal is a
    // JSON object.
    return json::parse(R"({"size": 32, "workstation_info": {"protocol_version": 12}, "sub_type": "DATASET_DC",
        "header": {"job_data_header": {"measurement_type": "Ramp", "measurement_type_short": "RA",
                                       "columns": {"dimensions": ["t", "E"], "units": ["s", "V"]}},
                   "job_info": {"job_id": "mev-1", "status": "FINISHED"}}})")
        .as_object();
}

// Three meta columns over two rows and no waves.
json::object acMetadata()
{
    // The empty impedances, paths, async_paths and potentiostats lists leave the three meta
    // columns as the only columns, and number_of_rows sits in "header", not in job_data_header.
    return json::parse(R"({"workstation_info": {"protocol_version": 12}, "sub_type": "DATASET_AC",
        "header": {"job_data_header": {"measurement_type": "EIS", "measurement_type_short": "EIS",
                                       "meta": {"dimensions": ["frequency", "periods", "time"],
                                                "units": ["Hz", "", "s"]},
                                       "impedances": [], "paths": [], "async_paths": [], "potentiostats": []},
                   "number_of_rows": 2}})")
        .as_object();
}

// The payload is laid out column after column: frequencies 1000 and 100, periods 1 and 2, times 0
// and 0.5, which is what getFrequencies and getTimes are expected to return.
const std::string acPayload = bytesOf(PayloadBuilder().add({1000, 100, 1, 2, 0, 0.5}));

// Serialized JSON holds no raw NUL byte, so the appended '\0' is the first NUL in the result and
// the payload's own zero bytes all come after it.
std::string mev(const json::value& metadata, const std::string& payload)
{
    return json::serialize(metadata) + '\0' + payload;
}

// The metadata with the member at `path` (keys separated by ".") set to a JSON text, or removed when it is empty.
json::object with(json::object metadata, std::string_view path, std::string_view value)
{
    // The metadata is taken by value, so each call edits its own copy and the bases from
    // dcMetadata and acMetadata stay unchanged for the next case.
    json::object* target = &metadata;
    std::string_view key = path;
    // Walks each key before the last dot. For "header.job_data_header.columns" it steps into
    // "header", then "job_data_header", and leaves "columns" as the key to set; at and as_object
    // throw if a step is missing or not an object.
    while (key.find('.') != std::string_view::npos) {
        target = &target->at(key.substr(0, key.find('.'))).as_object();
        key = key.substr(key.find('.') + 1);
    }
    // An empty value removes the member, as in the no_size case; erasing a key that is absent
    // removes nothing.
    if (value.empty()) {
        target->erase(key);
    } else {
        (*target)[key] = json::parse(value);
    }
    return metadata;
}

} // namespace

// One refused input: the bytes to import, the expected error code and the expected first message
// parameter.
struct FailureCase {
    const char* name;
    std::string bytes;
    // Passed to the MevImporter constructor. The cases show that true lets a protocol version of
    // 13 or a missing workstation_info pass, but not a version that is not an exact unsigned
    // integer.
    bool ignoreMismatch;
    ErrorCodeEnum code;
    // The message parameter: "" for none, null for a parser's text, which must not be empty.
    const char* parameter;
};

class MevImportFailure : public testing::TestWithParam<FailureCase> {};

// Every failure must come back as the error of the std::expected and never as an exception.
TEST_P(MevImportFailure, GivesOneErrorObject)
{
    const auto& c = GetParam();
    ImportResult imported;
    // The assignment sits inside ASSERT_NO_THROW so that an exception fails the case instead of
    // ending the test run.
    ASSERT_NO_THROW(imported = MevImporter(c.ignoreMismatch).importFromMemory(c.bytes));
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error().code, c.code) << imported.error().getMessageFormatted();
    // A null parameter only requires a non-empty parser text, since that wording is not fixed
    // here. An empty parameter requires the error to have no parameters at all. Any other
    // parameter must match the first text parameter exactly.
    if (c.parameter == nullptr) {
        EXPECT_FALSE(firstTextParameter(imported.error()).empty());
    } else if (*c.parameter == '\0') {
        EXPECT_TRUE(imported.error().message_parameters.empty());
    } else {
        EXPECT_EQ(firstTextParameter(imported.error()), c.parameter);
    }
}

namespace {

// Short names keep the case table below on few lines.
constexpr auto CONTENT_INVALID = ErrorCodeEnum::RESOURCE_CONTENT_INVALID;
constexpr auto MALFORMED = ErrorCodeEnum::JSON_MALFORMED;

// Builds a failing DC input by changing or removing the one member at `path` in the base metadata;
// the payload stays the valid 32 bytes.
FailureCase dcFailure(const char* name, std::string_view path, std::string_view value, ErrorCodeEnum code,
                      const char* parameter, bool ignoreMismatch = false)
{
    return FailureCase{name, mev(with(dcMetadata(), path, value), dcPayload), ignoreMismatch, code, parameter};
}

} // namespace

// Besides single faults, these cases fix several rules. The size is checked before the workstation
// information. A workstation_info that is not an object is reported as missing. A sub_type is
// compared case-sensitively. Metadata that starts with the separator is empty text and gives
// JSON_MALFORMED rather than a missing separator.
INSTANTIATE_TEST_SUITE_P(
    Cases, MevImportFailure,
    testing::Values(
        FailureCase{"empty_input", "", false, CONTENT_INVALID,
                    "missing metadata/payload separator (0x00): not a valid 'With Header' (.mev) file"},
        FailureCase{"no_separator", "abc", false, CONTENT_INVALID,
                    "missing metadata/payload separator (0x00): not a valid 'With Header' (.mev) file"},
        FailureCase{"leading_separator", std::string(1, '\0') + json::serialize(dcMetadata()), false, MALFORMED,
                    nullptr},
        FailureCase{"metadata_not_json", std::string("{\"size\": ") + '\0' + dcPayload, false, MALFORMED, nullptr},
        FailureCase{"metadata_not_an_object", mev(json::parse("[1, 2]"), dcPayload), false,
                    ErrorCodeEnum::JSON_OBJECT_EXPECTED, ""},
        dcFailure("size_one_off", "size", "33", CONTENT_INVALID, "payload size 32 does not match the declared size 33"),
        dcFailure("size_far_off", "size", "1000000000000000000", CONTENT_INVALID,
                  "payload size 32 does not match the declared size 1000000000000000000"),
        dcFailure("size_negative", "size", "-32", CONTENT_INVALID, "'size' is not an exact unsigned 64-bit integer"),
        dcFailure("size_fractional", "size", "32.5", CONTENT_INVALID,
                  "'size' is not an exact unsigned 64-bit integer"),
        dcFailure("size_beyond_64_bits", "size", "1e30", CONTENT_INVALID,
                  "'size' is not an exact unsigned 64-bit integer"),
        FailureCase{"size_checked_before_the_version",
                    mev(with(with(dcMetadata(), "size", "31"), "workstation_info", ""), dcPayload), false,
                    CONTENT_INVALID, "payload size 32 does not match the declared size 31"},
        dcFailure("no_workstation_info", "workstation_info", "", CONTENT_INVALID,
                  "missing workstation_info: cannot verify the protocol version"),
        dcFailure("workstation_info_not_an_object", "workstation_info", "12", CONTENT_INVALID,
                  "missing workstation_info: cannot verify the protocol version"),
        dcFailure("no_protocol_version", "workstation_info.protocol_version", "", CONTENT_INVALID,
                  "missing workstation_info.protocol_version: cannot verify the protocol version"),
        dcFailure("protocol_version_text", "workstation_info.protocol_version", "\"12\"", CONTENT_INVALID,
                  "missing workstation_info.protocol_version: cannot verify the protocol version"),
        dcFailure("protocol_13", "workstation_info.protocol_version", "13", ErrorCodeEnum::PROTOCOL_VERSION_MISMATCH,
                  ""),
        dcFailure("protocol_fractional", "workstation_info.protocol_version", "12.5", CONTENT_INVALID,
                  "'workstation_info.protocol_version' is not an exact unsigned 64-bit integer"),
        dcFailure("protocol_negative_ignored_check", "workstation_info.protocol_version", "-1", CONTENT_INVALID,
                  "'workstation_info.protocol_version' is not an exact unsigned 64-bit integer", true),
        dcFailure("no_header", "header", "", MALFORMED, "resource metadata 'header' is missing or not an object"),
        dcFailure("header_not_an_object", "header", "[]", MALFORMED,
                  "resource metadata 'header' is missing or not an object"),
        dcFailure("no_column_description", "header.job_data_header", "", MALFORMED,
                  "'job_data_header' is missing or not an object"),
        dcFailure("column_description_not_an_object", "header.job_data_header", "\"t\"", MALFORMED,
                  "'job_data_header' is missing or not an object"),
        dcFailure("rows_negative", "header.number_of_rows", "-2", CONTENT_INVALID,
                  "'header.number_of_rows' is not an exact unsigned 64-bit integer"),
        dcFailure("no_sub_type", "sub_type", "", CONTENT_INVALID, "'sub_type' is missing or not a string"),
        dcFailure("sub_type_not_a_text", "sub_type", "1", CONTENT_INVALID, "'sub_type' is missing or not a string"),
        dcFailure("sub_type_in_lower_case", "sub_type", "\"dataset_dc\"", CONTENT_INVALID,
                  "unsupported dataset sub_type 'dataset_dc'"),
        dcFailure("malformed_dc_columns", "header.job_data_header.columns",
                  R"({"dimensions": [1], "units": ["s"]})", MALFORMED,
                  R"(the result data header's "job_data_header" cannot be read: value is not a string)"),
        FailureCase{"malformed_ac_columns",
                    mev(with(acMetadata(), "header.job_data_header.meta.dimensions", R"([1, "periods", "time"])"),
                        acPayload),
                    false, MALFORMED,
                    R"(the result data header's "job_data_header" cannot be read: value is not a string)"}),
    CaseName());

namespace {

// Replaces the DC "columns" description; every such case expects RESOURCE_CONTENT_INVALID.
FailureCase unevenDcColumns(const char* name, std::string_view columns, const char* parameter)
{
    return dcFailure(name, "header.job_data_header.columns", columns, CONTENT_INVALID, parameter);
}

// `member` is appended to "header.job_data_header.", so "meta" replaces the meta columns and
// "impedances" the impedance list of the AC base.
FailureCase unevenAcColumns(const char* name, std::string_view member, std::string_view value, const char* parameter)
{
    return FailureCase{name, mev(with(acMetadata(), "header.job_data_header." + std::string(member), value), acPayload),
                       false, CONTENT_INVALID, parameter};
}

} // namespace

// A column description whose lists differ in length describes no column for
// sure: taking the shortest list would drop columns and shift the payload.
INSTANTIATE_TEST_SUITE_P(
    UnevenColumnLists, MevImportFailure,
    testing::Values(
        unevenDcColumns("dc_one_unit_short", R"({"dimensions": ["t", "E"], "units": ["s"]})",
                        "the column description 'columns' lists 2 dimensions and 1 units: its lists differ in length"),
        unevenDcColumns("dc_without_units", R"({"dimensions": ["t", "E"]})",
                        "the column description 'columns' lists 2 dimensions and 0 units: its lists differ in length"),
        unevenDcColumns("dc_one_urn_short", R"({"dimensions": ["t", "E"], "units": ["s", "V"], "urns": ["a"]})",
                        "the column description 'columns' lists 2 dimensions, 2 units and 1 urns: its lists differ "
                        "in length"),
        unevenAcColumns("ac_meta_three_dimensions_one_unit_no_urns", "meta",
                        R"({"dimensions": ["frequency", "periods", "time"], "units": ["Hz"], "urns": []})",
                        "the column description 'meta' lists 3 dimensions, 1 units and 0 urns: its lists differ in "
                        "length"),
        unevenAcColumns("ac_second_impedance", "impedances",
                        R"([{"paths": {"numerator": "U", "denominator": "I"}, "dimensions": ["phase"], "units": ["rad"]},
                            {"paths": {"numerator": "U", "denominator": "J"}, "dimensions": ["phase"], "units": []}])",
                        "the column description 'impedances[1]' lists 1 dimensions and 0 units: its lists differ in "
                        "length"),
        unevenAcColumns("ac_path_urns_long", "paths",
                        R"([{"name": "voltage", "uri": "U", "dimensions": ["gain"], "units": [""], "urns": ["U", "U"]}])",
                        "the column description 'paths[0]' lists 1 dimensions, 1 units and 2 urns: its lists differ "
                        "in length"),
        unevenAcColumns("ac_async_path_units_long", "async_paths",
                        R"([{"name": "kir", "uri": "K", "dimensions": [], "units": ["V"]}])",
                        "the column description 'async_paths[0]' lists 0 dimensions and 1 units: its lists differ in "
                        "length"),
        unevenAcColumns("ac_potentiostat_dimensions_long", "potentiostats",
                        R"([{"uri": "P", "dimensions": ["dc", "shunt"], "units": ["V"], "urns": ["P"]}])",
                        "the column description 'potentiostats[0]' lists 2 dimensions, 1 units and 1 urns: its lists "
                        "differ in length"),
        // An entry of another kind than an object describes nothing.
        unevenAcColumns("ac_impedance_a_number", "impedances", "[0]",
                        "the column description 'impedances[0]' is not an object"),
        unevenAcColumns("ac_second_path_an_array", "paths", R"([{}, []])",
                        "the column description 'paths[1]' is not an object"),
        unevenAcColumns("ac_async_path_null", "async_paths", "[null]",
                        "the column description 'async_paths[0]' is not an object"),
        unevenAcColumns("ac_potentiostat_a_text", "potentiostats", R"(["P"])",
                        "the column description 'potentiostats[0]' is not an object")),
    CaseName());

// One accepted input: the bytes, the importer's mismatch setting, and the checks run on the
// decoded dataset.
struct SuccessCase {
    const char* name;
    std::string bytes;
    bool ignoreMismatch;
    std::function<void(const DataSet&)> check;
};

class MevImportSuccess : public testing::TestWithParam<SuccessCase> {};

// Parameterized by ListedEntryCase, the same job entries the job-list tests use: `entry` is the
// job information's JSON text and `check` tests the JobInfo read from it.
class MevSnapshotOfAnotherProgramsJob : public testing::TestWithParam<ListedEntryCase> {};

namespace {

// What an import gave, and what it told on standard error meanwhile.
struct ToldImport {
    // The import's result, taken before the capture of standard error stops.
    ImportResult imported;
    // Everything written to standard error during the import; it is empty when nothing was
    // reported.
    std::string told;
};

// Imports the snapshot of an impedance or a DC run whose job information is `jobInfo`.
ToldImport importWithJobInfo(bool impedance, std::string_view jobInfo)
{
    // Only header.job_info changes, so the DC and AC cases differ from their bases in the job
    // information alone.
    const std::string bytes = impedance ? mev(with(acMetadata(), "header.job_info", jobInfo), acPayload)
                                        : mev(with(dcMetadata(), "header.job_info", jobInfo), dcPayload);
    // The capture must start before the import so that lines the importer writes are collected and
    // not printed.
    testing::internal::CaptureStderr();
    ImportResult imported = MevImporter().importFromMemory(bytes);
    // The import is done as its own statement, so its messages are written before
    // GetCapturedStderr ends the capture.
    return {std::move(imported), testing::internal::GetCapturedStderr()};
}

} // namespace

// A snapshot of a job whose information this library's record cannot take
// whole (another program's job, one of another protocol version) gives its
// rows, with the job information read as the job list reads it, and names on
// standard error what it could not read.
TEST_P(MevSnapshotOfAnotherProgramsJob, GivesItsRowsAndNamesWhatItCannotRead)
{
    // Each listed entry is a JSON object, so as_object is valid here.
    const json::value entry = json::parse(GetParam().entry);
    // The job list's own reader gives the expected fault text, so the import must report exactly
    // what the job list reports, or nothing when the reader finds no fault.
    const std::optional<std::string> fault = readJobInfoGuarded(entry.as_object()).fault;
    // The same job information is checked in a DC snapshot and in an impedance snapshot, whose
    // readers are separate.
    for (const bool impedance : {false, true}) {
        const auto [imported, told] = importWithJobInfo(impedance, GetParam().entry);
        ASSERT_TRUE(imported.has_value()) << imported.error().getMessageFormatted();
        // The fault is written once, prefixed and ended by a newline; no fault means standard
        // error stays empty.
        EXPECT_EQ(told, fault ? "snapshot job information read in part: " + *fault + "\n" : "");
        const JobInfo& info = (*imported)->getJobInfo();
        // Every listed entry is expected to have this id and a FINISHED status.
        EXPECT_EQ(info.job_id, "job-55555");
        EXPECT_EQ(info.status, JobStatusEnum::FINISHED);
        GetParam().check(info);
        if (impedance) {
            // The rows must still decode in full: for the AC base the frequency column is 1000 and
            // 100.
            const auto* eis = dynamic_cast<const EisDataset*>(imported->get());
            ASSERT_NE(eis, nullptr);
            EXPECT_EQ(eis->getFrequencies(), (EisDataset::Track{1000, 100}));
        } else {
            const auto* dc = dynamic_cast<const DcDataset*>(imported->get());
            ASSERT_NE(dc, nullptr);
            // Column-major payload: t is 0 and 1, and E is 0 and -0.5.
            EXPECT_EQ(dc->getTracks(), (std::vector<EisDataset::Track>{{0.0, 1.0}, {0.0, -0.5}}));
        }
    }
}

// One case per entry that listedEntries returns.
INSTANTIATE_TEST_SUITE_P(Cases, MevSnapshotOfAnotherProgramsJob, testing::ValuesIn(listedEntries()), CaseName());

struct UnreadableJobInfoCase {
    const char* name;
    const char* jobInfo;
};

class MevSnapshotWithoutReadableJobInfo : public testing::TestWithParam<UnreadableJobInfoCase> {};

// Job information that is no object at all gives the snapshot's rows without
// it, and is named on standard error as a member the record cannot take is.
TEST_P(MevSnapshotWithoutReadableJobInfo, GivesItsRowsAndNamesTheJobInformation)
{
    // Both dataset kinds must give rows and an empty job id, so job information that is not an
    // object never refuses the import.
    for (const bool impedance : {false, true}) {
        const auto [imported, told] = importWithJobInfo(impedance, GetParam().jobInfo);
        ASSERT_TRUE(imported.has_value()) << imported.error().getMessageFormatted();
        // The message is the same for every JSON kind in the table below, since only "not an
        // object" is reported.
        EXPECT_EQ(told, "snapshot job information left out: \"job_info\" is not an object\n") << impedance;
        EXPECT_EQ((*imported)->getJobInfo().job_id, "") << impedance;
    }
}

// One case for each JSON kind other than an object.
INSTANTIATE_TEST_SUITE_P(Cases, MevSnapshotWithoutReadableJobInfo,
                         testing::Values(UnreadableJobInfoCase{"text", R"("job-1")"},
                                         UnreadableJobInfoCase{"array", R"([{"job_id": "job-1"}])"},
                                         UnreadableJobInfoCase{"number", "7"},
                                         UnreadableJobInfoCase{"null", "null"},
                                         UnreadableJobInfoCase{"boolean", "true"}),
                         CaseName());

// Job information that is an object but holds members the record cannot take.
struct PassedOverJobInfoCase {
    const char* name;
    const char* jobInfo;
    // What standard error names, a line each.
    std::vector<std::string> told;
    // Runs on the JobInfo that the import produced.
    std::function<void(const JobInfo&)> check;
};

class MevSnapshotPassingOverJobInfo : public testing::TestWithParam<PassedOverJobInfoCase> {};

// What a snapshot's job information holds that this library cannot take (a
// stop condition of a later firmware, an id written as a number) is left out of
// the dataset's record, noted there and named on standard error, a line each.
TEST_P(MevSnapshotPassingOverJobInfo, GivesItsRowsAndNamesWhatItLeavesOut)
{
    // Each case is run on both dataset kinds; the expected lines are the same for both.
    for (const bool impedance : {false, true}) {
        const auto [imported, told] = importWithJobInfo(impedance, GetParam().jobInfo);
        ASSERT_TRUE(imported.has_value()) << imported.error().getMessageFormatted();
        std::string lines;
        // Each expected line gets the prefix and a newline, so the comparison also checks their
        // order.
        for (const std::string& line : GetParam().told) {
            lines += "snapshot job information read in part: " + line + "\n";
        }
        EXPECT_EQ(told, lines) << impedance;
        GetParam().check((*imported)->getJobInfo());
    }
}

// Across these cases only the members at fault are dropped and the rest of the record is kept;
// leftOut reports whether stop_conditions lost an entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, MevSnapshotPassingOverJobInfo,
    testing::Values(
        PassedOverJobInfoCase{
            "stop_condition_of_a_type_without_class",
            R"({"job_id": "job-1", "status": "FINISHED", "type": "ocv",
                "stop_conditions": [{"type": "max", "parameters": {"for_dimension": "voltage", "maximum": 1.5}},
                                    {"type": "power", "parameters": {"for_dimension": "power", "maximum": 0.2}}]})",
            {R"(member "stop_conditions[1]" is of the type "power", which this library has no class for)"},
            [](const JobInfo& info) {
                // Only the "max" condition has a class; the "power" condition is dropped and the
                // record notes stop_conditions as left out.
                ASSERT_EQ(info.stop_conditions.size(), 1u);
                EXPECT_EQ(info.stop_conditions[0]->getType(), "max");
                EXPECT_TRUE(info.leftOut("stop_conditions"));
            }},
        PassedOverJobInfoCase{"job_id_a_number",
                              R"({"job_id": 55555, "status": "FINISHED", "type": "ocv", "job_meta": {"sample": "A1"},
                                  "parameters": {"duration": 1, "output_data_rate": 2}})",
                              {R"(member "job_id" is not a text)"},
                              [](const JobInfo& info) {
                                  // A numeric job_id is not converted to text; it becomes empty
                                  // while status, type, job_meta and parameters are read as usual.
                                  EXPECT_EQ(info.job_id, "");
                                  EXPECT_EQ(info.status, JobStatusEnum::FINISHED);
                                  EXPECT_EQ(info.type, "ocv");
                                  EXPECT_EQ(info.job_meta, (std::map<std::string, std::string>{{"sample", "A1"}}));
                                  EXPECT_NE(info.parameters, nullptr);
                                  EXPECT_FALSE(info.leftOut("stop_conditions"));
                              }},
        PassedOverJobInfoCase{"several_parts",
                              R"({"job_id": "job-1", "status": "PAUSED", "job_meta": {"count": 3},
                                  "stop_conditions": [{"type": "power", "parameters": {}}]})",
                              {R"(member "job_meta" cannot be read: value is not a string)",
                               R"(member "status" names none of its values: "PAUSED")",
                               R"(member "stop_conditions[0]" is of the type "power", which this library has no class for)"},
                              [](const JobInfo& info) {
                                  // The lines in this case come in the order job_meta, status,
                                  // stop_conditions, which differs from the order of the members
                                  // in the text.
                                  EXPECT_EQ(info.job_id, "job-1");
                                  // One non-string value empties the whole job_meta map, not just
                                  // that entry.
                                  EXPECT_TRUE(info.job_meta.empty());
                                  EXPECT_TRUE(info.stop_conditions.empty());
                              }}),
    CaseName());

// Every accepted case must give a dataset that is not null, and then its own checks.
TEST_P(MevImportSuccess, DecodesThePayload)
{
    const auto imported = MevImporter(GetParam().ignoreMismatch).importFromMemory(GetParam().bytes);
    ASSERT_TRUE(imported.has_value()) << imported.error().getMessageFormatted();
    ASSERT_NE(*imported, nullptr);
    GetParam().check(**imported);
}

namespace {

void expectDcRows(const DataSet& dataset)
{
    // A failed cast means the DC sub_type produced some other dataset type.
    const auto* dc = dynamic_cast<const DcDataset*>(&dataset);
    ASSERT_NE(dc, nullptr);
    // The payload 0, 1, 0, -0.5 read column after column gives t = {0, 1} and E = {0, -0.5}.
    EXPECT_EQ(dc->getTracks(), (std::vector<DcDataset::Track>{{0, 1}, {0, -0.5}}));
    EXPECT_EQ(dc->getHeader().measurement_type, "Ramp");
}

// Every DC success case checks the shared rows and then `also`, if given; `also` is captured by
// value because the lambda outlives this call.
SuccessCase dcSuccess(const char* name, std::string_view path, std::string_view value, bool ignoreMismatch = false,
                      std::function<void(const DataSet&)> also = nullptr)
{
    return SuccessCase{name, mev(with(dcMetadata(), path, value), dcPayload), ignoreMismatch,
                       [also](const DataSet& dataset) {
                           expectDcRows(dataset);
                           if (also) {
                               also(dataset);
                           }
                       }};
}

} // namespace

// Taken together with the failures, these show the rules for optional numbers. A size or row count
// that is not a JSON number is ignored, while a number that is not an exact unsigned 64-bit
// integer is refused. "32.0" counts as exact.
INSTANTIATE_TEST_SUITE_P(
    Cases, MevImportSuccess,
    testing::Values(
        dcSuccess("zero_bytes_in_the_payload", "size", "32", false,
                  [](const DataSet& d) {
                      EXPECT_EQ(d.getJobInfo().job_id, "mev-1");
                      EXPECT_EQ(d.getJobInfo().status, JobStatusEnum::FINISHED);
                  }),
        dcSuccess("size_as_float", "size", "32.0"),
        dcSuccess("size_not_a_number", "size", "\"33\""),
        dcSuccess("no_size", "size", ""),
        dcSuccess("protocol_0", "workstation_info.protocol_version", "0"),
        dcSuccess("protocol_13_check_off", "workstation_info.protocol_version", "13", true),
        dcSuccess("no_workstation_info_check_off", "workstation_info", "", true),
        dcSuccess("job_info_not_an_object", "header.job_info", "[1]", false,
                  [](const DataSet& d) {
                      EXPECT_EQ(d.getJobInfo().job_id, "");
                      EXPECT_EQ(d.getJobInfo().status_detail, JobStatusDetailEnum::FAILED_TO_CREATE);
                  }),
        SuccessCase{"ac_without_number_of_rows", mev(with(acMetadata(), "header.number_of_rows", ""), acPayload),
                    false,
                    [](const DataSet& d) {
                        // Without a row count the rows are the payload's values over the columns.
                        const auto* eis = dynamic_cast<const EisDataset*>(&d);
                        ASSERT_NE(eis, nullptr);
                        EXPECT_EQ(eis->getRowCount(), 2u);
                        EXPECT_EQ(eis->getTimes(), (std::vector<double>{0, 0.5}));
                    }},
        SuccessCase{"ac_rows_not_a_number", mev(with(acMetadata(), "header.number_of_rows", "\"9\""), acPayload),
                    false, [](const DataSet& d) { EXPECT_EQ(d.getRowCount(), 2u); }}),
    CaseName());

// Ramp parameters written as text, and the RampParameters value they must read as to the bit.
struct DescriptionNumbersCase {
    const char* name;
    // The "parameters" of a ramp job's information, in the forms a message may hold them.
    const char* parameters;
    // The aggregate's order is start_value, end_value, scan_rate, step_height, output_data_rate,
    // autorange, current_range, which is not the order of the keys in `parameters`.
    RampParameters expected;
};

class MevDescriptionNumbers : public testing::TestWithParam<DescriptionNumbersCase> {};

// The description is read as the connection reads a message: the literals NaN
// and the infinities (an open-ended limit) and every double to its last bit.
TEST_P(MevDescriptionNumbers, ReadAsTheConnectionReadsThem)
{
    // The parameters are first set to the placeholder string "@" because NaN and Infinity are not
    // JSON that `with` could parse.
    const auto metadata = with(with(dcMetadata(), "header.job_info.type", R"("ramp")"), "header.job_info.parameters",
                               R"("@")");
    std::string bytes = mev(metadata, dcPayload);
    // The placeholder is 3 characters with its quotes, and the base metadata holds no other "@",
    // so find hits only it; the case's raw text replaces it after serialization.
    bytes.replace(bytes.find(R"("@")"), 3, GetParam().parameters);
    const auto imported = MevImporter().importFromMemory(bytes);
    ASSERT_TRUE(imported.has_value()) << imported.error().getMessageFormatted();
    // The "ramp" type selects this parameter struct; any other struct makes the cast give null.
    const auto* read =
        dynamic_cast<const SerializableParameterStruct<RampParameters>*>((*imported)->getJobInfo().parameters.get());
    ASSERT_NE(read, nullptr);
    const RampParameters& expected = GetParam().expected;
    // Pairs each read value with its expected value, so a single loop checks all six doubles.
    for (const auto& [got, want] : {std::pair{read->output_data_rate, expected.output_data_rate},
                                   {read->current_range, expected.current_range},
                                   {read->start_value, expected.start_value}, {read->end_value, expected.end_value},
                                   {read->scan_rate, expected.scan_rate}, {read->step_height, expected.step_height}}) {
        // Comparing bit patterns lets NaN equal NaN, which == would not allow, and catches any 1
        // ULP difference.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << got << " for " << want;
    }
}

// 5e-324 is the smallest positive subnormal double, which a reading with less than full precision
// would not keep.
INSTANTIATE_TEST_SUITE_P(
    Cases, MevDescriptionNumbers,
    testing::Values(
        DescriptionNumbersCase{"nan_and_infinities",
                               R"({"output_data_rate": NaN, "current_range": Infinity, "start_value": -Infinity,
                                   "end_value": 1.5, "scan_rate": 0.25, "step_height": 0.001, "autorange": true})",
                               RampParameters{-std::numeric_limits<double>::infinity(), 1.5, 0.25, 0.001,
                                              std::numeric_limits<double>::quiet_NaN(), true,
                                              std::numeric_limits<double>::infinity()}},
        // Doubles of 17 digits that a reading without full precision takes 1 ULP off.
        DescriptionNumbersCase{"seventeen_digits",
                               R"({"output_data_rate": 3.8952182998269187, "current_range": -3.8762664652508683,
                                   "start_value": -7.2718592726760551, "end_value": 1.9398150076821903,
                                   "scan_rate": -0.97570192310923609, "step_height": 5e-324, "autorange": false})",
                               RampParameters{-7.2718592726760551, 1.9398150076821903, -0.97570192310923609, 5e-324,
                                              3.8952182998269187, false, -3.8762664652508683}}),
    CaseName());

TEST(MevImporter, ReadsFilesAndNamesThemInErrors)
{
    const TemporaryDirectory directory;
    const MevImporter importer;
    const auto empty = directory.path / "empty.mev";
    // Flushing the temporary stream creates a file of zero bytes.
    std::ofstream(empty, std::ios::binary).flush();
    // An empty file gives FILE_IS_EMPTY with the path as the message's parameter, not a
    // missing-separator error.
    EXPECT_EQ(importer.importFromFile(empty).error(),
              ErrorObject(ErrorCodeEnum::FILE_IS_EMPTY, "file is empty: '{0}'", empty.string()));
    // The byte 0xff is not valid UTF-8; the error must name the path with it replaced by the UTF-8
    // replacement character.
    const auto missing = directory.path / "missing\xff.mev";
    EXPECT_EQ(importer.importFromFile(missing).error(),
              ErrorObject(ErrorCodeEnum::FILE_NOT_FOUND, "file not found: '{0}'",
                          (directory.path / "missing\xEF\xBF\xBD.mev").string()));
    const auto stored = directory.path / "stored.mev";
    // The same bytes as importFromMemory reads, so file reading must give the same rows.
    std::ofstream(stored, std::ios::binary) << mev(dcMetadata(), dcPayload);
    const auto imported = importer.importFromFile(stored);
    ASSERT_TRUE(imported.has_value()) << imported.error().getMessageFormatted();
    expectDcRows(**imported);
    // Fixes the code, format and parameter of the type-mismatch error that the import helpers
    // build.
    EXPECT_EQ(makeDatasetTypeMismatchError(),
              ErrorObject(ErrorCodeEnum::RESOURCE_CONTENT_INVALID, "resource content invalid: {0}",
                          "imported dataset type does not match the requested type"));
}

// Refused, as the fetch of such a result is, and without a large allocation.
TEST(MevImporter, DeclaredRowCountsBeyondThePayloadAreRefusedWithoutALargeAllocation)
{
    // Both row counts are far beyond the 6 payload values. The second is the largest unsigned
    // 64-bit value, so any multiplication of it by the column count overflows.
    for (const char* rows : {"1000000000000000000", "18446744073709551615"}) {
        testing::internal::CaptureStderr();
        std::size_t allocated = 0;
        ImportResult imported;
        {
            // The default probe only counts bytes allocated while it lives, with no limit.
            const AllocationProbe probe;
            imported = MevImporter().importFromMemory(mev(with(acMetadata(), "header.number_of_rows", rows),
                                                          acPayload));
            // Read before the probe is destroyed at the end of the block.
            allocated = probe.bytes();
        }
        const std::string messages = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(imported.has_value()) << rows;
        EXPECT_EQ(imported.error().code, ErrorCodeEnum::RESOURCE_CONTENT_INVALID);
        EXPECT_TRUE(firstTextParameter(imported.error()).starts_with("the result declares more values than the "))
            << imported.error().getMessageFormatted();
        // Allocating for the declared count would need at least 3e18 values, so a use under 64 MiB
        // shows the count is refused before any such allocation.
        EXPECT_LT(allocated, 64u << 20) << rows;
        // Exactly one line on standard error, so the refusal is reported once.
        EXPECT_EQ(std::ranges::count(messages, '\n'), 1) << messages;
    }
}

struct SnapshotCase {
    const char* name;
    const char* jobType;
    std::int64_t protocolVersion;
    // Extra arguments for the simulator's mev_snapshot call; the test itself only checks whether
    // "job_info" is among them.
    json::object flags;
};

// One simulator, held in a static pointer, serves all cases of the suite.
class SimulatorSnapshot : public testing::TestWithParam<SnapshotCase> {
protected:
    static void SetUpTestSuite() { simulator = new WorkstationSimulator(); }
    static void TearDownTestSuite()
    {
        delete simulator;
        simulator = nullptr;
    }
    static WorkstationSimulator* simulator;
};

// Null outside the suite's run; SetUpTestSuite sets it before the first case.
WorkstationSimulator* SimulatorSnapshot::simulator = nullptr;

TEST_P(SimulatorSnapshot, DecodesToTheDatasetItEncoded)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    const auto path = directory.path / "result.mev";
    // The flags are copied first, so the fixed arguments set next override any flag of the same
    // name.
    json::object arguments = c.flags;
    arguments["job_type"] = c.jobType;
    arguments["rows"] = 8;
    arguments["protocol_version"] = c.protocolVersion;
    arguments["path"] = path.string();
    // The simulator writes the snapshot to `path` and returns the measurement it encoded there.
    const auto written = simulator->call("mev_snapshot", arguments);
    const json::object& measurement = written.at("measurement").as_object();

    const auto imported = MevImporter().importFromFile(path);
    ASSERT_TRUE(imported.has_value()) << imported.error().getMessageFormatted();
    // Only "cv" is checked as a DC measurement; every other job type here is checked as impedance.
    if (std::string_view(c.jobType) == "cv") {
        SimulatedMeasurement::expectDcMeasurement(**imported, measurement);
    } else {
        // The last argument is true only for protocol versions below 10, the case named for the
        // older wave layout.
        SimulatedMeasurement::expectEisMeasurement(**imported, measurement, c.protocolVersion < 10);
    }
    const JobInfo& info = (*imported)->getJobInfo();
    // Only the presence of "job_info" in the flags is tested, not its value; the cases that list
    // it are expected to decode with an empty job id.
    if (c.flags.contains("job_info")) {
        EXPECT_EQ(info.job_id, "");
    } else {
        EXPECT_EQ(info.job_id, "job-snapshot");
        EXPECT_EQ(info.type, c.jobType);
        EXPECT_EQ(info.status, JobStatusEnum::FINISHED);
        EXPECT_EQ(info.status_detail, JobStatusDetailEnum::RUN_TO_COMPLETION);
    }
}

// The cases cover DC and impedance jobs at protocol versions 9, 10 and 12, with members left out
// through the flags.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimulatorSnapshot,
    testing::Values(SnapshotCase{"dc_protocol_9", "cv", 9, {}},
                    SnapshotCase{"dc_protocol_12_bare", "cv", 12,
                                 {{"size", false}, {"job_info", false}, {"number_of_rows", false}}},
                    SnapshotCase{"ac_protocol_9_older_waves", "eis", 9, {}},
                    SnapshotCase{"ac_protocol_10", "eis", 10, {{"size", false}}},
                    SnapshotCase{"ac_protocol_12_without_job_info", "geis_va", 12, {{"job_info", false}}}),
    CaseName());

TEST_F(SimulatorSnapshot, WithoutWorkstationInformationNeedsTheCheckOff)
{
    // This call returns the snapshot in "data" as base64 instead of writing it to a file.
    const auto written = simulator->call(
        "mev_snapshot",
        {{"job_type", "eis"}, {"rows", 4}, {"protocol_version", 9}, {"workstation_info", false}});
    const auto& data = written.at("data").as_string();
    const auto bytes = Base64::decode<std::string>(std::string_view(data.data(), data.size()));

    // With the check on, a missing workstation_info refuses the import.
    EXPECT_EQ(firstTextParameter(MevImporter().importFromMemory(bytes).error()),
              "missing workstation_info: cannot verify the protocol version");
    // Taken as protocol version 12: the payload is read in the current wave layout, which
    // finds no "wave_id" column and so declares no waves, and the waves the payload holds
    // beyond its columns make it a result that is not read whole, refused as its fetch is.
    const auto imported = MevImporter(true).importFromMemory(bytes);
    // With the check off, the import is still refused, only for a different reason.
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error().code, ErrorCodeEnum::RESOURCE_CONTENT_INVALID);
    EXPECT_TRUE(firstTextParameter(imported.error()).starts_with("the result holds "))
        << imported.error().getMessageFormatted();
}

struct UnreadableSnapshotCase {
    const char* name;
    std::int64_t protocolVersion;
    // Passed as the simulator's number_of_rows argument.
    bool numberOfRows;
    // Bytes cut from the payload's end.
    std::size_t cut;
};

// Its own static simulator, created and deleted like SimulatorSnapshot's.
class UnreadableImpedanceSnapshot : public testing::TestWithParam<UnreadableSnapshotCase> {
protected:
    static void SetUpTestSuite() { simulator = new WorkstationSimulator(); }
    static void TearDownTestSuite()
    {
        delete simulator;
        simulator = nullptr;
    }
    static WorkstationSimulator* simulator;
};

WorkstationSimulator* UnreadableImpedanceSnapshot::simulator = nullptr;

// An impedance result that cannot be read whole is refused as its fetch
// refuses it: RESOURCE_CONTENT_INVALID naming what is wrong, never a dataset
// with rows or waves left out.
TEST_P(UnreadableImpedanceSnapshot, IsRefusedAsItsFetchRefusesIt)
{
    const auto& c = GetParam();
    // "size" is false in every case, so the simulator's size argument is never what makes these
    // snapshots unreadable.
    const auto written = simulator->call("mev_snapshot", {{"job_type", "eis"},
                                                          {"rows", 8},
                                                          {"protocol_version", c.protocolVersion},
                                                          {"size", false},
                                                          {"number_of_rows", c.numberOfRows}});
    const auto& data = written.at("data").as_string();
    auto bytes = Base64::decode<std::string>(std::string_view(data.data(), data.size()));
    // Shortens the payload by `cut` bytes; a cut of 0 leaves the bytes whole, and the cut must not
    // exceed their length.
    bytes.resize(bytes.size() - c.cut);

    const auto imported = MevImporter().importFromMemory(bytes);

    // gtest evaluates the streamed message only when the assertion fails, that is when a dataset
    // was returned, so the dereference only happens with a value present.
    ASSERT_FALSE(imported.has_value()) << "imported with " << (*imported)->getRowCount() << " rows";
    EXPECT_EQ(imported.error().code, ErrorCodeEnum::RESOURCE_CONTENT_INVALID) << imported.error().getMessageFormatted();
    // Only the message's beginning is fixed, so the exact wording can depend on which fault is
    // found.
    EXPECT_TRUE(firstTextParameter(imported.error()).starts_with("the result")) << imported.error().getMessageFormatted();
}

// Two cases leave out number_of_rows and two cut 80 bytes from a snapshot that declares its rows,
// each at protocol versions 9 and 12.
INSTANTIATE_TEST_SUITE_P(Cases, UnreadableImpedanceSnapshot,
                         testing::Values(UnreadableSnapshotCase{"protocol_9_without_number_of_rows", 9, false, 0},
                                         UnreadableSnapshotCase{"protocol_12_without_number_of_rows", 12, false, 0},
                                         UnreadableSnapshotCase{"protocol_9_cut_by_80_bytes", 9, true, 80},
                                         UnreadableSnapshotCase{"protocol_12_cut_by_80_bytes", 12, true, 80}),
                         CaseName());
