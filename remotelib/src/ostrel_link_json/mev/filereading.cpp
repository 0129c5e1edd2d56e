#include "filereading.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/systemtext.hpp"
#include "ostrel_link_json/call_interruption.hpp"
#include "ostrel_link_json/timed_pieces.hpp"
#include "ostrel_link_json/work_checkpoints.hpp"

std::string pathText(const std::filesystem::path& path)
{
    return fileSystemText(path.native());
}

bool pathHoldsNul(const std::filesystem::path& path)
{
    return path.native().find('\0') != std::string::npos;
}

ErrorObject pathHoldingNulError(const std::filesystem::path& path)
{
    return ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_OPENED>(pathText(path),
                                                                            "the path holds a NUL character");
}

std::string systemReason(std::error_code error)
{
    // The system's text, of the locale's language, in the locale's encoding.
    if (error.category() == std::generic_category() || error.category() == std::system_category()) {
        return localeText(std::strerror(error.value()));
    }
    return localeText(error.message());
}

ErrorObject fileOpeningError(const std::filesystem::path& path, int errorNumber, FileAccess access)
{
    return fileOpeningError(path, std::error_code(errorNumber, std::generic_category()), access);
}

ErrorObject fileOpeningError(const std::filesystem::path& path, std::error_code error, FileAccess access)
{
    const bool systems = error.category() == std::generic_category() || error.category() == std::system_category();
    if (systems && error.value() == ENOENT && access == FileAccess::READ) {
        return ErrorFactory::makeError<ErrorCodeEnum::FILE_NOT_FOUND>(pathText(path));
    }
    return ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_OPENED>(pathText(path), systemReason(error));
}

namespace {

// What the name opened for reading, as a plain open() opens it, closed as it goes.
class OpenedFile {
public:
    explicit OpenedFile(int descriptor) noexcept : descriptor(descriptor) {}
    OpenedFile(OpenedFile&& other) noexcept : descriptor(std::exchange(other.descriptor, -1)) {}
    OpenedFile& operator=(OpenedFile&&) = delete;
    ~OpenedFile()
    {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
    }

    int get() const noexcept { return descriptor; }

private:
    int descriptor;
};

// Makes a system call again where a signal interrupted it, unless the
// calling thread's interruption then says stop (WorkStopped).
template <class Call>
auto throughSignals(Call&& call)
{
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) {
            return result;
        }
        if (!CallInterruption::goOnAfterSignal()) {
            throw WorkStopped{};
        }
    }
}

// The name opened once, as a plain open() opens it: a FIFO waits for its
// writer, through the signals that come meanwhile; a pipe's name
// (/dev/fd/N, /dev/stdin) gives what the pipe carries. The size, where a file
// has one, is only a hint for the memory to take: what is read is what the
// reading gives, up to its end.
struct OpenedForReading {
    OpenedFile file;
    std::size_t sizeHint = 0;
    bool seekable = false;
};

std::expected<OpenedForReading, ErrorObject> openForReading(const std::filesystem::path& path)
{
    if (pathHoldsNul(path)) {
        return std::unexpected(pathHoldingNulError(path));
    }
    OpenedFile file(throughSignals([&] { return ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC); }));
    if (file.get() < 0) {
        return std::unexpected(fileOpeningError(path, errno, FileAccess::READ));
    }
    // A folder opens for reading, as a plain open() refuses it for a file.
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return std::unexpected(fileOpeningError(path, errno, FileAccess::READ));
    }
    if (S_ISDIR(status.st_mode)) {
        return std::unexpected(fileOpeningError(path, EISDIR, FileAccess::READ));
    }
    const bool seekable = ::lseek(file.get(), 0, SEEK_CUR) >= 0;
    const std::size_t hint =
        S_ISREG(status.st_mode) && status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
    return OpenedForReading{std::move(file), hint, seekable};
}

// Appends up to `count` more bytes of the file, in pieces sized by the pace
// the file shows (`pieces`), each a step of the work (workCheckpoint); how
// many came (fewer where the file ended), or nothing on a read error.
std::optional<std::size_t> appendNext(int descriptor, std::string& bytes, std::size_t count, TimedPieces& pieces)
{
    std::size_t appended = 0;
    while (appended < count) {
        workCheckpoint();
        const std::size_t at = bytes.size();
        // Into the memory taken already where there is some, so that a file read by its size takes no more.
        const std::size_t room = bytes.capacity() - at;
        const std::size_t piece = pieces.next(std::min(count - appended, room > 0 ? room : count - appended));
        bytes.resize(at + piece);
        const ssize_t read = throughSignals([&] {
            return pieces.timed(piece, [&](std::size_t length) { return ::read(descriptor, bytes.data() + at, length); });
        });
        bytes.resize(at + static_cast<std::size_t>(std::max<ssize_t>(read, 0)));
        if (read < 0) {
            return std::nullopt;
        }
        if (read == 0) {
            break;
        }
        appended += static_cast<std::size_t>(read);
    }
    return appended;
}

ErrorObject readingError(const std::filesystem::path& path)
{
    return ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_READ>(pathText(path),
                                                                          "an error occurred while reading the file");
}

ErrorObject emptyFile(const std::filesystem::path& path)
{
    return ErrorFactory::makeError<ErrorCodeEnum::FILE_IS_EMPTY>(pathText(path));
}

