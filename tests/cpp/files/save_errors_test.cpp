// A save's failure is one error whichever writer saved: the XML export and the
// download to a file both give what these give.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/save_errors.hpp"

namespace {

using Step = FileReplacement::Step;

struct CommitFailureCase {
    const char* name;
    FileReplacement::Failure failure;
    ErrorObject error;
};

std::error_code systemError(int number)
{
    return {number, std::generic_category()};
}

} // namespace

class SaveCommitError : public testing::TestWithParam<CommitFailureCase> {};

TEST_P(SaveCommitError, NamesTheStepThatFailedWithTheSystemsReason)
{
    EXPECT_EQ(saveCommitError("f.bin", GetParam().failure), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveCommitError,
    testing::Values(
        // The file a link to no file leads to, made only at the commit.
        CommitFailureCase{"open", {Step::OPEN, systemError(ENOENT)},
                          ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_OPENED>("f.bin",
                                                                                          std::strerror(ENOENT))},
        CommitFailureCase{"write", {Step::WRITE, systemError(ENOSPC)},
                          ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_WRITTEN>("f.bin",
                                                                                           std::strerror(ENOSPC))},
        CommitFailureCase{"write_in_place", {Step::WRITE, systemError(EIO), true},
                          ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_WRITTEN>(
                              "f.bin", std::string(std::strerror(EIO)) + ", the file may be left partly written")},
        CommitFailureCase{"close", {Step::CLOSE, systemError(EIO)},
                          ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_CLOSED>("f.bin",
                                                                                          std::strerror(EIO))}),
    CaseName());
