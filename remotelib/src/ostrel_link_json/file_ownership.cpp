#include "file_ownership.hpp"

#include <charconv>
#include <string>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "save_support.hpp"

namespace file_saving {

namespace {

// A number the system gives in a file of /proc/sys; none where it cannot be read.
std::optional<int> systemSetting(const char* path)
{
    const int descriptor = againOnSignal([&] { return ::open(path, O_RDONLY | O_CLOEXEC); });
    if (descriptor < 0) {
        return std::nullopt;
    }
    char text[16] = {};
    const ssize_t length = againOnSignal([&] { return ::read(descriptor, text, sizeof text); });
    ::close(descriptor);
    int value = 0;
    if (length <= 0 || std::from_chars(text, text + length, value).ec != std::errc{}) {
        return std::nullopt;
    }
    return value;
}

// An attribute list that the file system cannot give: it keeps none.
bool noAttributes(int error)
{
    return error == ENOTSUP || error == EOPNOTSUPP;
}

// The extended attributes of an open file (its access ACL among them) by name;
// none when they cannot all be read. A descriptor that only finds its file
// (O_PATH) reads them through its link in /proc, which leads to that very
// file; any other through itself, which needs no /proc (a chroot).
std::optional<std::map<std::string, std::string>> attributesOf(int descriptor)
{
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0) {
        return std::nullopt;
    }
    const bool findsOnly = (flags & O_PATH) != 0;
    const std::string link = fmt::format("/proc/self/fd/{}", descriptor);
    const auto list = [&](char* names, std::size_t size) {
        return findsOnly ? ::listxattr(link.c_str(), names, size) : ::flistxattr(descriptor, names, size);
    };
    const auto get = [&](const char* name, void* value, std::size_t size) {
        return findsOnly ? ::getxattr(link.c_str(), name, value, size) : ::fgetxattr(descriptor, name, value, size);
    };
    const ssize_t listed = againOnSignal([&] { return list(nullptr, 0); });
    if (listed < 0) {
        if (noAttributes(errno)) {
            return std::map<std::string, std::string>{};
        }
        return std::nullopt;
    }
    std::string names(static_cast<std::size_t>(listed), '\0');
    const ssize_t size = againOnSignal([&] { return list(names.data(), names.size()); });
    if (size < 0) {
        return std::nullopt;
    }
    std::map<std::string, std::string> attributes;
    for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
        std::string name(names.c_str() + at);
        at += name.size() + 1;
        const ssize_t length = againOnSignal([&] { return get(name.c_str(), nullptr, 0); });
        if (length < 0) {
            return std::nullopt;
        }
        std::string value(static_cast<std::size_t>(length), '\0');
        const ssize_t read = againOnSignal([&] { return get(name.c_str(), value.data(), value.size()); });
        if (read < 0) {
            return std::nullopt;
        }
        value.resize(static_cast<std::size_t>(read));
        attributes.emplace(std::move(name), std::move(value));
    }
    return attributes;
}

} // namespace

uid_t fileSystemUser()
{
    const int descriptor = againOnSignal([] { return ::open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC); });
    if (descriptor < 0) {
        return ::geteuid();
    }
    std::string status(4096, '\0');
    const ssize_t length = againOnSignal([&] { return ::read(descriptor, status.data(), status.size()); });
    ::close(descriptor);
    status.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    // "Uid:" with the real, effective, saved and file-system users.
    const auto line = status.find("\nUid:");
    if (line == std::string::npos) {
        return ::geteuid();
    }
    const char* at = status.data() + line + 5;
    const char* end = status.data() + status.size();
    uid_t user = 0;
    for (int field = 0; field < 4; ++field) {
        while (at < end && (*at == '\t' || *at == ' ')) {
            ++at;
        }
        const auto read = std::from_chars(at, end, user);
        if (read.ec != std::errc{}) {
            return ::geteuid();
        }
        at = read.ptr;
    }
    return user;
}

