#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <utility>
#include <vector>

#include "datasettracks.hpp"
#include "eisdataset.hpp"

struct EisDataset::DecodedTables {
    TrackTable impedances;
    TrackTable paths;
    WaveTable pathsWaves;
    TrackTable asyncPaths;
    TrackTable potentiostats;
    TrackList meta;
    PayloadCoverage coverage;
};

namespace {

// Row counts, wave ids and wave sizes come from the payload and its header,
// that is from outside: the tables never take more than this many values, so
// that a hostile size cannot demand a huge allocation. Legitimate data never
// come near it, as every value they hold is in the payload.
std::uint64_t allocationLimit(std::uint64_t payloadValues)
{
    return 16 * payloadValues + 1'048'576;
}

// What one entry of a wave list costs besides its samples, in values.
constexpr std::uint64_t WAVE_ENTRY_VALUES = sizeof(EisDataset::Track) / sizeof(double);

template <class Entries>
void addTrackLists(EisDataset::TrackTable& table, const Entries& entries, std::vector<EisDataset::Track*>& order)
{
    table.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        table[i].resize(entries[i].columns.size());
        for (EisDataset::Track& track : table[i]) {
            order.push_back(&track);
        }
    }
}

std::int64_t metaPosition(const LiveDataHeaderEis& header, std::string_view dimension)
{
    const auto found = std::ranges::find(header.columns, dimension, &ColumnHeader::dimension);
    return found == header.columns.end() ? -1 : found - header.columns.begin();
}

// A wave size truncated to a count; a negative size or NaN gives no samples,
// one beyond the integers saturates.
std::uint64_t sampleCountOf(double size)
{
    if (!(size >= 0.0)) {
        return 0;
    }
    constexpr double countLimit = 0x1p64;
    return size < countLimit ? static_cast<std::uint64_t>(size) : std::numeric_limits<std::uint64_t>::max();
}

std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

} // namespace

// The header is moved into the dataset, never copied: a header of many entries is held once.
EisDataset::EisDataset(std::span<const std::byte> payload, LiveDataHeaderEis header, std::uint64_t numberOfRows,
                       const JobInfo& jobInfo, std::uint64_t protocolVersion)
    : EisDataset(decodePayload(payload, header, numberOfRows, protocolVersion), std::move(header), jobInfo)
{
}

EisDataset::EisDataset(DecodedTables tables, LiveDataHeaderEis&& header, const JobInfo& jobInfo)
    : EisDataset(std::move(header), std::move(tables.impedances), std::move(tables.paths),
                 std::move(tables.pathsWaves), std::move(tables.asyncPaths), std::move(tables.potentiostats),
                 std::move(tables.meta), jobInfo)
{
    payloadCoverage = tables.coverage;
}

