// The result download over the fake transport: list, header and download.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/mev/datasets/dataset.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/datasets/eisdataset.hpp"
#include "double_bits.hpp"
#include "scripted_session.hpp"
#include "session_test_access.hpp"
#include "support/error_object_print.hpp"
#include "support/test_job.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace results_test {

namespace json = boost::json;

namespace {

// Accepted as a job id, unlike "job1", which the failure cases show is refused before any request.
const char* const resultJobId = "job-55555";
// A DC header of two columns, time and potential. Each row is therefore two doubles, 16 bytes, so
// the 16-byte downloads used below make one row.
const char* const dcHeader = R"({"job_info": {"job_id": "job-55555", "status": "FINISHED"},
    "job_data_header": {"measurement_type": "Cyclic Voltammetry", "measurement_type_short": "CV",
                        "columns": {"dimensions": ["time", "potential"], "units": ["s", "V"]}}})";
// A FAILED reply that carries an error member. failedReplyError is what the session must return
// for it: the workstation's code, message and parameters taken over as they came.
const char* const failedReply =
    R"({"type": "REPLY", "request_id": "$ID", "status": "FAILED", "error": {"number": 131074, "code": "RESOURCE_CONTENT_INVALID",
        "message": "resource content invalid: {0}", "message_parameters": ["gone"]}})";
const ErrorObject failedReplyError(ErrorCodeEnum::RESOURCE_CONTENT_INVALID, "resource content invalid: {0}", "gone");

// The workstation lists one job-result resource of `jobId` with `size` bytes,
// and downloads it as that many bytes.
void putResult(ScriptedReplies& replies, std::string_view subType, const json::value& header, std::size_t size = 16,
               std::string_view jobId = resultJobId)
{
    // The download sends `size` bytes of 0x01, exactly the listed size, so every check that
    // compares the declared size with the download passes.
    const json::object resource{{"resource_id", "result-1"}, {"type", "JOB_RESULT"}, {"sub_type", subType},
                                {"job_id", jobId},           {"size", size},         {"header", header}};
    const json::object list{{"type", "REPLY"}, {"request_id", "$ID"}, {"status", "SUCCESS"}, {"resources", json::array{resource}}};
    replies.answer("/JOB_RESULT/list", json::serialize(list));
    replies.answer("/JOB_RESULT/download", R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS"})",
                   {std::string(size, '\x01')});
}

// The JSON_MALFORMED error with `what` as its only parameter, the form the header failures below
// expect.
ErrorObject malformed(std::string_view what)
{
    return ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(what);
}

} // namespace

struct FailureCase {
    const char* name;
    const char* jobId;
    std::function<void(ScriptedReplies&)> arrange;
    ErrorObject expected;
    // How many /JOB_RESULT/list requests the session must have sent. This is 0 where the job id is
    // refused before anything is asked.
    std::size_t listRequests;
};

class ResultFailure : public testing::TestWithParam<FailureCase> {};

// Every case must fail with its own error, and the list count shows whether the failure came
// before or after the list was asked for.
TEST_P(ResultFailure, IsReturned)
{
    const auto& c = GetParam();
    ScriptedSession scripted;
    c.arrange(scripted.replies);
    TestJob job;
    job.setJobId(c.jobId);

    const auto result = scripted.session->getJobResultData(job);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(scripted.replies.requestsTo("/JOB_RESULT/list").size(), c.listRequests);
}

