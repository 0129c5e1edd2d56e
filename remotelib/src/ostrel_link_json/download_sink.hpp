#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

// Where a whole-resource download puts the bytes of its binary message while
// they arrive, so that they are never held twice: a text of their own, or the
// tracks of the DC dataset they make. Used on one thread at a time.
class DownloadSink {
public:
    virtual ~DownloadSink() = default;

    // Called once before the download with the size the resource declares.
    virtual void expect(std::uint64_t size) = 0;
    // Memory for the next bytes: at least one byte, at most `limit`.
    virtual std::span<std::byte> prepare(std::size_t limit) = 0;
    // The first `size` bytes of the memory prepare gave now hold the next bytes.
    virtual void commit(std::size_t size) = 0;
    // Takes a whole message that came as one text, in place of any bytes so far.
    virtual void adopt(std::string&& bytes) = 0;
    // The bytes received so far.
    virtual std::uint64_t size() const = 0;
    // Every byte received, in order, as one text.
    virtual std::string takeBytes() = 0;
};

// The bytes as one text, in memory that is not filled before they arrive.
class TextDownloadSink final : public DownloadSink {
public:
    // Holds the first `kept` bytes; those after them are counted, not held.
    explicit TextDownloadSink(std::uint64_t kept = std::numeric_limits<std::uint64_t>::max()) : kept(kept) {}

    void expect(std::uint64_t size) override;
    std::span<std::byte> prepare(std::size_t limit) override;
    void commit(std::size_t size) override;
    void adopt(std::string&& bytes) override;
    std::uint64_t size() const override;
    std::string takeBytes() override;

private:
    std::string bytes;
    // The bytes received and held; `bytes` may be longer while a read is prepared.
    std::size_t received = 0;
    std::uint64_t kept;
    // The bytes received beyond `kept`, read into `scratch` and let go.
    std::uint64_t dropped = 0;
    std::vector<std::byte> scratch;
    // The read prepared goes into `scratch`.
    bool dropping = false;
};

// A DC job result as it arrives: the columns one after the other, each as
// many doubles as the declared size holds whole rows, put straight into one
// track per column. Bytes beyond the tracks (a declared size that is no
// whole number of rows, or a message longer than declared) are kept apart.
class DcTracksDownloadSink final : public DownloadSink {
public:
    // At least one column.
    explicit DcTracksDownloadSink(std::size_t columns);

    void expect(std::uint64_t size) override;
    std::span<std::byte> prepare(std::size_t limit) override;
    void commit(std::size_t size) override;
    void adopt(std::string&& bytes) override;
    std::uint64_t size() const override;

    // True when the bytes received make exactly the tracks: as many whole rows
    // as the declared size.
    bool holdsDeclaredRows() const;
    std::vector<std::vector<double>> takeTracks();
    std::string takeBytes() override;

private:
    std::vector<std::vector<double>> tracks;
    std::uint64_t rows = 0;
    // The track being filled, and the bytes it holds.
    std::size_t track = 0;
    std::uint64_t trackBytes = 0;
    TextDownloadSink rest;
};
