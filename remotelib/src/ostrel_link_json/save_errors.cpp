#include "save_errors.hpp"

#include <string>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/systemtext.hpp"
#include "ostrel_link_json/mev/filereading.hpp"

ErrorObject makeFoldersAbove(const std::filesystem::path& file)
{
    const auto parent = file.parent_path();
    if (parent.empty()) {
        return ErrorObject{};
    }
    std::error_code error;
    if (!std::filesystem::exists(parent, error) && !error) {
        std::filesystem::create_directories(parent, error);
    }
    return error ? saveOpeningError(file, error) : ErrorObject{};
}

ErrorObject saveOpeningError(const std::filesystem::path& file, std::error_code error)
{
    if (FileReplacement::isInterruption(error)) {
        return ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>();
    }
    return fileOpeningError(file, error, FileAccess::WRITE);
}

ErrorObject saveCommitError(const std::filesystem::path& file, const FileReplacement::Failure& failure)
{
    if (FileReplacement::isInterruption(failure.error) || failure.step == FileReplacement::Step::OPEN) {
        return saveOpeningError(file, failure.error);
    }
    const std::string reason = localeText(failure.error.message());
    if (failure.step == FileReplacement::Step::CLOSE) {
        return ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_CLOSED>(pathText(file), reason);
    }
    return ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_WRITTEN>(
        pathText(file), reason + std::string(failure.partlyWritten ? FileReplacement::PARTLY_WRITTEN : ""));
}
