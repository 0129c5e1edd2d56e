/*
 * Checks EisDataset::append, which joins another dataset's rows onto the receiver's tables,
 * shifting the appended times and wave ids past the receiver's and recording both jobs among the
 * included datasets. A receiver without rows takes the appended dataset whole instead. A
 * parameterised suite drives each refusal, compares stderr with the exact message, and checks that
 * the receiver's tables, included list and helper references are unchanged. Two more suites cover
 * how the measurement type texts combine and how columns that differ only in urn are paired, in
 * either order.
 */
#include <gtest/gtest.h>

#include <functional>

#include "support/named_case.hpp"

#include "dataset_values.hpp"
#include "eis_fixture.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace eis_append_test {

using namespace DatasetTest;

namespace {

// Four rows, one wave each.
EisDataset receiver(const LiveDataHeaderEis& header = sampleHeader())
{
    // Rows are frequencies, times, wave ids, wave sizes, voltage waves and current waves; 100 is
    // the base of the track values, so the first impedance track reads 100 to 103.
    return sampleDataset({{100, 10, 1, 0.1}, {0, 1, 2, 3}, {0, 1, 2, 3}, {1, 1, 1, 1}, {{1}, {2}, {3}, {4}},
                          {{5}, {6}, {7}, {8}}},
                         100, header, jobNamed("r"));
}

// Four rows sharing two waves; the last row has none.
EisDataset appended(const LiveDataHeaderEis& header = sampleHeader())
{
    // Wave ids 0, 0, 1 let two rows share the first wave and -1 leaves the last row without one;
    // base 200 keeps every appended value apart from the receiver's.
    return sampleDataset({{50, 5, 0.5, 0.05}, {0, 1, 2, 3}, {0, 0, 1, -1}, {2, 2, 1, 0}, {{9, 9}, {10}},
                          {{11, 11}, {12}}},
                         200, header, jobNamed("o"));
}

} // namespace

