/*
 * Holds a result of type AC as a header plus flat tables of tracks, and builds lookup objects from
 * them per impedance, path and potentiostat. The lookup maps hold only pointers into this object's
 * header and tables, or into the static empty objects. For that reason every constructor and
 * assignment ends by rebuilding the maps, and a moved-from dataset has them cleared. Meta columns
 * such as frequency and time are located once by dimension, into columnPositions, before legacy
 * wave columns may be added and before the maps are built. Lookups that can miss return one of the
 * static empty or invalid objects instead of failing.
 */
#include "eisdataset.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ranges>

// These shared empty and invalid objects are what misses return references to, and what default
// helper objects point at, so no getter reads through a null pointer.
const EisDataset::Track EisDataset::EMPTY_TRACK;
const EisDataset::WaveList EisDataset::EMPTY_TRACKWAVE;
const EisDataset::Spectra EisDataset::EMPTY_SPECTRA;
const EisDataset::ComplexTrack EisDataset::EMPTY_COMPLEX_TRACK;
const EisDataset::PathData EisDataset::INVALID_PATH;
const EisDataset::ImpedanceData EisDataset::INVALID_IMPEDANCE_DATA;
const EisDataset::PotentiostatData EisDataset::INVALID_POTENTIOSTAT;

namespace {

// What the helper objects that name nothing view.
const std::string noText;

// A name missing from the map gives EMPTY_TRACK.
const EisDataset::Track& trackNamed(const EisDataset::TrackMap& tracks, std::string_view name)
{
    const auto found = tracks.find(name);
    return found != tracks.end() ? *found->second : EisDataset::EMPTY_TRACK;
}

// The names come out in the map's key order.
std::vector<std::string> namesOf(const EisDataset::TrackMap& tracks)
{
    std::vector<std::string> names;
    names.reserve(tracks.size());
    for (const auto& entry : tracks) {
        names.emplace_back(entry.first);
    }
    return names;
}

// Compares names and the values of the tracks pointed to, not the pointers, so helper objects from
// two different datasets can compare equal. Maps of different sizes are unequal.
bool sameTracks(const EisDataset::TrackMap& a, const EisDataset::TrackMap& b)
{
    return std::ranges::equal(a, b, [](const auto& x, const auto& y) {
        return x.first == y.first && *x.second == *y.second;
    });
}

// A missing entry, or a column beyond the entry's tracks, gives EMPTY_TRACK. So a header column
// without data views an empty track.
template <class Table>
const EisDataset::Track& trackAt(const Table& table, std::size_t entry, std::size_t column)
{
    return entry < table.size() && column < table[entry].size() ? table[entry][column] : EisDataset::EMPTY_TRACK;
}

// Each dimension names the track of the first column that has it. That is
// also the track of the first column equal to any column of the dimension, as
// equal columns share their dimension.
EisDataset::TrackMap tracksOf(const std::vector<ColumnHeader>& columns, const EisDataset::TrackTable& table,
                              std::size_t entry)
{
    EisDataset::TrackMap tracks;
    for (std::size_t k = 0; k < columns.size(); ++k) {
        tracks.try_emplace(columns[k].dimension, &trackAt(table, entry, k));
    }
    return tracks;
}

// Inserts what `make` gives under the key unless the key is there already (the
// first entry wins); `make` runs only for an entry that goes in.
template <class Map, class Make>
void insertFirst(Map& map, const typename Map::key_type& key, Make make)
{
    const auto place = map.lower_bound(key);
    // lower_bound gives the first key that is not below this one; the key is absent when that is
    // the end or a greater key.
    if (place == map.end() || map.key_comp()(key, place->first)) {
        map.emplace_hint(place, key, make());
    }
}

} // namespace

// Points at empty text and an empty track, so the getters of an invalid object return empty
// values.
EisDataset::ImpedanceData::ImpedanceData()
    : numeratorDimension(&noText), denominatorDimension(&noText), impedanceName(&noText), frequency(&EMPTY_TRACK)
{
}

EisDataset::ImpedanceData::ImpedanceData(const std::string* numeratorDimension,
                                         const std::string* denominatorDimension, const std::string* impedanceName,
                                         TrackMap tracks, const Track* frequency)
    : numeratorDimension(numeratorDimension), denominatorDimension(denominatorDimension),
      impedanceName(impedanceName), tracks(std::move(tracks)), frequency(frequency)
{
}

