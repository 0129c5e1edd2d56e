#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <functional>
#include <memory>

#include <boost/system/system_error.hpp>

#include "json_common/job_parameters/dcparameters.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/datasets/eisdataset.hpp"
#include "simulated_session.hpp"
#include "support/simulated_measurement.hpp"
#include "support/test_job.hpp"

namespace json = boost::json;

namespace {

using ::PrintTo;
using namespace SimulatedMeasurement;

} // namespace

struct FinishedJobCase {
    const char* name;
    const char* jobType;
    std::int64_t protocolVersion;
    bool olderLayout;
};

class ResultOfAFinishedJob : public SimulatedSession, public testing::WithParamInterface<FinishedJobCase> {};

TEST_P(ResultOfAFinishedJob, IsTheDatasetTheWorkstationEncoded)
{
    const auto& c = GetParam();
    simulator.call("identity", {{"identity", {{"protocol_version", c.protocolVersion}}}});
    simulator.call("job_plan", {{"result_rows", 8}});
    TestJob job(c.jobType);
    // The job information read back from the workstation holds the parameters of its type.
    job.parameters = std::string_view(c.jobType) == "cv" ? json::value_from(CvParameters{}).as_object()
                                                         : json::object{};
    ASSERT_EQ(session.doJob(job), ErrorObject{});
    const std::string jobId = job.lastJobInfoCopy().job_id;
    const auto stored = simulator.call("job_result_data", {{"job_id", jobId}});

    const auto result = session.getJobResultData(job);

    ASSERT_TRUE(result.has_value()) << testing::PrintToString(result.error());
    ASSERT_NE(*result, nullptr);
    const auto& measurement = stored.at("measurement").as_object();
    if (std::string_view(c.jobType) == "cv") {
        expectDcMeasurement(**result, measurement);
    } else {
        expectEisMeasurement(**result, measurement, c.olderLayout);
    }
    // The job information stored with the result.
    EXPECT_EQ((*result)->getJobInfo().job_id, jobId);
    EXPECT_EQ((*result)->getJobInfo().type, c.jobType);
    EXPECT_EQ((*result)->getJobInfo().status, JobStatusEnum::FINISHED);
    EXPECT_EQ(requests("/JOB_RESULT/download").at(0).at("resource_id"), stored.at("resource").at("resource_id"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ResultOfAFinishedJob,
                         testing::Values(FinishedJobCase{"cv", "cv", 12, false},
                                         FinishedJobCase{"eis_waves_by_id", "eis", 12, false},
                                         FinishedJobCase{"eis_waves_by_id_from_version_10", "eis", 10, false},
                                         FinishedJobCase{"eis_wave_per_row_up_to_version_9", "eis", 9, true},
                                         FinishedJobCase{"eis_wave_per_row_from_version_1", "eis", 1, true},
                                         FinishedJobCase{"eis_version_0_has_waves_by_id", "eis", 0, false}),
                         CaseName());

TEST_F(SimulatedSession, ResultDiscardedByTheJobsOptionsIsNotAskedFor)
{
    simulator.call("job_plan", {{"result_rows", 4}});
    TestJob job("cv");
    job.parameters = json::value_from(CvParameters{}).as_object();
    job.options.discard_result_data = true;
    ASSERT_EQ(session.doJob(job), ErrorObject{});

    const auto result = session.getJobResultData(job);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ErrorFactory::makeError<ErrorCodeEnum::RESULT_DATA_DISCARDED>());
    EXPECT_EQ(result.error().getMessageFormatted(),
              "job result data is not available because 'discard_result_data' was set");
    EXPECT_TRUE(requests("/JOB_RESULT/list").empty());
}

namespace {

const char* const resultJobId = "job-55555";
const char* const dcHeader = R"({"job_info": {"job_id": "job-55555", "status": "FINISHED"},
    "job_data_header": {"measurement_type": "Cyclic Voltammetry", "measurement_type_short": "CV",
                        "columns": {"dimensions": ["time", "potential"], "units": ["s", "V"]}}})";
const char* const failedReply =
    R"({"status": "FAILED", "error": {"number": 131074, "code": "RESOURCE_CONTENT_INVALID",
        "message": "resource content invalid: {0}", "message_parameters": ["gone"]}})";
const ErrorObject failedReplyError(ErrorCodeEnum::RESOURCE_CONTENT_INVALID, "resource content invalid: {0}", "gone");

