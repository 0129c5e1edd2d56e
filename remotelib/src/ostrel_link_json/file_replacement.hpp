#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

// Writes a local file so that a failure of any kind leaves what was there: the
// bytes go into a new file in the target's folder, which takes the target's
// place (rename) only once it is complete and on disk; until then, and when the
// writing is given up, the new file is removed. A replaced file keeps its
// permission bits, and a file the process may not write is not replaced (the
// error an open for writing gives, EACCES say). When the target is a symbolic
// link, the file it points to is replaced and the link stays as it is. A
// target that exists but is neither a regular file nor a directory (a device,
// a FIFO) has no content to keep and is written in place.
//
// Every library writer of a local file goes through this class: the XML export
// and the download of a resource to a file.
//
// Thread safety: an object belongs to one thread. Two objects with the same
// target each write a file of their own; the one committed last stays.
class FileReplacement {
public:
    // Where the writing failed: the new file could not be made (OPEN), its bytes
    // did not all reach the disk or it could not be put in place (WRITE), or its
    // closing failed (CLOSE).
    enum class Step { OPEN, WRITE, CLOSE };
    struct Failure {
        Step step;
        std::error_code error;
    };

    explicit FileReplacement(std::filesystem::path target);
    // Removes the new file unless commit() put it in place.
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Makes the new file; the error when it cannot be made.
    std::error_code open();
    // Where to write, once open() succeeded.
    std::FILE* stream() const noexcept { return file; }
    // Flushes the new file to disk, closes it and puts it in place of the target.
    std::optional<Failure> commit();

private:
    std::filesystem::path target;
    // The file that takes the target's place: the target, or the file its links end at.
    std::filesystem::path destination;
    // The new file beside the destination; empty when written in place or once committed.
    std::filesystem::path written;
    std::FILE* file = nullptr;
};
