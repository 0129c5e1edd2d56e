#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ostrel_link_json/file_replacement.hpp"
#include "support/temporary_directory.hpp"

namespace fs = std::filesystem;

namespace {

using ::PrintTo;

std::string fileText(const fs::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& file, std::string_view text, fs::perms mode = fs::perms(0644))
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    fs::permissions(file, mode);
}

fs::perms modeOf(const fs::path& file)
{
    return fs::status(file).permissions();
}

// Everything below a folder, links not followed, as paths relative to it.
std::set<fs::path> contentsOf(const fs::path& folder, const fs::path& below = {})
{
    std::set<fs::path> contents;
    for (const auto& entry : fs::directory_iterator(folder / below)) {
        const auto name = below / entry.path().filename();
        contents.insert(name);
        if (fs::is_directory(fs::symlink_status(entry.path()))) {
            contents.merge(contentsOf(folder, name));
        }
    }
    return contents;
}

// The mode a new file gets: 0666 less the umask.
fs::perms newFileMode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return fs::perms(0666 & ~mask);
}

std::string described(const std::optional<FileReplacement::Failure>& failure)
{
    return failure ? "step " + std::to_string(static_cast<int>(failure->step)) + ": " + failure->error.message()
                   : "no failure";
}

// Writes the text through a replacement of the target and commits it.
std::optional<FileReplacement::Failure> replace(const fs::path& target, std::string_view text)
{
    FileReplacement replacement(target);
    if (const auto error = replacement.open()) {
        return FileReplacement::Failure{FileReplacement::Step::OPEN, error};
    }
    std::fwrite(text.data(), 1, text.size(), replacement.stream());
    return replacement.commit();
}

} // namespace

struct TargetCase {
    const char* name;
    // Makes the folder's files and links; gives the path to write.
    std::function<fs::path(const fs::path& folder)> make;
    // Where the bytes land, relative to the folder.
    const char* lands;
    // The mode of the file written: kept from the file replaced, or a new file's.
    std::optional<fs::perms> mode;
};

class FileReplacementTarget : public testing::TestWithParam<TargetCase> {};

// The bytes land in the file the target is or ends at; links stay as they were,
// and nothing else is left in any folder.
TEST_P(FileReplacementTarget, WritesTheFileItEndsAtAndNothingElse)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    const fs::path target = c.make(directory.path);
    auto expected = contentsOf(directory.path);
    expected.insert(c.lands);
    std::map<fs::path, fs::path> links;
    for (const auto& entry : expected) {
        if (fs::is_symlink(directory.path / entry)) {
            links[entry] = fs::read_symlink(directory.path / entry);
        }
    }

    const auto failure = replace(target, "new content");
    ASSERT_FALSE(failure) << described(failure);

    EXPECT_EQ(fileText(directory.path / c.lands), "new content");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(directory.path / c.lands)));
    EXPECT_EQ(modeOf(directory.path / c.lands), c.mode.value_or(newFileMode()));
    for (const auto& [link, pointsTo] : links) {
        EXPECT_TRUE(fs::is_symlink(directory.path / link)) << link;
        EXPECT_EQ(fs::read_symlink(directory.path / link), pointsTo) << link;
    }
    EXPECT_EQ(contentsOf(directory.path), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileReplacementTarget,
    testing::Values(
        TargetCase{"new_file", [](const fs::path& folder) { return folder / "f.bin"; }, "f.bin", std::nullopt},
        TargetCase{"file_replaced",
                   [](const fs::path& folder) {
                       writeFile(folder / "f.bin", "older content", fs::perms(0604));
                       return folder / "f.bin";
                   },
                   "f.bin", fs::perms(0604)},
        TargetCase{"absolute_link",
                   [](const fs::path& folder) {
                       writeFile(folder / "data" / "f.bin", "older content", fs::perms(0640));
                       fs::create_symlink(folder / "data" / "f.bin", folder / "f.bin");
                       return folder / "f.bin";
                   },
                   "data/f.bin", fs::perms(0640)},
        TargetCase{"relative_link_from_another_folder",
                   [](const fs::path& folder) {
                       writeFile(folder / "data" / "f.bin", "older content", fs::perms(0600));
                       fs::create_directory(folder / "links");
                       fs::create_symlink("../data/f.bin", folder / "links" / "f.bin");
                       return folder / "links" / "f.bin";
                   },
                   "data/f.bin", fs::perms(0600)},
        TargetCase{"chain_of_links",
                   [](const fs::path& folder) {
                       writeFile(folder / "data" / "f.bin", "older content", fs::perms(0660));
                       fs::create_symlink("data/f.bin", folder / "second");
                       fs::create_symlink("second", folder / "first");
                       return folder / "first";
                   },
                   "data/f.bin", fs::perms(0660)},
        // ".." in the link counts from the folder the link is really in.
        TargetCase{"relative_link_reached_through_a_linked_folder",
                   [](const fs::path& folder) {
                       writeFile(folder / "deep" / "f.bin", "older content", fs::perms(0604));
                       fs::create_directory(folder / "deep" / "data");
                       fs::create_symlink("../f.bin", folder / "deep" / "data" / "link");
                       fs::create_directory_symlink("deep/data", folder / "alias");
                       return folder / "alias" / "link";
                   },
                   "deep/f.bin", fs::perms(0604)},
        TargetCase{"link_to_no_file_yet",
                   [](const fs::path& folder) {
                       fs::create_directory(folder / "data");
                       fs::create_symlink("data/f.bin", folder / "f.bin");
                       return folder / "f.bin";
                   },
                   "data/f.bin", std::nullopt}),
    CaseName());

