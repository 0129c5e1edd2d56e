#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "support/named_case.hpp"

#include "dataset_values.hpp"
#include "eis_fixture.hpp"

using namespace DatasetTest;

namespace {

// Four rows, one wave each.
EisDataset receiver(const LiveDataHeaderEis& header = sampleHeader())
{
    return sampleDataset({{100, 10, 1, 0.1}, {0, 1, 2, 3}, {0, 1, 2, 3}, {1, 1, 1, 1}, {{1}, {2}, {3}, {4}},
                          {{5}, {6}, {7}, {8}}},
                         100, header, jobNamed("r"));
}

// Four rows sharing two waves; the last row has none.
EisDataset appended(const LiveDataHeaderEis& header = sampleHeader())
{
    return sampleDataset({{50, 5, 0.5, 0.05}, {0, 1, 2, 3}, {0, 0, 1, -1}, {2, 2, 1, 0}, {{9, 9}, {10}},
                          {{11, 11}, {12}}},
                         200, header, jobNamed("o"));
}

Track tail(const Track& track, std::size_t from)
{
    return from < track.size() ? Track(track.begin() + static_cast<std::ptrdiff_t>(from), track.end()) : Track{};
}

bool allNaN(const Track& values)
{
    return std::ranges::all_of(values, [](double v) { return std::isnan(v); });
}

} // namespace

TEST(EisAppend, JoinsEveryTableShiftingTimesAndWaveIds)
{
    EisDataset r = receiver();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(r.append(appended(), 10));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(r.getRowCount(), 8);
    EXPECT_TRUE(r.hasValidShape());
    EXPECT_EQ(r.getTimes(), (Track{0, 1, 2, 3, 13, 14, 15, 16}));
    EXPECT_EQ(r.getWaveIds(), (Track{0, 1, 2, 3, 4, 4, 5, -1}));
    EXPECT_EQ(r.getFrequencies(), (Track{100, 10, 1, 0.1, 50, 5, 0.5, 0.05}));
    EXPECT_EQ(r.getImpedanceTrack(0, 0), (Track{100, 101, 102, 103, 200, 201, 202, 203}));
    EXPECT_EQ(r.getPotentiostatTrack(0, 0), (Track{160, 161, 162, 163, 260, 261, 262, 263}));
    EXPECT_EQ(r.getPathData("voltage").getWaves(), (EisDataset::WaveList{{1}, {2}, {3}, {4}, {9, 9}, {10}}));
    EXPECT_EQ(r.getWaveForRow("current", 5), (Track{11, 11}));
    EXPECT_EQ(r.getWaveForRow(1, 6), (Track{12}));
    EXPECT_EQ(&r.getWaveForRow(0, 7), &EisDataset::EMPTY_TRACK);
    EXPECT_EQ(&r.getImpedanceData().getTrack("|impedance|"), &r.getImpedanceTrack(0, 0));

    EXPECT_EQ(r.getJobInfo().job_id, "r");
    const auto& included = r.getIncludedDatasets();
    ASSERT_EQ(included.size(), 2);
    EXPECT_EQ(included[0].jobInfo.job_id, "r");
    EXPECT_EQ(included[0].num_rows, 4);
    EXPECT_EQ(included[1].jobInfo.job_id, "o");
}

