#pragma once

#include <filesystem>
#include <system_error>

#include "json_common/protocol/errorobject.hpp"
#include "ostrel_link_json/file_replacement.hpp"

// The errors of a save of a local file (FileReplacement), one code for each
// cause whichever writer saves: a file that cannot be opened, for want of its
// folder too, is FILE_COULD_NOT_BE_OPENED, one whose writing failed
// FILE_COULD_NOT_BE_WRITTEN, each with the system's reason; a save that the
// caller's stop ended is STOPPED_MANUALLY. Each writer words them as it
// always has (SaveWriter).

// Who saves.
enum class SaveWriter {
    // The XML export: "could not open the file for writing: " or "an error
    // occurred while writing the file: " before the system's reason; a failed
    // closing is a failed writing.
    EXPORT,
    // The download to a file: the system's reason alone; a failed closing is
    // FILE_COULD_NOT_BE_CLOSED.
    DOWNLOAD,
};

// Makes the folders missing above the file; the error of the file that cannot
// be opened where they cannot be made or reached, or the NONE error.
ErrorObject makeFoldersAbove(const std::filesystem::path& file, SaveWriter writer);

// The error of a save whose file could not be found or opened.
ErrorObject saveOpeningError(const std::filesystem::path& file, std::error_code error, SaveWriter writer);

// The error of a save whose commit failed; the file a link to no file leads to
// is opened, made, only then.
ErrorObject saveCommitError(const std::filesystem::path& file, const FileReplacement::Failure& failure,
                            SaveWriter writer);
