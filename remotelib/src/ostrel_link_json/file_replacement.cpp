#include "file_replacement.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "call_interruption.hpp"
#include "file_ownership.hpp"
#include "new_file_flush.hpp"
#include "save_support.hpp"

using namespace file_saving;

namespace {

// Of the target's name in the new file's, so that the new name stays within NAME_MAX.
constexpr std::size_t NAME_PART_LIMIT = 200;
// Tries of random names before a folder full of them is given up.
constexpr int NAME_TRIES = 100;
// The memory the spool is copied through, read and written in timed pieces.
constexpr std::size_t COPY_PIECE = std::size_t{1} << 20;

// A file that a rename took from the name between two looks, which a FUSE
// file system (sshfs, bindfs) may then call stale or gone.
bool takenByARename(int reason)
{
    return reason == ESTALE || reason == ENOENT;
}

// A name that the file system refuses as such (not in its encoding, too long), where another may be taken.
bool nameRefused(std::error_code error)
{
    return error == std::errc::illegal_byte_sequence || error == std::errc::filename_too_long ||
           error == std::errc::invalid_argument;
}

// What refuses a plain open for writing as well as the new file beside: the save fails at once.
bool refusedAsPlainWrite(std::error_code error)
{
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
           error == std::errc::read_only_file_system;
}

// The first bytes of a UTF-8 name, at most `limit`, not cutting a character.
std::string_view leadingCharacters(std::string_view name, std::size_t limit)
{
    if (name.size() <= limit) {
        return name;
    }
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
        --end;
    }
    return name.substr(0, end);
}