std::expected<std::string, ErrorObject> readFile(const std::filesystem::path& path, std::optional<std::size_t> limit)
{
    const auto opened = openForReading(path);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const std::size_t count = limit.value_or(std::numeric_limits<std::size_t>::max());
    std::string bytes;
    // One byte beyond the size, so that the read that finds the end takes no more memory.
    bytes.reserve(std::min(count, opened->sizeHint == 0 ? 0 : opened->sizeHint + 1));
    TimedPieces pieces;
    if (!appendNext(opened->file.get(), bytes, count, pieces)) {
        return std::unexpected(readingError(path));
    }
    if (bytes.empty()) {
        return std::unexpected(emptyFile(path));
    }
    return bytes;
}

// Beyond the head, the file is looked through in pieces of this size.
constexpr std::size_t SEARCH_PIECE = 1 << 20;

// The first `pattern` in `text` at or after `from` that begins at a code unit's
// bound: `textStart` is where `text` begins in the file.
std::size_t findAtUnit(std::string_view text, std::string_view pattern, std::size_t from, std::size_t unit,
                       std::size_t textStart = 0)
{
    std::size_t at = text.find(pattern, from);
    while (at != std::string_view::npos && (textStart + at) % unit != 0) {
        at = text.find(pattern, at + 1);
    }
    return at;
}

std::expected<FileBlock, ErrorObject> readBlock(const std::filesystem::path& path, std::size_t limit,
                                                const BlockMarksOf& marksOf)
{
    const auto opened = openForReading(path);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const int descriptor = opened->file.get();
    std::string head;
    head.reserve(std::min(limit, opened->sizeHint));
    TimedPieces pieces;
    if (!appendNext(descriptor, head, limit, pieces)) {
        return std::unexpected(readingError(path));
    }
    if (head.empty()) {
        return std::unexpected(emptyFile(path));
    }
    const auto marks = marksOf(head);
    if (!marks) {
        return std::unexpected(marks.error());
    }
    const std::string_view closing = marks->closing;
    const std::size_t unit = marks->unit;
    const std::size_t start = findAtUnit(head, marks->opening, 0, unit);
    if (start == std::string::npos) {
        return FileBlock{};
    }
    FileBlock found{true, std::nullopt, head.substr(0, start)};
    if (const std::size_t end = findAtUnit(head, closing, start, unit); end != std::string::npos) {
        found.block = head.substr(start, end + closing.size() - start);
        return found;
    }
    // Each piece is searched behind the last bytes of the one before it, in
    // which a closing may begin. Of a file that can be read again from the
    // block's start nothing else of what was looked through is kept, so that a
    // block that does not end costs a piece, not the file; of a pipe, which
    // cannot, the block is kept as it comes. The search ends at a NUL, where
    // the parser's text ends (a hole, the zeros that a crash leaves at a
    // file's end), as at the file's end.
    const std::size_t overlap = closing.size() - 1;
    const std::string nul(unit, '\0');
    std::string window = opened->seekable
                             ? head.substr(std::max(start, head.size() - std::min(head.size(), overlap)))
                             : head.substr(start);
    // Where the window begins in the file.
    std::size_t windowStart = head.size() - window.size();
    head = std::string();
    std::optional<std::size_t> end;
    for (bool ended = false; !end && !ended;) {
        const std::size_t kept = window.size();
        const auto read = appendNext(descriptor, window, SEARCH_PIECE, pieces);
        if (!read) {
            return std::unexpected(readingError(path));
        }
        const std::size_t searchFrom = kept - std::min(kept, overlap);
        const std::size_t nulAt = findAtUnit(window, nul, kept - std::min(kept, unit - 1), unit, windowStart);
        if (const std::size_t at = findAtUnit(window, closing, searchFrom, unit, windowStart); at < nulAt) {
            end = windowStart + at;
        }
        ended = *read == 0 || nulAt != std::string::npos;
        if (opened->seekable) {
            const std::size_t dropped = window.size() - std::min(window.size(), overlap);
            window.erase(0, dropped);
            windowStart += dropped;
        }
    }
    if (!end) {
        return found;
    }
    const std::size_t blockSize = *end + closing.size() - start;
    if (!opened->seekable) {
        window.resize(blockSize);
        found.block = std::move(window);
        return found;
    }
    std::string block;
    if (::lseek(descriptor, static_cast<off_t>(start), SEEK_SET) < 0 ||
        appendNext(descriptor, block, blockSize, pieces) != blockSize) {
        return std::unexpected(readingError(path));
    }
    found.block = std::move(block);
    return found;
}

} // namespace

std::expected<std::string, ErrorObject> readFileHead(const std::filesystem::path& path, std::size_t limit)
{
    return inputWork([&] { return readFile(path, limit); });
}

std::expected<FileBlock, ErrorObject> readFileBlock(const std::filesystem::path& path, std::size_t limit,
                                                    const BlockMarksOf& marksOf)
{
    return inputWork([&] { return readBlock(path, limit, marksOf); });
}

std::expected<std::string, ErrorObject> readWholeFile(const std::filesystem::path& path)
{
    return inputWork([&] { return readFile(path, std::nullopt); });
}
