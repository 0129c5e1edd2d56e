/*
 * Decodes impedance datasets from raw payloads of doubles and checks how the decoder lays them
 * out. Meta and impedance columns are stored one after the other. Path waves follow the columns,
 * in an older per-row layout or a current layout indexed by wave id, and the protocol version
 * picks between them. Further cases check several things: sizes read from the payload are cut to
 * an allocation limit with one stderr line, decoded datasets survive an XML round trip, and each
 * dataset reports its payload coverage.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <limits>

#include "support/named_case.hpp"

#include "support/allocation_probe.hpp"
#include "dataset_values.hpp"
#include "eis_fixture.hpp"
#include "ostrel_link_json/mev/xml/oxmlimporter.hpp"

using namespace DatasetTest;

namespace {

const double Inf = std::numeric_limits<double>::infinity();

// Meta columns of the given dimensions, one impedance with `impedanceColumns`
// columns when that is not 0, and `paths` synchronous paths of `pathColumns`
// columns each.
LiveDataHeaderEis layoutHeader(std::vector<std::string> meta, std::size_t impedanceColumns, std::size_t paths,
                               std::size_t pathColumns)
{
    std::vector<ColumnHeader> metaColumns;
    for (auto& dimension : meta) {
        metaColumns.emplace_back(std::move(dimension), "", "");
    }
    std::vector<ImpedanceDataHeader> impedances;
    // With no impedance columns the header gets no impedance at all, not an empty one.
    if (impedanceColumns != 0) {
        std::vector<ColumnHeader> columns;
        for (std::size_t i = 0; i < impedanceColumns; ++i) {
            columns.emplace_back("z" + std::to_string(i), "Ohm", "");
        }
        // Path p has the uri P:p, so this impedance's P:0 and P:1 name real paths only when
        // `paths` is at least 2.
        impedances.emplace_back("P:0", "P:1", std::move(columns), "");
    }
    std::vector<PathDataHeader> pathHeaders;
    for (std::size_t p = 0; p < paths; ++p) {
        const std::string uri = "P:" + std::to_string(p);
        pathHeaders.emplace_back(uri, "path" + std::to_string(p),
                                 std::vector<ColumnHeader>(pathColumns, ColumnHeader("gain", "", uri)), UserPolynomial{});
    }
    return LiveDataHeaderEis("Impedance Spectroscopy", "EIS", std::move(metaColumns), std::move(impedances),
                             std::move(pathHeaders), {}, {});
}

EisDataset decode(const PayloadBuilder& payload, const LiveDataHeaderEis& header, std::uint64_t rows,
                  std::uint64_t protocolVersion)
{
    return EisDataset(payload.view(), header, rows, JobInfo{}, protocolVersion);
}

std::uint64_t limitFor(const PayloadBuilder& payload)
{
    // The bound, in values, the tests hold the decoder to: twice the payload's whole doubles plus
    // 1'048'576. For 200'000 values (1'600'000 bytes) it is 16 * 200'000 + 1'048'576 = 4'248'576.
    return 16 * (payload.size() / 8) + 1'048'576;
}

} // namespace

struct ColumnLayoutCase {
    const char* name;
    PayloadBuilder payload;
    // 0 lets the decoder count the rows from the payload; any other value is taken as declared.
    std::uint64_t rows;
    // Meta a, b, c, then impedance columns 0 and 1.
    Tracks expected;
};

class EisPayloadColumns : public testing::TestWithParam<ColumnLayoutCase> {};

TEST_P(EisPayloadColumns, StoreOneColumnAfterTheOther)
{
    const auto& c = GetParam();
    testing::internal::CaptureStderr();
    const EisDataset d = decode(c.payload, layoutHeader({"a", "b", "c"}, 2, 0, 0), c.rows, 12);
    // Nothing in these layouts is cut, so the decoder must write no message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const Tracks actual{d.getMetaColumn(0), d.getMetaColumn(1), d.getMetaColumn(2), d.getImpedanceTrack(0, 0),
                        d.getImpedanceTrack(0, 1)};
    EXPECT_EQ(actual, c.expected);
    EXPECT_EQ(d.getRowCount(), c.expected[0].size());
    EXPECT_TRUE(d.hasValidShape());
}

// Five columns: a, b, c and two impedance columns. With rows 0 the count is whole values over 5:
// 40 values give 8 rows. 42 values plus 5 bytes still give 8, and 7 bytes give 0. Declaring 10
// rows puts column k at 10k, so the fifth column at 40 lies past the 40 values and is zeros.
// Declaring 2 puts it at 2k and the rest is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, EisPayloadColumns,
    testing::Values(
        ColumnLayoutCase{"rows_from_payload", PayloadBuilder().sequence(0, 40), 0,
                         {sequence(0, 8), sequence(8, 8), sequence(16, 8), sequence(24, 8), sequence(32, 8)}},
        ColumnLayoutCase{"surplus_ignored", PayloadBuilder().sequence(0, 42).padding(5), 0,
                         {sequence(0, 8), sequence(8, 8), sequence(16, 8), sequence(24, 8), sequence(32, 8)}},
        ColumnLayoutCase{"declared_rows_zero_filled", PayloadBuilder().sequence(0, 40), 10,
                         {sequence(0, 10), sequence(10, 10), sequence(20, 10), sequence(30, 10), Track(10)}},
        ColumnLayoutCase{"declared_rows_fewer", PayloadBuilder().sequence(0, 40), 2,
                         {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}}},
        ColumnLayoutCase{"seven_bytes", PayloadBuilder().padding(7), 0, {{}, {}, {}, {}, {}}}),
    CaseName());

// A wave of `size` samples holding first, first + 1, ...; zeros when first is NaN.
struct Wave {
    // NaN marks a wave the payload does not back, so the test expects `size` zeros.
    double first;
    std::size_t size;
};

struct WaveLayoutCase {
    const char* name;
    // The cases read versions 1 and 9 in the older layout and 0, 10 and 12 in the current one.
    std::uint64_t protocolVersion;
    LiveDataHeaderEis header;
    PayloadBuilder payload;
    std::uint64_t rows;
    // Per path, its waves in order; the test finds each path by its name.
    std::vector<std::vector<Wave>> expected;
};

class EisPayloadWaves : public testing::TestWithParam<WaveLayoutCase> {};

TEST_P(EisPayloadWaves, FollowTheColumnsInTheVersionsLayout)
{
    const auto& c = GetParam();
    const EisDataset d = decode(c.payload, c.header, c.rows, c.protocolVersion);
    ASSERT_EQ(d.getHeader().paths.size(), c.expected.size());
    for (std::size_t p = 0; p < c.expected.size(); ++p) {
        const auto& waves = d.getPathData(c.header.paths[p].name).getWaves();
        ASSERT_EQ(waves.size(), c.expected[p].size()) << "path " << p;
        for (std::size_t k = 0; k < waves.size(); ++k) {
            const Wave& wave = c.expected[p][k];
            EXPECT_EQ(waves[k], std::isnan(wave.first) ? Track(wave.size) : sequence(wave.first, wave.size))
                << "path " << p << " wave " << k;
        }
    }
}

namespace {

// Older layout, 2 paths of one column each and 4 rows: W = 12, and 40 values
// after the columns give waves of 5 samples; row r of path p starts at
// W + (4p + r) * 5.
std::vector<std::vector<Wave>> olderWaves()
{
    std::vector<std::vector<Wave>> waves(2);
    for (int p = 0; p < 2; ++p) {
        for (int r = 0; r < 4; ++r) {
            // Path 1 row 2 starts at 12 + (4 + 2) * 5 = 42.
            waves[p].push_back({12.0 + (4 * p + r) * 5, 5});
        }
    }
    return waves;
}

// Current layout: ids 0, 0, 1, -1 with sizes 100, 100, 50, 0 over 2 paths
// without columns, so W = 8 and the waves follow from 1000 on.
PayloadBuilder currentPayload(std::size_t waveValues)
{
    // After the 8 meta values, wave 0 takes 100 and wave 1 takes 50 samples per path, so 300
    // values back both paths. The row with id -1 adds no wave.
    return PayloadBuilder().add({0, 0, 1, -1, 100, 100, 50, 0}).sequence(1000, waveValues);
}

// Path 0 holds 1000..1099 and 1100..1149; path 1 goes on at 1150 and 1250.
const std::vector<std::vector<Wave>> CURRENT_WAVES{{{1000, 100}, {1100, 50}}, {{1150, 100}, {1250, 50}}};

} // namespace

// In the older layout, 3 columns × 4 rows = 12 values, then 40 values over 8 waves give 5 samples
// each. With 19 values only 7 are left, under one sample per wave, so no path has a wave. In the
// current layout, 200 values back path 0 only, and path 1's waves become zeros of their declared
// sizes. A NaN id declares nothing, so wave 0 is empty and wave 1 holds 1000..1002. Without a
// wave_id column no waves are read.
INSTANTIATE_TEST_SUITE_P(
    Cases, EisPayloadWaves,
    testing::Values(
        WaveLayoutCase{"older_layout", 9, layoutHeader({"frequency"}, 0, 2, 1), PayloadBuilder().sequence(0, 52), 4,
                       olderWaves()},
        WaveLayoutCase{"older_layout_version_1", 1, layoutHeader({"frequency"}, 0, 2, 1),
                       PayloadBuilder().sequence(0, 52).padding(7), 4, olderWaves()},
        WaveLayoutCase{"older_layout_under_one_sample", 9, layoutHeader({"frequency"}, 0, 2, 1),
                       PayloadBuilder().sequence(0, 19), 4, {{}, {}}},
        WaveLayoutCase{"current_layout", 10, layoutHeader({"wave_id", "wave_size"}, 0, 2, 0), currentPayload(300), 4,
                       CURRENT_WAVES},
        WaveLayoutCase{"current_layout_version_0", 0, layoutHeader({"wave_id", "wave_size"}, 0, 2, 0),
                       currentPayload(300), 4, CURRENT_WAVES},
        WaveLayoutCase{"current_layout_short_payload_zero_filled", 12, layoutHeader({"wave_id", "wave_size"}, 0, 2, 0),
                       currentPayload(200), 4, {{{1000, 100}, {1100, 50}}, {{NaN, 100}, {NaN, 50}}}},
        WaveLayoutCase{"current_layout_nan_id_has_no_wave", 12, layoutHeader({"wave_id", "wave_size"}, 0, 1, 0),
                       PayloadBuilder().add({NaN, 1, 7, 3}).sequence(1000, 3), 2, {{{NaN, 0}, {1000, 3}}}},
        WaveLayoutCase{"current_layout_without_wave_id", 12, layoutHeader({"frequency", "wave_size"}, 0, 2, 0),
                       PayloadBuilder().add({1, 2, 5, 5}).sequence(0, 20), 2, {{}, {}}}),
    CaseName());

namespace {

// The dataset written as an XML element and read back writes the same text
// again, and holds the same waves on every path.
void expectXmlRoundTrip(const EisDataset& dataset)
{
    const auto written = OXml::OXmlExporter().serialize(dataset);
    ASSERT_TRUE(written.has_value()) << written.error().getMessageFormatted();
    const auto read = OXml::OXmlImporter().deserialize(*written);
    ASSERT_TRUE(read.has_value()) << read.error().getMessageFormatted();
    // The importer hands back a generic dataset, which must come back as an EisDataset.
    const auto* back = dynamic_cast<const EisDataset*>(read->get());
    ASSERT_NE(back, nullptr);
    // Writing the read-back dataset must give the same text; the waves are then compared path by
    // path.
    EXPECT_EQ(OXml::OXmlExporter().serialize(*back), written);
    for (const PathDataHeader& path : dataset.getHeader().paths) {
        EXPECT_EQ(back->getPathData(path.name).getWaves(), dataset.getPathData(path.name).getWaves()) << path.name;
    }
}

} // namespace

// Current layout: the meta columns frequency, periods, time, wave_id and
// wave_size, then each path's waves in id order, each as long as its largest
// declared size.
struct DecodedWaveCase {
    const char* name;
    std::size_t paths;
    Track ids;
    Track sizes;
    // The payload after the columns.
    Track waves;
    // Per path, the wave of each row.
    std::vector<Tracks> rowWaves;
    // Waves per path.
    std::size_t waveCount;
    // Whether an id or size gets cut to the allocation bound, which the decoder reports with one
    // stderr line.
    bool cut = false;
};

class EisPayloadWaveIds : public testing::TestWithParam<DecodedWaveCase> {};

TEST_P(EisPayloadWaveIds, PlaceEveryWaveWhereTheDeclaredSizesPutIt)
{
    const auto& c = GetParam();
    const std::size_t rows = c.ids.size();
    // Frequency, periods and time take 3 * rows values from 1000 on; then come ids, sizes and the
    // wave samples.
    const PayloadBuilder payload = PayloadBuilder().sequence(1000, 3 * rows).add(c.ids).add(c.sizes).add(c.waves);
    const auto header = layoutHeader({"frequency", "periods", "time", "wave_id", "wave_size"}, 0, c.paths, 0);
    testing::internal::CaptureStderr();
    const EisDataset d = decode(payload, header, rows, 12);
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::ranges::count(messages, '\n'), c.cut ? 1 : 0) << messages;
    EXPECT_TRUE(d.hasValidShape());
    ASSERT_EQ(c.rowWaves.size(), c.paths);
    for (std::size_t p = 0; p < c.paths; ++p) {
        // The wave count is one more than the largest kept id: ids {0, 5} give 6 waves, and the
        // ones between are empty.
        EXPECT_EQ(d.getPathData("path" + std::to_string(p)).getWaves().size(), c.waveCount) << "path " << p;
        for (std::size_t r = 0; r < rows; ++r) {
            EXPECT_EQ(d.getWaveForRow(p, r), c.rowWaves[p][r]) << "path " << p << " row " << r;
        }
    }
    expectXmlRoundTrip(d);
}

// Ids {3, 1} with sizes {1, 2} store wave 1 ({10, 11}) before wave 3 ({12}) on each path, so row 0
// gets {12}. A shared id keeps the largest size, 3, and both rows see that wave. A wave the
// payload holds only in part is all zeros: size 3 leaves just 25 on path 1, so it reads {0, 0, 0}.
INSTANTIATE_TEST_SUITE_P(
    Cases, EisPayloadWaveIds,
    testing::Values(
        DecodedWaveCase{"id_beyond_the_rows_one_path", 1, {0, 5}, {2, 2}, {10, 11, 15, 16}, {{{10, 11}, {15, 16}}}, 6},
        DecodedWaveCase{"id_beyond_the_rows_two_paths", 2, {0, 5}, {2, 2}, {10, 11, 15, 16, 20, 21, 25, 26},
                        {{{10, 11}, {15, 16}}, {{20, 21}, {25, 26}}}, 6},
        DecodedWaveCase{"ids_beyond_the_rows_three_paths_out_of_order", 3, {3, 1}, {1, 2},
                        {10, 11, 12, 20, 21, 22, 30, 31, 32}, {{{12}, {10, 11}}, {{22}, {20, 21}}, {{32}, {30, 31}}},
                        4},
        // A row without a wave declares no size.
        DecodedWaveCase{"negative_and_nan_ids_have_no_wave", 2, {-1, NaN, 4, 0}, {7, 7, 1, 2},
                        {10, 11, 14, 20, 21, 24}, {{{}, {}, {14}, {10, 11}}, {{}, {}, {24}, {20, 21}}}, 5},
        DecodedWaveCase{"shared_id_takes_the_largest_size", 2, {5, 5}, {1, 3}, {10, 11, 12, 20, 21, 22},
                        {{{10, 11, 12}, {10, 11, 12}}, {{20, 21, 22}, {20, 21, 22}}}, 6},
        DecodedWaveCase{"last_wave_not_backed_is_zeros", 2, {0, 5}, {2, 2}, {10, 11, 15, 16, 20, 21},
                        {{{10, 11}, {15, 16}}, {{20, 21}, {0, 0}}}, 6},
        DecodedWaveCase{"size_beyond_the_payload_is_zeros", 2, {0, 5}, {2, 3}, {10, 11, 15, 16, 17, 20, 21, 25},
                        {{{10, 11}, {15, 16, 17}}, {{20, 21}, {0, 0, 0}}}, 6},
        DecodedWaveCase{"empty_last_wave", 2, {1, 0}, {0, 2}, {10, 11, 20, 21}, {{{}, {10, 11}}, {{}, {20, 21}}}, 2},
        // Beyond the allocation bound the rows' wave is dropped, but its
        // declared samples still come before the next path's waves; the waves
        // up to the largest id below the bound are kept.
        DecodedWaveCase{"id_beyond_the_allocation_bound", 2, {0, 1e18, 1e18}, {2, 1, 2},
                        {10, 11, 15, 16, 20, 21, 25, 26}, {{{10, 11}, {}, {}}, {{20, 21}, {}, {}}}, 1, true},
        DecodedWaveCase{"infinite_id_beyond_the_allocation_bound", 2, {Inf, 0}, {2, 2},
                        {10, 11, 15, 16, 20, 21, 25, 26}, {{{}, {10, 11}}, {{}, {20, 21}}}, 1, true}),
    CaseName());

TEST(EisPayload, OlderDataGetOneWaveIdPerRow)
{
    // Version 9 gives row r the wave id r, and every wave gets the size 5 that 40 values over 8
    // waves make.
    const EisDataset d = decode(PayloadBuilder().sequence(0, 52), layoutHeader({"frequency"}, 0, 2, 1), 4, 9);
    EXPECT_EQ(d.getWaveIds(), (Track{0, 1, 2, 3}));
    EXPECT_EQ(d.getWaveSizes(), (Track{5, 5, 5, 5}));
    EXPECT_EQ(d.getWaveForRow(1, 2), sequence(42, 5));
    EXPECT_TRUE(d.hasValidShape());
}

// A row count declared far beyond the payload is cut for the allocation, but
// each column still starts where the declared count puts it: a column the
// payload backs holds its own values, one it cannot back is zeros.
TEST(EisPayload, CutRowCountKeepsTheDeclaredColumnOffsets)
{
    constexpr std::uint64_t payloadValues = 200'000;
    constexpr std::uint64_t declaredRows = 50'000;
    constexpr std::size_t columnCount = 100;
    const PayloadBuilder payload = PayloadBuilder().sequence(0, payloadValues);
    // 4'248'576 / 100 = 42'485 kept rows, below the 50'000 declared.
    const std::uint64_t keptRows = limitFor(payload) / columnCount;
    ASSERT_LT(keptRows, declaredRows);

    testing::internal::CaptureStderr();
    const EisDataset d = decode(payload, layoutHeader(std::vector<std::string>(columnCount, "m"), 0, 0, 0),
                                declaredRows, 12);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(d.getRowCount(), keptRows);
    for (std::size_t c = 0; c < columnCount; ++c) {
        const std::uint64_t offset = c * declaredRows;
        // Column c starts at c * 50'000 and is backed only when all kept rows fit. Columns 0 to 3
        // (150'000 + 42'485 ≤ 200'000) hold their offset; from column 4 on they are zeros.
        const double expected = offset + keptRows <= payloadValues ? static_cast<double>(offset) : 0.0;
        EXPECT_EQ(d.getMetaColumn(c).front(), expected) << "column " << c;
    }
}

struct HostileCase {
    const char* name;
    LiveDataHeaderEis header;
    PayloadBuilder payload;
    std::uint64_t rows;
    bool cut;
};

class EisPayloadHostileSizes : public testing::TestWithParam<HostileCase> {};

// No size read from the payload makes the decoder take more than the limit:
// it cuts the size, says so once, and the dataset keeps a valid shape.
TEST_P(EisPayloadHostileSizes, AreCutToTheAllocationLimit)
{
    const auto& c = GetParam();
    testing::internal::CaptureStderr();
    std::size_t allocated = 0;
    std::unique_ptr<EisDataset> d;
    {
        // The dataset outlives this scope, so only the bytes taken while constructing it are read
        // from the probe.
        const AllocationProbe probe;
        d = std::make_unique<EisDataset>(c.payload.view(), c.header, c.rows, JobInfo{}, 12);
        allocated = probe.bytes();
    }
    const std::string messages = testing::internal::GetCapturedStderr();

    const std::uint64_t limit = limitFor(c.payload);
    // Beyond `limit` doubles, the check leaves 64 KiB for other allocations.
    EXPECT_LE(allocated, limit * sizeof(double) + 64 * 1024);
    EXPECT_EQ(std::ranges::count(messages, '\n'), c.cut ? 1 : 0) << messages;
    EXPECT_TRUE(d->hasValidShape());
    std::uint64_t samples = 0;
    for (const auto& entry : d->getPathsData()) {
        for (const Track& wave : entry.second.getWaves()) {
            samples += wave.size();
        }
    }
    // Meta values plus the wave samples of all paths must stay within the limit.
    EXPECT_LE(d->getRowCount() * d->getMetaDataHeader().size() + samples, limit);
}

namespace {

LiveDataHeaderEis waveHeader(std::size_t paths)
{
    return layoutHeader({"wave_id", "wave_size"}, 0, paths, 0);
}

} // namespace

// A declared row count of 2^60 or the largest uint64 is cut, even over an empty payload. An id or
// size of 1e18 or infinity is cut as well. A negative size counts as none, and id 5 only makes 6
// waves of at most 2 samples, so neither is cut.
INSTANTIATE_TEST_SUITE_P(
    Cases, EisPayloadHostileSizes,
    testing::Values(
        HostileCase{"within_limit", waveHeader(1), PayloadBuilder().add({0, 1, 2, 2}).sequence(0, 4), 2, false},
        HostileCase{"declared_rows", layoutHeader({"a", "b", "c"}, 2, 0, 0), PayloadBuilder().sequence(0, 10),
                    std::uint64_t{1} << 60, true},
        HostileCase{"declared_rows_largest", layoutHeader({"a"}, 0, 1, 1), PayloadBuilder(),
                    std::numeric_limits<std::uint64_t>::max(), true},
        HostileCase{"wave_id", waveHeader(1), PayloadBuilder().add({1e18, 0, 4, 4}), 2, true},
        HostileCase{"wave_id_infinite", waveHeader(2), PayloadBuilder().add({Inf, 0, 4, 4}), 2, true},
        HostileCase{"wave_size", waveHeader(1), PayloadBuilder().add({0, 1, 1e18, 2}), 2, true},
        HostileCase{"wave_size_infinite", waveHeader(3), PayloadBuilder().add({0, 1, Inf, 2}).sequence(0, 9), 2,
                    true},
        HostileCase{"wave_size_negative_reads_as_none", waveHeader(1), PayloadBuilder().add({0, 1, -1, 2}), 2,
                    false},
        // Waves are stored by id, not by row: an id beyond the rows is no hostile size.
        HostileCase{"wave_id_beyond_the_rows", waveHeader(1), PayloadBuilder().add({5, 0, 2, 2}).sequence(0, 20), 2,
                    false}),
    CaseName());

struct CoverageCase {
    const char* name;
    std::uint64_t protocolVersion;
    LiveDataHeaderEis header;
    PayloadBuilder payload;
    std::uint64_t rows;
    // The bytes the header and rows declare, whole values only, whether or not the payload holds
    // them.
    std::uint64_t declaredBytes;
};

class EisPayloadCoverage : public testing::TestWithParam<CoverageCase> {};

// The decoder tells what the payload held and where the values its header and
// rows declare end, so that its callers can tell the zeros it filled in.
TEST_P(EisPayloadCoverage, NamesWhatThePayloadHeldAndDeclares)
{
    const auto& c = GetParam();
    const EisDataset d = decode(c.payload, c.header, c.rows, c.protocolVersion);
    ASSERT_TRUE(d.getPayloadCoverage().has_value());
    EXPECT_EQ(d.getPayloadCoverage()->heldBytes, c.payload.size());
    EXPECT_EQ(d.getPayloadCoverage()->declaredBytes, c.declaredBytes);
}

// Frequency plus two impedance columns make 3 values per row: 40 values and 3 bytes give 13 rows,
// so 39 values are declared. 20 declared rows give 60 values. In the older layout, 53 values leave
// 41 after the 12 column values, 5 per wave for 8 waves, so still 52. The current layout declares
// 8 + 300 values whether 300 or only 200 are held.
INSTANTIATE_TEST_SUITE_P(
    Cases, EisPayloadCoverage,
    testing::Values(
        CoverageCase{"rows_counted_from_the_payload", 12, layoutHeader({"frequency"}, 2, 0, 0),
                     PayloadBuilder().sequence(0, 40).padding(3), 0, 39 * 8},
        CoverageCase{"rows_declared_beyond_it", 12, layoutHeader({"frequency"}, 2, 0, 0), PayloadBuilder().sequence(0, 40),
                     20, 60 * 8},
        CoverageCase{"none_held", 12, layoutHeader({"frequency", "time"}, 0, 0, 0), PayloadBuilder(), 50, 100 * 8},
        // One wave per row and path, all of the size what follows the columns makes whole.
        CoverageCase{"older_layout_waves_take_what_follows", 9, layoutHeader({"frequency"}, 0, 2, 1),
                     PayloadBuilder().sequence(0, 52), 4, 52 * 8},
        CoverageCase{"older_layout_waves_and_a_value_more", 9, layoutHeader({"frequency"}, 0, 2, 1),
                     PayloadBuilder().sequence(0, 53), 4, 52 * 8},
        CoverageCase{"current_layout_waves", 12, layoutHeader({"wave_id", "wave_size"}, 0, 2, 0), currentPayload(300), 4,
                     (8 + 300) * 8},
        CoverageCase{"current_layout_waves_cut", 12, layoutHeader({"wave_id", "wave_size"}, 0, 2, 0),
                     currentPayload(200), 4, (8 + 300) * 8}),
    CaseName());

TEST(EisPayloadCoverage, IsNoneOfADatasetAppendedToOrBuiltFromTables)
{
    const auto header = layoutHeader({"frequency", "time"}, 0, 0, 0);
    // Rows 0 lets each 4-value payload give 2 rows of the two columns.
    EisDataset appended = decode(PayloadBuilder().sequence(0, 4), header, 0, 12);
    const EisDataset other = decode(PayloadBuilder().sequence(10, 4), header, 0, 12);
    // A copy keeps the coverage.
    EXPECT_TRUE(EisDataset(appended).getPayloadCoverage().has_value());

    ASSERT_TRUE(appended.append(other, 0.0));

    // After the append the coverage is gone, and a default-constructed dataset has none.
    EXPECT_FALSE(appended.getPayloadCoverage().has_value());
    EXPECT_FALSE(EisDataset().getPayloadCoverage().has_value());
}