TEST(EisAppend, ToItselfAppendsACopy)
{
    EisDataset r = receiver();
    ASSERT_TRUE(r.append(r, 0));
    EXPECT_EQ(r.getTimes(), (Track{0, 1, 2, 3, 3, 4, 5, 6}));
    EXPECT_EQ(r.getWaveIds(), (Track{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(r.getPathData("current").getWaves().size(), 8);
    EXPECT_TRUE(r.hasValidShape());
}

TEST(EisAppend, EmptyReceiverWithAnotherHeaderBecomesACopy)
{
    EisDataset source = receiver();
    source.append(appended(), 0);
    EisDataset r;
    ASSERT_TRUE(r.append(source, 10));
    EXPECT_TRUE(r.getHeader() == source.getHeader());
    EXPECT_EQ(r.getHeader().measurement_type, source.getHeader().measurement_type);
    EXPECT_EQ(r.getRowCount(), 8);
    EXPECT_EQ(r.getTimes(), source.getTimes());
    EXPECT_EQ(r.getImpedanceTrack(0, 1), source.getImpedanceTrack(0, 1));
    EXPECT_EQ(r.getJobInfo().job_id, "r");
    EXPECT_EQ(r.getIncludedDatasets().size(), 2);
    EXPECT_EQ(&r.getImpedanceData().getTrack("phase"), &r.getImpedanceTrack(0, 1));
    EXPECT_EQ(&r.getPathData("voltage").getWaves()[0], &r.getWaveForRow(0, 0));
    EXPECT_NE(&r.getImpedanceData().getTrack("phase"), &source.getImpedanceTrack(0, 1));
}

struct RefusalCase {
    const char* name;
    std::function<EisDataset()> receiver;
    std::function<EisDataset()> other;
    const char* message;
};

class EisAppendRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(EisAppendRefusal, LeavesTheReceiversTablesAsTheyWere)
{
    const auto& c = GetParam();
    EisDataset r = c.receiver();
    const EisDataset before = r;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r.append(c.other(), 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(r.getRowCount(), before.getRowCount());
    EXPECT_EQ(r.getTimes(), before.getTimes());
    EXPECT_EQ(r.getImpedanceTrack(0, 0), before.getImpedanceTrack(0, 0));
    EXPECT_EQ(r.getPathData("voltage").getWaves(), before.getPathData("voltage").getWaves());
    EXPECT_TRUE(r.getIncludedDatasets().empty());
    EXPECT_EQ(&r.getImpedanceData().getTrack("|impedance|"), &r.getImpedanceTrack(0, 0));
}

namespace {

LiveDataHeaderEis otherPathUri()
{
    LiveDataHeaderEis header = sampleHeader();
    header.paths[0].uri = "QEV:1:EXT2:POT";
    return header;
}

EisDataset withShortTrack()
{
    SampleRows rows{{1, 2}, {0, 1}, {0, 1}, {1, 1}, {{1}, {2}}, {{3}, {4}}};
    // A path track one value short of the row count.
    return EisDataset(sampleHeader(), {{Track{0, 1}, Track{0, 1}}}, {{Track{0}, Track{0, 1}}, {Track{0, 1}}},
                      {rows.voltageWaves, rows.currentWaves}, {{Track{0, 1}}}, {{Track{0, 1}}},
                      {rows.frequency, rows.time, rows.waveId, rows.waveSize}, {});
}

const char* SHAPE_MESSAGE = "cannot append: the data does not have the shape its header describes\n";

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, EisAppendRefusal,
    testing::Values(
        RefusalCase{"other_without_rows", [] { return receiver(); },
                    [] { return sampleDataset({}, 0); }, ""},
        RefusalCase{"headers_differ", [] { return receiver(); }, [] { return appended(otherPathUri()); }, ""},
        RefusalCase{"receiver_shape_invalid", [] { return withShortTrack(); }, [] { return appended(); },
                    SHAPE_MESSAGE},
        RefusalCase{"other_shape_invalid", [] { return receiver(); }, [] { return withShortTrack(); },
                    SHAPE_MESSAGE}),
    CaseName());

struct TypeTextCase {
    const char* name;
    const char* otherType;
    const char* otherShort;
    const char* expectedType;
    const char* expectedShort;
};

class EisAppendTypeTexts : public testing::TestWithParam<TypeTextCase> {};

TEST_P(EisAppendTypeTexts, CombineEachTextOnItsOwn)
{
    const auto& c = GetParam();
    LiveDataHeaderEis header = sampleHeader();
    header.measurement_type = c.otherType;
    header.measurement_type_short = c.otherShort;
    EisDataset r = receiver();
    ASSERT_TRUE(r.append(appended(header), 0));
    EXPECT_EQ(r.getHeader().measurement_type, c.expectedType);
    EXPECT_EQ(r.getHeader().measurement_type_short, c.expectedShort);
    EXPECT_EQ(r.getIncludedDatasets().at(0).job_type, "Impedance Spectroscopy");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EisAppendTypeTexts,
    testing::Values(TypeTextCase{"both_equal", "Impedance Spectroscopy", "EIS", "Impedance Spectroscopy", "EIS"},
                    TypeTextCase{"long_differs", "Multisine", "EIS", "EIS Combined", "EIS"},
                    TypeTextCase{"short_differs", "Impedance Spectroscopy", "MS", "Impedance Spectroscopy", "EIS"},
                    TypeTextCase{"both_differ", "Multisine", "MS", "EIS Combined", "EIS"}),
    CaseName());

struct MismatchCase {
    const char* name;
    std::function<void(LiveDataHeaderEis&)> change;
    // Meta columns (by index) and impedance columns that find no partner.
    std::vector<std::size_t> unmatchedMeta;
    std::vector<std::size_t> unmatchedImpedance;
};

class EisAppendHeaderMismatch : public testing::TestWithParam<MismatchCase> {};

// A column without a partner and those after it in its entry are not joined;
// they read NaN for the appended rows, so every track keeps one value per row.
TEST_P(EisAppendHeaderMismatch, PadsWhatIsNotJoinedWithNaN)
{
    const auto& c = GetParam();
    LiveDataHeaderEis header = sampleHeader();
    c.change(header);
    EisDataset r = receiver();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(r.append(appended(header), 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "header mismatch\n");
    EXPECT_EQ(r.getRowCount(), 8);
    EXPECT_TRUE(r.hasValidShape());
    for (std::size_t i = 0; i < 4; ++i) {
        const bool unmatched = std::ranges::find(c.unmatchedMeta, i) != c.unmatchedMeta.end();
        EXPECT_EQ(allNaN(tail(r.getMetaColumn(i), 4)), unmatched) << "meta " << i;
    }
    for (std::size_t k = 0; k < 2; ++k) {
        const bool unmatched = std::ranges::find(c.unmatchedImpedance, k) != c.unmatchedImpedance.end();
        EXPECT_EQ(allNaN(tail(r.getImpedanceTrack(0, k), 4)), unmatched) << "impedance " << k;
    }
    EXPECT_EQ(r.getPathTrack(0, 1), (Track{130, 131, 132, 133, 230, 231, 232, 233}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EisAppendHeaderMismatch,
    testing::Values(MismatchCase{"meta_column_unit", [](LiveDataHeaderEis& h) { h.columns[2].unit = "#"; }, {2, 3}, {}},
                    MismatchCase{"first_meta_column_missing",
                                 [](LiveDataHeaderEis& h) { h.columns[0].dimension = "f"; }, {0, 1, 2, 3}, {}},
                    MismatchCase{"impedance_column_unit",
                                 [](LiveDataHeaderEis& h) { h.impedances[0].columns[0].unit = "kOhm"; }, {}, {0, 1}},
                    MismatchCase{"impedance_columns_reordered",
                                 [](LiveDataHeaderEis& h) {
                                     std::swap(h.impedances[0].columns[0], h.impedances[0].columns[1]);
                                     h.impedances[0].columns[0].unit = "deg";
                                 },
                                 {}, {1}}),
    CaseName());