EisDataset::DecodedTables EisDataset::decodePayload(std::span<const std::byte> payload,
                                                    const LiveDataHeaderEis& header, std::uint64_t numberOfRows,
                                                    std::uint64_t protocolVersion)
{
    const bool olderLayout = protocolVersion >= 1 && protocolVersion <= 9;
    const std::uint64_t payloadValues = payload.size() / sizeof(double);
    const std::uint64_t limit = allocationLimit(payloadValues);
    bool cut = false;

    DecodedTables tables;
    std::vector<Track*> columns;
    tables.meta.resize(header.columns.size());
    for (Track& track : tables.meta) {
        columns.push_back(&track);
    }
    addTrackLists(tables.impedances, header.impedances, columns);
    addTrackLists(tables.paths, header.paths, columns);
    addTrackLists(tables.asyncPaths, header.async_paths, columns);
    addTrackLists(tables.potentiostats, header.potentiostats, columns);
    const std::uint64_t pathCount = header.paths.size();
    tables.pathsWaves.resize(pathCount);

    const std::uint64_t columnCount = columns.size();
    std::uint64_t declaredRows = numberOfRows;
    if (declaredRows == 0) {
        declaredRows = payload.size() >= sizeof(double) && columnCount != 0 ? payloadValues / columnCount : 0;
        tables.coverage.rowsGuessed = olderLayout && pathCount > 0 && declaredRows > 0;
    }
    // A cut takes fewer rows, but the columns stay where the declared count puts them.
    std::uint64_t rows = declaredRows;
    if (columnCount != 0 && rows > limit / columnCount) {
        rows = limit / columnCount;
        cut = true;
    }

    for (std::uint64_t c = 0; c < columnCount; ++c) {
        columns[c]->resize(rows);
        const std::uint64_t offset = saturatingProduct(c, declaredRows);
        if (rows > 0 && offset <= payloadValues && rows <= payloadValues - offset) {
            copyPayloadValues(payload, offset, rows, columns[c]->data());
        }
    }
    const std::uint64_t wavesStart = saturatingProduct(columnCount, declaredRows);
    const std::uint64_t budget = limit - columnCount * rows;
    // Where the declared values end: the waves of the older layout take only what follows the columns.
    std::uint64_t declaredEnd = wavesStart;

    if (olderLayout) {
        // One wave per row, all of one size; they fit in the payload, so no cut.
        if (pathCount > 0 && rows > 0 && payloadValues >= wavesStart) {
            const std::uint64_t samples = (payloadValues - wavesStart) / rows / pathCount;
            if (samples >= 1) {
                for (std::uint64_t p = 0; p < pathCount; ++p) {
                    tables.pathsWaves[p].assign(rows, Track(samples));
                    for (std::uint64_t r = 0; r < rows; ++r) {
                        copyPayloadValues(payload, wavesStart + (p * rows + r) * samples, samples,
                                          tables.pathsWaves[p][r].data());
                    }
                }
                declaredEnd = wavesStart + pathCount * rows * samples;
            }
        }
    } else if (pathCount > 0) {
        const std::int64_t idPosition = metaPosition(header, "wave_id");
        const std::int64_t sizePosition = metaPosition(header, "wave_size");
        const Track* ids = idPosition >= 0 ? &tables.meta[idPosition] : nullptr;
        const Track* sizes = sizePosition >= 0 ? &tables.meta[sizePosition] : nullptr;
        // Every wave costs its entry in each path's list and its declared size.
        const std::uint64_t waveCost = pathCount * WAVE_ENTRY_VALUES + 1;
        const std::uint64_t waveLimit = budget / waveCost;

        // The ids declare one more wave than the largest of them; rows with a
        // negative id, or NaN, have no wave.
        double largestId = -1.0;
        std::uint64_t rowsWithWave = 0;
        if (ids != nullptr) {
            for (const double id : *ids) {
                const double rounded = std::round(id);
                if (rounded >= 0.0) {
                    largestId = std::max(largestId, rounded);
                    ++rowsWithWave;
                }
            }
        }
        const double declaredWaves = largestId + 1.0;
        std::uint64_t waveCount = 0;
        // Each row with an id beyond the cut costs two values: its id and size
        // tell where the kept waves of the next path start.
        std::uint64_t dropBookkeeping = 0;
        if (declaredWaves <= static_cast<double>(waveLimit)) {
            waveCount = std::min(static_cast<std::uint64_t>(declaredWaves), waveLimit);
        } else {
            cut = true;
            dropBookkeeping = 2 * rowsWithWave;
            // The waves up to the largest id below the bound are kept, and what
            // the budget has left goes to their samples. Without room to track
            // the dropped waves none is kept, so no read position is needed.
            if (dropBookkeeping <= budget) {
                const double waveBound = static_cast<double>((budget - dropBookkeeping) / waveCost);
                double largestKeptId = -1.0;
                for (const double id : *ids) {
                    const double rounded = std::round(id);
                    if (rounded < waveBound) {
                        largestKeptId = std::max(largestKeptId, rounded);
                    }
                }
                waveCount = static_cast<std::uint64_t>(largestKeptId + 1.0);
            } else {
                dropBookkeeping = 0;
            }
        }

        // Per kept wave its declared size; per row whose wave is dropped its id and size.
        std::vector<std::uint64_t> declared(waveCount, 0);
        std::vector<std::pair<double, std::uint64_t>> dropped;
        if (ids != nullptr && sizes != nullptr) {
            const double keptWaves = static_cast<double>(waveCount);
            if (dropBookkeeping != 0) {
                dropped.reserve(std::ranges::count_if(*ids, [&](double id) { return std::round(id) >= keptWaves; }));
            }
            for (std::uint64_t r = 0; r < rows; ++r) {
                const double id = std::round((*ids)[r]);
                if (!(id >= 0.0)) {
                    continue;
                }
                const std::uint64_t size = sampleCountOf((*sizes)[r]);
                if (id < keptWaves) {
                    auto& waveSize = declared[static_cast<std::uint64_t>(id)];
                    waveSize = std::max(waveSize, size);
                } else if (dropBookkeeping != 0) {
                    dropped.emplace_back(id, size);
                }
            }
        }
        // The dropped waves of a path come after its kept ones: each id once, with its largest size.
        std::ranges::sort(dropped);
        std::uint64_t droppedSamples = 0;
        for (std::size_t i = 0; i < dropped.size(); ++i) {
            if (i + 1 == dropped.size() || dropped[i + 1].first != dropped[i].first) {
                droppedSamples = saturatingSum(droppedSamples, dropped[i].second);
            }
        }

        // The samples one path may hold; later waves get what earlier ones left.
        // The read position follows the declared sizes, so that a cut or
        // dropped wave does not shift the ones after it.
        const std::uint64_t samplesPerPath = (budget - dropBookkeeping - waveCount * waveCost) / pathCount;
        std::uint64_t position = wavesStart;
        for (WaveList& waves : tables.pathsWaves) {
            waves.resize(waveCount);
            std::uint64_t samplesLeft = samplesPerPath;
            for (std::uint64_t k = 0; k < waveCount; ++k) {
                const std::uint64_t samples = std::min(declared[k], samplesLeft);
                samplesLeft -= samples;
                cut = cut || samples < declared[k];
                waves[k].resize(samples);
                const bool held = position <= payloadValues && declared[k] <= payloadValues - position;
                if (samples != 0 && held) {
                    copyPayloadValues(payload, position, samples, waves[k].data());
                }
                position = saturatingSum(position, declared[k]);
            }
            position = saturatingSum(position, droppedSamples);
        }
        declaredEnd = position;
    }
    tables.coverage.heldBytes = payload.size();
    tables.coverage.declaredBytes = saturatingProduct(declaredEnd, sizeof(double));
    tables.coverage.cutTo = cut ? limit : 0;

    if (cut) {
        std::cerr << "impedance payload declares more data than it holds: sizes cut to " << limit << " values"
                  << std::endl;
    }
    return tables;
}
