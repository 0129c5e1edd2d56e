/*
 * Turns failures of a local file save into error objects, making any missing folders first.
 * Interruptions become STOPPED_MANUALLY, and other failures are worded for the export or the
 * download writer.
 */
#include "save_errors.hpp"

#include <string>
#include <string_view>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/mev/filereading.hpp"

namespace {

// What a writer says before the system's reason.
std::string_view openingWords(SaveWriter writer)
{
    return writer == SaveWriter::EXPORT ? "could not open the file for writing: " : "";
}

std::string_view writingWords(SaveWriter writer)
{
    return writer == SaveWriter::EXPORT ? "an error occurred while writing the file: " : "";
}

} // namespace

ErrorObject makeFoldersAbove(const std::filesystem::path& file, SaveWriter writer)
{
    // A folder's name ("new/") takes none made for it, as a plain open('wb') of it makes none.
    if (const auto error = FileReplacement::notAFileName(file)) {
        return saveOpeningError(file, error, writer);
    }
    const auto parent = file.parent_path();
    if (parent.empty()) {
        return ErrorObject{};
    }
    std::error_code error;
    // When exists cannot reach the parent, error is set and no folders are made, so that error
    // becomes the opening error.
    if (!std::filesystem::exists(parent, error) && !error) {
        std::filesystem::create_directories(parent, error);
    }
    return error ? saveOpeningError(file, error, writer) : ErrorObject{};
}

ErrorObject saveOpeningError(const std::filesystem::path& file, std::error_code error, SaveWriter writer)
{
    if (FileReplacement::isInterruption(error)) {
        return ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>();
    }
    return ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_OPENED>(
        pathText(file), std::string(openingWords(writer)) + systemReason(error));
}

ErrorObject saveCommitError(const std::filesystem::path& file, const FileReplacement::Failure& failure,
                            SaveWriter writer)
{
    // An interruption at any step, or a failure at open, goes to saveOpeningError, which yields
    // STOPPED_MANUALLY or FILE_COULD_NOT_BE_OPENED.
    if (FileReplacement::isInterruption(failure.error) || failure.step == FileReplacement::Step::OPEN) {
        return saveOpeningError(file, failure.error, writer);
    }
    const std::string reason = systemReason(failure.error);
    // Only the download reports a failed close on its own; for the export it falls through to
    // FILE_COULD_NOT_BE_WRITTEN.
    if (failure.step == FileReplacement::Step::CLOSE && writer == SaveWriter::DOWNLOAD) {
        return ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_CLOSED>(pathText(file), reason);
    }
    // The partly-written note follows the reason only when the failure says part of the file was
    // written.
    return ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_WRITTEN>(
        pathText(file), std::string(writingWords(writer)) + reason +
                            std::string(failure.partlyWritten ? FileReplacement::PARTLY_WRITTEN : ""));
}
