#include "download_sink.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// The transport takes no larger message; a declared size beyond it cannot
// arrive, so no more memory is set aside for it.
constexpr std::uint64_t largestMessage = 0x7fffffff;
// The most of the bytes beyond what a sink holds that one read takes.
constexpr std::size_t scratchSize = 65'536;

} // namespace

void TextDownloadSink::expect(std::uint64_t size)
{
    bytes.reserve(static_cast<std::size_t>(std::min({size, largestMessage, kept})));
}

std::span<std::byte> TextDownloadSink::prepare(std::size_t limit)
{
    dropping = received >= kept;
    if (dropping) {
        scratch.resize(std::min<std::size_t>(limit, scratchSize));
        return scratch;
    }
    // Within the memory set aside while there is some, so that the last read
    // of a message of the declared size does not grow it.
    const std::size_t room = bytes.capacity() - received;
    std::size_t size = room > 0 ? std::min(limit, room) : limit;
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kept - received));
    // The new bytes are left as they are: the read overwrites them.
    bytes.resize_and_overwrite(received + size, [](char*, std::size_t n) { return n; });
    return {reinterpret_cast<std::byte*>(bytes.data()) + received, size};
}

void TextDownloadSink::commit(std::size_t size)
{
    if (dropping) {
        dropped += size;
        return;
    }
    received += size;
    bytes.resize(received);
}

void TextDownloadSink::adopt(std::string&& text)
{
    bytes = std::move(text);
    dropped = 0;
    if (bytes.size() > kept) {
        dropped = bytes.size() - kept;
        bytes.resize(static_cast<std::size_t>(kept));
        bytes.shrink_to_fit();
    }
    received = bytes.size();
}

std::uint64_t TextDownloadSink::size() const
{
    return received + dropped;
}

std::string TextDownloadSink::takeBytes()
{
    bytes.resize(received);
    received = 0;
    return std::move(bytes);
}

DcTracksDownloadSink::DcTracksDownloadSink(std::size_t columns) : tracks(columns) {}

void DcTracksDownloadSink::expect(std::uint64_t size)
{
    rows = size / (sizeof(double) * tracks.size());
    const std::uint64_t reserved = std::min(rows, largestMessage / sizeof(double) / tracks.size());
    for (auto& values : tracks) {
        values.reserve(static_cast<std::size_t>(reserved));
    }
}

std::span<std::byte> DcTracksDownloadSink::prepare(std::size_t limit)
{
    if (track == tracks.size() || rows == 0) {
        return rest.prepare(limit);
    }
    std::vector<double>& values = tracks[track];
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(limit, rows * sizeof(double) - trackBytes));
    // Grown a read at a time: the zero fill and the read meet in the cache.
    const std::size_t doubles = (trackBytes + size + sizeof(double) - 1) / sizeof(double);
    if (values.size() < doubles) {
        values.resize(doubles);
    }
    return {reinterpret_cast<std::byte*>(values.data()) + trackBytes, size};
}

void DcTracksDownloadSink::commit(std::size_t size)
{
    if (track == tracks.size() || rows == 0) {
        rest.commit(size);
        return;
    }
    trackBytes += size;
    if (trackBytes == rows * sizeof(double)) {
        ++track;
        trackBytes = 0;
    }
}

void DcTracksDownloadSink::adopt(std::string&& bytes)
{
    for (auto& values : tracks) {
        values.clear();
    }
    track = 0;
    trackBytes = 0;
    rest = TextDownloadSink();
    for (std::size_t given = 0; given < bytes.size();) {
        const auto memory = prepare(bytes.size() - given);
        std::memcpy(memory.data(), bytes.data() + given, memory.size());
        commit(memory.size());
        given += memory.size();
    }
}

std::uint64_t DcTracksDownloadSink::size() const
{
    return track * rows * sizeof(double) + trackBytes + rest.size();
}

bool DcTracksDownloadSink::holdsDeclaredRows() const
{
    return size() / (sizeof(double) * tracks.size()) == rows;
}

std::vector<std::vector<double>> DcTracksDownloadSink::takeTracks()
{
    return std::move(tracks);
}

std::string DcTracksDownloadSink::takeBytes()
{
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size()));
    for (std::size_t k = 0; k <= track && k < tracks.size(); ++k) {
        const std::uint64_t held = k < track ? rows * sizeof(double) : trackBytes;
        bytes.append(reinterpret_cast<const char*>(tracks[k].data()), static_cast<std::size_t>(held));
    }
    bytes.append(rest.takeBytes());
    return bytes;
}
