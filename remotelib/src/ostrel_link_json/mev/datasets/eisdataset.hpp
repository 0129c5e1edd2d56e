#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dataset.hpp"
#include "json_common/jobs/livedataheader.hpp"

// The result of one impedance measurement, or of several appended ones. Beside
// the raw tables it keeps helper objects (one per path, potentiostat and
// impedance) that name the tracks belonging to them. The helper objects point
// into this dataset's own tables and view the texts of its own header (no
// helper object copies a text, so that many of them can share one long path
// name): every change of the tables rebuilds them, and one obtained earlier
// must not be used after a change.
class EisDataset : public DataSet {
public:
    using Track = std::vector<double>;
    // Per entry of a header group (impedance, path, potentiostat): one track per column.
    using TrackList = std::vector<Track>;
    using TrackTable = std::vector<TrackList>;
    // Per synchronous path: the waves, indexed by wave id (not by row).
    using WaveList = std::vector<Track>;
    using WaveTable = std::vector<WaveList>;
    // Track names view the dimensions of the header's columns.
    using TrackMap = std::map<std::string_view, const Track*, std::less<>>;
    using DimensionPair = std::pair<std::string, std::string>;
    // An impedance's numerator and denominator dimensions, viewing the header's texts.
    using DimensionKey = std::pair<std::string_view, std::string_view>;
    // Orders texts byte by byte, as std::less<> does, but takes two views of one
    // text as equal without reading it: the keys of many helper objects may view
    // one long path name.
    struct TextOrder {
        using is_transparent = void;
        static int compare(std::string_view a, std::string_view b) noexcept
        {
            return a.data() == b.data() && a.size() == b.size() ? 0 : a.compare(b);
        }
        bool operator()(std::string_view a, std::string_view b) const noexcept { return compare(a, b) < 0; }
        bool operator()(const DimensionKey& a, const DimensionKey& b) const noexcept
        {
            const int numerator = compare(a.first, b.first);
            return numerator != 0 ? numerator < 0 : compare(a.second, b.second) < 0;
        }
    };
    using ComplexTrack = std::vector<std::complex<double>>;
    // Numbers in ascending order, NaN after all of them (every NaN alike): a
    // total order, so that a NaN in the data cannot break a map keyed by it.
    struct FrequencyOrder {
        bool operator()(double a, double b) const noexcept { return std::isnan(b) ? !std::isnan(a) : a < b; }
    };
    using Spectra = std::map<double, std::complex<double>, FrequencyOrder>;

    class ImpedanceData {
    public:
        ImpedanceData();
        // Keeps the three texts where they are: they must outlive the object.
        ImpedanceData(const std::string* numeratorDimension, const std::string* denominatorDimension,
                      const std::string* impedanceName, TrackMap tracks, const Track* frequency);

        const std::string& getNumeratorDimension() const noexcept;
        const std::string& getDenominatorDimension() const noexcept;
        const std::string& getImpedanceName() const noexcept;
        const TrackMap& getTracks() const noexcept;
        std::vector<std::string> getTrackNames() const;
        const Track& getTrack(std::string_view name) const;
        // Polar form of "|impedance|" and "phase" (radians); empty unless both
        // tracks are non-empty and of one length.
        ComplexTrack getCalculatedComplexImpedanceTrack() const;
        // The complex impedance by frequency, a later row winning; empty unless
        // there is one frequency per complex value.
        Spectra getCalculatedSpectra() const;

        // Dimensions and tracks by value; name and frequency are not compared.
        bool operator==(const ImpedanceData& other) const;

    private:
        const std::string* numeratorDimension;
        const std::string* denominatorDimension;
        const std::string* impedanceName;
        TrackMap tracks;
        const Track* frequency;
    };

    using ImpedanceMap = std::map<DimensionKey, ImpedanceData, TextOrder>;

    class PathData {
    public:
        PathData();
        // Keeps the dimension where it is: it must outlive the object.
        PathData(const std::string* dimension, TrackMap tracks, const WaveList* waves, ImpedanceMap impedances);

        const std::string& getDimension() const noexcept;
        const TrackMap& getTracks() const noexcept;
        std::vector<std::string> getTrackNames() const;
        const Track& getTrack(std::string_view name) const;
        const Track& getDcTrack() const;
        const WaveList& getWaves() const noexcept;
        // The impedances whose numerator or denominator is this path.
        const ImpedanceMap& getImpedancesData() const noexcept;
        const ImpedanceData& getImpedanceData() const;
        const ImpedanceData& getImpedanceData(std::string_view dimension) const;