struct FailureCase {
    const char* name;
    // Makes the folder's files; gives the path to write.
    std::function<fs::path(const fs::path& folder)> make;
    // Writes to the target and gives the error of the step that failed.
    std::function<std::error_code(const fs::path& target)> attempt;
    std::errc error;
};

class FileReplacementFailure : public testing::TestWithParam<FailureCase> {};

// A write that fails or is given up leaves the folder as it was, byte for byte.
TEST_P(FileReplacementFailure, LeavesTheFolderAsItWas)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    const fs::path target = c.make(directory.path);
    const auto contents = contentsOf(directory.path);
    std::map<fs::path, std::string> texts;
    for (const auto& entry : contents) {
        if (fs::is_regular_file(fs::symlink_status(directory.path / entry))) {
            texts[entry] = fileText(directory.path / entry);
        }
    }

    EXPECT_EQ(c.attempt(target), std::make_error_condition(c.error));

    EXPECT_EQ(contentsOf(directory.path), contents);
    for (const auto& [file, text] : texts) {
        EXPECT_EQ(fileText(directory.path / file), text) << file;
    }
}

namespace {

fs::path goodFile(const fs::path& folder)
{
    writeFile(folder / "f.bin", "good content");
    return folder / "f.bin";
}

std::error_code openOnly(const fs::path& target)
{
    FileReplacement replacement(target);
    return replacement.open();
}

std::error_code givenUp(const fs::path& target)
{
    FileReplacement replacement(target);
    if (const auto error = replacement.open()) {
        return error;
    }
    std::fputs("partial", replacement.stream());
    return {};
}

// Writing beyond a file-size limit, in a child process, so that the limit and
// the ignored SIGXFSZ hold for it alone; EFBIG when the commit's writing failed
// (the stream's error may hide the errno of the write that crossed the limit).
std::error_code beyondAFileSizeLimit(const fs::path& target)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(10);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto failure = replace(target, std::string(100000, 'x'));
        std::_Exit(failure && failure->step == FileReplacement::Step::WRITE ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return std::make_error_code(std::errc::interrupted);
    }
    return WEXITSTATUS(status) == 0 ? std::make_error_code(std::errc::file_too_large) : std::error_code{};
}

// Drops the capabilities with which root writes and searches any file, so that
// file permissions hold for the calling process as for any user.
bool dropPermissionOverrides()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    const std::uint32_t overrides = (1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH);
    data[0].effective &= ~overrides;
    data[0].permitted &= ~overrides;
    data[0].inheritable &= ~overrides;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Opening a replacement of the target in a child process that may not override
// file permissions; the error of the open, as the child's exit status.
// ENOTSUP when the permission does not hold there (a plain open for writing
// succeeds), so that the case cannot pass without being tried.
std::error_code openWithoutPermissionOverrides(const fs::path& target)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(10);
        if (!dropPermissionOverrides()) {
            std::_Exit(errno);
        }
        if (::open(target.c_str(), O_WRONLY | O_CLOEXEC) >= 0 || errno != EACCES) {
            std::_Exit(ENOTSUP);
        }
        std::_Exit(openOnly(target).value());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return std::make_error_code(std::errc::interrupted);
    }
    return {WEXITSTATUS(status), std::generic_category()};
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, FileReplacementFailure,
    testing::Values(FailureCase{"given_up_before_commit", goodFile, givenUp, std::errc{}},
                    FailureCase{"file_size_limit", goodFile, beyondAFileSizeLimit, std::errc::file_too_large},
                    FailureCase{"write_protected_file",
                                [](const fs::path& folder) {
                                    writeFile(folder / "f.bin", "good content", fs::perms(0444));
                                    return folder / "f.bin";
                                },
                                openWithoutPermissionOverrides, std::errc::permission_denied},
                    FailureCase{"target_is_a_folder",
                                [](const fs::path& folder) {
                                    fs::create_directory(folder / "d");
                                    return folder / "d";
                                },
                                openOnly, std::errc::is_a_directory},
                    FailureCase{"name_of_a_folder",
                                [](const fs::path& folder) { return folder / "d" / ""; }, openOnly,
                                std::errc::is_a_directory},
                    FailureCase{"folder_missing", [](const fs::path& folder) { return folder / "d" / "f.bin"; },
                                openOnly, std::errc::no_such_file_or_directory},
                    FailureCase{"loop_of_links",
                                [](const fs::path& folder) {
                                    fs::create_symlink("b", folder / "a");
                                    fs::create_symlink("a", folder / "b");
                                    return folder / "a";
                                },
                                openOnly, std::errc::too_many_symbolic_link_levels}),
    CaseName());

// A FIFO has no content to keep: it is written in place and stays a FIFO.
TEST(FileReplacement, WritesAFifoInPlace)
{
    const TemporaryDirectory directory;
    const auto fifo = directory.path / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader that is there before the writer opens, so that the open does not block.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    const auto failure = replace(fifo, "through");
    EXPECT_FALSE(failure) << described(failure);

    char received[16] = {};
    EXPECT_EQ(::read(reader, received, sizeof received), 7);
    EXPECT_EQ(std::string(received), "through");
    ::close(reader);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    EXPECT_EQ(contentsOf(directory.path), std::set<fs::path>{"pipe"});
}
