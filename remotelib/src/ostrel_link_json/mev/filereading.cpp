#include "filereading.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/outofmemory.hpp"
#include "json_common/protocol/utf8text.hpp"

std::string pathText(const std::filesystem::path& path)
{
    return validUtf8Text(path.native());
}

bool pathHoldsNul(const std::filesystem::path& path)
{
    return path.native().find('\0') != std::string::npos;
}

ErrorObject pathHoldingNulError(const std::filesystem::path& path)
{
    return ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_OPENED>(pathText(path),
                                                                            "the path holds a NUL character");
}

namespace {

constexpr std::size_t READ_PIECE = 1'073'741'824;

std::expected<std::string, ErrorObject> readFile(const std::filesystem::path& path, std::optional<std::size_t> limit)
{
    if (pathHoldsNul(path)) {
        return std::unexpected(pathHoldingNulError(path));
    }
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::FILE_NOT_FOUND>(pathText(path)));
    }
    if (size == 0) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::FILE_IS_EMPTY>(pathText(path)));
    }
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_OPENED>(
            pathText(path), "could not open the file for reading"));
    }
    const std::uintmax_t wanted = limit ? std::min<std::uintmax_t>(*limit, size) : size;
    std::string bytes(wanted, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t piece = std::min(READ_PIECE, bytes.size() - done);
        const std::size_t read = std::fread(bytes.data() + done, 1, piece, file.get());
        done += read;
        if (read < piece) {
            break;
        }
    }
    if (std::ferror(file.get()) != 0 || done < bytes.size()) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_READ>(
            pathText(path), "an error occurred while reading the file"));
    }
    return bytes;
}

} // namespace

std::expected<std::string, ErrorObject> readFileHead(const std::filesystem::path& path, std::size_t limit)
{
    return outOfMemoryAsError([&] { return readFile(path, limit); });
}

std::expected<std::string, ErrorObject> readWholeFile(const std::filesystem::path& path)
{
    return outOfMemoryAsError([&] { return readFile(path, std::nullopt); });
}
