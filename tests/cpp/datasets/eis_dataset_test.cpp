/*
 * Checks the read side of EisDataset: the summary info, the track getters by index, the wave
 * lookup per row, and the helper objects for impedances, paths and potentiostats, which refer into
 * the dataset's own tables. Lookups that find nothing answer with shared constants, compared by
 * address, rather than fresh empty values. Parameterised suites cover the rounding of wave ids,
 * the complex impedance and per-frequency spectra computed from magnitude and phase, and that
 * copying or moving a dataset binds the helper objects to the target's tables.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "support/named_case.hpp"

#include "dataset_values.hpp"
#include "eis_fixture.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace eis_dataset_test {

using namespace DatasetTest;

namespace {

SampleRows threeRows()
{
    // Three rows: the last has wave id -1 and size 0; the two waves hold 2 and 3 samples.
    return {{100, 10, 1}, {0, 1, 2}, {0, 1, -1}, {2, 3, 0}, {{1, 2}, {3, 4, 5}}, {{6, 7}, {8, 9, 10}}};
}

} // namespace

TEST(EisDataset, EmptyDatasetAnswersWithTheSharedConstants)
{
    const EisDataset empty;
    EXPECT_EQ(empty.getRowCount(), 0);
    const DatasetInfo info = empty.getInfo();
    EXPECT_EQ(info.type, DatasetType::AC);
    EXPECT_EQ(info.num_rows, 0);
    EXPECT_TRUE(info.job_type.empty() && info.job_type_short.empty());
    // With no rows there is no first time, so the summary gives NaN.
    EXPECT_TRUE(std::isnan(info.first_time_value));
    EXPECT_EQ(&empty.getFrequencies(), &EisDataset::EMPTY_TRACK);
    EXPECT_EQ(&empty.getMetaColumn(0), &EisDataset::EMPTY_TRACK);
    EXPECT_EQ(&empty.getWaveForRow(0, 0), &EisDataset::EMPTY_TRACK);
    EXPECT_EQ(&empty.getImpedanceTrack(0, 0), &EisDataset::EMPTY_TRACK);
    EXPECT_EQ(&empty.getImpedanceData(), &EisDataset::INVALID_IMPEDANCE_DATA);
    EXPECT_EQ(&empty.getPathData("voltage"), &EisDataset::INVALID_PATH);
    EXPECT_EQ(&empty.getPotentiostatData(), &EisDataset::INVALID_POTENTIOSTAT);
    EXPECT_EQ(&EisDataset::INVALID_PATH.getWaves(), &EisDataset::EMPTY_TRACKWAVE);
    EXPECT_TRUE(EisDataset::INVALID_IMPEDANCE_DATA.getCalculatedSpectra().empty());
}

TEST(EisDataset, SummaryAndTracksOfAFullDataset)
{
    JobInfo job;
    job.job_id = "eis-1";
    // Base 1000 sets the track values checked below.
    const EisDataset d = sampleDataset(threeRows(), 1000, sampleHeader(), job);
    ASSERT_TRUE(d.hasValidShape());
    const DatasetInfo info = d.getInfo();
    EXPECT_EQ(info.job_type, "Impedance Spectroscopy");
    EXPECT_EQ(info.job_type_short, "EIS");
    EXPECT_EQ(info.num_rows, 3);
    EXPECT_EQ(info.first_time_value, 0);
    EXPECT_EQ(info.jobInfo.job_id, "eis-1");

    EXPECT_EQ(d.getFrequencies(), (Track{100, 10, 1}));
    EXPECT_EQ(d.getWaveSizes(), (Track{2, 3, 0}));
    // The sample header has no periods column, so the shared empty track comes back.
    EXPECT_EQ(&d.getPeriods(), &EisDataset::EMPTY_TRACK);
    // With base 1000 the second impedance column reads 1010 to 1012, one value per row.
    EXPECT_EQ(d.getImpedanceTrack(0, 1), (Track{1010, 1011, 1012}));
    EXPECT_EQ(d.getPathTrack(1, 0), (Track{1040, 1041, 1042}));
    EXPECT_EQ(d.getAsyncPathTrack(0, 0), (Track{1050, 1051, 1052}));
    EXPECT_EQ(d.getPotentiostatTrack(0, 0), (Track{1060, 1061, 1062}));
    // The potentiostat has one column, so index 1 finds nothing.
    EXPECT_EQ(&d.getPotentiostatTrack(0, 1), &EisDataset::EMPTY_TRACK);

    // Wave list 1 holds the current waves, and row 1 has wave id 1.
    EXPECT_EQ(d.getWaveForRow(1, 1), (Track{8, 9, 10}));
    EXPECT_EQ(d.getWaveForRow("voltage", 0), (Track{1, 2}));
    // Row 2's wave id is -1.
    EXPECT_EQ(&d.getWaveForRow("voltage", 2), &EisDataset::EMPTY_TRACK);
    // kir_voltage has no waves, and wave list 2 does not exist; both give the empty constant.
    EXPECT_EQ(&d.getWaveForRow("kir_voltage", 0), &EisDataset::EMPTY_TRACK);
    EXPECT_EQ(&d.getWaveForRow(2, 0), &EisDataset::EMPTY_TRACK);
}

TEST(EisDataset, HelperObjectsNameTheTracksOfTheirPart)
{
    const EisDataset d = sampleDataset(threeRows(), 0);
    // Dimensions come back in alphabetical order, not in table order: voltage is path 0.
    EXPECT_EQ(d.getPathsDimensions(), (std::vector<std::string>{"current", "kir_voltage", "voltage"}));
    EXPECT_EQ(d.getPotentiostatsIdentifiers(), (std::vector<std::string>{"MAIN:1:POT"}));
    EXPECT_EQ(d.getImpedancesDimensions(), (std::vector<EisDataset::DimensionPair>{{"voltage", "current"}}));
    // The name is the numerator and denominator uris, with colons written as dots.
    EXPECT_EQ(d.getImpedancesNames(), (std::vector<std::string>{"MAIN.1.POT.U/MAIN.1.POT.I"}));

    const auto& impedance = d.getImpedanceData("voltage", "current");
    EXPECT_EQ(&impedance.getTrack("phase"), &d.getImpedanceTrack(0, 1));
    EXPECT_EQ(impedance.getTrackNames(), (std::vector<std::string>{"phase", "|impedance|"}));
    // One dimension finds the impedance it is the denominator of.
    EXPECT_EQ(&d.getImpedanceData("current"), &impedance);
    EXPECT_EQ(&d.getImpedanceDataByName("MAIN.1.POT.U/MAIN.1.POT.I"), &impedance);
    // kir_voltage belongs to no impedance.
    EXPECT_EQ(&d.getImpedanceData("kir_voltage"), &EisDataset::INVALID_IMPEDANCE_DATA);

    const auto& voltage = d.getPathData("voltage");
    EXPECT_EQ(&voltage.getTrack("thd"), &d.getPathTrack(0, 1));
    EXPECT_EQ(voltage.getWaves().size(), 2);
    // Compared by value, not by address.
    EXPECT_EQ(voltage.getImpedanceData("voltage"), impedance);
    EXPECT_EQ(d.getPathData("current").getImpedanceData(), impedance);

    const auto& kir = d.getPathData("kir_voltage");
    EXPECT_EQ(&kir.getTrack("gain"), &d.getAsyncPathTrack(0, 0));
    EXPECT_EQ(&kir.getWaves(), &EisDataset::EMPTY_TRACKWAVE);
    EXPECT_TRUE(kir.getImpedancesData().empty());

    EXPECT_EQ(&d.getPotentiostatData("MAIN:1:POT").getDcTrack(), &d.getPotentiostatTrack(0, 0));
    EXPECT_EQ(&d.getPotentiostatData("QEV:1:POT"), &EisDataset::INVALID_POTENTIOSTAT);
}

TEST(EisDataset, ImpedanceDimensionsFallBackToTheUriAndTheFirstPairWins)
{
    LiveDataHeaderEis header = sampleHeader();
    // A numerator that names no path keeps its uri as its dimension.
    header.impedances[0].numerator = "MAIN:1:POT";
    // A second impedance with the same uri pair, named "second".
    header.impedances.push_back(ImpedanceDataHeader("MAIN:1:POT", "MAIN:1:POT:I", {{"phase", "rad", ""}}, "second"));
    EisDataset::TrackTable impedances{{{1}, {2}}, {{3}}};
    const EisDataset d(header, std::move(impedances), {{{0}, {0}}, {{0}}}, {}, {{{0}}}, {{{0}}}, {{1}, {0}, {0}, {0}},
                       {});
    EXPECT_EQ(d.getImpedancesDimensions(), (std::vector<EisDataset::DimensionPair>{{"MAIN:1:POT", "current"}}));
    // The first pair wins: the phase is the first impedance's track {2}, and the duplicate can't
    // be found by its name.
    EXPECT_EQ(d.getImpedanceData().getTrack("phase"), (Track{2}));
    EXPECT_EQ(&d.getImpedanceDataByName("second"), &EisDataset::INVALID_IMPEDANCE_DATA);
}

TEST(EisDataset, OlderDataGetWaveColumnsFromTheFirstPathWithWaves)
{
    LiveDataHeaderEis header = sampleHeader();
    header.columns.resize(2);
    // The voltage waves are empty, so the current waves are the first with waves: three of them
    // for five rows.
    SampleRows rows{{1, 2, 3, 4, 5}, {0, 1, 2, 3, 4}, {}, {}, {}, {{1}, {2, 2}, {3, 3, 3}}};
    const EisDataset d(header, {{{}, {}}}, {{{}, {}}, {{}}}, {rows.voltageWaves, rows.currentWaves}, {{{}}}, {{{}}},
                       {rows.frequency, rows.time}, {});
    EXPECT_EQ(d.getMetaDataHeader().size(), 4);
    EXPECT_EQ(d.getMetaDataHeader()[2], ColumnHeader("wave_id", "", ""));
    EXPECT_EQ(d.getMetaDataHeader()[3], ColumnHeader("wave_size", "", ""));
    // Ids number the waves in order; rows past the last wave get -1 and size 0.
    EXPECT_EQ(d.getWaveIds(), (Track{0, 1, 2, -1, -1}));
    EXPECT_EQ(d.getWaveSizes(), (Track{1, 2, 3, 0, 0}));
    EXPECT_EQ(d.getWaveIdForRow(4), -1);
    EXPECT_EQ(&d.getWaveForRow(1, 4), &EisDataset::EMPTY_TRACK);
    EXPECT_EQ(d.getWaveForRow(1, 2), (Track{3, 3, 3}));
}

struct WaveIdCase {
    const char* name;
    double id;
    std::int64_t expected;
};

class WaveIdForRow : public testing::TestWithParam<WaveIdCase> {};

TEST_P(WaveIdForRow, RoundsHalvesAwayFromZeroAndGuardsNaN)
{
    SampleRows rows = threeRows();
    rows.waveId[1] = GetParam().id;
    const EisDataset d = sampleDataset(rows, 0);
    EXPECT_EQ(d.getWaveIdForRow(1), GetParam().expected);
    // Row 7 lies beyond the three rows and answers with its own number.
    EXPECT_EQ(d.getWaveIdForRow(7), 7);
}

// Halves round away from zero (1.5 to 2, -0.5 to -1), -0.2 gives 0, and NaN or a value too large
// for an integer gives -1.
INSTANTIATE_TEST_SUITE_P(Cases, WaveIdForRow,
                         testing::Values(WaveIdCase{"whole", 3, 3}, WaveIdCase{"half_up", 1.5, 2},
                                         WaveIdCase{"below_half", 2.4, 2}, WaveIdCase{"negative_half", -0.5, -1},
                                         WaveIdCase{"minus_zero", -0.2, 0}, WaveIdCase{"nan", NaN, -1},
                                         WaveIdCase{"beyond_integers", 1e300, -1}),
                         CaseName());

TEST(EisDataset, WithoutWaveIdsEveryRowIsItsOwnWave)
{
    LiveDataHeaderEis header = sampleHeader();
    header.columns.resize(2);
    // Without wave columns every row's id is the row itself, even past the last row.
    const EisDataset d(header, {{{0}, {0}}}, {{{0}, {0}}, {{0}}}, {}, {{{0}}}, {{{0}}}, {{1}, {0}}, {});
    EXPECT_EQ(d.getWaveIdForRow(0), 0);
    EXPECT_EQ(d.getWaveIdForRow(5), 5);
}

struct ComplexCase {
    const char* name;
    Track magnitude;
    Track phase;
    Track frequency;
    EisDataset::ComplexTrack expectedTrack;
    EisDataset::Spectra expectedSpectra;
};

class CalculatedImpedance : public testing::TestWithParam<ComplexCase> {};

TEST_P(CalculatedImpedance, PolarFormByRowAndByFrequency)
{
    const auto& c = GetParam();
    const std::size_t rows = c.frequency.size();
    // Wave ids are all -1, so only the magnitude, phase and frequency tracks matter.
    const EisDataset d(sampleHeader(), {{c.magnitude, c.phase}}, {{{}, {}}, {{}}}, {{}, {}}, {{{}}}, {{{}}},
                       {c.frequency, Track(rows), Track(rows, -1), Track(rows)}, {});
    const auto& impedance = d.getImpedanceData();
    const auto track = impedance.getCalculatedComplexImpedanceTrack();
    // Equal within rounding, or the same infinity, or both NaN.
    const auto same = [](double x, double y) {
        // The tolerance absorbs cos(π/2), which is about 6e-17 rather than 0.
        return (std::isnan(x) && std::isnan(y)) || x == y || std::abs(x - y) < 1e-12;
    };
    ASSERT_EQ(track.size(), c.expectedTrack.size());
    for (std::size_t i = 0; i < track.size(); ++i) {
        EXPECT_TRUE(same(track[i].real(), c.expectedTrack[i].real())) << i << ": " << track[i];
        EXPECT_TRUE(same(track[i].imag(), c.expectedTrack[i].imag())) << i << ": " << track[i];
    }
    const auto spectra = impedance.getCalculatedSpectra();
    ASSERT_EQ(spectra.size(), c.expectedSpectra.size());
    for (const auto& [frequency, value] : c.expectedSpectra) {
        ASSERT_TRUE(spectra.contains(frequency)) << frequency;
        EXPECT_TRUE(same(spectra.at(frequency).real(), value.real())) << frequency;
        EXPECT_TRUE(same(spectra.at(frequency).imag(), value.imag())) << frequency;
    }
}

// Equal frequencies keep the later row; NaN frequencies share one key after the numbers; an
// infinite modulus at phase 0 keeps a zero imaginary part; tracks of unequal length give nothing;
// without frequencies only the spectra are empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalculatedImpedance,
    testing::Values(ComplexCase{"polar", {2, 3}, {0, M_PI / 2}, {10, 20}, {{2, 0}, {0, 3}}, {{10, {2, 0}}, {20, {0, 3}}}},
                    ComplexCase{"later_row_wins", {1, 4}, {0, 0}, {5, 5}, {{1, 0}, {4, 0}}, {{5, {4, 0}}}},
                    ComplexCase{"nan_frequencies_share_one_key_after_the_numbers", {1, 4, 6}, {0, 0, 0}, {NaN, 5, NaN},
                                {{1, 0}, {4, 0}, {6, 0}}, {{5, {4, 0}}, {NaN, {6, 0}}}},
                    ComplexCase{"infinite_modulus_at_phase_zero", {INFINITY, INFINITY}, {0, M_PI}, {1, 2},
                                {{INFINITY, 0}, {-INFINITY, INFINITY}}, {{1, {INFINITY, 0}}, {2, {-INFINITY, INFINITY}}}},
                    ComplexCase{"nan_values_pass_through", {NaN, 1}, {0, NaN}, {1, 2}, {{NaN, 0}, {NaN, NaN}},
                                {{1, {NaN, 0}}, {2, {NaN, NaN}}}},
                    ComplexCase{"lengths_differ", {1, 2}, {0, 0, 0}, {1, 2}, {}, {}},
                    ComplexCase{"no_frequency", {1}, {0}, {}, {{1, 0}}, {}}),
    CaseName());

// A named way to build the target from the source; the source is passed by reference so the test
// can destroy it.
struct CopyCase {
    const char* name;
    std::function<EisDataset(std::unique_ptr<EisDataset>&)> make;
};

class EisDatasetCopy : public testing::TestWithParam<CopyCase> {};

// The helper objects of the result point into its own tables, and stay
// readable after the source is gone (AddressSanitizer watches the reads).
TEST_P(EisDatasetCopy, HelperObjectsReferToTheTargetsOwnTables)
{
    // The source is destroyed before any read, so every reference must lie in the target.
    auto source = std::make_unique<EisDataset>(sampleDataset(threeRows(), 500));
    const EisDataset target = GetParam().make(source);
    source.reset();

    ASSERT_EQ(target.getRowCount(), 3);
    EXPECT_EQ(&target.getImpedanceData().getTrack("|impedance|"), &target.getImpedanceTrack(0, 0));
    const auto& voltage = target.getPathData("voltage");
    EXPECT_EQ(&voltage.getTrack("gain"), &target.getPathTrack(0, 0));
    EXPECT_EQ(&voltage.getImpedanceData().getTrack("phase"), &target.getImpedanceTrack(0, 1));
    EXPECT_EQ(&target.getPathData("kir_voltage").getTrack("gain"), &target.getAsyncPathTrack(0, 0));
    EXPECT_EQ(&target.getPotentiostatData().getDcTrack(), &target.getPotentiostatTrack(0, 0));
    EXPECT_EQ(voltage.getWaves(), (EisDataset::WaveList{{1, 2}, {3, 4, 5}}));
    EXPECT_EQ(&voltage.getWaves()[1], &target.getWaveForRow(0, 1));
    // Spectra come from the target's own tracks, one per distinct frequency.
    EXPECT_EQ(target.getImpedanceData().getCalculatedSpectra().size(), 3);
    // The values match the source's base 500, not the base 0 of the dataset assigned over.
    EXPECT_EQ(target.getImpedanceData().getTrack("|impedance|"), (Track{500, 501, 502}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EisDatasetCopy,
    testing::Values(CopyCase{"copy_constructed", [](auto& source) { return EisDataset(*source); }},
                    CopyCase{"move_constructed", [](auto& source) { return EisDataset(std::move(*source)); }},
                    CopyCase{"copy_assigned",
                             [](auto& source) {
                                 // Assigning over a dataset that already has rows and helper
                                 // objects of its own.
                                 EisDataset target = sampleDataset(threeRows(), 0);
                                 target = *source;
                                 return target;
                             }},
                    CopyCase{"move_assigned",
                             [](auto& source) {
                                 EisDataset target;
                                 target = std::move(*source);
                                 return target;
                             }}),
    CaseName());

} // namespace eis_dataset_test