bool refusedInStickyFolder(const struct stat& folder, const struct stat& file, uid_t opener, int protection)
{
    const bool regularOrFifo = S_ISREG(file.st_mode) || S_ISFIFO(file.st_mode);
    if ((folder.st_mode & S_ISVTX) == 0 || (regularOrFifo && protection == 0) || file.st_uid == folder.st_uid ||
        file.st_uid == opener) {
        return false;
    }
    return (folder.st_mode & S_IWOTH) != 0 || ((folder.st_mode & S_IWGRP) != 0 && regularOrFifo && protection >= 2);
}

std::optional<bool> refusedAsAnothersFile(int folder, const struct stat& file, std::optional<int>& protectedRegular)
{
    // The process's own file, which nothing refuses, needs no look at the folder.
    if (file.st_uid == ::geteuid()) {
        return false;
    }
    struct stat folderStatus {};
    if (::fstat(folder, &folderStatus) != 0) {
        return std::nullopt;
    }
    // The file-system user and the setting are read only where they may
    // refuse; the setting 2 refuses the most.
    if (!refusedInStickyFolder(folderStatus, file, ::geteuid(), 2)) {
        return false;
    }
    const uid_t opener = fileSystemUser();
    if (!refusedInStickyFolder(folderStatus, file, opener, 2)) {
        return false;
    }
    if (!protectedRegular) {
        protectedRegular = systemSetting("/proc/sys/fs/protected_regular");
    }
    if (!protectedRegular) {
        return std::nullopt;
    }
    return refusedInStickyFolder(folderStatus, file, opener, *protectedRegular);
}

bool aSavesOwnFile(const struct stat& status, std::optional<uid_t> newFileOwner)
{
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1) {
        return false;
    }
    // Or owned as a file the process made in the folder was, once learnt (no
    // file is made here, where the folder may be append-only): a mount that
    // shows every file under one owner (bindfs --force-user, sshfs mounted for
    // another user) shows the process's own files so, and cannot show another's apart.
    return status.st_uid == ::geteuid() || (newFileOwner && *newFileOwner == status.st_uid) ||
           status.st_uid == fileSystemUser();
}

std::optional<FileState> stateOf(int descriptor, std::error_code& error)
{
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        error = lastError();
        return std::nullopt;
    }
    auto attributes = attributesOf(descriptor);
    if (!attributes) {
        error = lastError();
        return std::nullopt;
    }
    return FileState{status.st_uid, status.st_gid, static_cast<mode_t>(status.st_mode & 07777), std::move(*attributes)};
}

std::error_code giveState(int to, const FileState& wanted)
{
    struct stat own {};
    if (::fstat(to, &own) != 0) {
        return lastError();
    }
    // Owner and group first: a change of owner clears the special mode bits and file capabilities.
    if ((own.st_uid != wanted.owner || own.st_gid != wanted.group) &&
        againOnSignal([&] { return ::fchown(to, wanted.owner, wanted.group); }) != 0) {
        return lastError();
    }
    const auto ownAttributes = attributesOf(to);
    if (!ownAttributes) {
        return lastError();
    }
    // One the new file got by itself (a default ACL of the folder) that the other has not.
    for (const auto& [attribute, value] : *ownAttributes) {
        if (!wanted.attributes.contains(attribute) &&
            againOnSignal([&] { return ::fremovexattr(to, attribute.c_str()); }) != 0) {
            return lastError();
        }
    }
    for (const auto& [attribute, value] : wanted.attributes) {
        if (againOnSignal([&] { return ::fsetxattr(to, attribute.c_str(), value.data(), value.size(), 0); }) != 0) {
            return lastError();
        }
    }
    if (againOnSignal([&] { return ::fchmod(to, wanted.mode); }) != 0) {
        return lastError();
    }
    // Without the right to keep it, a special bit is dropped without an error.
    struct stat carried {};
    if (::fstat(to, &carried) != 0) {
        return lastError();
    }
    if (carried.st_uid != wanted.owner || carried.st_gid != wanted.group || (carried.st_mode & 07777) != wanted.mode ||
        attributesOf(to) != wanted.attributes) {
        return std::make_error_code(std::errc::operation_not_permitted);
    }
    return {};
}

std::error_code carryState(int from, int to)
{
    std::error_code error;
    const auto state = stateOf(from, error);
    return state ? giveState(to, *state) : error;
}

} // namespace file_saving