// An empty id or "job1" fails with ID_NOT_FOUND and sends no list request. A list holding only
// job-55556's result fails with ID_NOT_FOUND naming job-55555. A header that is null or an array
// is "not an object". A header without job_data_header, or with job_info as text, "cannot be
// parsed". Sub type DEFAULT is no dataset. A failed list or download returns the workstation's own
// error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResultFailure,
    testing::Values(
        FailureCase{"never_started", "", [](auto&) {},
                    ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("job", "job_id", ""), 0},
        FailureCase{"id_too_short", "job1", [](auto&) {},
                    ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("job", "job_id", "job1"), 0},
        FailureCase{"no_result_of_the_job",
                    resultJobId,
                    [](auto& r) { putResult(r, "DATASET_DC", json::parse(dcHeader), 16, "job-55556"); },
                    ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("job result resource", "job_id", resultJobId),
                    1},
        FailureCase{"list_failed", resultJobId, [](auto& r) { r.answer("/JOB_RESULT/list", failedReply); },
                    failedReplyError, 1},
        FailureCase{"header_null", resultJobId, [](auto& r) { putResult(r, "DATASET_DC", nullptr); },
                    malformed("result data header is not an object"), 1},
        FailureCase{"header_array", resultJobId, [](auto& r) { putResult(r, "DATASET_AC", json::array{}); },
                    malformed("result data header is not an object"), 1},
        FailureCase{"without_data_header", resultJobId,
                    [](auto& r) { putResult(r, "DATASET_DC", json::parse(R"({"job_info": {}})")); },
                    malformed("result data header cannot be parsed"), 1},
        FailureCase{"job_info_text", resultJobId,
                    [](auto& r) {
                        putResult(r, "DATASET_DC", json::parse(R"({"job_info": "x", "job_data_header": {}})"));
                    },
                    malformed("result data header cannot be parsed"), 1},
        FailureCase{"not_a_dataset", resultJobId, [](auto& r) { putResult(r, "DEFAULT", json::parse(dcHeader)); },
                    malformed("unknown or mismatching dataset type"), 1},
        FailureCase{"download_failed", resultJobId,
                    [](auto& r) {
                        putResult(r, "DATASET_DC", json::parse(dcHeader));
                        // This download answer is set after putResult's, and the expected error
                        // shows that it is the one the session gets.
                        r.answer("/JOB_RESULT/download", failedReply);
                    },
                    failedReplyError, 1}),
    CaseName());

// Two results of the same job are listed: result-1 of 16 bytes first, then result-2 of 48. Only 16
// bytes are scripted for the download. The one row and the single download naming result-1 show
// the first entry listed is the one read.
TEST(Result, IsTheFirstListedOfTheJob)
{
    ScriptedSession scripted;
    const auto header = json::parse(dcHeader);
    json::array resources;
    for (const auto& [id, size] : {std::pair{"result-1", 16}, std::pair{"result-2", 48}}) {
        resources.push_back(json::object{{"resource_id", id}, {"type", "JOB_RESULT"}, {"sub_type", "DATASET_DC"},
                                         {"job_id", resultJobId}, {"size", size}, {"header", header}});
    }
    scripted.replies.answer(
        "/JOB_RESULT/list",
        json::serialize(json::object{{"type", "REPLY"}, {"request_id", "$ID"}, {"status", "SUCCESS"}, {"resources", resources}}));
    scripted.replies.answer("/JOB_RESULT/download", R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS"})",
                            {std::string(16, '\x01')});
    TestJob job;
    job.setJobId(resultJobId);

    const auto result = scripted.session->getJobResultData(job);

    ASSERT_TRUE(result.has_value()) << testing::PrintToString(result.error());
    EXPECT_EQ((*result)->getRowCount(), 1u);
    const auto downloads = scripted.replies.requestsTo("/JOB_RESULT/download");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].at("resource_id"), "result-1");
}

struct OtherEntryCase {
    const char* name;
    // An entry listed before the job's own.
    const char* entry;
};

class ResultListOtherEntry : public testing::TestWithParam<OtherEntryCase> {};

