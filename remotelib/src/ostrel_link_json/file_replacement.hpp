#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

// Writes a local file so that a failure before the whole new content is ready
// leaves what was there. The bytes go into a new file in the target's folder,
// created readable and writable by its owner alone, which takes the target's
// place (rename) once it is complete and on disk, but only where it can carry
// everything the target's users see: the target has no other hard link, the new
// file takes its owner and group, its mode with the special bits, its access ACL
// and its other extended attributes, and the folder lets the process rename it
// there. Otherwise the existing file is written in place, from the new file or,
// where none can be made in the folder (one the process may not write), from a
// copy in memory, once the whole new content is ready: only a failure of that
// writing can leave the file partly written, and its Failure says so. A new
// target is made beside and renamed into place, with the mode of any new file.
//
// A file the process may not write is not replaced (the error an open for
// writing gives, EACCES say). When the target is a symbolic link, the file it
// points to is written and the link stays as it is. A target that exists but is
// neither a regular file nor a directory (a device, a FIFO) has no content to
// keep and is written in place at once. Names are taken relative to the
// folder, so that any path the process can open for writing can be saved. A
// save killed midway may leave its new file, hidden (".name.xxxxxxxx"), beside
// the target.
//
// Every library writer of a local file goes through this class: the XML export
// and the download of a resource to a file.
//
// Thread safety: an object belongs to one thread. Two objects with the same
// target each write a file of their own; the one committed last stays.
class FileReplacement {
public:
    // Where the writing failed: the new content could not be set up (OPEN), its
    // bytes did not all reach the disk or could not be put in place (WRITE), or
    // its closing failed (CLOSE).
    enum class Step { OPEN, WRITE, CLOSE };
    struct Failure {
        Step step;
        std::error_code error;
        // The existing file was being written in place and may hold part of the new content.
        bool partlyWritten = false;
    };

    // What a writer adds to the reason of a failure that may have left the file partly written.
    static constexpr std::string_view PARTLY_WRITTEN = ", the file may be left partly written";

    explicit FileReplacement(std::filesystem::path target);
    // Removes the new file unless commit() put it in place.
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Makes the new file, or the copy in memory; the error when neither can be made.
    std::error_code open();
    // Where to write, once open() succeeded.
    std::FILE* stream() const noexcept { return file; }
    // Flushes the new content and puts it in place of the target.
    std::optional<Failure> commit();

private:
    enum class Plan {
        // A device or FIFO, written straight.
        DIRECT,
        // No file was there: a new file beside, renamed into place.
        NEW_FILE,
        // A new file beside, renamed into place if it can carry the target's state, else copied in place.
        REPLACE,
        // A copy in memory, copied in place.
        IN_MEMORY,
    };

    // Makes the new file in the folder with the mode (less the umask); sets `written`.
    std::error_code createNewFile(mode_t mode);
    std::error_code openStream(int descriptor);
    // Gives the new file the target's owner, group, extended attributes and
    // mode; false when it cannot carry them all.
    bool carryTargetsState();
    // Puts the new file in place of the target.
    std::optional<Failure> renameIntoPlace();
    // Copies the whole new content over the existing file and cuts it to that length.
    std::optional<Failure> writeInPlace();

    std::filesystem::path target;
    Plan plan = Plan::DIRECT;
    // The folder of the file written (where the target's links end), as a descriptor.
    int folder = -1;
    // The name of the file written in that folder.
    std::string name;
    // The existing regular file, open for writing; -1 for a new target.
    int existing = -1;
    // The new file's name in the folder; empty when there is none or once committed.
    std::string written;
    // The new content: the new file, its copy in memory, or the device or FIFO.
    std::FILE* file = nullptr;
};