const std::string& EisDataset::ImpedanceData::getNumeratorDimension() const noexcept
{
    return *numeratorDimension;
}

const std::string& EisDataset::ImpedanceData::getDenominatorDimension() const noexcept
{
    return *denominatorDimension;
}

const std::string& EisDataset::ImpedanceData::getImpedanceName() const noexcept
{
    return *impedanceName;
}

const EisDataset::TrackMap& EisDataset::ImpedanceData::getTracks() const noexcept
{
    return tracks;
}

std::vector<std::string> EisDataset::ImpedanceData::getTrackNames() const
{
    return namesOf(tracks);
}

const EisDataset::Track& EisDataset::ImpedanceData::getTrack(std::string_view name) const
{
    return trackNamed(tracks, name);
}

// Converts each row's magnitude and phase into rectangular form, taking the phase in radians as
// std::cos and std::sin require. Example: magnitude 2 and phase pi/2 give about 0 + 2i. A missing
// track, or tracks of unequal length, give an empty result.
EisDataset::ComplexTrack EisDataset::ImpedanceData::getCalculatedComplexImpedanceTrack() const
{
    const Track& phase = getTrack("phase");
    const Track& magnitude = getTrack("|impedance|");
    if (phase.empty() || phase.size() != magnitude.size()) {
        return EMPTY_COMPLEX_TRACK;
    }
    ComplexTrack values;
    values.reserve(phase.size());
    for (std::size_t i = 0; i < phase.size(); ++i) {
        // Phase 0 is the modulus itself: an infinite modulus times sin(0) would make the imaginary part NaN.
        values.push_back(phase[i] == 0.0 ? std::complex<double>(magnitude[i], 0.0)
                                         : std::complex<double>(magnitude[i] * std::cos(phase[i]),
                                                                magnitude[i] * std::sin(phase[i])));
    }
    return values;
}

EisDataset::Spectra EisDataset::ImpedanceData::getCalculatedSpectra() const
{
    // Keyed by frequency, so a later row with the same frequency replaces an earlier one. Values
    // whose count differs from the frequencies give empty spectra.
    Spectra spectra = EMPTY_SPECTRA;
    const ComplexTrack values = getCalculatedComplexImpedanceTrack();
    if (frequency->empty() || values.size() != frequency->size()) {
        return spectra;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        spectra.insert_or_assign((*frequency)[i], values[i]);
    }
    return spectra;
}

// The impedance name and the frequency track take no part in the comparison.
bool EisDataset::ImpedanceData::operator==(const ImpedanceData& other) const
{
    return *numeratorDimension == *other.numeratorDimension &&
           *denominatorDimension == *other.denominatorDimension && sameTracks(tracks, other.tracks);
}

EisDataset::PathData::PathData() : dimension(&noText), waves(&EMPTY_TRACKWAVE)
{
}

EisDataset::PathData::PathData(const std::string* dimension, TrackMap tracks, const WaveList* waves,
                               ImpedanceMap impedances)
    : dimension(dimension), tracks(std::move(tracks)), waves(waves), impedances(std::move(impedances))
{
}

const std::string& EisDataset::PathData::getDimension() const noexcept
{
    return *dimension;
}

const EisDataset::TrackMap& EisDataset::PathData::getTracks() const noexcept
{
    return tracks;
}

std::vector<std::string> EisDataset::PathData::getTrackNames() const
{
    return namesOf(tracks);
}

const EisDataset::Track& EisDataset::PathData::getTrack(std::string_view name) const
{
    return trackNamed(tracks, name);
}

const EisDataset::Track& EisDataset::PathData::getDcTrack() const
{
    return trackNamed(tracks, "dc");
}

const EisDataset::WaveList& EisDataset::PathData::getWaves() const noexcept
{
    return *waves;
}

const EisDataset::ImpedanceMap& EisDataset::PathData::getImpedancesData() const noexcept
{
    return impedances;
}

const EisDataset::ImpedanceData& EisDataset::PathData::getImpedanceData() const
{
    // Returns the first impedance in the map's order.
    return impedances.empty() ? INVALID_IMPEDANCE_DATA : impedances.begin()->second;
}