// Only the job's own entry is read: no other can fail its result.
TEST_P(ResultListOtherEntry, LeavesTheJobsOwnResultAlone)
{
    ScriptedSession scripted;
    json::array resources{json::parse(GetParam().entry)};
    resources.push_back(json::object{{"resource_id", "result-1"}, {"type", "JOB_RESULT"}, {"sub_type", "DATASET_DC"},
                                     {"job_id", resultJobId},     {"size", 16},           {"header", json::parse(dcHeader)}});
    scripted.replies.answer("/JOB_RESULT/list", json::serialize(json::object{{"type", "REPLY"},
                                                                              {"request_id", "$ID"},
                                                                              {"status", "SUCCESS"},
                                                                              {"resources", resources}}));
    scripted.replies.answer("/JOB_RESULT/download", R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS"})",
                            {std::string(16, '\x01')});
    TestJob job;
    job.setJobId(resultJobId);

    const auto result = scripted.session->getJobResultData(job);

    ASSERT_TRUE(result.has_value()) << testing::PrintToString(result.error());
    EXPECT_EQ((*result)->getRowCount(), 1u);
    const auto downloads = scripted.replies.requestsTo("/JOB_RESULT/download");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].at("resource_id"), "result-1");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResultListOtherEntry,
    testing::Values(
        OtherEntryCase{"negative_size", R"({"resource_id": "other", "job_id": "job-44444", "size": -1})"},
        OtherEntryCase{"fractional_size", R"({"resource_id": "other", "job_id": "job-44444", "size": 1.5})"},
        OtherEntryCase{"size_beyond_64_bits", R"({"resource_id": "other", "job_id": "job-44444", "size": 1e20})"},
        OtherEntryCase{"without_a_job", R"({"resource_id": "other", "size": -1})"},
        OtherEntryCase{"of_a_job_id_that_is_no_text", R"({"resource_id": "other", "job_id": 5, "size": -1})"},
        OtherEntryCase{"of_a_longer_job_id", R"({"resource_id": "other", "job_id": "job-555550", "size": -1})"},
        OtherEntryCase{"not_an_object", R"("result-0")"}),
    CaseName());

// The job's own entry is read as before: a size that cannot be converted is malformed.
TEST(ResultList, TheJobsOwnEntryWithASizeThatCannotBeConvertedIsMalformed)
{
    ScriptedSession scripted;
    putResult(scripted.replies, "DATASET_DC", json::parse(dcHeader));
    // This list answer replaces putResult's with a single entry of the job whose size is -1. The
    // expected error names that entry as "resources"[0].
    scripted.replies.answer("/JOB_RESULT/list", json::serialize(json::object{
                                                    {"type", "REPLY"},
                                                    {"request_id", "$ID"},
                                                    {"status", "SUCCESS"},
                                                    {"resources", json::array{json::object{{"resource_id", "result-1"},
                                                                                           {"job_id", resultJobId},
                                                                                           {"size", -1}}}}}));
    TestJob job;
    job.setJobId(resultJobId);

    const auto result = scripted.session->getJobResultData(job);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ErrorObject(ErrorCodeEnum::JSON_MALFORMED, "json malformed: {0}",
                                          R"(the reply's "resources"[0] member "size" cannot be read: not exact)"));
}

struct RowCountCase {
    const char* name;
    // Members added to the header; "number_of_rows" among them or not.
    const char* extra;
    // The payload size in bytes, scripted as both the listed size and the downloaded bytes.
    std::size_t payloadBytes;
    std::uint64_t rows;
};

class ImpedanceRowCount : public testing::TestWithParam<RowCountCase> {};

TEST_P(ImpedanceRowCount, IsTheHeadersCountOrWhatThePayloadHolds)
{
    ScriptedSession scripted;
    // The session asks /id for the workstation's protocol version before it reads an impedance
    // result, so each impedance test answers it.
    scripted.replies.answer("/id", R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS",
                                       "workstation": {"protocol_version": 12}})");
    auto header = json::parse(R"({"job_info": {"job_id": "job-55555"}, "job_data_header": {
        "measurement_type": "Impedance", "measurement_type_short": "EIS",
        "meta": {"dimensions": ["frequency", "time"], "units": ["Hz", "s"]},
        "impedances": [], "paths": [], "async_paths": [], "potentiostats": []}})");
    const auto extra = json::parse(GetParam().extra);
    // Each extra member is copied onto the header's top level, beside job_info and
    // job_data_header.
    for (const auto& [key, value] : extra.as_object()) {
        header.as_object()[key] = value;
    }
    putResult(scripted.replies, "DATASET_AC", header, GetParam().payloadBytes);
    TestJob job;
    job.setJobId(resultJobId);

    const auto result = scripted.session->getJobResultData(job);

    ASSERT_TRUE(result.has_value()) << testing::PrintToString(result.error());
    EXPECT_EQ((*result)->getRowCount(), GetParam().rows);
}

