#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <sys/types.h>

#include "call_interruption.hpp"
#include "timed_pieces.hpp"

// What the local file writer's mechanisms (the roads of FileReplacement, its
// spool, the flush of its new file) share: the system's errors, a save's own
// errors, the waits that the calling thread's CallInterruption ends, and the
// writing of all of a piece. Functions without state, for any thread.
namespace file_saving {

inline std::error_code lastError()
{
    return {errno, std::generic_category()};
}

// Makes the system call again while a signal interrupts it, so that a handler
// that raises nothing lets the save go on.
template <class Call>
auto againOnSignal(Call&& call)
{
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) {
            return result;
        }
    }
}

// Why a save fails that is not the system's: its name, a link, no longer
// leads to the file it wrote (the content would be nowhere the name leads), or
// the calling thread's interruption ended one of its waits.
enum class SaveError { NAME_LEADS_ELSEWHERE = 1, INTERRUPTED };

std::error_code saveError(SaveError error);

// A failure that a plain open('wb'), write and close of the same bytes would
// meet as well: the caller's stop, or a file-size limit the content is beyond.
// Any other failure of a road that keeps the old file sends the save down the
// plain write's road (a full server disk comes through sshfs as EIO, a full
// overlay layer as ENOSPC at the open that copies the old file up).
inline bool plainWriteMeetsItToo(std::error_code error)
{
    return error == saveError(SaveError::INTERRUPTED) || error == std::errc::file_too_large;
}

// Waits until `ready(slice)` says that what is waited for has come; each call
// waits at most its slice, or, given none, as long as it likes. On a thread
// with a CallInterruption the slices are no longer than its POLL_INTERVAL;
// false when its check said stop, before or as it came.
template <class Ready>
bool waitUnlessInterrupted(Ready&& ready)
{
    return !CallInterruption::awaitOrGiveUp([&](CallInterruption::Slice slice) {
        if (slice) {
            return ready(slice);
        }
        while (!ready(slice)) {
        }
        return true;
    });
}

// Tries what the system cannot wait for with a wake-up of its own, with pauses
// between the tries that grow from 1 ms to the interruption's POLL_INTERVAL.
class Retries {
public:
    // Tries until `attempt` says done, for as long as the slice (given none,
    // until then); whether it did.
    template <class Attempt>
    bool within(CallInterruption::Slice slice, Attempt&& attempt)
    {
        using Clock = std::chrono::steady_clock;
        const auto end = slice ? Clock::now() + *slice : Clock::time_point::max();
        while (!attempt()) {
            const auto now = Clock::now();
            if (now >= end) {
                return false;
            }
            pause(end - now);
        }
        return true;
    }

    // Waits the next pause, or `most` where that is shorter.
    void pause(std::chrono::steady_clock::duration most = std::chrono::steady_clock::duration::max())
    {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(next, most));
        next = std::min(next * 2, CallInterruption::POLL_INTERVAL);
    }

private:
    std::chrono::milliseconds next{1};
};


// Writes all the bytes, at the offset or, given none, where the descriptor is
// (waiting while a FIFO or device cannot take them), in pieces sized by the
// file's `pieces`; how many were written goes to `written`. Where it is
// `interruptible`, an interruption due ends it before its next piece, also
// where the file takes every write at once.
std::error_code writeAll(int descriptor, const char* bytes, std::size_t size, std::optional<std::uint64_t> offset,
                         std::size_t& written, TimedPieces& pieces, bool interruptible = true);

// Reads up to `size` bytes at the offset, in pieces sized by the file's
// `pieces`, until they have come or the file ends, making a read that a signal
// interrupts again; how many came, or -1 on an error (errno).
ssize_t readAllAt(int descriptor, std::uint8_t* bytes, std::size_t size, std::uint64_t offset, TimedPieces& pieces);

// Whether the descriptor's file is of a FUSE file system (or of one that
// cannot be told): its driver need not give back what it was given (fusefat
// gives back short), and its daemon holds the file (its inode lock, which a
// removal needs) until it answers the file's fsync.
bool ofFuse(int descriptor);

} // namespace file_saving