const EisDataset::ImpedanceData& EisDataset::PathData::getImpedanceData(std::string_view dimension) const
{
    // Returns the first impedance, in map order, whose numerator or denominator is the given
    // dimension.
    for (const auto& [key, impedance] : impedances) {
        if (key.first == dimension || key.second == dimension) {
            return impedance;
        }
    }
    return INVALID_IMPEDANCE_DATA;
}

bool EisDataset::PathData::operator==(const PathData& other) const
{
    // The waves compare by their content.
    return *dimension == *other.dimension && sameTracks(tracks, other.tracks) && *waves == *other.waves &&
           impedances == other.impedances;
}

EisDataset::PotentiostatData::PotentiostatData() : identifier(&noText)
{
}

EisDataset::PotentiostatData::PotentiostatData(const std::string* identifier, TrackMap tracks)
    : identifier(identifier), tracks(std::move(tracks))
{
}

const std::string& EisDataset::PotentiostatData::getIdentifier() const noexcept
{
    return *identifier;
}

const EisDataset::TrackMap& EisDataset::PotentiostatData::getTracks() const noexcept
{
    return tracks;
}

std::vector<std::string> EisDataset::PotentiostatData::getTrackNames() const
{
    return namesOf(tracks);
}

const EisDataset::Track& EisDataset::PotentiostatData::getTrack(std::string_view name) const
{
    return trackNamed(tracks, name);
}

const EisDataset::Track& EisDataset::PotentiostatData::getDcTrack() const
{
    return trackNamed(tracks, "dc");
}

bool EisDataset::PotentiostatData::operator==(const PotentiostatData& other) const
{
    return *identifier == *other.identifier && sameTracks(tracks, other.tracks);
}

EisDataset::EisDataset() : DataSet(JobInfo{})
{
    // -1 marks a meta column that was not found in the header.
    columnPositions.fill(-1);
}

EisDataset::EisDataset(LiveDataHeaderEis header, TrackTable impedancesData, TrackTable pathsData,
                       WaveTable pathsWaves, TrackTable asyncPathsData, TrackTable potentiostatsData,
                       TrackList metaData, const JobInfo& jobInfo)
    : DataSet(jobInfo), header(std::move(header)), impedancesData(std::move(impedancesData)),
      pathsData(std::move(pathsData)), pathsWaves(std::move(pathsWaves)), asyncPathsData(std::move(asyncPathsData)),
      potentiostatsData(std::move(potentiostatsData)), metaData(std::move(metaData))
{
    // rowCount comes from the first meta track. The order of the calls below matters:
    // addLegacyWaveColumns reads the positions just found and extends the header and metaData. The
    // helper objects are built last, over the final header and tables.
    rowCount = this->metaData.empty() ? 0 : this->metaData.front().size();
    findColumnPositions();
    addLegacyWaveColumns();
    rebuildHelperObjects();
}

EisDataset::EisDataset(const EisDataset& other)
    : DataSet(other), header(other.header), rowCount(other.rowCount), payloadCoverage(other.payloadCoverage),
      impedancesData(other.impedancesData),
      pathsData(other.pathsData), pathsWaves(other.pathsWaves), asyncPathsData(other.asyncPathsData),
      potentiostatsData(other.potentiostatsData), metaData(other.metaData), columnPositions(other.columnPositions)
{
    // The helper objects point into this object's own header and tables, so they are built anew
    // rather than copied.
    rebuildHelperObjects();
}

EisDataset::EisDataset(EisDataset&& other)
    : DataSet(std::move(other)), header(std::move(other.header)), rowCount(other.rowCount),
      payloadCoverage(other.payloadCoverage), impedancesData(std::move(other.impedancesData)), pathsData(std::move(other.pathsData)),
      pathsWaves(std::move(other.pathsWaves)), asyncPathsData(std::move(other.asyncPathsData)),
      potentiostatsData(std::move(other.potentiostatsData)), metaData(std::move(other.metaData)),
      columnPositions(other.columnPositions)
{
    rebuildHelperObjects();
    // The source reports no rows and keeps no helper object that points into the data it gave
    // away.
    other.rowCount = 0;
    other.clearHelperObjects();
}

EisDataset& EisDataset::operator=(const EisDataset& other)
{
    if (&other != this) {
        DataSet::operator=(other);
        header = other.header;
        rowCount = other.rowCount;
        payloadCoverage = other.payloadCoverage;
        impedancesData = other.impedancesData;
        pathsData = other.pathsData;
        pathsWaves = other.pathsWaves;
        asyncPathsData = other.asyncPathsData;
        potentiostatsData = other.potentiostatsData;
        metaData = other.metaData;
        columnPositions = other.columnPositions;
    }
    // The maps are rebuilt even on self-assignment, which leaves them the same.
    rebuildHelperObjects();
    return *this;
}