// Whether the folder takes new names but lets none be renamed or removed
// (append-only), where a new file beside would stay beside.
bool appendOnly(int folder)
{
    const int opened = againOnSignal([&] { return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (opened < 0) {
        return false;
    }
    int flags = 0;
    const bool append = ::ioctl(opened, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
    ::close(opened);
    return append;
}

// What the system tells of a regular file found (statx) that decides its road
// before the content is written: a file mounted over its name (a container's
// single-file volume: the rename of a new file over it is refused), or one
// marked append-only or immutable, which no open that empties it reaches.
struct Pinned {
    bool mountedOver = false;
    bool appendOnlyOrImmutable = false;
};

Pinned pinnedFile(int found)
{
    struct statx status {};
    if (::statx(found, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &status) != 0) {
        return {};
    }
    const auto marked = [&](std::uint64_t attribute) {
        return (status.stx_attributes_mask & attribute) != 0 && (status.stx_attributes & attribute) != 0;
    };
    return {marked(STATX_ATTR_MOUNT_ROOT), marked(STATX_ATTR_APPEND) || marked(STATX_ATTR_IMMUTABLE)};
}

// A failed open for writing that kept the old bytes, where one that truncates
// copies none: an overlay copying the old file up into a layer without room,
// or interrupted by a signal as it copies, which an open made again would
// begin anew, without end where signals come faster than the copy ends.
bool keptBytesFailedTheOpen(std::error_code error)
{
    return error == std::errc::interrupted || error == std::errc::no_space_on_device ||
           error == std::error_code(EDQUOT, std::generic_category()) || error == std::errc::io_error;
}

// Runs `body` with the save's own stop, where it has one, asked at its waits
// besides the thread's interruption.
template <class Body>
auto stoppedAlsoBy(const std::function<bool()>& stop, Body&& body)
{
    if (!stop) {
        return body();
    }
    const CallInterruption stops(stop, nullptr, CallInterruption::Outer::ASKED);
    return body();
}

// The lock of the whole file, of the type (F_WRLCK, F_UNLCK), as F_OFD_SETLK takes it.
struct flock wholeFile(short type)
{
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    return whole;
}

} // namespace

FileReplacement::FileReplacement(std::filesystem::path target) : target(std::move(target)) {}

FileReplacement::~FileReplacement()
{
    // The new file goes, unless a commit put it in place.
    finish(std::nullopt);
    if (folder >= 0) {
        ::close(std::exchange(folder, -1));
    }
}

bool FileReplacement::isInterruption(std::error_code error)
{
    return error == saveError(SaveError::INTERRUPTED);
}

std::error_code FileReplacement::notAFileName(const std::filesystem::path& path)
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

std::error_code FileReplacement::open()
{
    if (const auto error = notAFileName(target)) {
        return error;
    }
    const auto parent = target.parent_path();
    folder = ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return lastError();
    }
    name = target.filename().native();
    const bool noNewFileBeside = appendOnly(folder);
    atSeam(Seam::FOLDER_OPENED);

    // Nothing is made where the name leads until the new content is complete:
    // a name that holds nothing gets the new file then, and the file that a
    // link to no file leads to is made through it then.
    // What the name leads to, once found.
    struct stat status {};
    Retries retries;
    for (int attempt = 0;; ++attempt) {
        std::error_code error;
        const auto before = heldAtName(error);
        if (error) {
            return error;
        }
        atSeam(Seam::NAME_PROBED);
        if (!before) {
            if (!noNewFileBeside) {
                plan = Plan::BESIDE;
                // Learnt before the new file is made, so that it needs no inode
                // more than the new file: the last free one is enough.
                bool takesState = false;
                auto refused = learnNewFileState();
                if (!refused) {
                    refused = probeNewFile(0600, *newFileState, takesState);
                }
                if (!refused && takesState) {
                    refused = openHiddenStore(0600);
                }
                if ((!refused && takesState) || refusedAsPlainWrite(refused)) {
                    return refused;
                }
                removeHidden();
            }
            // No new file can be had beside: the file is made at the name as a
            // plain open makes it, once the new content is complete.
            plan = Plan::MADE_AT_NAME;
            return {};
        }
        const auto refused = findTarget(status);
        if (refused != std::errc::no_such_file_or_directory) {
            if (refused) {
                return refused;
            }
            break;
        }
        const auto now = heldAtName(error);
        if (error) {
            return error;
        }
        if (now && S_ISLNK(now->st_mode)) {
            plan = Plan::MADE_THROUGH_LINK;
            recorded = identityOf(*now);
            throughLink = true;
            return {};
        }
        // What the name held is gone, or another file came: looked at anew.
        if (attempt == NAME_TRIES) {
            return refused;
        }
        retries.pause();
    }
    atSeam(Seam::TARGET_OPENED);
    if (!S_ISREG(status.st_mode)) {
        plan = Plan::DIRECT;
        return {};
    }
    // A file that a plain open('wb') cannot empty fails the save at once, as that open fails.
    const auto pinned = pinnedFile(opened);
    if (pinned.appendOnlyOrImmutable) {
        return std::make_error_code(std::errc::operation_not_permitted);
    }
    if (const auto error = writeBlocking()) {
        return error;
    }
    openedIdentity = identityOf(status);
    std::error_code error;
    const auto after = heldAtName(error);
    if (error) {
        return error;
    }
    atSeam(Seam::NAME_RECORDED);
    throughLink = after && identityOf(*after) != openedIdentity && S_ISLNK(after->st_mode) && leadsToOpened();
    // Where the name changed while the file was opened, nothing there now is taken for it.
    recorded = throughLink ? identityOf(*after) : openedIdentity;
    // The file at the name itself meets here the system's protection of files
    // that others own in sticky folders, as a plain open of it would (through
    // a link, the open for writing meets it): no new file beside takes its
    // owner where that open is refused, nor where the setting cannot be read,
    // where the open for writing decides.
    const auto refused =
        throughLink ? std::optional<bool>(false) : refusedAsAnothersFile(folder, status, protectedRegular);
    if (refused.value_or(false)) {
        return std::make_error_code(std::errc::permission_denied);
    }
    if (!throughLink && status.st_nlink == 1 && !noNewFileBeside && refused.has_value() && !pinned.mountedOver) {
        plan = Plan::BESIDE;
        // The new file is the owner's alone, and no more than the target is,
        // until it is complete; it gets the target's mode only then.
        const mode_t mode = status.st_mode & 0600;
        bool takesState = false;
        if (const auto state = stateOf(opened, error)) {
            error = probeNewFile(mode, *state, takesState);
        }
        if (!error && takesState && !(error = openHiddenStore(mode))) {
            return error;
        }
        removeHidden();
    }
    // The file's other links, or the link that leads to it, would not see a new
    // file beside it, nor would the mount over the name; or none can be made.
    plan = Plan::IN_PLACE;
    return {};
}

std::error_code FileReplacement::openTarget(bool create, bool interruptionEnds)
{
    // The open for writing of any program, but one that truncates nothing and
    // does not wait for a FIFO's reader. That open fails at once with
    // EWOULDBLOCK only where another process holds a lease of the file, whose
    // breaking it has begun: it is made again until the lease is gone, each
    // time without waiting, so that what the name holds by then is opened as
    // the first open would have opened it. Each try first finds what the name
    // leads to without opening it, so that a file gone meanwhile (removed as
    // its lease was broken) is not made anew by the open.
    constexpr int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    std::error_code error;
    int changes = 0;
    // What the name holds changed between two looks: the next try looks anew.
    const auto lookAnew = [&] {
        if (++changes > NAME_TRIES) {
            error = std::make_error_code(std::errc::resource_unavailable_try_again);
            return true;
        }
        return false;
    };
    const auto attempt = [&] {
        const int found = lookedAt = ::openat(folder, name.c_str(), O_PATH | O_CLOEXEC);
        if (found < 0) {
            if (errno != ENOENT || !create) {
                error = lastError();
                return true;
            }
            // The file a link to no file leads to, made as a plain open makes it.
            opened = ::openat(folder, name.c_str(), flags | O_CREAT, 0666);
            if (opened >= 0) {
                madeOpened = true;
                return true;
            }
            if (errno == EWOULDBLOCK || errno == EINTR) {
                return false;
            }
            error = lastError();
            return true;
        }
        struct stat foundStatus {};
        const bool known = ::fstat(found, &foundStatus) == 0;
        const int unknownReason = errno;
        // Opened as a plain open for writing (O_CREAT) opens it, so that the
        // system's protections of files in sticky folders (fs.protected_regular,
        // fs.protected_fifos) refuse what they refuse any program; with no mode,
        // so that a file it makes, should the name have lost its file meanwhile,
        // shows it.
        const int descriptor = ::openat(folder, name.c_str(), flags | O_CREAT, 0);
        const int reason = errno;
        ::close(std::exchange(lookedAt, -1));
        if (descriptor < 0) {
            if (reason == EWOULDBLOCK || (reason == EINTR && !interruptionEnds)) {
                return false;
            }
            if (takenByARename(reason)) {
                return lookAnew();
            }
            error = {reason, std::generic_category()};
            return true;
        }
        struct stat status {};
        if (::fstat(descriptor, &status) != 0) {
            const int lost = errno;
            ::close(descriptor);
            if (takenByARename(lost)) {
                return lookAnew();
            }
            error = {lost, std::generic_category()};
            return true;
        }
        if (!known && !takenByARename(unknownReason)) {
            ::close(descriptor);
            error = {unknownReason, std::generic_category()};
            return true;
        }
        if (known && identityOf(status) == identityOf(foundStatus)) {
            opened = descriptor;
            return true;
        }
        // The name changed between the two: a file of no mode and no byte is
        // the open's own, which goes; what it now holds is looked at anew.
        if (S_ISREG(status.st_mode) && (status.st_mode & 07777) == 0 && status.st_size == 0 &&
            status.st_nlink == 1) {
            removeMade(descriptor);
        }
        ::close(descriptor);
        return lookAnew();
    };
    Retries retries;
    const bool waited = waitUnlessInterrupted(
        [&](CallInterruption::Slice slice) { return retries.within(slice, attempt); });
    return waited ? error : saveError(SaveError::INTERRUPTED);
}

std::error_code FileReplacement::findTarget(struct stat& status)
{
    // A regular file is opened for writing only once the new content is
    // ready, where it is written in place: an open that keeps its bytes makes
    // an overlay (a container's root, a live system) copy the whole old file
    // into its upper layer, which a new file beside it never needs.
    const int found = againOnSignal([&] { return ::openat(folder, name.c_str(), O_PATH | O_CLOEXEC); });
    std::error_code refused;
    if (found < 0 || ::fstat(found, &status) != 0) {
        refused = lastError();
    } else if (!S_ISREG(status.st_mode)) {
        ::close(found);
        // A FIFO, device or folder is opened now, as a plain open opens it.
        refused = openTarget(false);
        return refused || ::fstat(opened, &status) == 0 ? refused : lastError();
    } else if (::faccessat(found, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) {
        // A plain open could write it, as the system decides for this process.
        opened = found;
        foundOnly = true;
        return {};
    } else {
        refused = lastError();
    }
    if (found >= 0) {
        ::close(found);
    }
    // A file that a rename took from the name between two looks, which a FUSE
    // file system may call stale (sshfs) or no longer know (ntfs-3g): the name
    // is looked at again.
    return refused == std::error_code(ESTALE, std::generic_category())
               ? std::make_error_code(std::errc::no_such_file_or_directory)
               : refused;
}

std::error_code FileReplacement::writeBlocking() const
{
    const int flags = ::fcntl(opened, F_GETFL);
    if (flags < 0 || (!foundOnly && (flags & O_NONBLOCK) != 0 && ::fcntl(opened, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
        return lastError();
    }
    return {};
}

FileReplacement::Locked FileReplacement::openFoundForWriting()
{
    const int found = foundKept = std::exchange(opened, -1);
    foundOnly = false;
    auto refused = openTarget(false, true);
    if (!refused) {
        struct stat status {};
        if (::fstat(opened, &status) == 0 && identityOf(status) == openedIdentity) {
            ::close(std::exchange(foundKept, -1));
            const auto error = writeBlocking();
            return {error ? std::optional<Failure>(Failure{Step::WRITE, error}) : std::nullopt};
        }
        refused = saveError(SaveError::NAME_LEADS_ELSEWHERE);
        ::close(std::exchange(opened, -1));
    }
    opened = found;
    foundKept = -1;
    foundOnly = true;
    // A signal that interrupted the open may be the caller's stop, which the
    // check is asked about now, before anything is emptied.
    if (keptBytesFailedTheOpen(refused) && CallInterruption::stopRequested()) {
        refused = saveError(SaveError::INTERRUPTED);
    }
    if (isInterruption(refused)) {
        return {Failure{Step::OPEN, refused}};
    }
    // The name no longer leads to the file found: whatever is at the name now
    // gets the new file, unless it is still the link the file was found
    // through. The file found, renamed away, is another name's: never emptied.
    if (const auto moved = movedFromName()) {
        return *moved;
    }
    if (keptBytesFailedTheOpen(refused) && (!throughLink || leadsToOpened())) {
        // The file found, opened again through its descriptor and truncated,
        // as a plain open truncates it: nothing is copied, nor begun anew.
        // Without /proc (a chroot), through its name, as a plain open opens
        // it, but through no link put at the name since.
        constexpr int truncating = O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC;
        int truncated =
            againOnSignal([&] { return ::open(fmt::format("/proc/self/fd/{}", found).c_str(), truncating); });
        if (truncated < 0 && errno == ENOENT) {
            truncated = againOnSignal(
                [&] { return ::openat(folder, name.c_str(), truncating | (throughLink ? 0 : O_NOFOLLOW)); });
        }
        if (truncated < 0) {
            return {errno == ELOOP ? Failure{Step::WRITE, saveError(SaveError::NAME_LEADS_ELSEWHERE)}
                                   : Failure{Step::OPEN, lastError()}};
        }
        struct stat status {};
        if (::fstat(truncated, &status) != 0 || identityOf(status) != openedIdentity) {
            ::close(truncated);
            return {Failure{Step::WRITE, saveError(SaveError::NAME_LEADS_ELSEWHERE)}};
        }
        ::close(std::exchange(opened, truncated));
        foundOnly = false;
        emptied = true;
        return {};
    }
    if (refused == std::errc::no_such_file_or_directory || refused == saveError(SaveError::NAME_LEADS_ELSEWHERE) ||
        keptBytesFailedTheOpen(refused)) {
        return {Failure{Step::WRITE, saveError(SaveError::NAME_LEADS_ELSEWHERE)}};
    }
    return {Failure{Step::OPEN, refused}};
}

bool FileReplacement::removeMade(int descriptor) const
{
    struct stat made {};
    if (::fstat(descriptor, &made) != 0) {
        return false;
    }
    struct stat atName {};
    if (::fstatat(folder, name.c_str(), &atName, AT_SYMLINK_NOFOLLOW) == 0 && identityOf(atName) == identityOf(made)) {
        return ::unlinkat(folder, name.c_str(), 0) == 0;
    }
    // Made where a link led: found where the system says it is.
    std::error_code error;
    const auto path = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", descriptor), error);
    if (error || !path.has_parent_path()) {
        return false;
    }
    const int parent = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        return false;
    }
    const auto leaf = path.filename();
    struct stat there {};
    const bool removed = ::fstatat(parent, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                         identityOf(there) == identityOf(made) && ::unlinkat(parent, leaf.c_str(), 0) == 0;
    ::close(parent);
    return removed;
}

std::optional<struct stat> FileReplacement::heldAtName(std::error_code& error) const
{
    struct stat status {};
    if (againOnSignal([&] { return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW); }) == 0) {
        return status;
    }
    if (errno != ENOENT) {
        error = lastError();
    }
    return std::nullopt;
}

std::optional<FileReplacement::Locked> FileReplacement::movedFromName() const
{
    std::error_code error;
    const auto now = heldAtName(error);
    if (error) {
        return Locked{Failure{Step::WRITE, error}};
    }
    if (!now || identityOf(*now) != recorded) {
        return Locked{.anew = now.has_value()};
    }
    return std::nullopt;
}

bool FileReplacement::leadsToOpened() const
{
    const int followed = ::openat(folder, name.c_str(), O_PATH | O_CLOEXEC);
    if (followed < 0) {
        return false;
    }
    struct stat status {};
    const bool leads = ::fstat(followed, &status) == 0 && identityOf(status) == openedIdentity;
    ::close(followed);
    return leads;
}

int FileReplacement::createHidden(mode_t mode, std::string& made, std::error_code& error) const
{
    std::random_device random;
    // After the target's name, unless the file system refuses the name made so.
    bool afterTarget = true;
    for (int attempt = 0; attempt < NAME_TRIES; ++attempt) {
        // Hidden, and random so that writers of the same target do not meet.
        std::string newName = afterTarget
                                  ? fmt::format(".{}.{:08x}", leadingCharacters(name, NAME_PART_LIMIT), random())
                                  : fmt::format(".save.{:08x}", random());
        // Readable too, for the copy in place should it not take the target's place.
        const int descriptor = againOnSignal([&] {
            return ::openat(folder, newName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
        });
        if (descriptor >= 0) {
            made = std::move(newName);
            return descriptor;
        }
        if (errno == EEXIST) {
            continue;
        }
        error = lastError();
        if (!afterTarget || !nameRefused(error)) {
            return -1;
        }
        afterTarget = false;
        error.clear();
    }
    error = std::make_error_code(std::errc::file_exists);
    return -1;
}

std::error_code FileReplacement::openHiddenStore(mode_t mode)
{
    std::error_code error;
    store = createHidden(mode, hidden, error);
    return error;
}

dev_t FileReplacement::writtenDevice() const
{
    if (opened >= 0) {
        return openedIdentity.device;
    }
    // A file made at the name, or where a link to no file leads, whose folder
    // is looked for through the folder of the name.
    int into = folder;
    if (plan == Plan::MADE_THROUGH_LINK) {
        char leads[PATH_MAX];
        const ssize_t length = ::readlinkat(folder, name.c_str(), leads, sizeof leads);
        const std::string_view link(leads, length > 0 ? static_cast<std::size_t>(length) : 0);
        // A link cut to the buffer's size leads nowhere known.
        const auto parent =
            link.size() < sizeof leads ? std::filesystem::path(link).parent_path() : std::filesystem::path();
        if (!parent.empty()) {
            into = ::openat(folder, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
    }
    struct stat status {};
    const bool known = into >= 0 && ::fstat(into, &status) == 0;
    if (into >= 0 && into != folder) {
        ::close(into);
    }
    return known ? status.st_dev : (::fstat(folder, &status) == 0 ? status.st_dev : 0);
}

std::error_code FileReplacement::beginWriting()
{
    stored = 0;
    streamError.clear();
    startingOver = false;
    if (plan != Plan::BESIDE && plan != Plan::DIRECT) {
        spool.begin();
    }
    file = ::fopencookie(this, "w", {nullptr, &FileReplacement::writeStreamed, nullptr, nullptr});
    return file != nullptr ? std::error_code{} : lastError();
}

ssize_t FileReplacement::writeStreamed(void* replacement, const char* bytes, std::size_t size)
{
    auto& self = *static_cast<FileReplacement*>(replacement);
    if (!self.streamError) {
        self.streamError = stoppedAlsoBy(self.ownStop, [&] { return self.storeStreamed(bytes, size); });
    }
    // A short count is the stream's error.
    return self.streamError ? 0 : static_cast<ssize_t>(size);
}

std::error_code FileReplacement::write(std::span<const std::uint8_t> bytes)
{
    if (file == nullptr) {
        return std::make_error_code(std::errc::operation_not_permitted);
    }
    // After what the stream holds, so that the two ways keep the content's order.
    if (std::fflush(file) != 0 && !streamError) {
        streamError = std::make_error_code(std::errc::io_error);
    }
    if (!streamError && !bytes.empty()) {
        streamError = stoppedAlsoBy(
            ownStop, [&] { return storeStreamed(reinterpret_cast<const char*>(bytes.data()), bytes.size()); });
    }
    return streamError;
}

std::error_code FileReplacement::storeStreamed(const char* bytes, std::size_t size)
{
    std::size_t written = 0;
    if (plan == Plan::DIRECT) {
        return writeAll(opened, bytes, size, std::nullopt, written, targetPieces);
    }
    if (plan != Plan::BESIDE) {
        return spool.take(bytes, size, startingOver);
    }
    const auto error = writeAll(store, bytes, size, stored, written, targetPieces);
    if (!error) {
        stored += size;
    } else if (!plainWriteMeetsItToo(error)) {
        startOverWithoutNewFile();
    }
    return error;
}

void FileReplacement::startOverWithoutNewFile()
{
    // Its room goes back to the file system before the content is written again.
    removeHidden();
    plan = opened < 0 ? Plan::MADE_AT_NAME : Plan::IN_PLACE;
    startingOver = true;
}

void FileReplacement::removeHidden()
{
    if (!hidden.empty()) {
        againOnSignal([&] { return ::unlinkat(folder, hidden.c_str(), 0); });
        hidden.clear();
    }
    if (store >= 0) {
        ::close(std::exchange(store, -1));
    }
}

std::optional<FileReplacement::Failure> FileReplacement::commit(const Writer& writer)
{
    return finish(writeAndPlace(writer));
}

std::optional<FileReplacement::Failure> FileReplacement::writeAndPlace(const Writer& writer)
{
    // Each start over leaves a place for good (the new file beside, a spool's
    // place), so that the writings are at most as many as the places.
    for (;;) {
        if (const auto error = beginWriting()) {
            return Failure{Step::WRITE, error};
        }
        const bool made = writer();
        auto failure = endWriting();
        if (startingOver) {
            continue;
        }
        if (failure) {
            return failure;
        }
        if (!made) {
            return Failure{Step::CONTENT, {}};
        }
        failure = stoppedAlsoBy(ownStop, [&] { return placeContent(); });
        if (!startingOver) {
            return failure;
        }
    }
}

std::optional<FileReplacement::Failure> FileReplacement::endWriting()
{
    const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
    std::error_code error = streamError;
    if (!flushed && !error) {
        error = std::make_error_code(std::errc::io_error);
    }
    // Nothing more is taken, by the closing neither.
    streamError = std::make_error_code(std::errc::operation_canceled);
    std::fclose(std::exchange(file, nullptr));
    return error ? std::optional<Failure>(Failure{Step::WRITE, error}) : std::nullopt;
}

std::optional<FileReplacement::Failure> FileReplacement::placeContent()
{
    if (plan == Plan::BESIDE) {
        // The new file holds the content: it goes onto its disk. One that
        // cannot be synced (a server's full disk that sshfs gives as EIO) is
        // given up for the road that follows.
        if (const auto error = syncNewFile(folder, hidden, store, stored)) {
            if (plainWriteMeetsItToo(error)) {
                return Failure{Step::WRITE, error};
            }
            startOverWithoutNewFile();
            return std::nullopt;
        }
    }
    return place();
}

std::optional<FileReplacement::Failure> FileReplacement::place()
{
    if (plan == Plan::DIRECT) {
        // The content went straight in.
        return std::nullopt;
    }
    atSeam(Seam::CONTENT_READY);
    if (plan == Plan::MADE_AT_NAME) {
        return writeAtName();
    }
    std::error_code error;
    const auto held = heldAtName(error);
    if (error) {
        return Failure{Step::WRITE, error};
    }
    atSeam(Seam::NAME_CHECKED);
    // The end of a writing under the lock, or of a name found to hold another
    // file: its failure, or a new file put at the name.
    const auto carriedOn = [this](const Locked& ended) { return ended.anew ? placeAnew(*ended.anew) : ended.failure; };
    if ((plan == Plan::BESIDE && opened < 0) || !held || identityOf(*held) != recorded) {
        return placeAnew(held.has_value());
    }
    if (plan == Plan::BESIDE) {
        // A link made meanwhile would not see a new file.
        // A rename refused (a sticky folder that lets the process make a file
        // but not replace another's) leaves the writing in place.
        struct stat status {};
        if (::fstat(opened, &status) == 0 && status.st_nlink == 1 && !carryState(opened, store) &&
            againOnSignal([&] { return ::renameat(folder, hidden.c_str(), folder, name.c_str()); }) == 0) {
            hidden.clear();
            return std::nullopt;
        }
        // The file found is written in place, from the content written again
        // into a spool; the name, looked at anew then, may have changed.
        startOverWithoutNewFile();
        return std::nullopt;
    }
    bool regular = true;
    if (plan == Plan::MADE_THROUGH_LINK) {
        if (auto failure = openAtName(regular)) {
            return failure;
        }
        if (!regular) {
            // Not a file: what was put at the name, or where the link leads,
            // meanwhile, which is replaced or left, never written.
            if (const auto moved = movedFromName()) {
                return carriedOn(*moved);
            }
            return Failure{Step::WRITE, saveError(SaveError::NAME_LEADS_ELSEWHERE)};
        }
    }
    return carriedOn(writeOpenedInPlace());
}

std::optional<FileReplacement::Failure> FileReplacement::openAtName(bool& regular)
{
    if (const auto refused = openTarget(true)) {
        return Failure{Step::OPEN, refused};
    }
    atSeam(Seam::TARGET_OPENED);
    struct stat status {};
    if (::fstat(opened, &status) != 0) {
        return Failure{Step::WRITE, lastError()};
    }
    openedIdentity = identityOf(status);
    regular = S_ISREG(status.st_mode);
    const auto error = regular ? writeBlocking() : std::error_code{};
    return error ? std::optional<Failure>(Failure{Step::WRITE, error}) : std::nullopt;
}

FileReplacement::Locked FileReplacement::writeOpenedInPlace()
{
    if (foundOnly) {
        Locked reached = openFoundForWriting();
        if (reached.failure || reached.anew) {
            return reached;
        }
    }
    // Written in place from here, under the file's lock; the name may have
    // changed while another save held it.
    if (const auto refused = lockOpened()) {
        return {Failure{Step::WRITE, refused, emptied}};
    }
    atSeam(Seam::LOCKED);
    // Nothing runs the interruption's check while the lock is held.
    Locked written = writeLocked();
    if (written.failure && emptied) {
        written.failure->partlyWritten = true;
    }
    if (removeMadeOpened(true) && written.failure) {
        written.failure->partlyWritten = false;
    }
    // Let go of by the save itself, not with the last descriptor of the file
    // opened: a child forked meanwhile shares that descriptor's file description.
    unlockOpened();
    return written;
}

std::optional<FileReplacement::Failure> FileReplacement::writeAtName()
{
    // Each try makes the file where the name holds nothing, or writes another
    // save's file there; a name that changes meanwhile is looked at anew.
    for (int attempt = 0; attempt < NAME_TRIES; ++attempt) {
        if (opened >= 0) {
            // What the name held before is gone from it.
            ::close(std::exchange(opened, -1));
            foundOnly = false;
        }
        // Made only where the name still holds nothing, so that nothing put
        // there meanwhile (a link, another user's file) is taken for the file made.
        const int made = againOnSignal([&] {
            return ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        });
        struct stat status {};
        if (made >= 0) {
            plan = Plan::MADE_AT_NAME;
            opened = made;
            madeOpened = true;
            atSeam(Seam::TARGET_OPENED);
            if (::fstat(opened, &status) != 0) {
                return Failure{Step::WRITE, lastError()};
            }
            openedIdentity = identityOf(status);
            // A file made that another process took from the name is made anew, as a file found there is.
            const Locked written = writeFileAtName();
            if (!written.anew) {
                return written.failure;
            }
            continue;
        }
        if (errno != EEXIST) {
            return Failure{Step::OPEN, lastError()};
        }
        // What the name holds, kept by its descriptor so that its number is
        // not another file's by the time it is opened again. Another save's
        // file of this user (several processes saving one name on fusefat)
        // is written as a file found at the name is; anything else is left.
        const int found = ::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (found < 0) {
            if (!takenByARename(errno)) {
                return Failure{Step::WRITE, lastError()};
            }
            continue;
        }
        opened = found;
        const auto newFileOwner = newFileState ? std::optional(newFileState->owner) : std::nullopt;
        if (::fstat(found, &status) != 0 || !aSavesOwnFile(status, newFileOwner)) {
            return Failure{Step::WRITE, saveError(SaveError::NAME_LEADS_ELSEWHERE)};
        }
        plan = Plan::IN_PLACE;
        foundOnly = true;
        openedIdentity = identityOf(status);
        const Locked written = writeFileAtName();
        if (!written.anew) {
            return written.failure;
        }
    }
    return Failure{Step::WRITE, saveError(SaveError::NAME_LEADS_ELSEWHERE)};
}

FileReplacement::Locked FileReplacement::writeFileAtName()
{
    throughLink = false;
    recorded = openedIdentity;
    return writeOpenedInPlace();
}

FileReplacement::Locked FileReplacement::writeLocked()
{
    struct stat status {};
    // A file made through a link that another save has written since is that save's.
    if (madeOpened && (::fstat(opened, &status) != 0 || status.st_size != 0)) {
        madeOpened = false;
    }
    if (auto moved = movedFromName()) {
        return std::move(*moved);
    }
    if (throughLink) {
        if (!leadsToOpened()) {
            if (auto moved = movedFromName()) {
                return std::move(*moved);
            }
            return {Failure{Step::WRITE, saveError(SaveError::NAME_LEADS_ELSEWHERE)}};
        }
        atSeam(Seam::LINK_FOLLOWED);
    }
    auto failure = writeContentInto(opened, Into::FILE_IN_PLACE);
    if (failure && !plainWriteMeetsItToo(failure->error)) {
        // The plain write's road: the file emptied and written again, as
        // open('wb') empties it. A file system that keeps the old content's
        // room while it is overwritten (copy on write) gets it back first.
        if (againOnSignal([&] { return ::ftruncate(opened, 0); }) == 0) {
            failure = writeContentInto(opened, Into::FILE_IN_PLACE);
        }
        if (failure) {
            failure->partlyWritten = true;
        }
    }
    if (failure) {
        return {std::move(failure)};
    }
    atSeam(Seam::WRITTEN_IN_PLACE);
    // The file written is the target only while the name still leads to it.
    if (auto moved = movedFromName()) {
        return std::move(*moved);
    }
    if (throughLink && !leadsToOpened()) {
        return {Failure{Step::WRITE, saveError(SaveError::NAME_LEADS_ELSEWHERE)}};
    }
    // The file made holds the new content where the name leads: it stays.
    madeOpened = false;
    return {};
}

std::error_code FileReplacement::lockOpened()
{
    // An open file description lock, so that the saves of one process's
    // threads are kept apart as those of two processes are.
    struct flock whole = wholeFile(F_WRLCK);
    std::error_code error;
    if (!CallInterruption::active()) {
        while (::fcntl(opened, F_OFD_SETLKW, &whole) != 0) {
            if (errno != EINTR) {
                error = lastError();
                break;
            }
        }
    } else {
        // The check runs before each try, never once the lock is taken: a
        // signal handler it runs may save this very file, and would wait for
        // the lock that its own thread holds.
        Retries retries;
        for (;;) {
            if (CallInterruption::stopDue()) {
                return saveError(SaveError::INTERRUPTED);
            }
            if (::fcntl(opened, F_OFD_SETLK, &whole) == 0) {
                break;
            }
            if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
                error = lastError();
                break;
            }
            retries.pause();
        }
    }
    // A file system without locks: nothing to keep apart there.
    if (error == std::errc::no_lock_available || error == std::errc::operation_not_supported) {
        return {};
    }
    locked = !error;
    return error;
}

bool FileReplacement::removeMadeOpened(bool lockTaken)
{
    if (!std::exchange(madeOpened, false)) {
        return false;
    }
    // Removed while the save holds the lock, so that no other save writes the
    // file meanwhile. One that the save has not locked (it gave up before) is
    // another save's once that save holds the lock or has written it.
    if (!lockTaken && !locked) {
        struct flock whole = wholeFile(F_WRLCK);
        if (::fcntl(opened, F_OFD_SETLK, &whole) == 0) {
            locked = true;
        } else if (errno != ENOLCK && errno != EOPNOTSUPP) {
            return false;
        }
        struct stat status {};
        if (::fstat(opened, &status) != 0 || status.st_size != 0) {
            return false;
        }
    }
    return removeMade(opened);
}

void FileReplacement::unlockOpened()
{
    if (!std::exchange(locked, false)) {
        return;
    }
    struct flock whole = wholeFile(F_UNLCK);
    // Nothing to wait for; were it to fail, the lock would go with the description.
    ::fcntl(opened, F_OFD_SETLK, &whole);
}

std::optional<FileReplacement::Failure> FileReplacement::placeAnew(bool occupied)
{
    // The new file that holds the content, or one made now (madeAnew) for content that is to be copied in place.
    int descriptor = plan == Plan::BESIDE ? store : -1;
    std::optional<Failure> failure;
    if (descriptor < 0) {
        std::error_code error = learnNewFileState();
        if (!error) {
            descriptor = madeAnew = createHidden(0600, hidden, error);
        }
        failure = error ? std::optional<Failure>(Failure{Step::WRITE, error})
                        : writeContentInto(madeAnew, Into::NEW_FILE);
    }
    // What was put at the name meanwhile (another save's file, a link) is replaced, never written.
    const bool keepsTargetsState =
        !failure && occupied && plan == Plan::BESIDE && opened >= 0 && !carryState(opened, descriptor);
    // It takes its state before the name, so that whoever opens it there
    // finds it as it stays; a save that cannot give it leaves the name as it was.
    if (!failure && !keepsTargetsState) {
        std::error_code error = learnNewFileState();
        if (!error) {
            error = giveState(descriptor, *newFileState);
        }
        if (error) {
            failure = Failure{Step::WRITE, error};
        }
    }
    if (!failure && againOnSignal([&] { return ::renameat(folder, hidden.c_str(), folder, name.c_str()); }) != 0) {
        failure = Failure{Step::WRITE, lastError()};
    }
    if (!failure) {
        hidden.clear();
    }
    if (madeAnew >= 0) {
        ::close(std::exchange(madeAnew, -1));
    }
    // Where the new file cannot take the name (a file system that cannot give
    // it the state or the name), the last road: a file made at a name that
    // holds nothing, or another save's file put there written in place.
    if (failure && !plainWriteMeetsItToo(failure->error)) {
        // The content comes from the spool, never from the new file, whose bytes
        // a file system need not give back whole (fusefat) nor keep once removed:
        // where the new file held it alone, it is written again.
        if (plan == Plan::BESIDE) {
            startOverWithoutNewFile();
            plan = Plan::MADE_AT_NAME;
            return std::nullopt;
        }
        removeHidden();
        return writeAtName();
    }
    return failure;
}

std::optional<FileReplacement::Failure> FileReplacement::finish(std::optional<Failure> failure)
{
    if (file != nullptr) {
        // A writer that threw: what the stream holds goes nowhere.
        streamError = std::make_error_code(std::errc::operation_canceled);
        std::fclose(std::exchange(file, nullptr));
    }
    spool.close();
    // A new file copied in place, or one that could not be put there, goes now.
    removeHidden();
    if (removeMadeOpened(false) && failure) {
        failure->partlyWritten = false;
    }
    unlockOpened();
    if (failure) {
        return failure;
    }
    // What the writing of a device or FIFO reports at its closing is the closing's failure.
    if (opened >= 0 && ::close(std::exchange(opened, -1)) != 0) {
        return Failure{Step::CLOSE, lastError()};
    }
    return std::nullopt;
}

std::optional<FileReplacement::Failure> FileReplacement::writeContentInto(int& descriptor, Into into)
{
    const bool inPlace = into == Into::FILE_IN_PLACE;
    std::uint64_t done = 0;
    const auto writePiece = [&](std::span<const std::uint8_t> piece) -> std::optional<Failure> {
        std::size_t written = 0;
        // A file written in place is written to its end once begun, so that an
        // interruption never leaves it partly written: its writes wait for the
        // disk alone.
        if (const auto error = writeAll(descriptor, reinterpret_cast<const char*>(piece.data()), piece.size(), done,
                                        written, targetPieces, !inPlace)) {
            return Failure{Step::WRITE, error, inPlace && done + written > 0};
        }
        done += piece.size();
        return std::nullopt;
    };
    if (spool.descriptor() < 0) {
        if (auto failure = writePiece(spool.kept())) {
            return failure;
        }
    } else {
        // Read a piece at a time, so that the copy takes no more memory, nor
        // address space (a process under ulimit -v saves what a plain write saves).
        const std::uint64_t stored = spool.size();
        std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(COPY_PIECE, stored)));
        while (done < stored) {
            const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), stored - done));
            const ssize_t read = readAllAt(spool.descriptor(), piece.data(), wanted, done, spool.timedPieces());
            if (read <= 0) {
                // A spool gives back all it took; short, it has lost bytes.
                return Failure{Step::WRITE, read < 0 ? lastError() : std::make_error_code(std::errc::io_error),
                               inPlace && done > 0};
            }
            if (auto failure = writePiece({piece.data(), static_cast<std::size_t>(read)})) {
                return failure;
            }
        }
    }
    // Cut to its length only where it is longer: some file systems (fusefat) cannot cut a file.
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 ||
        (static_cast<std::uint64_t>(status.st_size) != done &&
         againOnSignal([&] { return ::ftruncate(descriptor, static_cast<off_t>(done)); }) != 0)) {
        return Failure{Step::WRITE, lastError(), inPlace};
    }
    // A file written in place is synced to its end; a new file beside as the interruption lets it.
    if (inPlace) {
        if (againOnSignal([&] { return ::fsync(descriptor); }) != 0) {
            return Failure{Step::WRITE, lastError(), true};
        }
    } else if (const auto error = syncNewFile(folder, hidden, descriptor, done)) {
        return Failure{Step::WRITE, error};
    }
    return std::nullopt;
}

