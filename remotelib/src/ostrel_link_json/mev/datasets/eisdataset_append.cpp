#include <algorithm>
#include <cstddef>
#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "datasettracks.hpp"
#include "eisdataset.hpp"

namespace {

// The partner of each column of an entry (or of the meta columns), by position
// in the other dataset's list.
using ColumnPairing = std::vector<std::size_t>;

struct EntryPairing {
    std::size_t partner;
    ColumnPairing columns;
};

using GroupPairing = std::vector<EntryPairing>;

bool sameQuantity(const ColumnHeader& a, const ColumnHeader& b)
{
    return a.dimension == b.dimension && a.unit == b.unit;
}

// A column pairs with the first free partner column equal in dimension, unit
// and urn; failing that, with the one column of its dimension and unit where
// each list has only one: a file of an earlier writer gives a column the urn
// of its class, which the entry that holds the column names already. Every
// column of either list pairs once, so that no value is dropped or doubled.
std::expected<ColumnPairing, std::string> pairColumns(const std::vector<ColumnHeader>& columns,
                                                      const std::vector<ColumnHeader>& partners,
                                                      std::string_view owner)
{
    if (columns.size() != partners.size()) {
        return std::unexpected(fmt::format("{} has {} columns where the appended dataset has {}", owner,
                                           columns.size(), partners.size()));
    }
    std::vector<bool> taken(partners.size(), false);
    const auto freePartner = [&](auto matches) -> std::optional<std::size_t> {
        for (std::size_t j = 0; j < partners.size(); ++j) {
            if (!taken[j] && matches(partners[j])) {
                return j;
            }
        }
        return std::nullopt;
    };
    ColumnPairing pairing;
    for (const ColumnHeader& column : columns) {
        std::optional<std::size_t> partner = freePartner([&](const ColumnHeader& p) { return p == column; });
        const auto ofItsQuantity = [&](const ColumnHeader& c) { return sameQuantity(c, column); };
        if (!partner && std::ranges::count_if(columns, ofItsQuantity) == 1 &&
            std::ranges::count_if(partners, ofItsQuantity) == 1) {
            partner = freePartner(ofItsQuantity);
        }
        if (!partner) {
            return std::unexpected(fmt::format("the column \"{}\" [{}] of {} has no partner in the appended dataset",
                                               column.dimension, column.unit, owner));
        }
        taken[*partner] = true;
        pairing.push_back(*partner);
    }
    return pairing;
}

// Each entry pairs with the first free partner entry of its identity (`same`)
// whose columns pair with its own.
template <class Entry, class Same, class Describe>
std::expected<GroupPairing, std::string> pairGroup(const std::vector<Entry>& entries,
                                                   const std::vector<Entry>& partners, std::string_view group,
                                                   Same same, Describe describe)
{
    if (entries.size() != partners.size()) {
        return std::unexpected(fmt::format("the dataset has {} {} where the appended dataset has {}", entries.size(),
                                           group, partners.size()));
    }
    std::vector<bool> taken(partners.size(), false);
    GroupPairing pairing;
    for (const Entry& entry : entries) {
        const std::string owner = describe(entry);
        std::optional<EntryPairing> found;
        std::string why;
        for (std::size_t j = 0; j < partners.size() && !found; ++j) {
            if (taken[j] || !same(entry, partners[j])) {
                continue;
            }
            auto columns = pairColumns(entry.columns, partners[j].columns, owner);
            if (columns) {
                found = EntryPairing{j, std::move(*columns)};
            } else if (why.empty()) {
                why = std::move(columns.error());
            }
        }
        if (!found) {
            return std::unexpected(why.empty() ? fmt::format("{} has no partner in the appended dataset", owner)
                                               : why);
        }
        taken[found->partner] = true;
        pairing.push_back(std::move(*found));
    }
    return pairing;
}

std::string describePath(const PathDataHeader& path)
{
    return fmt::format("the path \"{}\"", path.uri);
}

} // namespace

// Which entry and column of the appended dataset each of this dataset's
// entries and columns takes its values from.
struct EisDataset::JoinPlan {
    GroupPairing impedances;
    GroupPairing paths;
    GroupPairing asyncPaths;
    GroupPairing potentiostats;
    ColumnPairing meta;
};

