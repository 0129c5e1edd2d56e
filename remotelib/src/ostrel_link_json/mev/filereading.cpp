#include "filereading.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/systemtext.hpp"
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

// A piece read between two asks whether the call is to stop: a few
// milliseconds of a slow disk's reading.
constexpr std::size_t READ_PIECE = 1 << 20;

ErrorObject notARegularFile(const std::filesystem::path& path)
{
    return ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_OPENED>(pathText(path), "not a regular file");
}

using FileStream = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The regular file at the path, opened for reading, with its size.
struct OpenedFile {
    FileStream stream;
    std::uintmax_t size = 0;
};

std::expected<OpenedFile, ErrorObject> openRegularFile(const std::filesystem::path& path)
{
    if (pathHoldsNul(path)) {
        return std::unexpected(pathHoldingNulError(path));
    }
    // The name is opened once, without waiting for a FIFO's writer, and the
    // kind and size are those of what was opened: a name changed meanwhile
    // cannot give one file's size and another's content.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        return std::unexpected(fileOpeningError(path, errno, FileAccess::READ));
    }
    FileStream file(::fdopen(descriptor, "rb"), &std::fclose);
    if (!file) {
        const int failure = errno;
        ::close(descriptor);
        return std::unexpected(fileOpeningError(path, failure, FileAccess::READ));
    }
    // A folder opens for reading, as a plain open() refuses it for a file.
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return std::unexpected(fileOpeningError(path, errno, FileAccess::READ));
    }
    if (S_ISDIR(status.st_mode)) {
        return std::unexpected(fileOpeningError(path, EISDIR, FileAccess::READ));
    }
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(notARegularFile(path));
    }
    const auto size = static_cast<std::uintmax_t>(status.st_size);
    if (size == 0) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::FILE_IS_EMPTY>(pathText(path)));
    }
    return OpenedFile{std::move(file), size};
}

// Appends the next `count` bytes of the stream, a piece at a time, each a step
// of the work (workCheckpoint); false on a hard error or when fewer came.
bool appendNext(std::FILE* stream, std::string& bytes, std::size_t count)
{
    std::size_t done = bytes.size();
    bytes.resize(done + count);
    while (done < bytes.size()) {
        workCheckpoint();
        const std::size_t piece = std::min(READ_PIECE, bytes.size() - done);
        const std::size_t read = std::fread(bytes.data() + done, 1, piece, stream);
        done += read;
        if (read < piece) {
            break;
        }
    }
    return std::ferror(stream) == 0 && done == bytes.size();
}

ErrorObject readingError(const std::filesystem::path& path)
{
    return ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_READ>(pathText(path),
                                                                          "an error occurred while reading the file");
}

std::expected<std::string, ErrorObject> readFile(const std::filesystem::path& path, std::optional<std::size_t> limit)
{
    const auto file = openRegularFile(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    std::string bytes;
    if (!appendNext(file->stream.get(), bytes, limit ? std::min<std::uintmax_t>(*limit, file->size) : file->size)) {
        return std::unexpected(readingError(path));
    }
    return bytes;
}

// Beyond the head, the file is looked through in pieces of this size.
constexpr std::size_t SEARCH_PIECE = 1 << 20;

std::expected<FileBlock, ErrorObject> readBlock(const std::filesystem::path& path, std::size_t limit,
                                                std::string_view opening, std::string_view closing)
{
    const auto file = openRegularFile(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    std::FILE* const stream = file->stream.get();
    std::string head;
    if (!appendNext(stream, head, std::min<std::uintmax_t>(limit, file->size))) {
        return std::unexpected(readingError(path));
    }
    const std::size_t start = head.find(opening);
    if (start == std::string::npos) {
        return FileBlock{};
    }
    if (const std::size_t end = head.find(closing, start); end != std::string::npos) {
        return FileBlock{true, head.substr(start, end + closing.size() - start)};
    }
    // Each piece is searched behind the last bytes of the one before it, in
    // which a closing may begin; nothing else of what was looked through is
    // kept, so that a block that does not end costs a piece, not the file. The
    // search ends at a NUL, where the parser's text ends (a hole, the zeros
    // that a crash leaves at a file's end), as at the file's end.
    const std::size_t overlap = closing.size() - 1;
    std::string window = head.substr(std::max(start, head.size() - std::min(head.size(), overlap)));
    std::uintmax_t searched = head.size();
    std::optional<std::uintmax_t> end;
    bool textEnded = false;
    while (!end && !textEnded && searched < file->size) {
        const std::size_t kept = window.size();
        const std::size_t piece = std::min<std::uintmax_t>(SEARCH_PIECE, file->size - searched);
        if (!appendNext(stream, window, piece)) {
            return std::unexpected(readingError(path));
        }
        const std::size_t nul = window.find('\0', kept);
        if (const std::size_t at = window.find(closing); at < nul) {
            end = searched - kept + at;
        }
        textEnded = nul != std::string::npos;
        searched += piece;
        window.erase(0, window.size() - std::min(window.size(), overlap));
    }
    if (!end) {
        return FileBlock{true, std::nullopt};
    }
    std::string block;
    if (::fseeko(stream, static_cast<off_t>(start), SEEK_SET) != 0 ||
        !appendNext(stream, block, *end + closing.size() - start)) {
        return std::unexpected(readingError(path));
    }
    return FileBlock{true, std::move(block)};
}

} // namespace

std::expected<std::string, ErrorObject> readFileHead(const std::filesystem::path& path, std::size_t limit)
{
    return inputWork([&] { return readFile(path, limit); });
}

std::expected<FileBlock, ErrorObject> readFileBlock(const std::filesystem::path& path, std::size_t limit,
                                                    std::string_view opening, std::string_view closing)
{
    return inputWork([&] { return readBlock(path, limit, opening, closing); });
}

std::expected<std::string, ErrorObject> readWholeFile(const std::filesystem::path& path)
{
    return inputWork([&] { return readFile(path, std::nullopt); });
}