std::error_code FileReplacement::withEmptyFile(mode_t mode, const std::function<void(int)>& use) const
{
    std::error_code error;
    std::string madeName;
    int made = emptyMade =
        againOnSignal([&] { return ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); });
    if (made < 0) {
        made = emptyMade = createHidden(mode, madeName, error);
        if (made < 0) {
            return error;
        }
    }
    // Gone however `use` ends: read while it has its name, as a file system
    // that knows files by their names (gocryptfs) no longer knows a removed one.
    struct Made {
        const FileReplacement& replacement;
        const std::string& name;
        ~Made()
        {
            if (!name.empty()) {
                againOnSignal([&] { return ::unlinkat(replacement.folder, name.c_str(), 0); });
            }
            ::close(std::exchange(replacement.emptyMade, -1));
        }
    } const gone{*this, madeName};
    use(made);
    return {};
}

std::error_code FileReplacement::learnNewFileState()
{
    if (newFileState) {
        return {};
    }
    // A file made in the folder now, as a plain open makes one.
    std::error_code error;
    const auto refused = withEmptyFile(0666, [&](int made) { newFileState = stateOf(made, error); });
    return refused ? refused : error;
}

std::error_code FileReplacement::probeNewFile(mode_t mode, const FileState& wanted, bool& takesState) const
{
    std::error_code refused;
    const auto error = withEmptyFile(mode, [&](int made) { refused = giveState(made, wanted); });
    takesState = !error && !refused;
    return error;
}
