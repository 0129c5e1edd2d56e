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
#include "positions_by_key.hpp"

// The pairing a join plan holds, named outside the file's anonymous namespace
// because EisDataset::JoinPlan holds it.
namespace eis_append {

// The partner of each column of an entry (or of the meta columns), by position
// in the other dataset's list.
using ColumnPairing = std::vector<std::size_t>;

struct EntryPairing {
    std::size_t partner;
    ColumnPairing columns;
};

using GroupPairing = std::vector<EntryPairing>;

} // namespace eis_append

namespace {

using eis_append::ColumnPairing;
using eis_append::EntryPairing;
using eis_append::GroupPairing;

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
    PositionsByKey partnerColumns(partners, &compareColumns);
    // Made for the first column without its equal, which a dataset read from a file without column urns has.
    std::optional<PositionsByKey<ColumnHeader, decltype(&compareQuantities)>> ownQuantities;
    std::optional<PositionsByKey<ColumnHeader, decltype(&compareQuantities)>> partnerQuantities;
    ColumnPairing pairing;
    pairing.reserve(columns.size());
    for (const ColumnHeader& column : columns) {
        std::optional<std::size_t> partner = partnerColumns.takeFirst(column);
        if (!partner) {
            if (!ownQuantities) {
                ownQuantities.emplace(columns, &compareQuantities);
                partnerQuantities.emplace(partners, &compareQuantities);
            }
            const auto ofItsQuantity = partnerQuantities->positionsOf(column);
            if (ownQuantities->positionsOf(column).size() == 1 && ofItsQuantity.size() == 1 &&
                !partnerColumns.isTaken(ofItsQuantity.front())) {
                partner = ofItsQuantity.front();
                partnerColumns.take(*partner);
            }
        }
        if (!partner) {
            return std::unexpected(fmt::format("the column \"{}\" [{}] of {} has no partner in the appended dataset",
                                               column.dimension, column.unit, owner));
        }
        pairing.push_back(*partner);
    }
    return pairing;
}

// What decides whether two column lists pair (pairColumns): as many columns
// of each quantity, and, where a quantity has more than one, the same urns
// among them; a quantity's only column pairs whatever its urn. The columns
// sorted, each marked where it is the only one of its quantity.
struct ColumnSignature {
    std::vector<const ColumnHeader*> columns;
    std::vector<bool> alone;
};

ColumnSignature signatureOf(const std::vector<ColumnHeader>& columns)
{
    ColumnSignature signature;
    signature.columns.reserve(columns.size());
    for (const ColumnHeader& column : columns) {
        signature.columns.push_back(&column);
    }
    std::ranges::sort(signature.columns,
                      [](const ColumnHeader* a, const ColumnHeader* b) { return compareColumns(*a, *b) < 0; });
    const std::size_t n = signature.columns.size();
    signature.alone.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto sameAs = [&](std::size_t j) { return compareQuantities(*signature.columns[i], *signature.columns[j]) == 0; };
        signature.alone[i] = (i == 0 || !sameAs(i - 1)) && (i + 1 == n || !sameAs(i + 1));
    }
    return signature;
}

// Two lists pair exactly where this gives 0.
int compareSignatures(const ColumnSignature& a, const ColumnSignature& b)
{
    const std::size_t shorter = std::min(a.columns.size(), b.columns.size());
    for (std::size_t i = 0; i < shorter; ++i) {
        if (const int order = compareQuantities(*a.columns[i], *b.columns[i])) {
            return order;
        }
        if (a.alone[i] != b.alone[i]) {
            return a.alone[i] ? -1 : 1;
        }
        if (const int order = a.alone[i] ? 0 : compareTexts(a.columns[i]->urn, b.columns[i]->urn)) {
            return order;
        }
    }
    return a.columns.size() == b.columns.size() ? 0 : (a.columns.size() < b.columns.size() ? -1 : 1);
}

// Each entry pairs with the first free partner entry of its identity (which
// `compare` orders) whose columns pair with its own, found by identity and
// column signature at once, so that entries of one identity do not try each
// other's partners; without one, the first free partner of its identity tells
// why, as it is the first that a search from the start would try.
template <class Entry, class Compare, class Describe>
std::expected<GroupPairing, std::string> pairGroup(const std::vector<Entry>& entries,
                                                   const std::vector<Entry>& partners, std::string_view group,
                                                   Compare compare, Describe describe)
{
    if (entries.size() != partners.size()) {
        return std::unexpected(fmt::format("the dataset has {} {} where the appended dataset has {}", entries.size(),
                                           group, partners.size()));
    }
    struct Signed {
        const Entry* entry;
        ColumnSignature signature;
    };
    std::vector<Signed> signedPartners;
    signedPartners.reserve(partners.size());
    for (const Entry& partner : partners) {
        signedPartners.push_back({&partner, signatureOf(partner.columns)});
    }
    PositionsByKey partnerEntries(signedPartners, [&](const Signed& a, const Signed& b) {
        const int order = compare(*a.entry, *b.entry);
        return order != 0 ? order : compareSignatures(a.signature, b.signature);
    });
    GroupPairing pairing;
    pairing.reserve(entries.size());
    for (const Entry& entry : entries) {
        const std::string owner = describe(entry);
        if (const auto partner = partnerEntries.takeFirst(Signed{&entry, signatureOf(entry.columns)})) {
            auto columns = pairColumns(entry.columns, partners[*partner].columns, owner);
            if (!columns) {
                return std::unexpected(std::move(columns.error()));
            }
            pairing.push_back(EntryPairing{*partner, std::move(*columns)});
            continue;
        }
        for (std::size_t j = 0; j < partners.size(); ++j) {
            if (!partnerEntries.isTaken(j) && compare(entry, partners[j]) == 0) {
                return std::unexpected(pairColumns(entry.columns, partners[j].columns, owner).error());
            }
        }
        return std::unexpected(fmt::format("{} has no partner in the appended dataset", owner));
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
    const auto pathOrder = [](const PathDataHeader& a, const PathDataHeader& b) { return a.uri.compare(b.uri); };
    auto impedances = pairGroup(
        header.impedances, partner.impedances, "impedances",
        [](const ImpedanceDataHeader& a, const ImpedanceDataHeader& b) {
            const int order = a.numerator.compare(b.numerator);
            return order != 0 ? order : a.denominator.compare(b.denominator);
        },
        [](const ImpedanceDataHeader& i) {
            return fmt::format("the impedance \"{}\" over \"{}\"", i.numerator, i.denominator);
        });
    if (!impedances) {
        return std::unexpected(std::move(impedances.error()));
    }
    auto paths = pairGroup(header.paths, partner.paths, "synchronous paths", pathOrder, describePath);
    if (!paths) {
        return std::unexpected(std::move(paths.error()));
    }
    auto asyncPaths = pairGroup(header.async_paths, partner.async_paths, "asynchronous paths", pathOrder, describePath);
    if (!asyncPaths) {
        return std::unexpected(std::move(asyncPaths.error()));
    }
    auto potentiostats = pairGroup(
        header.potentiostats, partner.potentiostats, "potentiostats",
        [](const PotentiostatDataHeader& a, const PotentiostatDataHeader& b) { return a.uri.compare(b.uri); },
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
