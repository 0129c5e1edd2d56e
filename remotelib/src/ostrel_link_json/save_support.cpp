/*
 * Gives a save's own errors their category, writes and reads whole buffers in pieces that `pieces`
 * times, and tells FUSE file systems apart. writeAll goes on until every byte is written, making a
 * write again after EINTR and, only where no offset is given, waiting through EAGAIN with
 * waitWritable, whose polls last no longer than the calling thread's interruption slices.
 * readAllAt stops early only at the file's end, so a count short of `size` shows the caller that
 * bytes are missing.
 */
#include "save_support.hpp"

#include <poll.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace file_saving {

namespace {

class SaveErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "save"; }
    std::string message(int error) const override
    {
        // Every value other than INTERRUPTED, NAME_LEADS_ELSEWHERE among them, gets the second
        // message.
        return static_cast<SaveError>(error) == SaveError::INTERRUPTED
                   ? "the save was interrupted"
                   : "the name no longer leads to the file written";
    }
};

// Made as the library is loaded, not on a first use, which a fork taken by
// another thread meanwhile would leave half made in the child.
constinit const SaveErrorCategory saveErrorCategory;

// Waits until the descriptor, of a FIFO or device opened with O_NONBLOCK, takes bytes again.
std::error_code waitWritable(int descriptor)
{
    std::error_code error;
    const bool waited = waitUnlessInterrupted([&](CallInterruption::Slice slice) {
        pollfd polled{descriptor, POLLOUT, 0};
        // With a slice, the poll lasts at most that many milliseconds so the interruption's check
        // runs between polls; with none, -1 blocks until the descriptor is ready.
        const int ready = ::poll(&polled, 1, slice ? static_cast<int>(slice->count()) : -1);
        if (ready < 0 && errno != EINTR) {
            error = lastError();
            // Returning true with `error` set ends the wait; an EINTR counts as not ready, so the
            // poll is made again.
            return true;
        }
        return ready > 0;
    });
    return waited ? error : saveError(SaveError::INTERRUPTED);
}

// statfs's f_type of a FUSE file system.
constexpr decltype(statfs::f_type) FUSE_MAGIC = 0x65735546;

} // namespace

bool ofFuse(int descriptor)
{
    struct statfs system {};
    // A failed fstatfs counts as FUSE too, so a file system that cannot be told is not trusted to
    // give bytes back.
    return ::fstatfs(descriptor, &system) != 0 || system.f_type == FUSE_MAGIC;
}

std::error_code saveError(SaveError error)
{
    return {static_cast<int>(error), saveErrorCategory};
}

std::error_code writeAll(int descriptor, const char* bytes, std::size_t size, std::optional<std::uint64_t> offset,
                         std::size_t& written, TimedPieces& pieces, bool interruptible)
{
    written = 0;
    while (written < size) {
        if (interruptible && CallInterruption::stopDue()) {
            return saveError(SaveError::INTERRUPTED);
        }
        const ssize_t wrote = pieces.timed(size - written, [&](std::size_t length) {
            return offset ? ::pwrite(descriptor, bytes + written, length, static_cast<off_t>(*offset + written))
                          : ::write(descriptor, bytes + written, length);
        });
        if (wrote >= 0) {
            written += static_cast<std::size_t>(wrote);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        // With an offset, an EAGAIN is returned as an error rather than waited out.
        if (errno != EAGAIN || offset) {
            return lastError();
        }
        if (const auto error = waitWritable(descriptor)) {
            return error;
        }
    }
    return {};
}

ssize_t readAllAt(int descriptor, std::uint8_t* bytes, std::size_t size, std::uint64_t offset, TimedPieces& pieces)
{
    std::size_t read = 0;
    while (read < size) {
        const ssize_t came = againOnSignal([&] {
            return pieces.timed(size - read, [&](std::size_t length) {
                return ::pread(descriptor, bytes + read, length, static_cast<off_t>(offset + read));
            });
        });
        if (came < 0) {
            return -1;
        }
        // End of file: for example, 1 MiB asked with 300 bytes left returns 300.
        if (came == 0) {
            break;
        }
        read += static_cast<std::size_t>(came);
    }
    return static_cast<ssize_t>(read);
}

} // namespace file_saving