EisDataset& EisDataset::operator=(EisDataset&& other)
{
    if (&other != this) {
        DataSet::operator=(std::move(other));
        header = std::move(other.header);
        rowCount = other.rowCount;
        payloadCoverage = other.payloadCoverage;
        impedancesData = std::move(other.impedancesData);
        pathsData = std::move(other.pathsData);
        pathsWaves = std::move(other.pathsWaves);
        asyncPathsData = std::move(other.asyncPathsData);
        potentiostatsData = std::move(other.potentiostatsData);
        metaData = std::move(other.metaData);
        columnPositions = other.columnPositions;
        other.rowCount = 0;
        other.clearHelperObjects();
    }
    rebuildHelperObjects();
    return *this;
}

const std::optional<EisDataset::PayloadCoverage>& EisDataset::getPayloadCoverage() const noexcept
{
    return payloadCoverage;
}

std::uint64_t EisDataset::getRowCount() const
{
    return rowCount;
}

DatasetInfo EisDataset::getInfo() const
{
    const Track& times = getTimes();
    return DatasetInfo{DatasetType::AC,
                       header.measurement_type,
                       header.measurement_type_short,
                       rowCount,
                       times.empty() ? std::numeric_limits<double>::quiet_NaN() : times.front(),
                       jobInfo};
}

const LiveDataHeaderEis& EisDataset::getHeader() const noexcept
{
    return header;
}

const std::vector<ColumnHeader>& EisDataset::getMetaDataHeader() const noexcept
{
    return header.columns;
}

const EisDataset::Track& EisDataset::metaTrack(MetaColumn column) const
{
    const std::int64_t position = columnPositions[column];
    // A meta column the header lacks, or a position beyond the meta tracks, gives EMPTY_TRACK.
    return position >= 0 ? getMetaColumn(static_cast<std::size_t>(position)) : EMPTY_TRACK;
}

const EisDataset::Track& EisDataset::getFrequencies() const
{
    return metaTrack(FREQUENCY);
}

const EisDataset::Track& EisDataset::getPeriods() const
{
    return metaTrack(PERIODS);
}

const EisDataset::Track& EisDataset::getTimes() const
{
    return metaTrack(TIME);
}

const EisDataset::Track& EisDataset::getWaveIds() const
{
    return metaTrack(WAVE_ID);
}

const EisDataset::Track& EisDataset::getWaveSizes() const
{
    return metaTrack(WAVE_SIZE);
}

const EisDataset::Track& EisDataset::getMetaColumn(std::size_t index) const
{
    return index < metaData.size() ? metaData[index] : EMPTY_TRACK;
}

std::int64_t EisDataset::getWaveIdForRow(std::uint64_t row) const
{
    const Track& waveIds = getWaveIds();
    // When the row has no wave id, its own index is its wave, as in data with one wave per row.
    if (row >= waveIds.size()) {
        return static_cast<std::int64_t>(row);
    }
    // NaN, and ids beyond any wave list, mean the row has no wave.
    constexpr double idLimit = 0x1p63;
    // The id is rounded, then range-checked before the cast, because converting a double outside
    // the int64 range is undefined. NaN fails both comparisons. Example: 3.4 gives 3, and NaN
    // gives -1.
    const double id = std::round(waveIds[row]);
    return id >= -idLimit && id < idLimit ? static_cast<std::int64_t>(id) : -1;
}

namespace {

const EisDataset::Track& waveWithId(const EisDataset::WaveList& waves, std::int64_t id)
{
    // Negative ids, and ids beyond the list, give EMPTY_TRACK.
    return id >= 0 && static_cast<std::uint64_t>(id) < waves.size() ? waves[id] : EisDataset::EMPTY_TRACK;
}

} // namespace

const EisDataset::Track& EisDataset::getWaveForRow(std::size_t pathIndex, std::uint64_t row) const
{
    // Both the header and the wave table must hold the path.
    if (pathIndex >= header.paths.size() || pathIndex >= pathsWaves.size()) {
        return EMPTY_TRACK;
    }
    return waveWithId(pathsWaves[pathIndex], getWaveIdForRow(row));
}

