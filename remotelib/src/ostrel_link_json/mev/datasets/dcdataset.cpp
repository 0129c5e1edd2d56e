/*
 * Builds a DC result either from a column-major payload or from ready tracks, looks up columns by
 * dimension, urn or whole header, and joins another DC result onto it. The tracks stay parallel to
 * the header's columns. Append keeps them parallel by pairing, padding and adding columns in one
 * pass, then shifts the appended part of the first track, which is the time.
 */
#include "dcdataset.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "datasettracks.hpp"
#include "positions_by_key.hpp"

// This is the shared value for a miss, so getDcTrack can always return a reference.
const DcDataset::Track DcDataset::EMPTY_TRACK;

DcDataset::DcDataset() : DataSet(JobInfo{})
{
}

DcDataset::DcDataset(std::span<const std::byte> payload, LiveDataHeader header, const JobInfo& jobInfo)
    : DataSet(jobInfo), header(std::move(header)), data(this->header.columns.size())
{
    const std::size_t columnCount = data.size();
    // With no columns there are no tracks, and the row division below would divide by zero.
    if (columnCount == 0) {
        return;
    }
    // Example: 3 columns and 100 bytes give 100 / 24 = 4 rows. Column k is read from value index
    // 4k, and the last 4 bytes are ignored.
    const std::size_t rowCount = payload.size() / (sizeof(double) * columnCount);
    // A payload shorter than one row leaves every column with an empty track.
    if (rowCount == 0) {
        return;
    }
    for (std::size_t k = 0; k < columnCount; ++k) {
        assignPayloadValues(payload, rowCount * k, rowCount, data[k]);
    }
}

DcDataset::DcDataset(LiveDataHeader header, const JobInfo& jobInfo, std::vector<Track> data)
    : DataSet(jobInfo), header(std::move(header)), data(std::move(data))
{
}

std::uint64_t DcDataset::getRowCount() const
{
    // The first track's length stands for all of them, since every track has one length.
    return data.empty() ? 0 : data.front().size();
}

DatasetInfo DcDataset::getInfo() const
{
    // The first value of the first track is the first time; there is none when there are no tracks
    // or no rows, and then it is NaN.
    const bool hasTime = !data.empty() && !data.front().empty();
    return DatasetInfo{DatasetType::DC,
                       header.measurement_type,
                       header.measurement_type_short,
                       getRowCount(),
                       hasTime ? data.front().front() : std::numeric_limits<double>::quiet_NaN(),
                       jobInfo};
}

const LiveDataHeader& DcDataset::getHeader() const noexcept
{
    return header;
}

const std::vector<DcDataset::Track>& DcDataset::getTracks() const noexcept
{
    return data;
}

std::vector<std::string> DcDataset::getDcDimensions() const
{
    std::vector<std::string> dimensions;
    dimensions.reserve(data.size());
    // The loop is bounded by both the tracks and the columns, so a mismatch yields the shorter
    // list.
    for (std::size_t i = 0; i < data.size() && i < header.columns.size(); ++i) {
        dimensions.push_back(header.columns[i].dimension);
    }
    return dimensions;
}

std::map<std::string, const DcDataset::Track*> DcDataset::getDcTracks() const
{
    std::map<std::string, const Track*> tracks;
    for (std::size_t i = 0; i < data.size() && i < header.columns.size(); ++i) {
        // try_emplace keeps the first column of a repeated dimension.
        tracks.try_emplace(header.columns[i].dimension, &data[i]);
    }
    return tracks;
}

const DcDataset::Track& DcDataset::getDcTrack(std::string_view dimension) const
{
    const std::int64_t index = indexOfDimension(dimension);
    // An index of -1, or one beyond the tracks, gives EMPTY_TRACK.
    return index >= 0 && static_cast<std::size_t>(index) < data.size() ? data[index] : EMPTY_TRACK;
}