        bool operator==(const PathData& other) const;

    private:
        const std::string* dimension;
        TrackMap tracks;
        const WaveList* waves;
        ImpedanceMap impedances;
    };

    class PotentiostatData {
    public:
        PotentiostatData();
        // Keeps the identifier where it is: it must outlive the object.
        PotentiostatData(const std::string* identifier, TrackMap tracks);

        const std::string& getIdentifier() const noexcept;
        const TrackMap& getTracks() const noexcept;
        std::vector<std::string> getTrackNames() const;
        const Track& getTrack(std::string_view name) const;
        const Track& getDcTrack() const;

        bool operator==(const PotentiostatData& other) const;

    private:
        const std::string* identifier;
        TrackMap tracks;
    };

    using PathMap = std::map<std::string_view, PathData, TextOrder>;
    using PotentiostatMap = std::map<std::string_view, PotentiostatData, std::less<>>;

    // What look-ups that find nothing return; never change.
    static const Track EMPTY_TRACK;
    static const WaveList EMPTY_TRACKWAVE;
    static const Spectra EMPTY_SPECTRA;
    static const ComplexTrack EMPTY_COMPLEX_TRACK;
    static const PathData INVALID_PATH;
    static const ImpedanceData INVALID_IMPEDANCE_DATA;
    static const PotentiostatData INVALID_POTENTIOSTAT;

    EisDataset();
    // The row count is the length of the first meta track. Data recorded before
    // the wave columns existed get "wave_id" and "wave_size" columns.
    EisDataset(LiveDataHeaderEis header, TrackTable impedancesData, TrackTable pathsData, WaveTable pathsWaves,
               TrackTable asyncPathsData, TrackTable potentiostatsData, TrackList metaData, const JobInfo& jobInfo);
    // A job-result payload: the columns one after the other, then the waves of
    // the synchronous paths, one per row for protocol versions 1 to 9, else once
    // per wave id. A payload shorter than the header demands gives zeros where
    // it falls short. Sizes declared beyond 16 values per payload value plus
    // 1,048,576 are cut to that bound, with one line on standard error.
    EisDataset(std::span<const std::byte> payload, LiveDataHeaderEis header, std::uint64_t numberOfRows,
               const JobInfo& jobInfo, std::uint64_t protocolVersion);

    // What a job-result payload held, and what its header and rows declare
    // (the columns, and the waves of the current layout), in bytes: the
    // values between the two are the zeros the decoder put in their place.
    struct PayloadCoverage {
        std::uint64_t heldBytes = 0;
        std::uint64_t declaredBytes = 0;
        // The bound the sizes were cut to, leaving rows or waves out; 0 when none was cut.
        std::uint64_t cutTo = 0;
        // Whether the rows were counted from a payload of the older layout with
        // waves, which the payload alone cannot tell: every count fits some wave size.
        bool rowsGuessed = false;
    };

    // Copies and moves rebuild the helper objects over the target's own tables.
    EisDataset(const EisDataset& other);
    EisDataset(EisDataset&& other);
    EisDataset& operator=(const EisDataset& other);
    EisDataset& operator=(EisDataset&& other);
    ~EisDataset() override = default;

    // Of a dataset decoded from a payload and not appended to since; none for any other.
    const std::optional<PayloadCoverage>& getPayloadCoverage() const noexcept;

    std::uint64_t getRowCount() const override;
    DatasetInfo getInfo() const override;
    void serialize(OXml::XmlWriteContext& context) const override;

    const LiveDataHeaderEis& getHeader() const noexcept;
    const std::vector<ColumnHeader>& getMetaDataHeader() const noexcept;
    const Track& getFrequencies() const;
    const Track& getPeriods() const;
    const Track& getTimes() const;
    const Track& getWaveIds() const;
    const Track& getWaveSizes() const;
    const Track& getMetaColumn(std::size_t index) const;

