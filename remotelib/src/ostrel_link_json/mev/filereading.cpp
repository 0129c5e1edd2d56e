#include "filereading.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/outofmemory.hpp"
#include "json_common/protocol/systemtext.hpp"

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

constexpr std::size_t READ_PIECE = 1'073'741'824;

ErrorObject notARegularFile(const std::filesystem::path& path)
{
    return ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_OPENED>(pathText(path), "not a regular file");
}

std::expected<std::string, ErrorObject> readFile(const std::filesystem::path& path, std::optional<std::size_t> limit)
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
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::fdopen(descriptor, "rb"), &std::fclose);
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
    const std::uintmax_t wanted = limit ? std::min<std::uintmax_t>(*limit, size) : size;
    std::string bytes(wanted, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t piece = std::min(READ_PIECE, bytes.size() - done);
        const std::size_t read = std::fread(bytes.data() + done, 1, piece, file.get());
        done += read;
        if (read < piece) {
            break;
        }
    }
    if (std::ferror(file.get()) != 0 || done < bytes.size()) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_READ>(
            pathText(path), "an error occurred while reading the file"));
    }
    return bytes;
}

} // namespace

std::expected<std::string, ErrorObject> readFileHead(const std::filesystem::path& path, std::size_t limit)
{
    return outOfMemoryAsError([&] { return readFile(path, limit); });
}

std::expected<std::string, ErrorObject> readWholeFile(const std::filesystem::path& path)
{
    return outOfMemoryAsError([&] { return readFile(path, std::nullopt); });
}
