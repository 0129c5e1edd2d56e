#pragma once

// Finds the entries of a header list (columns, paths, impedances) by what they
// are, each kind's in list order, so that pairing two headers costs the length
// of the lists times its logarithm, not its square, whatever the texts: the
// positions are sorted once, not hashed, so that no file can make its entries
// collide. Used by one pairing at a time, on the caller's thread; it refers to
// the list, which must outlive it unchanged.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json_common/jobs/livedataheader.hpp"

// Byte by byte, as std::string::compare, in fewer steps where nothing is inlined.
inline int compareTexts(const std::string& a, const std::string& b)
{
    const std::size_t shorter = std::min(a.size(), b.size());
    if (const int order = shorter == 0 ? 0 : std::memcmp(a.data(), b.data(), shorter)) {
        return order;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Three-way orders of what makes two entries the same one: a column is the
// same column where dimension, unit and urn all agree; it measures the same
// quantity where its dimension and unit agree, whatever its urn.
inline int compareColumns(const ColumnHeader& a, const ColumnHeader& b)
{
    if (const int order = compareTexts(a.dimension, b.dimension)) {
        return order;
    }
    if (const int order = compareTexts(a.unit, b.unit)) {
        return order;
    }
    return compareTexts(a.urn, b.urn);
}

inline int compareQuantities(const ColumnHeader& a, const ColumnHeader& b)
{
    if (const int order = compareTexts(a.dimension, b.dimension)) {
        return order;
    }
    return compareTexts(a.unit, b.unit);
}

// `Compare` orders two items three-way, as the functions above.
template <class Item, class Compare>
class PositionsByKey {
public:
    PositionsByKey(const std::vector<Item>& items, Compare compare)
        : items(items), compare(compare), order(items.size()), nextFree(items.size()), taken(items.size(), false)
    {
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const int byItem = compare(items[a], items[b]);
            return byItem != 0 ? byItem < 0 : a < b;
        });
    }

    // The positions of the items the same as `like`, in list order.
    std::span<const std::size_t> positionsOf(const Item& like) const
    {
        const auto first = order.begin() + static_cast<std::ptrdiff_t>(groupStart(like));
        const auto last = std::upper_bound(first, order.end(), like, [&](const Item& item, std::size_t p) {
            return compare(item, items[p]) < 0;
        });
        return {first, last};
    }

    // The first position of an item the same as `like` that is not taken yet;
    // it is taken now.
    std::optional<std::size_t> takeFirst(const Item& like)
    {
        const std::size_t start = groupStart(like);
        if (!sameAt(start, like)) {
            return std::nullopt;
        }
        // The group's taken front is passed over once, not again by each later search.
        std::size_t& next = nextFree[start];
        while (sameAt(start + next, like) && taken[order[start + next]]) {
            ++next;
        }
        if (!sameAt(start + next, like)) {
            return std::nullopt;
        }
        const std::size_t position = order[start + next];
        taken[position] = true;
        return position;
    }

    bool isTaken(std::size_t position) const { return taken[position]; }
    void take(std::size_t position) { taken[position] = true; }

private:
    // The index in `order` of the first position of an item the same as `like`, if any.
    std::size_t groupStart(const Item& like) const
    {
        return static_cast<std::size_t>(
            std::lower_bound(order.begin(), order.end(), like,
                             [&](std::size_t p, const Item& item) { return compare(items[p], item) < 0; }) -
            order.begin());
    }

    bool sameAt(std::size_t index, const Item& like) const
    {
        return index < order.size() && compare(items[order[index]], like) == 0;
    }

    const std::vector<Item>& items;
    Compare compare;
    // The positions, sorted by item, then by position.
    std::vector<std::size_t> order;
    // At the index in `order` of each group's first position: how many of the group's first positions are taken.
    std::vector<std::size_t> nextFree;
    std::vector<bool> taken;
};