// A job-result resource of the job with `size` pattern bytes.
void putResult(WorkstationSimulator& simulator, std::string_view subType, const json::value& header,
               std::size_t size = 16, std::string_view jobId = resultJobId)
{
    simulator.call("resource_put", {{"type", "JOB_RESULT"}, {"size", size}, {"sub_type", subType},
                                    {"job_id", jobId}, {"header", header}});
}

ErrorObject malformed(std::string_view what)
{
    return ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(what);
}

} // namespace

struct FailureCase {
    const char* name;
    const char* jobId;
    std::function<void(WorkstationSimulator&)> arrange;
    ErrorObject expected;
    std::size_t listRequests;
};

class ResultFailure : public SimulatedSession, public testing::WithParamInterface<FailureCase> {};

TEST_P(ResultFailure, IsReturned)
{
    const auto& c = GetParam();
    c.arrange(simulator);
    TestJob job;
    job.setJobId(c.jobId);

    const auto result = session.getJobResultData(job);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(requests("/JOB_RESULT/list").size(), c.listRequests);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResultFailure,
    testing::Values(
        FailureCase{"never_started", "", [](auto&) {},
                    ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("job", "job_id", ""), 0},
        FailureCase{"id_too_short", "job1", [](auto&) {},
                    ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("job", "job_id", "job1"), 0},
        FailureCase{"no_result_of_the_job",
                    resultJobId,
                    [](auto& s) { putResult(s, "DATASET_DC", json::parse(dcHeader), 16, "job-55556"); },
                    ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("job result resource", "job_id", resultJobId),
                    1},
        FailureCase{"list_failed", resultJobId,
                    [](auto& s) {
                        s.call("script", {{"do", "/JOB_RESULT/list"}, {"reply", json::parse(failedReply)}});
                    },
                    failedReplyError, 1},
        FailureCase{"header_null", resultJobId, [](auto& s) { putResult(s, "DATASET_DC", nullptr); },
                    malformed("result data header is not an object"), 1},
        FailureCase{"header_array", resultJobId, [](auto& s) { putResult(s, "DATASET_AC", json::array{}); },
                    malformed("result data header is not an object"), 1},
        FailureCase{"without_data_header", resultJobId,
                    [](auto& s) { putResult(s, "DATASET_DC", json::parse(R"({"job_info": {}})")); },
                    malformed("result data header cannot be parsed"), 1},
        FailureCase{"job_info_text", resultJobId,
                    [](auto& s) {
                        putResult(s, "DATASET_DC", json::parse(R"({"job_info": "x", "job_data_header": {}})"));
                    },
                    malformed("result data header cannot be parsed"), 1},
        FailureCase{"not_a_dataset", resultJobId, [](auto& s) { putResult(s, "DEFAULT", json::parse(dcHeader)); },
                    malformed("unknown or mismatching dataset type"), 1},
        FailureCase{"download_failed", resultJobId,
                    [](auto& s) {
                        putResult(s, "DATASET_DC", json::parse(dcHeader));
                        s.call("script", {{"do", "/JOB_RESULT/download"}, {"reply", json::parse(failedReply)}});
                    },
                    failedReplyError, 1}),
    CaseName());

TEST_F(SimulatedSession, ResultIsTheFirstListedOfTheJob)
{
    putResult(simulator, "DATASET_DC", json::parse(dcHeader), 16);
    putResult(simulator, "DATASET_DC", json::parse(dcHeader), 48);
    TestJob job;
    job.setJobId(resultJobId);

    const auto result = session.getJobResultData(job);

    ASSERT_TRUE(result.has_value()) << testing::PrintToString(result.error());
    EXPECT_EQ((*result)->getRowCount(), 1u);
    EXPECT_EQ(requests("/JOB_RESULT/download").size(), 1u);
}

struct RowCountCase {
    const char* name;
    // Members added to the header; "number_of_rows" among them or not.
    const char* extra;
    std::uint64_t rows;
};

class ImpedanceRowCount : public SimulatedSession, public testing::WithParamInterface<RowCountCase> {};