// Frequency and time with no paths make each row two doubles, 16 bytes. With no count given, 48
// bytes give 3 rows. The text "2" is not taken as a count, so it also gives 3 rows. A count of 2
// or 2.0 with 32 bytes gives 2 rows.
INSTANTIATE_TEST_SUITE_P(Cases, ImpedanceRowCount,
                         testing::Values(RowCountCase{"absent", "{}", 48, 3},
                                         RowCountCase{"text", R"({"number_of_rows": "2"})", 48, 3},
                                         RowCountCase{"given", R"({"number_of_rows": 2})", 32, 2},
                                         RowCountCase{"whole_double", R"({"number_of_rows": 2.0})", 32, 2}),
                         CaseName());

namespace {

// A result of `subType` listed, and refreshed, with `declared` bytes, whose download sends `payload`.
void putPayload(ScriptedReplies& replies, const json::value& header, std::size_t declared, std::string payload)
{
    // The same resource is answered to both /JOB_RESULT/list and /JOB_RESULT/info, always
    // declaring `declared` bytes. The download sends `payload`, which may be longer or shorter
    // than that.
    const json::object resource{{"resource_id", "result-1"}, {"type", "JOB_RESULT"}, {"sub_type", "DATASET_AC"},
                                {"job_id", resultJobId},     {"size", declared},      {"header", header}};
    replies.answer("/JOB_RESULT/list",
                   json::serialize(json::object{
                       {"type", "REPLY"}, {"request_id", "$ID"}, {"status", "SUCCESS"}, {"resources", json::array{resource}}}));
    replies.answer("/JOB_RESULT/info", json::serialize(json::object{
                                           {"type", "REPLY"}, {"request_id", "$ID"}, {"status", "SUCCESS"}, {"resource", resource}}));
    replies.answer("/JOB_RESULT/download", R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS"})",
                   {std::move(payload)});
}

// Little-endian doubles, as a result payload holds them.
std::string doublesOf(const std::vector<double>& values)
{
    // The bytes are copied as the doubles are held in memory.
    std::string bytes(values.size() * sizeof(double), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

} // namespace

struct ImpedanceCoverageCase {
    const char* name;
    // The "job_data_header"'s meta dimensions and the number of synchronous paths (without columns).
    std::vector<std::string> meta;
    // The synchronous path count, each path added with an empty columns list.
    std::size_t paths;
    std::uint64_t rows;
    std::size_t declared;
    std::string payload;
    // The sizes the error names, held and declared, in bytes; none for a dataset.
    std::optional<std::pair<std::size_t, std::size_t>> shortBy;
};

class ImpedanceCoverage : public testing::TestWithParam<ImpedanceCoverageCase> {};

// A payload that does not hold every value its header declares, the waves its
// rows declare included, is no result: no value comes back that the
// workstation did not send.
TEST_P(ImpedanceCoverage, IsTheDatasetOnlyOfAPayloadThatHoldsWhatItDeclares)
{
    const auto& c = GetParam();
    ScriptedSession scripted;
    scripted.replies.answer("/id", R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS",
                                       "workstation": {"protocol_version": 12}})");
    json::array paths;
    for (std::size_t p = 0; p < c.paths; ++p) {
        paths.push_back(json::object{{"uri", "P:" + std::to_string(p)}, {"name", "path" + std::to_string(p)},
                                     {"columns", json::object{{"dimensions", json::array{}}}}});
    }
    json::array dimensions(c.meta.begin(), c.meta.end());
    // number_of_rows is always given here, so the declared size follows from the header rather
    // than from the payload length.
    const json::object header{{"job_info", {{"job_id", resultJobId}}},
                              {"number_of_rows", c.rows},
                              {"job_data_header",
                               {{"measurement_type", "Impedance"},
                                {"measurement_type_short", "EIS"},
                                {"meta", {{"dimensions", dimensions}, {"units", json::array(c.meta.size(), "")}}},
                                {"impedances", json::array{}},
                                {"paths", paths},
                                {"async_paths", json::array{}},
                                {"potentiostats", json::array{}}}}};
    putPayload(scripted.replies, header, c.declared, c.payload);
    TestJob job;
    job.setJobId(resultJobId);

    const auto result = scripted.session->getJobResultData(job);

    if (c.shortBy) {
        ASSERT_FALSE(result.has_value()) << "rows: " << (*result)->getRowCount();
        // The error names first the bytes held, then the bytes the header declares.
        EXPECT_EQ(result.error(),
                  ErrorFactory::makeError<ErrorCodeEnum::RESOURCE_CONTENT_INVALID>(
                      "the result holds " + std::to_string(c.shortBy->first) + " bytes where its header declares " +
                      std::to_string(c.shortBy->second)));
        return;
    }
    ASSERT_TRUE(result.has_value()) << testing::PrintToString(result.error());
    EXPECT_EQ((*result)->getRowCount(), c.rows);
}

// With frequency and time, each row is two doubles, 16 bytes, so 10 rows declare 160 bytes and 50
// rows declare 800. Only exactly 160 bytes gives 10 rows. 159, 80 and 8 are short, and 170 and
// 176, which is one row more, are long. All of them are refused. With wave_id and wave_size, two
// rows declare 80 bytes on one path and 128 on two. A payload one double short of either is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImpedanceCoverage,
    testing::Values(
        ImpedanceCoverageCase{"declared_empty_with_rows", {"frequency", "time"}, 0, 50, 0, "", std::pair{0, 800}},
        ImpedanceCoverageCase{"cut_to_half", {"frequency", "time"}, 0, 10, 80, std::string(80, '\x01'),
                              std::pair{80, 160}},
        ImpedanceCoverageCase{"cut_to_one_value", {"frequency", "time"}, 0, 10, 8, std::string(8, '\x01'),
                              std::pair{8, 160}},
        ImpedanceCoverageCase{"short_by_a_byte", {"frequency", "time"}, 0, 10, 159, std::string(159, '\x01'),
                              std::pair{159, 160}},
        ImpedanceCoverageCase{"whole", {"frequency", "time"}, 0, 10, 160, std::string(160, '\x01'), std::nullopt},
        ImpedanceCoverageCase{"longer_than_declared", {"frequency", "time"}, 0, 10, 170, std::string(170, '\x01'),
                              std::pair{170, 160}},
        ImpedanceCoverageCase{"a_row_more_than_declared", {"frequency", "time"}, 0, 10, 176, std::string(176, '\x01'),
                              std::pair{176, 160}},
        ImpedanceCoverageCase{"waves_cut", {"wave_id", "wave_size"}, 1, 2, 72, doublesOf({0, 1, 3, 3, 7, 7, 7, 7, 7}),
                              std::pair{72, 80}},
        ImpedanceCoverageCase{"waves_of_two_paths_cut", {"wave_id", "wave_size"}, 2, 2, 120,
                              doublesOf({0, 1, 3, 3, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}), std::pair{120, 128}},
        ImpedanceCoverageCase{"waves_whole", {"wave_id", "wave_size"}, 1, 2, 80, doublesOf({0, 1, 3, 3, 7, 7, 7, 7, 7, 7}),
                              std::nullopt}),
    CaseName());

