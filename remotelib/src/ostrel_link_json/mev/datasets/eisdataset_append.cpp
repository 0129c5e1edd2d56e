#include <algorithm>
#include <iostream>
#include <iterator>

#include "datasettracks.hpp"
#include "eisdataset.hpp"

namespace {

void reportHeaderMismatch()
{
    std::cerr << "header mismatch" << std::endl;
}

// Each column takes the values of the first equal column of the partner. At
// the first column without one the rest of the entry is left as it is.
void appendColumns(EisDataset::TrackList& tracks, const std::vector<ColumnHeader>& columns,
                   const EisDataset::TrackList& partnerTracks, const std::vector<ColumnHeader>& partnerColumns)
{
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto partner = std::ranges::find(partnerColumns, columns[i]);
        if (partner == partnerColumns.end()) {
            reportHeaderMismatch();
            return;
        }
        appendToTrack(tracks[i], partnerTracks[partner - partnerColumns.begin()]);
    }
}

// Each entry finds its partner by `same`. At the first entry without one the
// rest of the group is left as it is.
template <class Entry, class Same, class Join>
void appendGroup(const std::vector<Entry>& entries, const std::vector<Entry>& partnerEntries, Same same, Join join)
{
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto partner = std::ranges::find_if(partnerEntries, [&](const Entry& e) { return same(entries[i], e); });
        if (partner == partnerEntries.end()) {
            reportHeaderMismatch();
            return;
        }
        join(i, static_cast<std::size_t>(partner - partnerEntries.begin()));
    }
}

bool samePath(const PathDataHeader& a, const PathDataHeader& b)
{
    return a.uri == b.uri && a.columns == b.columns;
}

bool samePotentiostat(const PotentiostatDataHeader& a, const PotentiostatDataHeader& b)
{
    return a.uri == b.uri && a.columns == b.columns;
}

bool sameImpedance(const ImpedanceDataHeader& a, const ImpedanceDataHeader& b)
{
    return a.numerator == b.numerator && a.denominator == b.denominator;
}

} // namespace

void EisDataset::concatenate(const EisDataset& other, std::uint64_t waveOffset)
{
    const auto joinTracks = [](TrackTable& table, const auto& entries, const TrackTable& partnerTable,
                               const auto& partnerEntries) {
        return [&](std::size_t i, std::size_t j) {
            appendColumns(table[i], entries[i].columns, partnerTable[j], partnerEntries[j].columns);
        };
    };
    appendGroup(header.impedances, other.header.impedances, sameImpedance,
                joinTracks(impedancesData, header.impedances, other.impedancesData, other.header.impedances));
    appendGroup(header.paths, other.header.paths, samePath,
                joinTracks(pathsData, header.paths, other.pathsData, other.header.paths));
    appendGroup(header.paths, other.header.paths, samePath, [&](std::size_t i, std::size_t j) {
        // The partner's wave ids start after the first path's waves: a path that
        // holds fewer takes empty waves up to there.
        if (!other.pathsWaves[j].empty() && pathsWaves[i].size() < waveOffset) {
            pathsWaves[i].resize(waveOffset);
        }
        pathsWaves[i].insert(pathsWaves[i].end(), other.pathsWaves[j].begin(), other.pathsWaves[j].end());
    });
    appendGroup(header.async_paths, other.header.async_paths, samePath,
                joinTracks(asyncPathsData, header.async_paths, other.asyncPathsData, other.header.async_paths));
    appendGroup(header.potentiostats, other.header.potentiostats, samePotentiostat,
                joinTracks(potentiostatsData, header.potentiostats, other.potentiostatsData,
                           other.header.potentiostats));
    appendColumns(metaData, header.columns, other.metaData, other.header.columns);

    // What a mismatch left unextended reads NaN for the appended rows, so that
    // every track keeps one value per row.
    const std::uint64_t rows = rowCount + other.rowCount;
    for (TrackTable* table : {&impedancesData, &pathsData, &asyncPathsData, &potentiostatsData}) {
        for (TrackList& tracks : *table) {
            for (Track& track : tracks) {
                padTrack(track, rows);
            }
        }
    }
    for (Track& track : metaData) {
        padTrack(track, rows);
    }
}

bool EisDataset::append(const EisDataset& other, double timeOffset)
{
    if (&other == this) {
        const EisDataset copy(other);
        return append(copy, timeOffset);
    }
    if (other.rowCount == 0 || other.metaData.empty()) {
        rebuildHelperObjects();
        return false;
    }
    if (!(header == other.header)) {
        if (rowCount > 0) {
            rebuildHelperObjects();
            return false;
        }
        *this = other;
        return true;
    }
    if (!hasValidShape() || !other.hasValidShape()) {
        std::cerr << "cannot append: the data does not have the shape its header describes" << std::endl;
        rebuildHelperObjects();
        return false;
    }

    appendIncludedDatasets(other);
    payloadCoverage.reset();
    const std::uint64_t waveOffset = header.paths.empty() ? 0 : pathsWaves.front().size();
    const std::uint64_t ownRows = rowCount;
    if (header.measurement_type != other.header.measurement_type) {
        header.measurement_type = "EIS Combined";
    }
    if (header.measurement_type_short != other.header.measurement_type_short) {
        header.measurement_type_short = "EIS";
    }

    concatenate(other, waveOffset);

    const std::int64_t timePosition = columnPositions[TIME];
    if (timePosition >= 0 && static_cast<std::size_t>(timePosition) < metaData.size() && ownRows > 0) {
        Track& times = metaData[timePosition];
        const double shift = timeOffset + times[ownRows - 1];
        for (std::size_t row = ownRows; row < times.size(); ++row) {
            times[row] = shift + times[row];
        }
    }
    const std::int64_t idPosition = columnPositions[WAVE_ID];
    if (idPosition >= 0 && static_cast<std::size_t>(idPosition) < metaData.size() && waveOffset > 0) {
        Track& ids = metaData[idPosition];
        for (std::size_t row = ownRows; row < ids.size(); ++row) {
            if (ids[row] >= 0.0) {
                ids[row] += static_cast<double>(waveOffset);
            }
        }
    }

    rowCount = metaData.empty() ? 0 : metaData.front().size();
    rebuildHelperObjects();
    return true;
}
