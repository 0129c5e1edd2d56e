#include "file_replacement.hpp"

#include <cerrno>
#include <expected>
#include <random>
#include <string>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// As many links as the kernel follows in one path before it gives ELOOP.
constexpr int MAX_LINK_HOPS = 40;
// Of the target's name in the new file's, so that the new name stays within NAME_MAX.
constexpr std::size_t NAME_PART_LIMIT = 200;
// Tries of random names before a folder full of them is given up.
constexpr int NAME_TRIES = 100;

std::error_code lastError()
{
    return {errno, std::generic_category()};
}

// Why a path cannot name a file: it is empty, or it names a directory ("dir/", "." or "..").
std::error_code notAFileName(const std::filesystem::path& path)
{
    if (path.empty()) {
        return std::make_error_code(std::errc::no_such_file_or_directory);
    }
    const auto name = path.filename();
    if (name.empty() || name == "." || name == "..") {
        return std::make_error_code(std::errc::is_a_directory);
    }
    return {};
}

// The file that a chain of symbolic links ends at; the path itself when it is
// no link. A relative link counts from the folder that holds it.
std::expected<std::filesystem::path, std::error_code> linkedFile(std::filesystem::path path)
{
    for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
        std::error_code error;
        const auto status = std::filesystem::symlink_status(path, error);
        if (status.type() != std::filesystem::file_type::symlink) {
            if (error && status.type() != std::filesystem::file_type::not_found) {
                return std::unexpected(error);
            }
            return path;
        }
        const auto link = std::filesystem::read_symlink(path, error);
        if (error) {
            return std::unexpected(error);
        }
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

// A hidden name beside the destination, random so that writers of the same
// target do not meet.
std::filesystem::path newFileName(const std::filesystem::path& destination, std::random_device& random)
{
    const std::string name = destination.filename().native().substr(0, NAME_PART_LIMIT);
    return destination.parent_path() / fmt::format(".{}.{:08x}", name, random());
}

} // namespace

FileReplacement::FileReplacement(std::filesystem::path target) : target(std::move(target))
{
}

FileReplacement::~FileReplacement()
{
    if (file != nullptr) {
        std::fclose(file);
    }
    if (!written.empty()) {
        ::unlink(written.c_str());
    }
}

std::error_code FileReplacement::open()
{
    if (const auto error = notAFileName(target)) {
        return error;
    }
    std::optional<mode_t> mode;
    struct stat status {};
    if (::stat(target.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            return std::make_error_code(std::errc::is_a_directory);
        }
        if (!S_ISREG(status.st_mode)) {
            file = std::fopen(target.c_str(), "wb");
            destination = target;
            return file != nullptr ? std::error_code{} : lastError();
        }
        mode = status.st_mode & 07777;
    } else if (errno != ENOENT) {
        return lastError();
    }
    auto linked = linkedFile(target);
    if (!linked) {
        return linked.error();
    }
    if (const auto error = notAFileName(*linked)) {
        return error;
    }
    destination = std::move(*linked);
    // Putting a new file in place needs only the folder to be writable, but a
    // file the process may not write (by its mode, an ACL, a read-only flag) is
    // not to be replaced either. The effective ids and capabilities decide, as
    // for an open; a change of the file's permissions after this check is not seen.
    if (mode && ::faccessat(AT_FDCWD, destination.c_str(), W_OK, AT_EACCESS) != 0) {
        return lastError();
    }

    std::random_device random;
    std::filesystem::path name;
    int descriptor = -1;
    for (int attempt = 0; attempt < NAME_TRIES && descriptor < 0; ++attempt) {
        name = newFileName(destination, random);
        // 0666 less the umask, the mode a new file gets from fopen.
        descriptor = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor < 0 && errno != EEXIST) {
            return lastError();
        }
    }
    if (descriptor < 0) {
        return std::make_error_code(std::errc::file_exists);
    }
    written = std::move(name);
    if (mode && ::fchmod(descriptor, *mode) != 0) {
        const auto error = lastError();
        ::close(descriptor);
        return error;
    }
    file = ::fdopen(descriptor, "wb");
    if (file == nullptr) {
        const auto error = lastError();
        ::close(descriptor);
        return error;
    }
    return {};
}

std::optional<FileReplacement::Failure> FileReplacement::commit()
{
    std::error_code writeError;
    if (std::ferror(file) != 0) {
        writeError = std::make_error_code(std::errc::io_error);
    }
    if (std::fflush(file) != 0 && !writeError) {
        writeError = lastError();
    }
    // A device or FIFO written in place has nothing to sync.
    if (!written.empty() && ::fsync(::fileno(file)) != 0 && !writeError) {
        writeError = lastError();
    }
    const int closed = std::fclose(file);
    const auto closeError = lastError();
    file = nullptr;
    if (writeError) {
        return Failure{Step::WRITE, writeError};
    }
    if (closed != 0) {
        return Failure{Step::CLOSE, closeError};
    }
    if (!written.empty()) {
        if (::rename(written.c_str(), destination.c_str()) != 0) {
            return Failure{Step::WRITE, lastError()};
        }
        written.clear();
    }
    return std::nullopt;
}