struct UnkeptResultCase {
    const char* name;
    const char* header;
    std::uint64_t protocolVersion;
    std::string payload;
    // The reason the error gives.
    const char* reason;
};

class UnkeptResult : public testing::TestWithParam<UnkeptResultCase> {};

// A result whose rows cannot be told from its payload, or whose waves cannot
// all be kept, is no result: none comes back with rows or waves left out.
TEST_P(UnkeptResult, IsAnErrorSayingWhy)
{
    const auto& c = GetParam();
    ScriptedSession scripted;
    // The protocol version given here selects the layout in which the payload is read.
    scripted.replies.answer("/id", R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS",
                                       "workstation": {"protocol_version": )" +
                                       std::to_string(c.protocolVersion) + "}}");
    // The listed size always equals the payload's own length, so only the reading of the layout
    // can refuse it.
    putPayload(scripted.replies, json::parse(c.header), c.payload.size(), c.payload);
    TestJob job;
    job.setJobId(resultJobId);

    const auto result = scripted.session->getJobResultData(job);

    ASSERT_FALSE(result.has_value()) << "rows: " << (*result)->getRowCount();
    EXPECT_EQ(result.error(), ErrorFactory::makeError<ErrorCodeEnum::RESOURCE_CONTENT_INVALID>(c.reason));
}

