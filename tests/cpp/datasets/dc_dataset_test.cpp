/*
 * Tests DcDataset in memory. It covers decoding a raw payload into column tracks, the getInfo
 * summary and lookups of columns by dimension, unit and urn. It also covers append, which merges
 * columns, pads missing values with NaN, shifts the other dataset's times and records a summary
 * for each joined dataset. The helper `dataset` builds a dataset from header texts, columns and
 * tracks. sameTracks compares tracks with NaN equal to NaN. jobTypesOf turns the included-dataset
 * summaries into their job types, so that their order can be checked.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "support/named_case.hpp"

#include "dataset_values.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "payload_builder.hpp"

using DatasetTest::jobNamed;
using DatasetTest::NaN;
using DatasetTest::PayloadBuilder;
using Tracks = std::vector<std::vector<double>>;
using Columns = std::vector<ColumnHeader>;

namespace {

// With the default jobId the job id is empty.
DcDataset dataset(const char* type, const char* typeShort, Columns columns, Tracks data, const char* jobId = "")
{
    return DcDataset(LiveDataHeader(type, typeShort, std::move(columns)), jobNamed(jobId), std::move(data));
}

// Equal as bit patterns, so that NaN matches NaN.
testing::AssertionResult sameTracks(const Tracks& actual, const Tracks& expected)
{
    // a == b accepts equal values, including 0.0 against -0.0. The isnan clause adds NaN against
    // NaN, which == alone rejects.
    const auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    // A difference in track count ends the loop before expected[i] is indexed.
    bool equal = actual.size() == expected.size();
    for (std::size_t i = 0; equal && i < actual.size(); ++i) {
        // std::ranges::equal also returns false when two tracks differ in length.
        equal = std::ranges::equal(actual[i], expected[i], same);
    }
    if (equal) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << testing::PrintToString(actual) << " instead of "
                                       << testing::PrintToString(expected);
}

std::vector<std::string> jobTypesOf(const std::vector<DatasetInfo>& infos)
{
    std::vector<std::string> types;
    for (const DatasetInfo& info : infos) {
        types.push_back(info.job_type);
    }
    return types;
}

} // namespace

// `columns` is the number of header columns made for the case, `payload` the raw bytes and
// `expected` the tracks they must decode to.
struct DcPayloadCase {
    const char* name;
    std::size_t columns;
    PayloadBuilder payload;
    Tracks expected;
};

class DcPayload : public testing::TestWithParam<DcPayloadCase> {};

// The payload is read as doubles, column after column. Each column receives the number of whole
// doubles divided by the column count, and the rest is ignored.
TEST_P(DcPayload, FillsTheHeaderColumnsOneAfterTheOther)
{
    const auto& c = GetParam();
    Columns columns;
    for (std::size_t i = 0; i < c.columns; ++i) {
        columns.emplace_back("c" + std::to_string(i), "u", "");
    }
    // The header columns are generated as c0, c1 and so on, all with unit "u", so only their count
    // matters.
    const DcDataset decoded(c.payload.view(), LiveDataHeader("Cyclic Voltammetry", "CV", columns), jobNamed("j"));
    EXPECT_TRUE(sameTracks(decoded.getTracks(), c.expected));
    // With no columns there are no tracks, so the expected row count is 0.
    EXPECT_EQ(decoded.getRowCount(), c.expected.empty() ? 0 : c.expected.front().size());
    EXPECT_EQ(decoded.getHeader().columns, columns);
    EXPECT_EQ(decoded.getJobInfo().job_id, "j");
}

// Worked sizes: 12 doubles and 23 padding bytes over 3 columns give 4 rows each. 20 bytes hold 2
// doubles, giving 1 row per column. 15 bytes hold a single double, which is too few for 2 columns,
// so both tracks are empty. 5001 doubles over 2 columns give 2500 rows, and the last double is
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, DcPayload,
    testing::Values(
        DcPayloadCase{"column_major_surplus_ignored", 3, PayloadBuilder().sequence(0, 12).padding(23),
                      {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}}},
        DcPayloadCase{"twenty_bytes_two_columns", 2, PayloadBuilder().add({1.5, -2.5}).padding(4), {{1.5}, {-2.5}}},
        DcPayloadCase{"fifteen_bytes_two_columns", 2, PayloadBuilder().add(1.0).padding(7), {{}, {}}},
        DcPayloadCase{"no_columns", 0, PayloadBuilder().sequence(0, 4), {}},
        DcPayloadCase{"special_values_kept", 1, PayloadBuilder().add({NaN, -0.0, 1e308}), {{NaN, -0.0, 1e308}}},
        // Long tracks are filled piece by piece; every value must land in its place.
        DcPayloadCase{"long_columns_whole", 2, PayloadBuilder().sequence(0, 5001),
                      {DatasetTest::sequence(0, 2500), DatasetTest::sequence(2500, 2500)}}),
    CaseName());

// The summary of a default dataset is typed DC with no rows and a NaN first time.
TEST(DcDataset, SummaryGivesTheFirstTimeOrNaN)
{
    const DcDataset empty;
    const DatasetInfo none = empty.getInfo();
    EXPECT_EQ(none.type, DatasetType::DC);
    EXPECT_EQ(none.num_rows, 0);
    EXPECT_TRUE(std::isnan(none.first_time_value));

    // The first time, 4.5, is the first value of the t track.
    const DatasetInfo info = dataset("Cyclic Voltammetry", "CV", {{"t", "s", ""}}, {{4.5, 5.5}}, "j1").getInfo();
    EXPECT_EQ(info.job_type, "Cyclic Voltammetry");
    EXPECT_EQ(info.job_type_short, "CV");
    EXPECT_EQ(info.num_rows, 2);
    EXPECT_EQ(info.first_time_value, 4.5);
    EXPECT_EQ(info.jobInfo.job_id, "j1");
}

// getDcTrack("E") returns the first matching track, index 1, not the second E. An unknown
// dimension gets the shared static EMPTY_TRACK. getDcTracks has 2 entries because the two E
// columns share one key. indexOf needs dimension, unit and urn to all match, and returns -1
// otherwise.
TEST(DcDataset, LooksColumnsUpByDimensionUnitAndUrn)
{
    const DcDataset d = dataset("CV", "CV", {{"t", "s", ""}, {"E", "V", "pot"}, {"E", "mV", "ref"}},
                                {{0, 1}, {2, 3}, {4, 5}});
    EXPECT_EQ(d.getDcDimensions(), (std::vector<std::string>{"t", "E", "E"}));
    EXPECT_EQ(&d.getDcTrack("E"), &d.getTracks()[1]);
    EXPECT_EQ(&d.getDcTrack("I"), &DcDataset::EMPTY_TRACK);
    const auto tracks = d.getDcTracks();
    ASSERT_EQ(tracks.size(), 2);
    EXPECT_EQ(tracks.at("E"), &d.getTracks()[1]);
    EXPECT_EQ(d.indexOf({"E", "mV", "ref"}), 2);
    EXPECT_EQ(d.indexOf({"E", "mV", "pot"}), -1);
    EXPECT_EQ(d.indexOfDimension("E"), 1);
    EXPECT_EQ(d.indexOfDimension("I"), -1);
    EXPECT_EQ(d.indexOfUrn("ref"), 2);
    EXPECT_EQ(d.indexOfUrn("x"), -1);
}

TEST(DcAppend, MatchesColumnsPadsWithNaNAndShiftsTheTime)
{
    DcDataset r = dataset("Cyclic Voltammetry", "CV", {{"t", "s", ""}, {"E", "V", ""}}, {{0, 1, 2}, {10, 11, 12}}, "r");
    const DcDataset o = dataset("Cyclic Voltammetry", "CV", {{"t", "s", ""}, {"I", "A", ""}}, {{0, 1}, {20, 21}}, "o");
    ASSERT_TRUE(r.append(o, 0.5));

    EXPECT_EQ(r.getHeader().columns, (Columns{{"t", "s", ""}, {"E", "V", ""}, {"I", "A", ""}}));
    EXPECT_TRUE(sameTracks(r.getTracks(), {{0, 1, 2, 2.5, 3.5}, {10, 11, 12, NaN, NaN}, {NaN, NaN, NaN, 20, 21}}));
    EXPECT_EQ(r.getJobInfo().job_id, "r");
    EXPECT_EQ(r.getHeader().measurement_type, "Cyclic Voltammetry");
    const auto& included = r.getIncludedDatasets();
    ASSERT_EQ(included.size(), 2);
    EXPECT_EQ(included[0].jobInfo.job_id, "r");
    EXPECT_EQ(included[0].num_rows, 3);
    EXPECT_EQ(included[1].jobInfo.job_id, "o");
    EXPECT_EQ(included[1].num_rows, 2);
}

// E in mV differs from E in V by unit, so it becomes a new column. Columns found only in the other
// dataset follow the receiver's, ordered by urn first ("" before "a" before "b"), then by
// dimension and unit. This puts B before A.
TEST(DcAppend, AddsOtherColumnsSortedByUrnDimensionAndUnit)
{
    DcDataset r = dataset("CV", "CV", {{"t", "s", ""}, {"E", "V", ""}}, {{0}, {1}});
    const DcDataset o = dataset("CV", "CV", {{"t", "s", ""}, {"E", "mV", ""}, {"A", "x", "b"}, {"B", "x", "a"}},
                                {{0}, {2}, {3}, {4}});
    ASSERT_TRUE(r.append(o, 0));
    EXPECT_EQ(r.getHeader().columns,
              (Columns{{"t", "s", ""}, {"E", "V", ""}, {"E", "mV", ""}, {"B", "x", "a"}, {"A", "x", "b"}}));
    EXPECT_TRUE(sameTracks(r.getTracks(), {{0, 0}, {1, NaN}, {NaN, 2}, {NaN, 4}, {NaN, 3}}));
}

struct TypeTextCase {
    const char* name;
    const char* otherType;
    const char* otherShort;
    const char* expectedType;
    const char* expectedShort;
};

class DcAppendTypeTexts : public testing::TestWithParam<TypeTextCase> {};

// Each type text stays when both datasets agree and is otherwise replaced: the long text by "DC
// Combined", the short text by "DC".
TEST_P(DcAppendTypeTexts, CombineEachTextOnItsOwn)
{
    const auto& c = GetParam();
    DcDataset r = dataset("Cyclic Voltammetry", "CV", {{"t", "s", ""}}, {{0}});
    ASSERT_TRUE(r.append(dataset(c.otherType, c.otherShort, {{"t", "s", ""}}, {{0}}), 0));
    EXPECT_EQ(r.getHeader().measurement_type, c.expectedType);
    EXPECT_EQ(r.getHeader().measurement_type_short, c.expectedShort);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DcAppendTypeTexts,
    testing::Values(TypeTextCase{"both_equal", "Cyclic Voltammetry", "CV", "Cyclic Voltammetry", "CV"},
                    TypeTextCase{"long_differs", "Linear Sweep", "CV", "DC Combined", "CV"},
                    TypeTextCase{"short_differs", "Cyclic Voltammetry", "LSV", "Cyclic Voltammetry", "DC"},
                    TypeTextCase{"both_differ", "Linear Sweep", "LSV", "DC Combined", "DC"}),
    CaseName());

// a's own append shifts b's time 0 to a's last time 6, so a's t track is {5, 6, 6}.
TEST(DcAppend, EmptyReceiverBecomesACopyWithoutTheOffset)
{
    DcDataset a = dataset("Cyclic Voltammetry", "CV", {{"t", "s", ""}}, {{5, 6}}, "a");
    a.append(dataset("Cyclic Voltammetry", "CV", {{"t", "s", ""}}, {{0}}, "b"), 0);
    ASSERT_EQ(a.getIncludedDatasets().size(), 2);

    // A default receiver becomes a copy of the other dataset, including its two summaries. The
    // offset of 100 is not applied to the copied times.
    DcDataset receiver;
    ASSERT_TRUE(receiver.append(a, 100));
    EXPECT_EQ(receiver.getJobInfo().job_id, "a");
    EXPECT_EQ(receiver.getHeader().measurement_type, "Cyclic Voltammetry");
    EXPECT_EQ(receiver.getHeader().columns, a.getHeader().columns);
    EXPECT_TRUE(sameTracks(receiver.getTracks(), {{5, 6, 6}}));
    EXPECT_EQ(jobTypesOf(receiver.getIncludedDatasets()), jobTypesOf(a.getIncludedDatasets()));

    // A then B into a default dataset: A's job information, both summaries.
    DcDataset joined;
    // A's t is {0, 1}, so B's 0 is shifted to 1, giving {0, 1, 1}.
    joined.append(dataset("CV", "CV", {{"t", "s", ""}}, {{0, 1}}, "A"), 0);
    joined.append(dataset("LSV", "LSV", {{"t", "s", ""}}, {{0}}, "B"), 0);
    EXPECT_EQ(joined.getJobInfo().job_id, "A");
    EXPECT_EQ(jobTypesOf(joined.getIncludedDatasets()), (std::vector<std::string>{"CV", "LSV"}));
    EXPECT_TRUE(sameTracks(joined.getTracks(), {{0, 1, 1}}));
}

// An other dataset with no rows still adds its E column, padded with NaN for r's two rows, and
// records its summary. The differing long types give "DC Combined".
TEST(DcAppend, EmptyOtherAddsItsColumnsAndBothSummaries)
{
    DcDataset r = dataset("CV", "CV", {{"t", "s", ""}}, {{0, 1}});
    ASSERT_TRUE(r.append(dataset("OCV", "OCV", {{"t", "s", ""}, {"E", "V", ""}}, {{}, {}}), 7));
    EXPECT_TRUE(sameTracks(r.getTracks(), {{0, 1}, {NaN, NaN}}));
    EXPECT_EQ(jobTypesOf(r.getIncludedDatasets()), (std::vector<std::string>{"CV", "OCV"}));
    EXPECT_EQ(r.getHeader().measurement_type, "DC Combined");
}

// The other dataset's E is matched to the first of r's two E columns. The repeated E is padded
// with NaN, so every track ends with 3 values.
TEST(DcAppend, KeepsEveryTrackOneLengthWhenAHeaderRepeatsAColumn)
{
    DcDataset r = dataset("CV", "CV", {{"t", "s", ""}, {"E", "V", ""}, {"E", "V", ""}}, {{0, 1}, {2, 3}, {4, 5}});
    ASSERT_TRUE(r.append(dataset("CV", "CV", {{"t", "s", ""}, {"E", "V", ""}}, {{0}, {9}}), 0));
    EXPECT_TRUE(sameTracks(r.getTracks(), {{0, 1, 1}, {2, 3, 9}, {4, 5, NaN}}));
}

// The appended data is the dataset as it was before the call. t's {0, 1} shifted by last time 1
// plus offset 1 become {2, 3}, and E repeats {2, 3}.
TEST(DcAppend, ToItselfAppendsACopy)
{
    DcDataset d = dataset("CV", "CV", {{"t", "s", ""}, {"E", "V", ""}}, {{0, 1}, {2, 3}});
    ASSERT_TRUE(d.append(d, 1));
    EXPECT_TRUE(sameTracks(d.getTracks(), {{0, 1, 2, 3}, {2, 3, 2, 3}}));
    EXPECT_EQ(d.getIncludedDatasets().size(), 2);
}

// appendIncludedDatasets adds the other's whole summary list. Appending d to itself adds the four
// summaries d held before the call, giving eight.
TEST(DataSet, IncludedDatasetsNameEveryJoinedDatasetOnce)
{
    const auto named = [](const char* type) { return dataset(type, type, {{"t", "s", ""}}, {{1}}); };
    DcDataset a = named("A");
    a.appendIncludedDatasets(named("B"));
    EXPECT_EQ(jobTypesOf(a.getIncludedDatasets()), (std::vector<std::string>{"A", "B"}));
    a.appendIncludedDatasets(named("C"));
    EXPECT_EQ(jobTypesOf(a.getIncludedDatasets()), (std::vector<std::string>{"A", "B", "C"}));
    DcDataset d = named("D");
    d.appendIncludedDatasets(a);
    EXPECT_EQ(jobTypesOf(d.getIncludedDatasets()), (std::vector<std::string>{"D", "A", "B", "C"}));
    d.appendIncludedDatasets(d);
    EXPECT_EQ(jobTypesOf(d.getIncludedDatasets()), (std::vector<std::string>{"D", "A", "B", "C", "D", "A", "B", "C"}));
}
