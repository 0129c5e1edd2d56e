#include "save_spool.hpp"

#include <algorithm>
#include <filesystem>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "call_interruption.hpp"
#include "save_support.hpp"

using namespace file_saving;

namespace {

// The memory the spool is copied through, read and written in timed pieces.
constexpr std::size_t SPOOL_PIECE = std::size_t{1} << 20;
} // namespace

void SaveSpool::begin()
{
    stored = 0;
    open();
}

std::error_code SaveSpool::take(const char* bytes, std::size_t size, bool& startingOver)
{
    for (;;) {
        auto error = store(bytes, size);
        if (!error || plainWriteMeetsItToo(error) || spool < 0) {
            return error;
        }
        if ((error = move(startingOver))) {
            return error;
        }
    }
}

void SaveSpool::close()
{
    if (spool >= 0) {
        ::close(std::exchange(spool, -1));
    }
    keptBytes = {};
}

int SaveSpool::fileAt(Place place, bool& ofWrittenSystem) const
{
    ofWrittenSystem = false;
    if (place == Place::MEMORY_FILE) {
        return ::memfd_create("ostrel-link-save", MFD_CLOEXEC);
    }
    std::error_code error;
    const auto temporary = std::filesystem::temp_directory_path(error);
    if (error) {
        return -1;
    }
    // Readable and writable by the process alone, and never linked into a folder (O_EXCL).
    int made =
        againOnSignal([&] { return ::open(temporary.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600); });
    struct stat status {};
    if (made >= 0 && (ofFuse(made) || ::fstat(made, &status) != 0)) {
        ::close(std::exchange(made, -1));
    }
    ofWrittenSystem = made >= 0 && status.st_dev == writtenDevice();
    return made;
}

void SaveSpool::open()
{
    if (spool >= 0) {
        ::close(std::exchange(spool, -1));
    }
    keptBytes = {};
    roomLeftFor = 0;
    // A new place shows its own pace.
    pieces = TimedPieces();
    for (place = nextPlace; place != Place::PROCESS; place = placeAfter(place)) {
        // A place that cannot be looked up for want of memory is passed, as one without room.
        try {
            spool = fileAt(place, ofWrittenSystem);
        } catch (const std::bad_alloc&) {
            spool = -1;
        }
        if (spool >= 0) {
            return;
        }
    }
}

bool SaveSpool::leavesRoom(std::size_t size)
{
    if (stored + size <= roomLeftFor) {
        return true;
    }
    // Each byte spooled takes one of the room: the spool may hold what the
    // room holds once it has taken it, no more, so that a writing in place,
    // or a plain write after it (copy on write), still finds that room.
    struct statvfs system {};
    if (::fstatvfs(spool, &system) != 0) {
        return false;
    }
    const std::uint64_t room = static_cast<std::uint64_t>(system.f_bavail) * system.f_frsize;
    roomLeftFor = room >= stored ? stored + (room - stored) / 2 : 0;
    return stored + size <= roomLeftFor;
}

std::error_code SaveSpool::store(const char* bytes, std::size_t size)
{
    if (spool < 0) {
        if (CallInterruption::stopDue()) {
            return saveError(SaveError::INTERRUPTED);
        }
        try {
            keptBytes.insert(keptBytes.end(), bytes, bytes + size);
        } catch (const std::bad_alloc&) {
            return std::make_error_code(std::errc::not_enough_memory);
        }
        stored += size;
        return {};
    }
    if (ofWrittenSystem && !leavesRoom(size)) {
        return std::make_error_code(std::errc::no_space_on_device);
    }
    std::size_t written = 0;
    const auto error = writeAll(spool, bytes, size, stored, written, pieces);
    if (!error) {
        stored += size;
    }
    return error;
}

std::error_code SaveSpool::move(bool& startingOver)
{
    // Kept where the listing of the save's descriptors finds it until it is closed.
    moving = std::exchange(spool, -1);
    const int from = moving;
    const std::uint64_t held = stored;
    const auto leaving = place;
    std::error_code error;
    try {
        std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(SPOOL_PIECE, held)));
        TimedPieces movedFrom = pieces;
        for (nextPlace = placeAfter(place);; nextPlace = placeAfter(place)) {
            // Each place takes the content from its first byte, also after one that failed midway.
            stored = 0;
            open();
            while (!error && stored < held) {
                const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), held - stored));
                const ssize_t read = readAllAt(from, piece.data(), wanted, stored, movedFrom);
                if (read <= 0) {
                    // A spool gives back all it took; short, it has lost bytes: the writing starts over after it.
                    nextPlace = placeAfter(leaving);
                    startingOver = true;
                    error = read < 0 ? lastError() : std::make_error_code(std::errc::io_error);
                    break;
                }
                error = store(reinterpret_cast<const char*>(piece.data()), static_cast<std::size_t>(read));
            }
            if (!error || startingOver || plainWriteMeetsItToo(error) || place == Place::PROCESS) {
                break;
            }
            error.clear();
        }
    } catch (const std::bad_alloc&) {
        nextPlace = placeAfter(leaving);
        startingOver = true;
        error = std::make_error_code(std::errc::not_enough_memory);
    }
    ::close(std::exchange(moving, -1));
    return error;
}