namespace {

// An impedance result's header with the given meta dimensions and synchronous paths, and more members.
std::string unkeptHeader(std::string_view meta, std::string_view paths, std::string_view more = "")
{
    // When `more` is given it is placed before job_data_header and must end with its own comma.
    return std::string(R"({"job_info": {"job_id": "job-55555"}, )") + std::string(more) +
           R"( "job_data_header": {"measurement_type": "Impedance", "measurement_type_short": "EIS",
               "meta": {"dimensions": )" +
           std::string(meta) + R"(, "units": ["", ""]}, "impedances": [], "paths": )" + std::string(paths) +
           R"(, "async_paths": [], "potentiostats": []}})";
}

const char* const onePath = R"([{"uri": "U", "name": "voltage", "dimensions": ["v"], "units": ["V"]}])";
const char* const twoPaths = R"([{"uri": "U", "name": "voltage"}, {"uri": "I", "name": "current"}])";
// Six rows of frequency, time and one path, then a wave of five samples per row.
const std::string sixRowsWithWaves = doublesOf(std::vector<double>(18 + 30, 1.0));
// With no number_of_rows, the rows of an older layout with waves cannot be counted.
const std::string withoutRowCount = unkeptHeader(R"(["frequency", "time"])", onePath);
const std::string withZeroRows = unkeptHeader(R"(["frequency", "time"])", onePath, R"("number_of_rows": 0,)");
// One row, and meta columns of wave_id and wave_size on two paths.
const std::string waveIdsOfTwoPaths = unkeptHeader(R"(["wave_id", "wave_size"])", twoPaths, R"("number_of_rows": 1,)");

} // namespace

// Under protocol versions 9 and 1, a payload with waves needs a number_of_rows that is present and
// not 0 to tell its rows apart. Under version 12, one row whose wave id is 200000 against a
// 16-byte payload is refused, and the error names its bound.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnkeptResult,
    testing::Values(
        UnkeptResultCase{"older_layout_without_a_row_count", withoutRowCount.c_str(), 9, sixRowsWithWaves,
                         "the result's 'number_of_rows' is missing or 0, and the rows of a protocol version 9 "
                         "payload with waves cannot be told without it"},
        UnkeptResultCase{"older_layout_with_no_rows_counted", withZeroRows.c_str(), 1, sixRowsWithWaves,
                         "the result's 'number_of_rows' is missing or 0, and the rows of a protocol version 1 "
                         "payload with waves cannot be told without it"},
        UnkeptResultCase{"wave_ids_beyond_what_is_kept", waveIdsOfTwoPaths.c_str(), 12, doublesOf({200000, 0}),
                         "the result declares more values than the 1048608 kept of a payload of 16 bytes"}),
    CaseName());

// The same 48 doubles under version 9 are accepted once number_of_rows is 6. They are read as 6
// rows, each with a wave of five samples.
TEST(UnkeptResult, AnOlderLayoutWithItsRowCountIsKeptWhole)
{
    ScriptedSession scripted;
    scripted.replies.answer("/id", R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS",
                                       "workstation": {"protocol_version": 9}})");
    const std::string header = unkeptHeader(R"(["frequency", "time"])", onePath, R"("number_of_rows": 6,)");
    putPayload(scripted.replies, json::parse(header), sixRowsWithWaves.size(), sixRowsWithWaves);
    TestJob job;
    job.setJobId(resultJobId);

    const auto result = scripted.session->getJobResultData(job);

    ASSERT_TRUE(result.has_value()) << testing::PrintToString(result.error());
    EXPECT_EQ((*result)->getRowCount(), 6u);
    EXPECT_EQ(dynamic_cast<const EisDataset&>(**result).getWaveForRow(std::size_t{0}, 5).size(), 5u);
}

