#include "file_replacement.hpp"

#include <algorithm>
#include <cerrno>
#include <expected>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// As many links as the kernel follows in one path before it gives ELOOP.
constexpr int MAX_LINK_HOPS = 40;
// Of the target's name in the new file's, so that the new name stays within NAME_MAX.
constexpr std::size_t NAME_PART_LIMIT = 200;
// Tries of random names before a folder full of them is given up.
constexpr int NAME_TRIES = 100;
// The piece in which new content is copied over an existing file.
constexpr std::size_t COPY_PIECE = 1 << 16;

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

// The extended attributes of an open file (its access ACL among them) by name;
// none when they cannot all be read.
std::optional<std::map<std::string, std::string>> attributesOf(int descriptor)
{
    const ssize_t listed = ::flistxattr(descriptor, nullptr, 0);
    if (listed < 0) {
        return std::nullopt;
    }
    std::string names(static_cast<std::size_t>(listed), '\0');
    const ssize_t size = ::flistxattr(descriptor, names.data(), names.size());
    if (size < 0) {
        return std::nullopt;
    }
    std::map<std::string, std::string> attributes;
    for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
        std::string name(names.c_str() + at);
        at += name.size() + 1;
        const ssize_t length = ::fgetxattr(descriptor, name.c_str(), nullptr, 0);
        if (length < 0) {
            return std::nullopt;
        }
        std::string value(static_cast<std::size_t>(length), '\0');
        const ssize_t read = ::fgetxattr(descriptor, name.c_str(), value.data(), value.size());
        if (read < 0) {
            return std::nullopt;
        }
        value.resize(static_cast<std::size_t>(read));
        attributes.emplace(std::move(name), std::move(value));
    }
    return attributes;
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
        ::unlinkat(folder, written.c_str(), 0);
    }
    if (existing >= 0) {
        ::close(existing);
    }
    if (folder >= 0) {
        ::close(folder);
    }
}

std::error_code FileReplacement::open()
{
    if (const auto error = notAFileName(target)) {
        return error;
    }
    const auto linked = linkedFile(target);
    if (!linked) {
        return linked.error();
    }
    if (const auto error = notAFileName(*linked)) {
        return error;
    }
    const auto parent = linked->parent_path();
    folder = ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return lastError();
    }
    name = linked->filename().native();

    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            return lastError();
        }
        // 0666 less the umask, the mode any new file gets.
        plan = Plan::NEW_FILE;
        return createNewFile(0666);
    }
    if (S_ISDIR(status.st_mode)) {
        return std::make_error_code(std::errc::is_a_directory);
    }
    if (!S_ISREG(status.st_mode)) {
        plan = Plan::DIRECT;
        const int descriptor = ::openat(folder, name.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
        return descriptor >= 0 ? openStream(descriptor) : lastError();
    }
    // A file the process may not write (by its mode, an ACL, an immutable or
    // append-only flag, a read-only mount) is not to be replaced either. The
    // open also keeps the file to copy the new content into, should it not be
    // replaced.
    existing = ::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (existing < 0) {
        return lastError();
    }
    if (status.st_nlink == 1) {
        plan = Plan::REPLACE;
        // The new file is the owner's alone, and no more than the target is,
        // until it is complete; it gets the target's mode only then.
        const auto error = createNewFile(status.st_mode & 0600);
        if (error != std::errc::permission_denied && error != std::errc::operation_not_permitted) {
            return error;
        }
    }
    // No new file beside the target, or one the target's other links would not see.
    plan = Plan::IN_MEMORY;
    const int descriptor = ::memfd_create("ostrel-link-save", MFD_CLOEXEC);
    return descriptor >= 0 ? openStream(descriptor) : lastError();
}