    // The row's wave id, -1 for a row without a wave; the row itself when the
    // dataset has no wave ids for it.
    std::int64_t getWaveIdForRow(std::uint64_t row) const;
    // The wave of the row on the synchronous path at that header position.
    const Track& getWaveForRow(std::size_t pathIndex, std::uint64_t row) const;
    const Track& getWaveForRow(std::string_view dimension, std::uint64_t row) const;

    const Track& getImpedanceTrack(std::size_t entry, std::size_t column) const;
    const Track& getPathTrack(std::size_t entry, std::size_t column) const;
    const Track& getAsyncPathTrack(std::size_t entry, std::size_t column) const;
    const Track& getPotentiostatTrack(std::size_t entry, std::size_t column) const;

    const ImpedanceMap& getImpedancesData() const noexcept;
    const PathMap& getPathsData() const noexcept;
    const PotentiostatMap& getPotentiostatsData() const noexcept;
    std::vector<DimensionPair> getImpedancesDimensions() const;
    std::vector<std::string> getImpedancesNames() const;
    std::vector<std::string> getPathsDimensions() const;
    std::vector<std::string> getPotentiostatsIdentifiers() const;
    const ImpedanceData& getImpedanceData() const;
    const ImpedanceData& getImpedanceData(std::string_view numeratorDimension,
                                          std::string_view denominatorDimension) const;
    // The first impedance whose numerator or denominator has that dimension.
    const ImpedanceData& getImpedanceData(std::string_view dimension) const;
    const ImpedanceData& getImpedanceDataByName(std::string_view impedanceName) const;
    const PathData& getPathData(std::string_view dimension) const;
    const PotentiostatData& getPotentiostatData() const;
    const PotentiostatData& getPotentiostatData(std::string_view identifier) const;

    // Every table holds at least what the header describes and every track holds
    // one value per row. Waves are stored by id, so a path may hold more waves
    // than rows.
    bool hasValidShape() const;

    // Joins the rows of `other`, each of whose entries and columns must pair
    // with one of this dataset's (a column by dimension, unit and urn, or by
    // dimension and unit where these tell it alone); an empty receiver becomes
    // a copy of `other`. Appended times are shifted by this dataset's last
    // time plus `timeOffset`, appended wave ids by the number of waves of the
    // first synchronous path. False when `other` has no rows, a column or
    // entry of either finds no partner while this dataset has rows (told on
    // standard error, the tables left as they were), or a table does not have
    // the shape its header describes. Invalidates every helper object
    // obtained before, whatever the result.
    bool append(const EisDataset& other, double timeOffset);

private:
    enum MetaColumn : std::size_t { FREQUENCY, PERIODS, TIME, WAVE_ID, WAVE_SIZE, META_COLUMN_COUNT };
    static constexpr std::array<std::string_view, META_COLUMN_COUNT> META_COLUMN_NAMES{
        "frequency", "periods", "time", "wave_id", "wave_size"};

    struct DecodedTables;
    // Takes the header by reference, so that the tables are decoded from it before it moves.
    EisDataset(DecodedTables tables, LiveDataHeaderEis&& header, const JobInfo& jobInfo);
    static DecodedTables decodePayload(std::span<const std::byte> payload, const LiveDataHeaderEis& header,
                                       std::uint64_t numberOfRows, std::uint64_t protocolVersion);

    const Track& metaTrack(MetaColumn column) const;
    void findColumnPositions();
    void addLegacyWaveColumns();
    void clearHelperObjects() noexcept;
    void rebuildHelperObjects();
    struct JoinPlan;
    // How the entries and columns of a dataset of the `partner` header join
    // this one's, or why some cannot.
    std::expected<JoinPlan, std::string> planJoin(const LiveDataHeaderEis& partner) const;
    // Appends the tables of `other` as the plan pairs them; its wave ids start at `waveOffset`.
    void concatenate(const EisDataset& other, const JoinPlan& plan, std::uint64_t waveOffset);

    LiveDataHeaderEis header;
    std::uint64_t rowCount = 0;
    std::optional<PayloadCoverage> payloadCoverage;
    TrackTable impedancesData;
    TrackTable pathsData;
    WaveTable pathsWaves;
    TrackTable asyncPathsData;
    TrackTable potentiostatsData;
    TrackList metaData;
    std::array<std::int64_t, META_COLUMN_COUNT> columnPositions;
    PathMap pathsMap;
    PotentiostatMap potentiostatsMap;
    ImpedanceMap impedancesMap;
};