namespace {

// Bytes that tell their places apart, so that a value in the wrong track shows.
std::string distinctBytes(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // 251 is prime and 7 is not a multiple of it, so i * 7 % 251 takes no value twice within
        // any 251 consecutive places. A byte read from the wrong place then differs from the byte
        // expected there.
        bytes[i] = static_cast<char>(i * 7 % 251);
    }
    return bytes;
}

// A DC result listed with `declared` bytes, whose download sends `payload`.
void putDcPayload(ScriptedReplies& replies, std::size_t declared, std::string payload)
{
    // The listed size is `declared`, while the download sends `payload`, which may be longer or
    // shorter.
    const json::object resource{{"resource_id", "result-1"}, {"type", "JOB_RESULT"}, {"sub_type", "DATASET_DC"},
                                {"job_id", resultJobId},     {"size", declared},      {"header", json::parse(dcHeader)}};
    replies.answer("/JOB_RESULT/list",
                   json::serialize(json::object{
                       {"type", "REPLY"}, {"request_id", "$ID"}, {"status", "SUCCESS"}, {"resources", json::array{resource}}}));
    replies.answer("/JOB_RESULT/download", R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS"})",
                   {std::move(payload)});
}

} // namespace

struct DcPayloadCase {
    const char* name;
    std::size_t declared;
    // The number of bytes the download actually sends, whatever size is declared.
    std::size_t sent;
    // The error, or none for the dataset the whole payload makes.
    std::optional<ErrorObject> error;
};

class DcPayload : public testing::TestWithParam<DcPayloadCase> {};

// The tracks fill while the result arrives, whatever the pieces it comes in;
// the dataset is the one the whole payload makes, and so is every error.
TEST_P(DcPayload, GivesTheDatasetOfTheWholePayloadInPiecesOfEverySize)
{
    const auto& c = GetParam();
    const std::string payload = distinctBytes(c.sent);
    const LiveDataHeader header("Cyclic Voltammetry", "CV", {{"time", "s", ""}, {"potential", "V", ""}});
    // The dataset built directly from every byte sent, with the same columns. Each session result
    // must match its tracks bit for bit.
    const DcDataset whole(std::as_bytes(std::span(payload)), header, JobInfo{});
    // The largest piece size, 1 MiB, is bigger than any payload here, and the smallest nonzero one
    // splits even a single row.
    for (const std::size_t piece : {std::size_t{0}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        FakeScript script;
        script.binaryPiece = piece;
        ScriptedSession scripted(script);
        putDcPayload(scripted.replies, c.declared, payload);
        TestJob job;
        job.setJobId(resultJobId);

        const auto result = scripted.session->getJobResultData(job);

        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(result.has_value()) << testing::PrintToString(result.error());
        const auto* dataset = dynamic_cast<const DcDataset*>(result->get());
        ASSERT_NE(dataset, nullptr);
        EXPECT_EQ(dataset->getHeader().columns, header.columns);
        EXPECT_EQ(bitsOf(dataset->getTracks()), bitsOf(whole.getTracks()));
        EXPECT_EQ(dataset->getJobInfo().job_id, resultJobId);
    }
}

// At 16 bytes a row, 48 bytes are three rows. Declared sizes of 53 or 10 leave part of a row. A
// download longer than declared, by a whole row or by part of one, still gives the dataset of
// every byte sent. Only a download shorter than declared, 40 bytes of 48, is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, DcPayload,
    testing::Values(
        DcPayloadCase{"whole_rows", 48, 48, std::nullopt},
        DcPayloadCase{"many_rows", 16000, 16000, std::nullopt},
        DcPayloadCase{"declared_with_part_of_a_row", 53, 53, std::nullopt},
        DcPayloadCase{"less_than_a_row", 10, 10, std::nullopt},
        DcPayloadCase{"longer_by_a_row", 48, 64, std::nullopt},
        DcPayloadCase{"longer_by_part_of_a_row", 48, 60, std::nullopt},
        DcPayloadCase{"shorter_than_declared", 48, 40,
                      ErrorFactory::makeError<ErrorCodeEnum::RESOURCE_CONTENT_INVALID>("downloaded resource size invalid")}),
    CaseName());