const EisDataset::Track& EisDataset::getWaveForRow(std::string_view dimension, std::uint64_t row) const
{
    // Async paths and unknown dimensions have an empty wave list, so for them this gives
    // EMPTY_TRACK.
    return waveWithId(getPathData(dimension).getWaves(), getWaveIdForRow(row));
}

const EisDataset::Track& EisDataset::getImpedanceTrack(std::size_t entry, std::size_t column) const
{
    return trackAt(impedancesData, entry, column);
}

const EisDataset::Track& EisDataset::getPathTrack(std::size_t entry, std::size_t column) const
{
    return trackAt(pathsData, entry, column);
}

const EisDataset::Track& EisDataset::getAsyncPathTrack(std::size_t entry, std::size_t column) const
{
    return trackAt(asyncPathsData, entry, column);
}

const EisDataset::Track& EisDataset::getPotentiostatTrack(std::size_t entry, std::size_t column) const
{
    return trackAt(potentiostatsData, entry, column);
}

const EisDataset::ImpedanceMap& EisDataset::getImpedancesData() const noexcept
{
    return impedancesMap;
}

const EisDataset::PathMap& EisDataset::getPathsData() const noexcept
{
    return pathsMap;
}

const EisDataset::PotentiostatMap& EisDataset::getPotentiostatsData() const noexcept
{
    return potentiostatsMap;
}

std::vector<EisDataset::DimensionPair> EisDataset::getImpedancesDimensions() const
{
    std::vector<DimensionPair> keys;
    keys.reserve(impedancesMap.size());
    for (const auto& entry : impedancesMap) {
        keys.emplace_back(entry.first.first, entry.first.second);
    }
    return keys;
}

std::vector<std::string> EisDataset::getImpedancesNames() const
{
    std::vector<std::string> names;
    names.reserve(impedancesMap.size());
    for (const auto& entry : impedancesMap) {
        names.push_back(entry.second.getImpedanceName());
    }
    return names;
}

std::vector<std::string> EisDataset::getPathsDimensions() const
{
    std::vector<std::string> keys;
    keys.reserve(pathsMap.size());
    for (const auto& entry : pathsMap) {
        keys.emplace_back(entry.first);
    }
    return keys;
}

std::vector<std::string> EisDataset::getPotentiostatsIdentifiers() const
{
    std::vector<std::string> keys;
    keys.reserve(potentiostatsMap.size());
    for (const auto& entry : potentiostatsMap) {
        keys.emplace_back(entry.first);
    }
    return keys;
}

const EisDataset::ImpedanceData& EisDataset::getImpedanceData() const
{
    return impedancesMap.empty() ? INVALID_IMPEDANCE_DATA : impedancesMap.begin()->second;
}

const EisDataset::ImpedanceData& EisDataset::getImpedanceData(std::string_view numeratorDimension,
                                                              std::string_view denominatorDimension) const
{
    // Matches the numerator and the denominator exactly.
    const auto found = impedancesMap.find(DimensionKey(numeratorDimension, denominatorDimension));
    return found != impedancesMap.end() ? found->second : INVALID_IMPEDANCE_DATA;
}

const EisDataset::ImpedanceData& EisDataset::getImpedanceData(std::string_view dimension) const
{
    for (const auto& [key, impedance] : impedancesMap) {
        if (key.first == dimension || key.second == dimension) {
            return impedance;
        }
    }
    return INVALID_IMPEDANCE_DATA;
}

const EisDataset::ImpedanceData& EisDataset::getImpedanceDataByName(std::string_view impedanceName) const
{
    for (const auto& entry : impedancesMap) {
        // A linear search by name; the first match in map order wins.
        if (entry.second.getImpedanceName() == impedanceName) {
            return entry.second;
        }
    }
    return INVALID_IMPEDANCE_DATA;
}

const EisDataset::PathData& EisDataset::getPathData(std::string_view dimension) const
{
    const auto found = pathsMap.find(dimension);
    return found != pathsMap.end() ? found->second : INVALID_PATH;
}

const EisDataset::PotentiostatData& EisDataset::getPotentiostatData() const
{
    return potentiostatsMap.empty() ? INVALID_POTENTIOSTAT : potentiostatsMap.begin()->second;
}