std::error_code FileReplacement::createNewFile(mode_t mode)
{
    std::random_device random;
    for (int attempt = 0; attempt < NAME_TRIES; ++attempt) {
        // Hidden, and random so that writers of the same target do not meet.
        std::string newName = fmt::format(".{}.{:08x}", name.substr(0, NAME_PART_LIMIT), random());
        // Readable too, for the copy in place should it not take the target's place.
        const int descriptor =
            ::openat(folder, newName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
        if (descriptor >= 0) {
            written = std::move(newName);
            return openStream(descriptor);
        }
        if (errno != EEXIST) {
            return lastError();
        }
    }
    return std::make_error_code(std::errc::file_exists);
}

std::error_code FileReplacement::openStream(int descriptor)
{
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
    // A device or FIFO written straight has nothing to sync, nor has a copy in memory.
    if ((plan == Plan::NEW_FILE || plan == Plan::REPLACE) && ::fsync(::fileno(file)) != 0 && !writeError) {
        writeError = lastError();
    }
    if (writeError) {
        return Failure{Step::WRITE, writeError};
    }
    std::optional<Failure> failure;
    if (plan == Plan::NEW_FILE || (plan == Plan::REPLACE && carryTargetsState())) {
        failure = renameIntoPlace();
        // A folder that lets the process make a file but not replace another's (a sticky one).
        if (failure && plan == Plan::REPLACE &&
            (failure->error == std::errc::permission_denied || failure->error == std::errc::operation_not_permitted ||
             failure->error == std::errc::device_or_resource_busy)) {
            failure = writeInPlace();
        }
    } else if (plan != Plan::DIRECT) {
        failure = writeInPlace();
    }
    const int closed = std::fclose(file);
    const auto closeError = lastError();
    file = nullptr;
    // A new file copied in place, or one that could not be put there, goes now.
    if (!written.empty()) {
        ::unlinkat(folder, written.c_str(), 0);
        written.clear();
    }
    if (failure) {
        return failure;
    }
    // What the writing of a device or FIFO reports at its closing is the closing's failure.
    if (plan == Plan::DIRECT && closed != 0) {
        return Failure{Step::CLOSE, closeError};
    }
    if (existing >= 0) {
        const int closedExisting = ::close(std::exchange(existing, -1));
        if (closedExisting != 0) {
            return Failure{Step::CLOSE, lastError()};
        }
    }
    return std::nullopt;
}

bool FileReplacement::carryTargetsState()
{
    const int descriptor = ::fileno(file);
    struct stat wanted {};
    if (::fstat(existing, &wanted) != 0 || wanted.st_nlink != 1) {
        return false;
    }
    // Owner and group first: a change of owner clears the special mode bits and file capabilities.
    struct stat own {};
    if (::fstat(descriptor, &own) != 0 ||
        ((own.st_uid != wanted.st_uid || own.st_gid != wanted.st_gid) &&
         ::fchown(descriptor, wanted.st_uid, wanted.st_gid) != 0)) {
        return false;
    }
    const auto attributes = attributesOf(existing);
    const auto ownAttributes = attributesOf(descriptor);
    if (!attributes || !ownAttributes) {
        return false;
    }
    // One the new file got by itself (a default ACL of the folder) that the target has not.
    for (const auto& [attribute, value] : *ownAttributes) {
        if (!attributes->contains(attribute) && ::fremovexattr(descriptor, attribute.c_str()) != 0) {
            return false;
        }
    }
    for (const auto& [attribute, value] : *attributes) {
        if (::fsetxattr(descriptor, attribute.c_str(), value.data(), value.size(), 0) != 0) {
            return false;
        }
    }
    const mode_t mode = wanted.st_mode & 07777;
    if (::fchmod(descriptor, mode) != 0) {
        return false;
    }
    // Without the right to keep it, a special bit is dropped without an error.
    struct stat carried {};
    return ::fstat(descriptor, &carried) == 0 && carried.st_uid == wanted.st_uid &&
           carried.st_gid == wanted.st_gid && (carried.st_mode & 07777) == mode &&
           attributesOf(descriptor) == attributes;
}

std::optional<FileReplacement::Failure> FileReplacement::renameIntoPlace()
{
    if (::renameat(folder, written.c_str(), folder, name.c_str()) != 0) {
        return Failure{Step::WRITE, lastError()};
    }
    written.clear();
    return std::nullopt;
}

std::optional<FileReplacement::Failure> FileReplacement::writeInPlace()
{
    const int source = ::fileno(file);
    struct stat status {};
    if (::fstat(source, &status) != 0) {
        return Failure{Step::WRITE, lastError()};
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    std::vector<char> piece(COPY_PIECE);
    bool touched = false;
    for (std::uint64_t done = 0; done < size;) {
        const ssize_t read = ::pread(source, piece.data(), std::min<std::uint64_t>(piece.size(), size - done),
                                     static_cast<off_t>(done));
        if (read <= 0) {
            if (read < 0 && errno == EINTR) {
                continue;
            }
            return Failure{Step::WRITE, read < 0 ? lastError() : std::make_error_code(std::errc::io_error),
                           touched};
        }
        for (ssize_t copied = 0; copied < read;) {
            const ssize_t wrote =
                ::pwrite(existing, piece.data() + copied, static_cast<std::size_t>(read - copied),
                         static_cast<off_t>(done) + copied);
            if (wrote < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return Failure{Step::WRITE, lastError(), touched};
            }
            touched = true;
            copied += wrote;
        }
        done += static_cast<std::uint64_t>(read);
    }
    if (::ftruncate(existing, static_cast<off_t>(size)) != 0 || ::fsync(existing) != 0) {
        return Failure{Step::WRITE, lastError(), true};
    }
    return std::nullopt;
}
