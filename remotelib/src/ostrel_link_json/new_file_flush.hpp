#pragma once

#include <cstdint>
#include <string>
#include <system_error>

// The flush of a save's new file to its disk, and the threads that run it
// where a CallInterruption may stop the save meanwhile: each flushes on a
// descriptor of its own and closes it once its flush has ended, with the new
// file of a save that gave it up; their list is this file's alone, and
// lock-free, so that a child forked meanwhile finds it whole (and drops their
// descriptors and the saves' own). Called by FileReplacement's roads, on the
// saving thread.
namespace file_saving {

// Puts the new file's first `size` bytes and its metadata on its disk, in
// one fsync where nothing can stop the save. On a thread with a
// CallInterruption the syncing runs on a thread of its own while this one
// waits, so that a slow disk (a USB stick, an SD card) holds a stop no longer
// than any wait does, however long its pieces take: the save then ends with
// its interruption at once, whatever the flush waits for, and leaves the new
// file (`name` in `folder`, open as `descriptor`) to that thread: given up, it
// ends after the piece it writes back (what the disk has not taken of it is
// dropped, not written) or once the file system answers its fsync (FUSE, whose
// daemon holds the file until then), and then closes its descriptors. The
// name goes as the save stops, but on FUSE, where its removal would wait for
// that fsync and is that thread's once it has returned. The save then finds
// `name` empty and `descriptor` -1, unless the flush had ended, where the
// descriptor, and on FUSE the name, are still the save's to close and remove.
// A disk that hangs holds that piece: the syncings after it on that file
// system wait for it to end before they begin (their stop heard), so that
// saves stopped again and again leave one such thread, not one each. Where no
// thread can be had, the check runs between the pieces.
std::error_code syncNewFile(int folder, std::string& name, int& descriptor, std::uint64_t size);

} // namespace file_saving