const EisDataset::PotentiostatData& EisDataset::getPotentiostatData(std::string_view identifier) const
{
    const auto found = potentiostatsMap.find(identifier);
    return found != potentiostatsMap.end() ? found->second : INVALID_POTENTIOSTAT;
}

namespace {

template <class Entries>
bool coversEntries(const EisDataset::TrackTable& table, const Entries& entries)
{
    // Each header entry needs a track list with at least as many tracks as it has columns. Surplus
    // entries and surplus tracks are allowed.
    if (table.size() < entries.size()) {
        return false;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (table[i].size() < entries[i].columns.size()) {
            return false;
        }
    }
    return true;
}

bool everyTrackHolds(const EisDataset::TrackList& tracks, std::uint64_t rows)
{
    return std::ranges::all_of(tracks, [rows](const EisDataset::Track& track) { return track.size() == rows; });
}

} // namespace

bool EisDataset::hasValidShape() const
{
    // The tables must cover the header first, then every track must hold exactly rowCount values.
    // pathsWaves is checked only for its count, not for its lengths.
    if (metaData.size() < header.columns.size() || !coversEntries(impedancesData, header.impedances) ||
        !coversEntries(pathsData, header.paths) || !coversEntries(asyncPathsData, header.async_paths) ||
        !coversEntries(potentiostatsData, header.potentiostats) || pathsWaves.size() < header.paths.size()) {
        return false;
    }
    if (!everyTrackHolds(metaData, rowCount)) {
        return false;
    }
    for (const TrackTable* table : {&impedancesData, &pathsData, &asyncPathsData, &potentiostatsData}) {
        const auto holdsRows = [this](const TrackList& tracks) { return everyTrackHolds(tracks, rowCount); };
        if (!std::ranges::all_of(*table, holdsRows)) {
            return false;
        }
    }
    return true;
}

void EisDataset::findColumnPositions()
{
    for (std::size_t name = 0; name < META_COLUMN_COUNT; ++name) {
        // Finds the first column whose dimension is the meta column's name, or -1 when there is
        // none.
        const auto found = std::ranges::find(header.columns, META_COLUMN_NAMES[name], &ColumnHeader::dimension);
        columnPositions[name] = found == header.columns.end() ? -1 : found - header.columns.begin();
    }
}

// Data recorded before the wave columns existed carry one wave per row.
void EisDataset::addLegacyWaveColumns()
{
    // If either wave column is present, the data already carry waves.
    if (columnPositions[WAVE_ID] != -1 || columnPositions[WAVE_SIZE] != -1) {
        return;
    }
    const auto withWaves = std::ranges::find_if(pathsWaves, [](const WaveList& waves) { return !waves.empty(); });
    // This needs a path with waves, and exactly one meta track per column, so that the new tracks
    // line up with the new columns.
    if (withWaves == pathsWaves.end() || metaData.size() != header.columns.size()) {
        return;
    }
    Track ids(rowCount);
    Track sizes(rowCount);
    // The first path that has waves sets the sizes. Example: 4 rows and 3 waves give ids 0, 1, 2,
    // -1, and sizes equal to the three waves' sizes followed by 0.
    for (std::uint64_t row = 0; row < rowCount; ++row) {
        const bool hasWave = row < withWaves->size();
        ids[row] = hasWave ? static_cast<double>(row) : -1.0;
        sizes[row] = hasWave ? static_cast<double>((*withWaves)[row].size()) : 0.0;
    }
    header.columns.emplace_back(std::string("wave_id"), std::string(), std::string());
    metaData.push_back(std::move(ids));
    // The positions are set to the new tracks so that getWaveIds and getWaveSizes find them.
    columnPositions[WAVE_ID] = static_cast<std::int64_t>(metaData.size() - 1);
    header.columns.emplace_back(std::string("wave_size"), std::string(), std::string());
    metaData.push_back(std::move(sizes));
    columnPositions[WAVE_SIZE] = static_cast<std::int64_t>(metaData.size() - 1);
}

// Empties the maps whose entries hold pointers into the tables and the header.
void EisDataset::clearHelperObjects() noexcept
{
    pathsMap.clear();
    potentiostatsMap.clear();
    impedancesMap.clear();
}

