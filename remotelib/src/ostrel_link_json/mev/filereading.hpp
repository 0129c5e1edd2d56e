#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "json_common/protocol/errorobject.hpp"

// Reading the dataset and snapshot files, and naming them in error objects.

// A path as message text: its bytes, made valid UTF-8.
std::string pathText(const std::filesystem::path& path);

// Whether a path holds a NUL character: the system's calls take a path only up
// to it, so that they would reach another file than the one named.
bool pathHoldsNul(const std::filesystem::path& path);

// FILE_COULD_NOT_BE_OPENED naming a path that holds a NUL character.
ErrorObject pathHoldingNulError(const std::filesystem::path& path);

// At most `limit` bytes from the start of the file, or FILE_NOT_FOUND (size
// not determinable), FILE_IS_EMPTY, FILE_COULD_NOT_BE_OPENED (also for a path
// holding NUL, before anything is asked of the system) or
// FILE_COULD_NOT_BE_READ (hard error or short read) naming the path, or
// OUT_OF_MEMORY when the bytes do not fit into memory.
std::expected<std::string, ErrorObject> readFileHead(const std::filesystem::path& path, std::size_t limit);

// The whole file, read in pieces of at most 1 GiB; the errors of readFileHead.
std::expected<std::string, ErrorObject> readWholeFile(const std::filesystem::path& path);