TEST(EisAppend, JoinsEveryTableShiftingTimesAndWaveIds)
{
    EisDataset r = receiver();
    // A join without warnings must write nothing to stderr.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(r.append(appended(), 10));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(r.getRowCount(), 8);
    EXPECT_TRUE(r.hasValidShape());
    // The offset 10 is added to the receiver's last time 3, so the appended times 0 to 3 land on
    // 13 to 16.
    EXPECT_EQ(r.getTimes(), (Track{0, 1, 2, 3, 13, 14, 15, 16}));
    // Appended ids move up by 4, the receiver's wave count, so 0, 0, 1 become 4, 4, 5, while -1
    // stays -1.
    EXPECT_EQ(r.getWaveIds(), (Track{0, 1, 2, 3, 4, 4, 5, -1}));
    EXPECT_EQ(r.getFrequencies(), (Track{100, 10, 1, 0.1, 50, 5, 0.5, 0.05}));
    EXPECT_EQ(r.getImpedanceTrack(0, 0), (Track{100, 101, 102, 103, 200, 201, 202, 203}));
    EXPECT_EQ(r.getPotentiostatTrack(0, 0), (Track{160, 161, 162, 163, 260, 261, 262, 263}));
    EXPECT_EQ(r.getPathData("voltage").getWaves(), (EisDataset::WaveList{{1}, {2}, {3}, {4}, {9, 9}, {10}}));
    EXPECT_EQ(r.getWaveForRow("current", 5), (Track{11, 11}));
    EXPECT_EQ(r.getWaveForRow(1, 6), (Track{12}));
    // Row 7 has wave id -1, so the lookup answers with the shared empty constant, compared by
    // address.
    EXPECT_EQ(&r.getWaveForRow(0, 7), &EisDataset::EMPTY_TRACK);
    // The helper object must still refer to the joined track itself after the tables grew.
    EXPECT_EQ(&r.getImpedanceData().getTrack("|impedance|"), &r.getImpedanceTrack(0, 0));

    // The receiver keeps its job info; the included list gains an entry for its own four rows
    // first, then one for the appended job.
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
    // With offset 0 the copy's times shift by the last time 3 only, giving 3 to 6, and its wave
    // ids by 4.
    ASSERT_TRUE(r.append(r, 0));
    EXPECT_EQ(r.getTimes(), (Track{0, 1, 2, 3, 3, 4, 5, 6}));
    EXPECT_EQ(r.getWaveIds(), (Track{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(r.getPathData("current").getWaves().size(), 8);
    EXPECT_TRUE(r.hasValidShape());
}

TEST(EisAppend, EmptyReceiverWithAnotherHeaderBecomesACopy)
{
    EisDataset source = receiver();
    // source ends with 8 rows and two included datasets.
    source.append(appended(), 0);
    EisDataset r;
    // The offset 10 is not applied here: the empty receiver takes source's times unchanged.
    ASSERT_TRUE(r.append(source, 10));
    EXPECT_TRUE(r.getHeader() == source.getHeader());
    EXPECT_EQ(r.getHeader().measurement_type, source.getHeader().measurement_type);
    EXPECT_EQ(r.getRowCount(), 8);
    EXPECT_EQ(r.getTimes(), source.getTimes());
    EXPECT_EQ(r.getImpedanceTrack(0, 1), source.getImpedanceTrack(0, 1));
    EXPECT_EQ(r.getJobInfo().job_id, "r");
    EXPECT_EQ(r.getIncludedDatasets().size(), 2);
    // The copy's helper objects point into r's own tables, not into source's, as the next checks
    // by address show.
    EXPECT_EQ(&r.getImpedanceData().getTrack("phase"), &r.getImpedanceTrack(0, 1));
    EXPECT_EQ(&r.getPathData("voltage").getWaves()[0], &r.getWaveForRow(0, 0));
    EXPECT_NE(&r.getImpedanceData().getTrack("phase"), &source.getImpedanceTrack(0, 1));
}

// A receiver without rows, of a workstation that had no wave columns yet,
// takes the appended dataset whole: its waves stay where their ids put them.
TEST(EisAppend, EmptyReceiverOfFewerMetaColumnsBecomesACopy)
{
    // Only the frequency and time columns remain, so the header lacks the wave id and wave size
    // columns.
    LiveDataHeaderEis older = sampleHeader();
    older.columns.resize(2);
    // Each table has its tracks but no values, giving zero rows.
    EisDataset r(older, {{Track{}, Track{}}}, {{Track{}, Track{}}, {Track{}}}, {{}, {}}, {{Track{}}}, {{Track{}}},
                 {Track{}, Track{}}, jobNamed("empty"));
    ASSERT_EQ(r.getRowCount(), 0);
    ASSERT_TRUE(r.append(appended(), 10));
    EXPECT_EQ(r.getRowCount(), 4);
    // With no receiver rows nothing is shifted: ids and times stay as appended, offset 10
    // included.
    EXPECT_EQ(r.getWaveIds(), (Track{0, 0, 1, -1}));
    EXPECT_EQ(r.getTimes(), (Track{0, 1, 2, 3}));
    EXPECT_EQ(r.getWaveForRow("current", 1), (Track{11, 11}));
    EXPECT_EQ(r.getWaveForRow("voltage", 2), (Track{10}));
    // The job info comes from the appended dataset.
    EXPECT_EQ(r.getJobInfo().job_id, "o");
}

// One refusal: a case name, factories for receiver and appended dataset, and the exact text append
// must write to stderr.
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
    // Snapshot to compare the receiver's tables against after the refused call.
    const EisDataset before = r;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r.append(c.other(), 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(r.getRowCount(), before.getRowCount());
    EXPECT_EQ(r.getTimes(), before.getTimes());
    EXPECT_EQ(r.getImpedanceTrack(0, 0), before.getImpedanceTrack(0, 0));
    EXPECT_EQ(r.getPathData("voltage").getWaves(), before.getPathData("voltage").getWaves());
    // A refused append records no included datasets, not even the receiver's own entry.
    EXPECT_TRUE(r.getIncludedDatasets().empty());
    // The helper object must still point into the receiver's own track.
    EXPECT_EQ(&r.getImpedanceData().getTrack("|impedance|"), &r.getImpedanceTrack(0, 0));
}

namespace {

// Returns the sample header after one edit, so it differs from the receiver's in a single place.
LiveDataHeaderEis changed(const std::function<void(LiveDataHeaderEis&)>& change)
{
    LiveDataHeaderEis header = sampleHeader();
    change(header);
    return header;
}

LiveDataHeaderEis otherPathUri()
{
    LiveDataHeaderEis header = sampleHeader();
    // The first path's uri changes, so the receiver's path finds no partner.
    header.paths[0].uri = "QEV:1:EXT2:POT";
    return header;
}

EisDataset withShortTrack()
{
    // A valid two-row set of meta values and waves; only the path track below breaks the shape.
    SampleRows rows{{1, 2}, {0, 1}, {0, 1}, {1, 1}, {{1}, {2}}, {{3}, {4}}};
    // A path track one value short of the row count.
    return EisDataset(sampleHeader(), {{Track{0, 1}, Track{0, 1}}}, {{Track{0}, Track{0, 1}}, {Track{0, 1}}},
                      {rows.voltageWaves, rows.currentWaves}, {{Track{0, 1}}}, {{Track{0, 1}}},
                      {rows.frequency, rows.time, rows.waveId, rows.waveSize}, {});
}

const char* SHAPE_MESSAGE = "cannot append: the data does not have the shape its header describes\n";

} // namespace

// An empty message means the refusal writes nothing: an appended dataset without rows is turned
// away silently.
INSTANTIATE_TEST_SUITE_P(
    Cases, EisAppendRefusal,
    testing::Values(
        RefusalCase{"other_without_rows", [] { return receiver(); },
                    [] { return sampleDataset({}, 0); }, ""},
        RefusalCase{"headers_differ", [] { return receiver(); }, [] { return appended(otherPathUri()); },
                    "cannot append: the path \"MAIN:1:POT:U\" has no partner in the appended dataset\n"},
        RefusalCase{"meta_column_unit", [] { return receiver(); },
                    [] { return appended(changed([](LiveDataHeaderEis& h) { h.columns[1].unit = "#"; })); },
                    "cannot append: the column \"time\" [s] of the meta data has no partner in the appended "
                    "dataset\n"},
        RefusalCase{"meta_column_missing", [] { return receiver(); },
                    [] { return appended(changed([](LiveDataHeaderEis& h) { h.columns[0].dimension = "f"; })); },
                    "cannot append: the column \"frequency\" [Hz] of the meta data has no partner in the appended "
                    "dataset\n"},
        RefusalCase{"impedance_column_unit", [] { return receiver(); },
                    [] {
                        // A changed unit alone leaves the column without a partner.
                        return appended(
                            changed([](LiveDataHeaderEis& h) { h.impedances[0].columns[0].unit = "kOhm"; }));
                    },
                    "cannot append: the column \"|impedance|\" [Ohm] of the impedance \"MAIN:1:POT:U\" over "
                    "\"MAIN:1:POT:I\" has no partner in the appended dataset\n"},
        RefusalCase{"impedance_column_more", [] { return receiver(); },
                    [] {
                        // A third impedance column makes the counts differ, and the counts, 2
                        // against 3, are reported instead of a column name.
                        return appended(changed(
                            [](LiveDataHeaderEis& h) { h.impedances[0].columns.emplace_back("real", "Ohm", ""); }));
                    },
                    "cannot append: the impedance \"MAIN:1:POT:U\" over \"MAIN:1:POT:I\" has 2 columns where the "
                    "appended dataset has 3\n"},
        RefusalCase{"same_quantity_of_other_urns", [] { return receiver(); },
                    [] {
                        // Both path columns now carry gain's dimension and unit and differ only by
                        // urns A and B, so the receiver's gain column has no single partner of its
                        // dimension and unit.
                        return appended(changed([](LiveDataHeaderEis& h) {
                            h.paths[0].columns[1] = h.paths[0].columns[0];
                            h.paths[0].columns[0].urn = "A";
                            h.paths[0].columns[1].urn = "B";
                        }));
                    },
                    "cannot append: the column \"gain\" [] of the path \"MAIN:1:POT:U\" has no partner in the "
                    "appended dataset\n"},
        RefusalCase{"more_meta_columns", [] { return receiver(); },
                    [] {
                        // An extra meta column is reported as counts, 4 against 5.
                        return appended(
                            changed([](LiveDataHeaderEis& h) { h.columns.emplace_back("periods", "", ""); }));
                    },
                    "cannot append: the meta data has 4 columns where the appended dataset has 5\n"},
        RefusalCase{"receiver_shape_invalid", [] { return withShortTrack(); }, [] { return appended(); },
                    SHAPE_MESSAGE},
        RefusalCase{"other_shape_invalid", [] { return receiver(); }, [] { return withShortTrack(); },
                    SHAPE_MESSAGE}),
    CaseName());

// Long and short type texts of the appended header, and what the receiver's header must hold after
// the join.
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
    // A differing long text becomes "EIS Combined"; a differing short text leaves the receiver's
    // "EIS"; each is decided on its own, as the four cases show.
    EXPECT_EQ(r.getHeader().measurement_type, c.expectedType);
    EXPECT_EQ(r.getHeader().measurement_type_short, c.expectedShort);
    // The receiver's included entry keeps the job type from before the join.
    EXPECT_EQ(r.getIncludedDatasets().at(0).job_type, "Impedance Spectroscopy");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EisAppendTypeTexts,
    testing::Values(TypeTextCase{"both_equal", "Impedance Spectroscopy", "EIS", "Impedance Spectroscopy", "EIS"},
                    TypeTextCase{"long_differs", "Multisine", "EIS", "EIS Combined", "EIS"},
                    TypeTextCase{"short_differs", "Impedance Spectroscopy", "MS", "Impedance Spectroscopy", "EIS"},
                    TypeTextCase{"both_differ", "Multisine", "MS", "EIS Combined", "EIS"}),
    CaseName());

// A named edit of the sample header that changes only column urns.
struct UrnCase {
    const char* name;
    std::function<void(LiveDataHeaderEis&)> change;
};

class EisAppendColumnUrns : public testing::TestWithParam<UrnCase> {};

// A column whose urn alone differs pairs with the one column of its dimension
// and unit, as a file of an earlier writer gives it back (its class for its
// urn), or where two columns of one quantity tell their urns apart: every
// track is joined whole, either way round.
TEST_P(EisAppendColumnUrns, JoinEveryTrackWhole)
{
    const LiveDataHeaderEis header = changed(GetParam().change);
    // Each change is tried once on the receiver's header and once on the appended one's.
    for (const bool changedFirst : {true, false}) {
        EisDataset r = changedFirst ? receiver(header) : receiver();
        testing::internal::CaptureStderr();
        ASSERT_TRUE(r.append(changedFirst ? appended() : appended(header), 10));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(r.getRowCount(), 8);
        EXPECT_TRUE(r.hasValidShape());
        EXPECT_EQ(r.getTimes(), (Track{0, 1, 2, 3, 13, 14, 15, 16}));
        // Whole tracks are joined: both impedance columns, a path column and the potentiostat
        // column each read the receiver's four values, then the appended four.
        EXPECT_EQ(r.getImpedanceTrack(0, 0), (Track{100, 101, 102, 103, 200, 201, 202, 203}));
        EXPECT_EQ(r.getImpedanceTrack(0, 1), (Track{110, 111, 112, 113, 210, 211, 212, 213}));
        EXPECT_EQ(r.getPathTrack(0, 1), (Track{130, 131, 132, 133, 230, 231, 232, 233}));
        EXPECT_EQ(r.getPotentiostatTrack(0, 0), (Track{160, 161, 162, 163, 260, 261, 262, 263}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EisAppendColumnUrns,
    testing::Values(UrnCase{"impedance_columns_of_their_class",
                            [](LiveDataHeaderEis& h) {
                                for (ColumnHeader& c : h.impedances[0].columns) {
                                    // Every impedance column gets the same urn, naming the
                                    // impedance's uri pair.
                                    c.urn = "MAIN:1:POT:U/MAIN:1:POT:I";
                                }
                            }},
                    UrnCase{"meta_column_of_an_urn", [](LiveDataHeaderEis& h) { h.columns[1].urn = "clock"; }},
                    UrnCase{"path_columns_of_an_urn",
                            [](LiveDataHeaderEis& h) {
                                for (ColumnHeader& c : h.paths[0].columns) {
                                    // Every path column gets the same urn, so only dimension and
                                    // unit can tell them apart.
                                    c.urn = "354531:POT:U";
                                }
                            }}),
    CaseName());

} // namespace eis_append_test