std::expected<EisDataset::JoinPlan, std::string> EisDataset::planJoin(const LiveDataHeaderEis& partner) const
{
    JoinPlan plan;
    const auto samePath = [](const PathDataHeader& a, const PathDataHeader& b) { return a.uri == b.uri; };
    auto impedances = pairGroup(
        header.impedances, partner.impedances, "impedances",
        [](const ImpedanceDataHeader& a, const ImpedanceDataHeader& b) {
            return a.numerator == b.numerator && a.denominator == b.denominator;
        },
        [](const ImpedanceDataHeader& i) {
            return fmt::format("the impedance \"{}\" over \"{}\"", i.numerator, i.denominator);
        });
    if (!impedances) {
        return std::unexpected(std::move(impedances.error()));
    }
    auto paths = pairGroup(header.paths, partner.paths, "synchronous paths", samePath, describePath);
    if (!paths) {
        return std::unexpected(std::move(paths.error()));
    }
    auto asyncPaths = pairGroup(header.async_paths, partner.async_paths, "asynchronous paths", samePath, describePath);
    if (!asyncPaths) {
        return std::unexpected(std::move(asyncPaths.error()));
    }
    auto potentiostats = pairGroup(
        header.potentiostats, partner.potentiostats, "potentiostats",
        [](const PotentiostatDataHeader& a, const PotentiostatDataHeader& b) { return a.uri == b.uri; },
        [](const PotentiostatDataHeader& p) { return fmt::format("the potentiostat \"{}\"", p.uri); });
    if (!potentiostats) {
        return std::unexpected(std::move(potentiostats.error()));
    }
    auto meta = pairColumns(header.columns, partner.columns, "the meta data");
    if (!meta) {
        return std::unexpected(std::move(meta.error()));
    }
    return JoinPlan{std::move(*impedances), std::move(*paths), std::move(*asyncPaths), std::move(*potentiostats),
                    std::move(*meta)};
}

void EisDataset::concatenate(const EisDataset& other, const JoinPlan& plan, std::uint64_t waveOffset)
{
    const auto joinColumns = [](TrackList& tracks, const TrackList& partnerTracks, const ColumnPairing& pairing) {
        for (std::size_t c = 0; c < pairing.size(); ++c) {
            appendToTrack(tracks[c], partnerTracks[pairing[c]]);
        }
    };
    const auto joinGroup = [&](TrackTable& table, const TrackTable& partnerTable, const GroupPairing& pairing) {
        for (std::size_t i = 0; i < pairing.size(); ++i) {
            joinColumns(table[i], partnerTable[pairing[i].partner], pairing[i].columns);
        }
    };
    joinGroup(impedancesData, other.impedancesData, plan.impedances);
    joinGroup(pathsData, other.pathsData, plan.paths);
    for (std::size_t i = 0; i < plan.paths.size(); ++i) {
        const WaveList& partnerWaves = other.pathsWaves[plan.paths[i].partner];
        // The partner's wave ids start after the first path's waves: a path that
        // holds fewer takes empty waves up to there.
        if (!partnerWaves.empty() && pathsWaves[i].size() < waveOffset) {
            pathsWaves[i].resize(waveOffset);
        }
        pathsWaves[i].insert(pathsWaves[i].end(), partnerWaves.begin(), partnerWaves.end());
    }
    joinGroup(asyncPathsData, other.asyncPathsData, plan.asyncPaths);
    joinGroup(potentiostatsData, other.potentiostatsData, plan.potentiostats);
    joinColumns(metaData, other.metaData, plan.meta);

    // Tracks a table holds beyond its header's entries read NaN for the
    // appended rows, so that every track keeps one value per row.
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
    // A receiver without rows has nothing to keep that a join would: it takes
    // the appended dataset whole, where a join would keep only the columns the
    // two have in common.
    if (rowCount == 0) {
        *this = other;
        return true;
    }
    const auto plan = planJoin(other.header);
    if (!plan) {
        std::cerr << "cannot append: " << plan.error() << std::endl;
        rebuildHelperObjects();
        return false;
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

    concatenate(other, *plan, waveOffset);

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
