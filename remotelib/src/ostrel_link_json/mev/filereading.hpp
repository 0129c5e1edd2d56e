#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "json_common/protocol/errorobject.hpp"

// Reading the dataset and snapshot files, and naming them in error objects.

// A path as message text: its bytes, made valid UTF-8.
std::string pathText(const std::filesystem::path& path);

// Whether a path holds a NUL character: the system's calls take a path only up
// to it, so that they would reach another file than the one named.
bool pathHoldsNul(const std::filesystem::path& path);

// FILE_COULD_NOT_BE_OPENED naming a path that holds a NUL character.
ErrorObject pathHoldingNulError(const std::filesystem::path& path);

// What the library opens a file for.
enum class FileAccess {
    READ,
    WRITE,
};

// The system's text for an error of its numbers (generic or system category),
// or an error's own message, as message text.
std::string systemReason(std::error_code error);

// The error of a file that could not be opened, by the system's error number:
// the one mapping for every file the library opens, as a plain open() tells
// it. A name that leads to nothing (ENOENT) is FILE_NOT_FOUND for a file to
// read; anything else, and every failure for a file to write, is
// FILE_COULD_NOT_BE_OPENED with the system's text for the number ("Permission
// denied", "Is a directory", "Not a directory").
ErrorObject fileOpeningError(const std::filesystem::path& path, int errorNumber, FileAccess access);
// The same for an error code of the system's numbers (generic or system
// category); one of any other category names its own message.
ErrorObject fileOpeningError(const std::filesystem::path& path, std::error_code error, FileAccess access);

// At most `limit` bytes from the start of the file, read as a plain open()
// and read() read it: a FIFO, a pipe's name (/dev/fd/N, /dev/stdin) or a
// device too, waiting for a FIFO's writer and for what a pipe carries, through
// the signals that come meanwhile; the size of a regular file only tells the
// memory to take. Or the error of its opening (fileOpeningError; a folder is
// EISDIR), FILE_IS_EMPTY where nothing came,
// FILE_COULD_NOT_BE_OPENED for a path holding NUL (before anything is asked of
// the system), FILE_COULD_NOT_BE_READ (a read error) naming the path,
// OUT_OF_MEMORY when the bytes do not fit into memory, or
// STOPPED_MANUALLY once the calling thread's interruption said stop between two
// pieces read (work_checkpoints.hpp).
std::expected<std::string, ErrorObject> readFileHead(const std::filesystem::path& path, std::size_t limit);

// How a block's bounds are spelled in a file, as its first bytes tell: the
// opening and the closing, and the bytes of a code unit, at whose bounds alone
// they count (2 for a text in UTF-16), as does a NUL, which is a unit of zeros.
struct BlockMarks {
    std::string opening;
    std::string closing;
    std::size_t unit = 1;
};
// Its marks, from the first bytes of a file (at most the `limit` of
// readFileBlock); an error ends the reading with it.
using BlockMarksOf = std::function<std::expected<BlockMarks, ErrorObject>(std::string_view head)>;

// A block of the file: the bytes from the first opening that begins in the
// file's first `limit` bytes through the end of the first closing after it,
// however far on, and the bytes `before` it from the file's start. `opened` is
// false when those bytes hold no opening; `block` is empty when the file ends
// before the closing, or a NUL beyond the first `limit` bytes does, where a
// parser's text ends. Beyond the first `limit` bytes the file is looked
// through a piece of 1 MiB at a time, and only the block is kept (of a pipe,
// which cannot be read again, the block as it comes); the errors of
// readFileHead, and those of `marksOf`.
struct FileBlock {
    bool opened = false;
    std::optional<std::string> block;
    std::string before;
};
std::expected<FileBlock, ErrorObject> readFileBlock(const std::filesystem::path& path, std::size_t limit,
                                                    const BlockMarksOf& marksOf);

// The whole file, read in pieces sized by the pace it shows (timed_pieces.hpp),
// so that a slow share's read is stopped as soon as a local disk's; the errors of readFileHead.
std::expected<std::string, ErrorObject> readWholeFile(const std::filesystem::path& path);