// Every text a helper object holds is one of the header's own, and all helper
// objects that name one dimension view one text for it, so that their keys
// compare without reading the text (TextOrder). Impedance data are made once
// per impedance that goes into the impedances map; a path takes copies of the
// entries that name it, found by its name, and only the first path of a name
// is made at all: the work grows with the header, not with paths times
// impedances.
void EisDataset::rebuildHelperObjects()
{
    // The old entries may point into data that has since been replaced.
    clearHelperObjects();

    // Maps each distinct text to the first header string that holds it. dimensionText returns that
    // single pointer for every equal text.
    std::map<std::string_view, const std::string*, std::less<>> dimensionTexts;
    const auto dimensionText = [&](const std::string& text) {
        return dimensionTexts.try_emplace(text, &text).first->second;
    };
    // A path's uri stands for its name. The first path with a given uri wins, with synchronous
    // paths considered before async ones.
    std::map<std::string_view, const std::string*, std::less<>> dimensionOfUri;
    for (const auto* paths : {&header.paths, &header.async_paths}) {
        for (const PathDataHeader& path : *paths) {
            dimensionOfUri.try_emplace(path.uri, dimensionText(path.name));
        }
    }
    // A uri that no path has is its own dimension.
    const auto dimensionOf = [&](const std::string& uri) {
        const auto found = dimensionOfUri.find(uri);
        return found != dimensionOfUri.end() ? found->second : dimensionText(uri);
    };
    // One pointer shared by every impedance; it views metaData's frequency track, or EMPTY_TRACK.
    const Track* frequency = &getFrequencies();

    // The first impedance for a given numerator and denominator pair wins; later ones stay out of
    // the map.
    for (std::size_t i = 0; i < header.impedances.size(); ++i) {
        const ImpedanceDataHeader& impedance = header.impedances[i];
        const std::string* numerator = dimensionOf(impedance.numerator);
        const std::string* denominator = dimensionOf(impedance.denominator);
        insertFirst(impedancesMap, DimensionKey(*numerator, *denominator), [&] {
            return ImpedanceData(numerator, denominator, &impedance.impedance_name,
                                 tracksOf(impedance.columns, impedancesData, i), frequency);
        });
    }

    // Keyed by uri, and the first potentiostat with a given uri wins.
    for (std::size_t i = 0; i < header.potentiostats.size(); ++i) {
        const PotentiostatDataHeader& potentiostat = header.potentiostats[i];
        insertFirst(potentiostatsMap, potentiostat.uri, [&] {
            return PotentiostatData(&potentiostat.uri, tracksOf(potentiostat.columns, potentiostatsData, i));
        });
    }

    // The impedances by each dimension they name, in the impedances map's order.
    std::map<std::string_view, std::vector<const ImpedanceMap::value_type*>, TextOrder> impedancesNaming;
    for (const auto& entry : impedancesMap) {
        impedancesNaming[entry.first.first].push_back(&entry);
        // An impedance whose numerator and denominator are the same dimension is listed only once
        // under it.
        if (TextOrder::compare(entry.first.first, entry.first.second) != 0) {
            impedancesNaming[entry.first.second].push_back(&entry);
        }
    }
    for (std::size_t k = 0; k < header.paths.size(); ++k) {
        const PathDataHeader& path = header.paths[k];
        const std::string* name = dimensionText(path.name);
        insertFirst(pathsMap, *name, [&] {
            ImpedanceMap impedances;
            if (const auto naming = impedancesNaming.find(*name); naming != impedancesNaming.end()) {
                for (const ImpedanceMap::value_type* entry : naming->second) {
                    // Copies each impedance that names this path. The entries arrive in map order,
                    // so each one goes at the end.
                    impedances.emplace_hint(impedances.end(), *entry);
                }
            }
            // Waves are matched to the path by index; a path beyond the wave table gets none.
            const WaveList* waves = k < pathsWaves.size() ? &pathsWaves[k] : &EMPTY_TRACKWAVE;
            return PathData(name, tracksOf(path.columns, pathsData, k), waves, std::move(impedances));
        });
    }

    // An async path is added only if no path already holds its dimension, and it has no waves and
    // no impedances.
    for (std::size_t k = 0; k < header.async_paths.size(); ++k) {
        const PathDataHeader& path = header.async_paths[k];
        const std::string* dimension = dimensionOf(path.uri);
        insertFirst(pathsMap, *dimension, [&] {
            return PathData(dimension, tracksOf(path.columns, asyncPathsData, k), &EMPTY_TRACKWAVE, {});
        });
    }
}
