// A save's failure is one error for each cause, worded by the writer that
// saved: the XML export says what failed before the system's reason and takes
// a failed closing for a failed writing; the download to a file gives the
// system's reason alone, and a failed closing as such.
#include <gtest/gtest.h>

#include "support/named_case.hpp"
#include "support/temporary_directory.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/save_errors.hpp"

namespace {

using Step = FileReplacement::Step;

std::error_code systemError(int number)
{
    return {number, std::generic_category()};
}

// The error of a commit that failed at `step` for the system's error `number`.
std::function<ErrorObject(const std::filesystem::path&, SaveWriter)> committed(Step step, int number,
                                                                               bool partlyWritten = false)
{
    return [=](const std::filesystem::path&, SaveWriter writer) {
        return saveCommitError("f.bin", {step, systemError(number), partlyWritten}, writer);
    };
}

ErrorObject notOpened(const std::string& reason)
{
    return ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_OPENED>("f.bin", reason);
}

ErrorObject notWritten(const std::string& reason)
{
    return ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_WRITTEN>("f.bin", reason);
}

// What the export says before the system's reason.
const std::string OPENING = "could not open the file for writing: ";
const std::string WRITING = "an error occurred while writing the file: ";
const std::string PARTLY = ", the file may be left partly written";

std::string reason(int number)
{
    return std::strerror(number);
}

} // namespace

// What failed, and the error that each writer gives for it.
struct SaveFailureCase {
    const char* name;
    std::function<ErrorObject(const std::filesystem::path& folder, SaveWriter writer)> failed;
    ErrorObject exported;
    ErrorObject downloaded;
};

class SaveFailure : public testing::TestWithParam<SaveFailureCase> {};

TEST_P(SaveFailure, IsWordedByTheWriterWithTheSystemsReason)
{
    const TemporaryDirectory directory;
    EXPECT_EQ(GetParam().failed(directory.path, SaveWriter::EXPORT), GetParam().exported);
    EXPECT_EQ(GetParam().failed(directory.path, SaveWriter::DOWNLOAD), GetParam().downloaded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveFailure,
    testing::Values(
        SaveFailureCase{"folder_below_a_file",
                        [](const std::filesystem::path& folder, SaveWriter writer) {
                            std::ofstream(folder / "plain").put('x');
                            ErrorObject error = makeFoldersAbove(folder / "plain" / "sub" / "f.bin", writer);
                            // Named here without the temporary folder, which differs between the calls.
                            error.message_parameters[0] = std::string("f.bin");
                            return error;
                        },
                        notOpened(OPENING + reason(ENOTDIR)), notOpened(reason(ENOTDIR))},
        SaveFailureCase{"opening",
                        [](const std::filesystem::path&, SaveWriter writer) {
                            return saveOpeningError("f.bin", systemError(EACCES), writer);
                        },
                        notOpened(OPENING + reason(EACCES)), notOpened(reason(EACCES))},
        // The file a link to no file leads to, made only at the commit.
        SaveFailureCase{"opening_at_the_commit", committed(Step::OPEN, ENOENT), notOpened(OPENING + reason(ENOENT)),
                        notOpened(reason(ENOENT))},
        SaveFailureCase{"writing", committed(Step::WRITE, ENOSPC), notWritten(WRITING + reason(ENOSPC)),
                        notWritten(reason(ENOSPC))},
        SaveFailureCase{"writing_in_place", committed(Step::WRITE, EIO, true),
                        notWritten(WRITING + reason(EIO) + PARTLY), notWritten(reason(EIO) + PARTLY)},
        SaveFailureCase{"closing", committed(Step::CLOSE, EIO), notWritten(WRITING + reason(EIO)),
                        ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_CLOSED>("f.bin", reason(EIO))}),
    CaseName());

// A path that names a folder, not a file ("new/"), fails as a plain
// open('wb') of it fails, and gets no folder made for it.
TEST(FoldersAbove, AreMadeForNoPathThatNamesAFolder)
{
    for (const char* name : {"new/", "more/new/"}) {
        SCOPED_TRACE(name);
        const TemporaryDirectory directory;
        const ErrorObject error = makeFoldersAbove(directory.path / name, SaveWriter::DOWNLOAD);
        EXPECT_EQ(error.code, ErrorCodeEnum::FILE_COULD_NOT_BE_OPENED);
        EXPECT_TRUE(std::filesystem::is_empty(directory.path));
    }
}