namespace {

// A DC result of 1,600 bytes whose download stops after its first 800 bytes.
struct HalfArrivedResult {
    HalfArrivedResult()
    {
        FakeScript script;
        // The responder answers the list with a resource of 1,600 bytes. It answers the download
        // with a SUCCESS reply and only the first 800 bytes of the binary message. The rest comes
        // only if a test delivers it.
        script.responder = [](FakeTransport& transport, const json::object& request) {
            const json::string& path = request.at("do").as_string();
            const json::object replied{{"type", "REPLY"}, {"request_id", request.at("request_id")}, {"status", "SUCCESS"}};
            if (path == "/JOB_RESULT/list") {
                const json::object resource{{"resource_id", "result-1"}, {"type", "JOB_RESULT"},
                                            {"sub_type", "DATASET_DC"},   {"job_id", resultJobId},
                                            {"size", 1600},               {"header", json::parse(dcHeader)}};
                json::object reply = replied;
                reply["resources"] = json::array{resource};
                transport.deliverText(json::serialize(reply));
            } else if (path == "/JOB_RESULT/download") {
                transport.deliverText(json::serialize(replied));
                transport.deliverBinaryStart(distinctBytes(800));
            }
        };
        // The script is set before connect, so the session's requests reach this responder.
        world->script = script;
        EXPECT_EQ(session->connect(), ErrorObject{});
        job.setJobId(resultJobId);
        // getJobResultData blocks until the download ends, so it runs on another thread, and the
        // constructor returns while it waits.
        running = std::async(std::launch::async, [this] { return session->getJobResultData(job); });
        // The list's request time-out, then the download's own clock.
        EXPECT_TRUE(world->clock.waitForPending(2));
        // Delivers the queued messages, so the session has taken in the first 800 bytes before a
        // test acts.
        world->transport().drain();
    }

    std::expected<std::shared_ptr<DataSet>, ErrorObject> result() { return resultWithin(running, *session); }

    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    std::unique_ptr<LinkJsonSession> session = makeFakeSession(world);
    TestJob job;
    // The pending fetch. result() collects it.
    std::future<std::expected<std::shared_ptr<DataSet>, ErrorObject>> running;
};

} // namespace

TEST(DcPayload, CutShortByALostConnectionFailsAndLeavesNothingWaiting)
{
    HalfArrivedResult half;
    // The connection is lost in the middle of the download.
    half.world->transport().loseConnection();
    const auto result = half.result();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>());
    // No request is left waiting in the session after the connection is lost.
    EXPECT_EQ(LinkJsonSessionTestAccess::waitingCount(*half.session), 0u);
}

TEST(DcPayload, WhoseTimeOutEndsItBeforeTheRestArrivesFailsAndTheRestIsDropped)
{
    HalfArrivedResult half;
    // The clock moves past the list's time-out to the download's, its bytes silent since 0.
    for (std::size_t pending = half.world->clock.pending().size(); pending > 0; --pending) {
        // Each pending timer is fired in turn, ending at the download's time-out, while the rest
        // of the bytes has not come.
        ASSERT_TRUE(half.world->clock.fireNext());
    }
    EXPECT_EQ(half.world->clock.nowMs(), 120000);
    const auto result = half.result();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ErrorFactory::makeError<ErrorCodeEnum::OPERATION_TIMED_OUT>());

    // The remaining 800 bytes arrive only after the time-out. They must be dropped and must leave
    // no request registered as waiting.
    half.world->transport().deliverBinaryRest(distinctBytes(800));
    half.world->transport().drain();
    EXPECT_EQ(LinkJsonSessionTestAccess::waitingCount(*half.session), 0u);
}

} // namespace results_test
