#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <memory>

#include "json_common/job_parameters/dcparameters.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/datasets/eisdataset.hpp"
#include "simulated_session.hpp"
#include "support/test_job.hpp"

namespace json = boost::json;

namespace {

using ::PrintTo;
using Track = std::vector<double>;

Track trackOf(const json::value& values)
{
    return json::value_to<Track>(values);
}

const json::array& arrayAt(const json::value& value, std::size_t index)
{
    return value.as_array().at(index).as_array();
}

void expectColumns(const std::vector<ColumnHeader>& columns, const json::value& expected)
{
    const auto& dimensions = expected.at("dimensions").as_array();
    ASSERT_EQ(columns.size(), dimensions.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        EXPECT_EQ(columns[i], ColumnHeader(json::value_to<std::string>(dimensions[i]),
                                           json::value_to<std::string>(expected.at("units").at(i)),
                                           json::value_to<std::string>(expected.at("urns").at(i))));
    }
}

void expectDcMeasurement(const DataSet& result, const json::object& measurement)
{
    const auto* dataset = dynamic_cast<const DcDataset*>(&result);
    ASSERT_NE(dataset, nullptr) << "not a DC dataset";
    const auto& header = measurement.at("header");
    EXPECT_EQ(dataset->getHeader().measurement_type, header.at("measurement_type").as_string());
    EXPECT_EQ(dataset->getHeader().measurement_type_short, header.at("measurement_type_short").as_string());
    expectColumns(dataset->getHeader().columns, header.at("columns"));
    EXPECT_EQ(dataset->getTracks(), json::value_to<std::vector<Track>>(measurement.at("columns")));
}

void expectEisMeasurement(const DataSet& result, const json::object& measurement, bool olderLayout)
{
    const auto* dataset = dynamic_cast<const EisDataset*>(&result);
    ASSERT_NE(dataset, nullptr) << "not an impedance dataset";
    const auto rows = measurement.at("rows").to_number<std::uint64_t>();
    ASSERT_EQ(dataset->getRowCount(), rows);
    ASSERT_TRUE(dataset->hasValidShape());

    const auto& meta = measurement.at("meta").as_array();
    for (std::size_t i = 0; i < meta.size(); ++i) {
        EXPECT_EQ(dataset->getMetaColumn(i), trackOf(meta[i])) << "meta column " << i;
    }
    // Data of the older layout get their wave columns from the dataset: one wave per row.
    ASSERT_EQ(dataset->getMetaDataHeader().size(), 5u);
    EXPECT_EQ(dataset->getMetaDataHeader()[3].dimension, "wave_id");
    EXPECT_EQ(dataset->getMetaDataHeader()[4].dimension, "wave_size");
    if (olderLayout) {
        EXPECT_EQ(meta.size(), 3u);
        for (std::uint64_t row = 0; row < rows; ++row) {
            EXPECT_EQ(dataset->getWaveIds()[row], static_cast<double>(row));
        }
    }

    const auto& impedance = arrayAt(measurement.at("impedances"), 0);
    for (std::size_t k = 0; k < impedance.size(); ++k) {
        EXPECT_EQ(dataset->getImpedanceTrack(0, k), trackOf(impedance[k])) << "impedance column " << k;
    }
    for (std::size_t p = 0; p < 2; ++p) {
        const auto& path = arrayAt(measurement.at("paths"), p);
        for (std::size_t k = 0; k < path.size(); ++k) {
            EXPECT_EQ(dataset->getPathTrack(p, k), trackOf(path[k])) << "path " << p << " column " << k;
        }
    }
    EXPECT_EQ(dataset->getAsyncPathTrack(0, 0), trackOf(arrayAt(measurement.at("async_paths"), 0)[0]));
    const auto& potentiostat = arrayAt(measurement.at("potentiostats"), 0);
    for (std::size_t k = 0; k < potentiostat.size(); ++k) {
        EXPECT_EQ(dataset->getPotentiostatTrack(0, k), trackOf(potentiostat[k])) << "potentiostat column " << k;
    }

    const auto& waves = measurement.at("waves").as_array();
    const char* names[] = {"voltage", "current"};
    for (std::size_t p = 0; p < 2; ++p) {
        const auto expected = json::value_to<std::vector<Track>>(waves[p]);
        EXPECT_EQ(dataset->getPathData(names[p]).getWaves(), expected) << names[p];
        for (std::uint64_t row = 0; row < rows; ++row) {
            const std::int64_t id = dataset->getWaveIdForRow(row);
            EXPECT_EQ(dataset->getWaveForRow(p, row), id < 0 ? Track{} : expected.at(static_cast<std::size_t>(id)))
                << names[p] << " row " << row;
        }
    }
}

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

