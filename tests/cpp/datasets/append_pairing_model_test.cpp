// A seeded model of how an append pairs two headers: random DC and impedance
// headers of few names (so that columns and entries repeat, equal keys stand
// in other orders, quantities differ in their urns only, and groups fail
// halfway) are appended, and the pairing each gives (read from the values,
// each of which tells its track apart) or its refusal and message must be the
// one the plain rule gives: each column, then each entry, takes the first free
// partner from the start of the other list that is equal (the column of its
// quantity where each list holds one), an entry the first of its identity whose
// columns pair with its own; the first entry without one refuses, with the
// message of its first partner tried.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/datasets/eisdataset.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace append_pairing_model_test {

namespace {

using Pairing = std::vector<std::size_t>;

struct EntryPair {
    std::size_t partner;
    Pairing columns;
};

using GroupPairing = std::vector<EntryPair>;

// The plain rule, a search from the start of the other list for each column.
std::expected<Pairing, std::string> modelColumns(const std::vector<ColumnHeader>& columns,
                                                 const std::vector<ColumnHeader>& partners, const std::string& owner)
{
    if (columns.size() != partners.size()) {
        return std::unexpected(fmt::format("{} has {} columns where the appended dataset has {}", owner,
                                           columns.size(), partners.size()));
    }
    std::vector<bool> taken(partners.size(), false);
    Pairing pairing;
    for (const ColumnHeader& column : columns) {
        const auto quantity = [&](const ColumnHeader& c) { return c.dimension == column.dimension && c.unit == column.unit; };
        std::optional<std::size_t> partner;
        for (std::size_t j = 0; j < partners.size() && !partner; ++j) {
            if (!taken[j] && partners[j] == column) {
                partner = j;
            }
        }
        if (!partner && std::ranges::count_if(columns, quantity) == 1 && std::ranges::count_if(partners, quantity) == 1) {
            for (std::size_t j = 0; j < partners.size() && !partner; ++j) {
                if (!taken[j] && quantity(partners[j])) {
                    partner = j;
                }
            }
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

template <class Entry, class Same, class Describe>
std::expected<GroupPairing, std::string> modelGroup(const std::vector<Entry>& entries,
                                                    const std::vector<Entry>& partners, const char* group, Same same,
                                                    Describe describe)
{
    if (entries.size() != partners.size()) {
        return std::unexpected(fmt::format("the dataset has {} {} where the appended dataset has {}", entries.size(),
                                           group, partners.size()));
    }
    std::vector<bool> taken(partners.size(), false);
    GroupPairing pairing;
    for (const Entry& entry : entries) {
        const std::string owner = describe(entry);
        std::optional<EntryPair> found;
        std::string why;
        for (std::size_t j = 0; j < partners.size() && !found; ++j) {
            if (taken[j] || !same(entry, partners[j])) {
                continue;
            }
            auto columns = modelColumns(entry.columns, partners[j].columns, owner);
            if (columns) {
                found = EntryPair{j, *columns};
            } else if (why.empty()) {
                why = columns.error();
            }
        }
        if (!found) {
            return std::unexpected(why.empty() ? fmt::format("{} has no partner in the appended dataset", owner) : why);
        }
        taken[found->partner] = true;
        pairing.push_back(*found);
    }
    return pairing;
}

// Impedances, synchronous paths, asynchronous paths, potentiostats, then the
// meta columns as a group of one entry.
using Plan = std::vector<GroupPairing>;

std::expected<Plan, std::string> modelPlan(const LiveDataHeaderEis& own, const LiveDataHeaderEis& other)
{
    const auto samePath = [](const PathDataHeader& a, const PathDataHeader& b) { return a.uri == b.uri; };
    const auto describePath = [](const PathDataHeader& p) { return fmt::format("the path \"{}\"", p.uri); };
    Plan plan;
    const auto add = [&](auto group) {
        if (group) {
            plan.push_back(*group);
        }
        return group.has_value() ? std::optional<std::string>() : std::optional<std::string>(group.error());
    };
    if (auto why = add(modelGroup(
            own.impedances, other.impedances, "impedances",
            [](const ImpedanceDataHeader& a, const ImpedanceDataHeader& b) { return a == b; },
            [](const ImpedanceDataHeader& i) {
                return fmt::format("the impedance \"{}\" over \"{}\"", i.numerator, i.denominator);
            }))) {
        return std::unexpected(*why);
    }
    if (auto why = add(modelGroup(own.paths, other.paths, "synchronous paths", samePath, describePath))) {
        return std::unexpected(*why);
    }
    if (auto why = add(modelGroup(own.async_paths, other.async_paths, "asynchronous paths", samePath, describePath))) {
        return std::unexpected(*why);
    }
    if (auto why = add(modelGroup(
            own.potentiostats, other.potentiostats, "potentiostats",
            [](const PotentiostatDataHeader& a, const PotentiostatDataHeader& b) { return a.uri == b.uri; },
            [](const PotentiostatDataHeader& p) { return fmt::format("the potentiostat \"{}\"", p.uri); }))) {
        return std::unexpected(*why);
    }
    auto meta = modelColumns(own.columns, other.columns, "the meta data");
    if (!meta) {
        return std::unexpected(meta.error());
    }
    plan.push_back({EntryPair{0, *meta}});
    return plan;
}

// Random headers of a few names each, and their partners: the same header
// shuffled, now and then with one change, or another random header.
class HeaderMaker {
public:
    explicit HeaderMaker(std::uint64_t seed) : random(seed) {}

    std::size_t below(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random); }

    ColumnHeader column()
    {
        static const char* const dimensions[] = {"a", "b", "c"};
        static const char* const units[] = {"V", "A"};
        static const char* const urns[] = {"", "u", "w"};
        return {dimensions[below(3)], units[below(2)], urns[below(3)]};
    }

    std::vector<ColumnHeader> columns(std::size_t most)
    {
        std::vector<ColumnHeader> made(below(most + 1));
        std::ranges::generate(made, [&] { return column(); });
        return made;
    }

    std::string uri() { return below(3) == 0 ? "Q" : "P"; }

    LiveDataHeader dcHeader()
    {
        std::vector<ColumnHeader> made = columns(7);
        made.insert(made.begin(), ColumnHeader("t", "s", ""));
        return LiveDataHeader("Cyclic", "CV", made);
    }

    LiveDataHeaderEis eisHeader()
    {
        LiveDataHeaderEis header;
        header.measurement_type = "Impedance";
        header.measurement_type_short = "EIS";
        header.columns = columns(4);
        header.columns.emplace_back("f", "Hz", "");
        for (std::size_t i = below(4); i > 0; --i) {
            header.impedances.emplace_back(uri(), uri(), columns(3), "");
        }
        for (auto* paths : {&header.paths, &header.async_paths}) {
            for (std::size_t i = below(4); i > 0; --i) {
                paths->emplace_back(uri(), "path", columns(3), UserPolynomial{});
            }
        }
        for (std::size_t i = below(3); i > 0; --i) {
            header.potentiostats.emplace_back(uri(), columns(3), UserPolynomial{});
        }
        return header;
    }

    // The columns shuffled; now and then one changed in one of its texts, dropped or added.
    void vary(std::vector<ColumnHeader>& list, bool change)
    {
        std::ranges::shuffle(list, random);
        if (!change || list.empty()) {
            return;
        }
        ColumnHeader& one = list[below(list.size())];
        switch (below(5)) {
        case 0:
            one.urn = one.urn == "u" ? "w" : "u";
            break;
        case 1:
            one.unit = one.unit == "V" ? "A" : "V";
            break;
        case 2:
            one.dimension = "d";
            break;
        case 3:
            list.pop_back();
            break;
        default:
            list.push_back(column());
            break;
        }
    }

    LiveDataHeader partnerOf(const LiveDataHeader& header)
    {
        if (below(8) == 0) {
            return dcHeader();
        }
        LiveDataHeader partner = header;
        std::shuffle(partner.columns.begin() + 1, partner.columns.end(), random);
        if (below(2) == 0 && partner.columns.size() > 1) {
            partner.columns[1 + below(partner.columns.size() - 1)] = column();
        }
        return partner;
    }

    LiveDataHeaderEis partnerOf(const LiveDataHeaderEis& header)
    {
        if (below(8) == 0) {
            return eisHeader();
        }
        LiveDataHeaderEis partner = header;
        // Each change touches one list: the chance of a change is shared out over the lists.
        const auto change = [&] { return below(12) == 0; };
        for (auto& impedance : partner.impedances) {
            vary(impedance.columns, change());
        }
        std::ranges::shuffle(partner.impedances, random);
        for (auto* paths : {&partner.paths, &partner.async_paths}) {
            for (auto& path : *paths) {
                vary(path.columns, change());
                if (change()) {
                    path.uri = uri();
                }
            }
            std::ranges::shuffle(*paths, random);
        }
        for (auto& potentiostat : partner.potentiostats) {
            vary(potentiostat.columns, change());
        }
        std::ranges::shuffle(partner.potentiostats, random);
        vary(partner.columns, change());
        return partner;
    }

private:
    std::mt19937_64 random;
};

// Where each value of the appended dataset came from: a group (0 to 3 as in
// Plan, 4 for the meta columns), an entry and a column.
using Origin = std::tuple<std::size_t, std::size_t, std::size_t>;

struct Valued {
    EisDataset dataset;
    std::map<double, Origin> origins;
};

// One row; every track's value differs from every other of both datasets.
Valued withValues(const LiveDataHeaderEis& header, double& next)
{
    Valued made;
    const auto tracks = [&](std::size_t group, std::size_t entry, std::size_t count) {
        EisDataset::TrackList list;
        for (std::size_t c = 0; c < count; ++c, next += 1) {
            list.push_back({next});
            made.origins[next] = {group, entry, c};
        }
        return list;
    };
    const auto table = [&](std::size_t group, const auto& entries) {
        EisDataset::TrackTable tracked;
        for (std::size_t e = 0; e < entries.size(); ++e) {
            tracked.push_back(tracks(group, e, entries[e].columns.size()));
        }
        return tracked;
    };
    auto impedances = table(0, header.impedances);
    auto paths = table(1, header.paths);
    auto asyncPaths = table(2, header.async_paths);
    auto potentiostats = table(3, header.potentiostats);
    auto meta = tracks(4, 0, header.columns.size());
    made.dataset = EisDataset(header, std::move(impedances), std::move(paths),
                              EisDataset::WaveTable(header.paths.size()), std::move(asyncPaths),
                              std::move(potentiostats), std::move(meta), {});
    return made;
}

const EisDataset::Track& trackOf(const EisDataset& dataset, std::size_t group, std::size_t entry, std::size_t column)
{
    switch (group) {
    case 0:
        return dataset.getImpedanceTrack(entry, column);
    case 1:
        return dataset.getPathTrack(entry, column);
    case 2:
        return dataset.getAsyncPathTrack(entry, column);
    case 3:
        return dataset.getPotentiostatTrack(entry, column);
    default:
        return dataset.getMetaColumn(column);
    }
}

std::uint64_t chosenSeed(std::uint64_t fallback)
{
    // OSTREL_APPEND_PAIRING_SEED tries another seed.
    const char* chosen = std::getenv("OSTREL_APPEND_PAIRING_SEED");
    return chosen != nullptr ? std::strtoull(chosen, nullptr, 10) : fallback;
}

} // namespace

TEST(AppendPairingModel, ImpedanceAppendPairsAndRefusesAsThePlainRule)
{
    const std::uint64_t seed = chosenSeed(20261216);
    HeaderMaker maker(seed);
    std::size_t joined = 0;
    std::size_t refused = 0;
    for (int round = 0; round < 4000; ++round) {
        SCOPED_TRACE(fmt::format("seed {} round {}", seed, round));
        const LiveDataHeaderEis ownHeader = maker.eisHeader();
        const LiveDataHeaderEis otherHeader = maker.partnerOf(ownHeader);
        double next = 1;
        Valued own = withValues(ownHeader, next);
        const Valued other = withValues(otherHeader, next);
        // An appended dataset without meta columns has no rows: it is refused before any pairing, without a word.
        const auto expected = otherHeader.columns.empty() ? std::unexpected(std::string())
                                                          : modelPlan(ownHeader, otherHeader);

        testing::internal::CaptureStderr();
        const bool appended = own.dataset.append(other.dataset, 0);
        const std::string told = testing::internal::GetCapturedStderr();
        ASSERT_EQ(appended, expected.has_value()) << told;
        if (!expected) {
            ++refused;
            ASSERT_EQ(told, expected.error().empty() ? "" : "cannot append: " + expected.error() + "\n");
            ASSERT_EQ(own.dataset.getRowCount(), 1u);
            continue;
        }
        ++joined;
        ASSERT_EQ(told, "");
        ASSERT_EQ(own.dataset.getRowCount(), 2u);
        for (std::size_t group = 0; group < expected->size(); ++group) {
            const GroupPairing& pairs = (*expected)[group];
            for (std::size_t entry = 0; entry < pairs.size(); ++entry) {
                for (std::size_t column = 0; column < pairs[entry].columns.size(); ++column) {
                    const auto& track = trackOf(own.dataset, group, entry, column);
                    ASSERT_EQ(track.size(), 2u);
                    const Origin from = other.origins.at(track[1]);
                    ASSERT_EQ(from, Origin(group, pairs[entry].partner, pairs[entry].columns[column]))
                        << "group " << group << " entry " << entry << " column " << column;
                }
            }
        }
    }
    // Both roads are taken often.
    EXPECT_GT(joined, 1000u);
    EXPECT_GT(refused, 1000u);
}

TEST(AppendPairingModel, DcAppendPairsAndAddsAsThePlainRule)
{
    const std::uint64_t seed = chosenSeed(20261216);
    HeaderMaker maker(seed);
    for (int round = 0; round < 4000; ++round) {
        SCOPED_TRACE(fmt::format("seed {} round {}", seed, round));
        const LiveDataHeader ownHeader = maker.dcHeader();
        const LiveDataHeader otherHeader = maker.partnerOf(ownHeader);
        // The first track holds the times: the receiver's last is 0, so that the appended ones stay as they are.
        std::vector<DcDataset::Track> ownTracks;
        std::vector<DcDataset::Track> otherTracks;
        for (std::size_t c = 0; c < ownHeader.columns.size(); ++c) {
            ownTracks.push_back({c == 0 ? 0.0 : 1.0 + static_cast<double>(c)});
        }
        for (std::size_t c = 0; c < otherHeader.columns.size(); ++c) {
            otherTracks.push_back({1000.0 + static_cast<double>(c)});
        }
        DcDataset own(ownHeader, {}, ownTracks);
        const DcDataset other(otherHeader, {}, otherTracks);

        // Each column takes the first free equal one; the others are added, ordered by urn, dimension and unit.
        std::vector<bool> taken(otherHeader.columns.size(), false);
        std::vector<ColumnHeader> columns = ownHeader.columns;
        std::vector<DcDataset::Track> tracks;
        for (std::size_t i = 0; i < ownHeader.columns.size(); ++i) {
            DcDataset::Track track = ownTracks[i];
            track.push_back(std::nan(""));
            for (std::size_t j = 0; j < otherHeader.columns.size(); ++j) {
                if (!taken[j] && otherHeader.columns[j] == ownHeader.columns[i]) {
                    taken[j] = true;
                    track.back() = otherTracks[j][0];
                    break;
                }
            }
            tracks.push_back(track);
        }
        std::vector<std::size_t> added;
        for (std::size_t j = 0; j < taken.size(); ++j) {
            if (!taken[j]) {
                added.push_back(j);
            }
        }
        std::ranges::stable_sort(added, [&](std::size_t a, std::size_t b) {
            const ColumnHeader& x = otherHeader.columns[a];
            const ColumnHeader& y = otherHeader.columns[b];
            return std::tie(x.urn, x.dimension, x.unit) < std::tie(y.urn, y.dimension, y.unit);
        });
        for (const std::size_t j : added) {
            columns.push_back(otherHeader.columns[j]);
            tracks.push_back({std::nan(""), otherTracks[j][0]});
        }

        ASSERT_TRUE(own.append(other, 0));
        ASSERT_EQ(own.getHeader().columns, columns);
        ASSERT_EQ(own.getTracks().size(), tracks.size());
        for (std::size_t c = 0; c < tracks.size(); ++c) {
            // NaN compares unequal to itself: the texts of the values are compared.
            ASSERT_EQ(fmt::format("{}", fmt::join(own.getTracks()[c], " ")), fmt::format("{}", fmt::join(tracks[c], " ")))
                << "column " << c;
        }
    }
}

} // namespace append_pairing_model_test