namespace {

template <class Matches>
std::int64_t indexWhere(const std::vector<ColumnHeader>& columns, Matches matches)
{
    const auto found = std::ranges::find_if(columns, matches);
    // Returns the position of the first matching column, or -1 when none matches.
    return found == columns.end() ? -1 : found - columns.begin();
}

} // namespace

std::int64_t DcDataset::indexOf(const ColumnHeader& column) const
{
    return indexWhere(header.columns, [&](const ColumnHeader& c) { return c == column; });
}

std::int64_t DcDataset::indexOfDimension(std::string_view dimension) const
{
    return indexWhere(header.columns, [&](const ColumnHeader& c) { return c.dimension == dimension; });
}

std::int64_t DcDataset::indexOfUrn(std::string_view urn) const
{
    return indexWhere(header.columns, [&](const ColumnHeader& c) { return c.urn == urn; });
}

bool DcDataset::append(const DcDataset& other, double timeOffset)
{
    // Appending a dataset to itself reads from a copy, because the loops below grow the same
    // tracks they would be reading.
    if (&other == this) {
        const DcDataset copy(other);
        return append(copy, timeOffset);
    }
    // There is nothing to join onto, so this dataset becomes a full copy of other, including its
    // job info and included datasets. No summary is recorded in this case.
    if (getRowCount() == 0) {
        *this = other;
        return true;
    }
    // The summary is recorded before any track changes, so it shows this dataset's rows as they
    // were before the join.
    appendIncludedDatasets(other);
    if (header.measurement_type != other.header.measurement_type) {
        // Joining different measurement types gives a combined type name.
        header.measurement_type = "DC Combined";
    }
    if (header.measurement_type_short != other.header.measurement_type_short) {
        header.measurement_type_short = "DC";
    }
    // Both counts are taken before any track grows.
    const std::size_t ownRows = getRowCount();
    const std::size_t otherRows = other.getRowCount();

    // Each column pairs with the first column of `other` that is equal and not
    // paired yet, so that a header listing a column twice still keeps every
    // track the same length.
    PositionsByKey others(other.header.columns, &compareColumns);
    const std::size_t ownColumns = header.columns.size();
    for (std::size_t i = 0; i < ownColumns; ++i) {
        if (const auto j = others.takeFirst(header.columns[i])) {
            appendToTrack(data[i], other.data.at(*j));
        } else {
            // An own column that other lacks is filled with NaN up to the joined row count.
            padTrack(data[i], ownRows + otherRows);
        }
    }

    // Other's columns that stayed unpaired become new columns.
    std::vector<std::size_t> added;
    for (std::size_t j = 0; j < other.header.columns.size(); ++j) {
        if (!others.isTaken(j)) {
            added.push_back(j);
        }
    }
    // The new columns are sorted by urn, then dimension, then unit. The sort is stable, so columns
    // with identical keys keep other's order.
    std::ranges::stable_sort(added, [&](std::size_t a, std::size_t b) {
        const ColumnHeader& x = other.header.columns[a];
        const ColumnHeader& y = other.header.columns[b];
        return std::tie(x.urn, x.dimension, x.unit) < std::tie(y.urn, y.dimension, y.unit);
    });
    for (const std::size_t j : added) {
        header.columns.push_back(other.header.columns[j]);
        // Each new track reads NaN for this dataset's rows and then other's values.
        Track track(ownRows, MISSING_VALUE);
        appendToTrack(track, other.data.at(j));
        data.push_back(std::move(track));
    }

    // Example: own times 0, 1, 2, other times 0, 0.5 and an offset of 0.1 give a shift of 2.1, so
    // the appended times are 2.1 and 2.6. ownRows is at least 1 here, because an empty receiver
    // returned above. A time column that found no pair stays NaN.
    Track& time = data.front();
    const double shift = time[ownRows - 1] + timeOffset;
    for (std::size_t i = ownRows; i < time.size(); ++i) {
        time[i] = shift + time[i];
    }
    return true;
}