TEST_P(ImpedanceRowCount, IsTheHeadersCountOrWhatThePayloadHolds)
{
    auto header = json::parse(R"({"job_info": {"job_id": "job-55555"}, "job_data_header": {
        "measurement_type": "Impedance", "measurement_type_short": "EIS",
        "meta": {"dimensions": ["frequency", "time"], "units": ["Hz", "s"]},
        "impedances": [], "paths": [], "async_paths": [], "potentiostats": []}})");
    const auto extra = json::parse(GetParam().extra);
    for (const auto& [key, value] : extra.as_object()) {
        header.as_object()[key] = value;
    }
    putResult(simulator, "DATASET_AC", header, 48);
    TestJob job;
    job.setJobId(resultJobId);

    const auto result = session.getJobResultData(job);

    ASSERT_TRUE(result.has_value()) << testing::PrintToString(result.error());
    EXPECT_EQ((*result)->getRowCount(), GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImpedanceRowCount,
                         testing::Values(RowCountCase{"absent", "{}", 3},
                                         RowCountCase{"text", R"({"number_of_rows": "2"})", 3},
                                         RowCountCase{"given", R"({"number_of_rows": 2})", 2},
                                         RowCountCase{"whole_double", R"({"number_of_rows": 2.0})", 2},
                                         RowCountCase{"beyond_the_payload", R"({"number_of_rows": 10})", 10}),
                         CaseName());

struct ConversionCase {
    const char* name;
    std::function<void(WorkstationSimulator&)> arrange;
    std::function<void(LinkJsonSession&, TestJob&)> call;
};

class ConversionError : public SimulatedSession, public testing::WithParamInterface<ConversionCase> {};

TEST_P(ConversionError, ReachesTheCaller)
{
    GetParam().arrange(simulator);
    TestJob job;
    job.setJobId(resultJobId);

    EXPECT_THROW(GetParam().call(session, job), boost::system::system_error);
}

namespace {

auto impedanceResult(std::string_view numberOfRows, std::string_view pathDimensions = R"(["dc"])")
{
    return [=](WorkstationSimulator& s) {
        putResult(s, "DATASET_AC",
                  json::parse(std::string(R"({"job_info": {"job_id": "job-55555"}, "number_of_rows": )") +
                              std::string(numberOfRows) + R"(, "job_data_header": {
            "measurement_type": "Impedance", "measurement_type_short": "EIS",
            "meta": {"dimensions": ["frequency"], "units": ["Hz"]}, "impedances": [], "async_paths": [],
            "paths": [{"name": "voltage", "uri": "U", "dimensions": )" +
                              std::string(pathDimensions) + R"(, "units": ["V"]}], "potentiostats": []}})"),
                  48);
    };
}

void result(LinkJsonSession& session, TestJob& job)
{
    (void)session.getJobResultData(job);
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, ConversionError,
    testing::Values(
        ConversionCase{"negative_row_count", impedanceResult("-1"), result},
        ConversionCase{"fractional_row_count", impedanceResult("2.5"), result},
        ConversionCase{"row_count_beyond_64_bits", impedanceResult("1e20"), result},
        ConversionCase{"impedance_header_entry", impedanceResult("2", "[7]"), result},
        ConversionCase{"dc_header_column",
                       [](auto& s) {
                           putResult(s, "DATASET_DC", json::parse(R"({"job_info": {"job_id": "job-55555"},
                               "job_data_header": {"measurement_type": "CV", "measurement_type_short": "CV",
                                                   "columns": {"dimensions": [1], "units": ["s"]}}})"));
                       },
                       result},
        ConversionCase{"stored_job_information",
                       [](auto& s) {
                           putResult(s, "DATASET_DC", json::parse(R"({"job_data_header": {},
                               "job_info": {"job_id": "job-55555", "job_meta": {"sample": 3}}})"));
                       },
                       result},
        ConversionCase{"job_list_entry",
                       [](auto& s) {
                           s.call("script", {{"do", "/job/list"},
                                             {"reply", json::parse(R"({"jobs": [{"job_id": "job-55555"},
                                                 {"job_id": "job-55556", "job_meta": {"sample": [1]}}]})")}});
                       },
                       [](LinkJsonSession& session, TestJob&) { (void)session.getJobInfoList(false); }},
        ConversionCase{"job_information",
                       [](auto& s) {
                           s.call("script", {{"do", "/job/info"},
                                             {"reply", json::parse(R"({"job_info": {"job_id": "job-55555",
                                                 "job_meta": {"sample": false}}})")}});
                       },
                       [](LinkJsonSession& session, TestJob& job) { (void)session.getJobInfo(job); }}),
    CaseName());
