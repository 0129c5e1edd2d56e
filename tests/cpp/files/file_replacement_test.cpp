#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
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

// Drops the capabilities with which root writes, searches, owns and changes the
// mode of any file, so that file permissions and ownership hold for the calling
// process as for any user.
bool dropPermissionOverrides()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    const std::uint32_t overrides = (1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH) | (1U << CAP_FOWNER) |
                                    (1U << CAP_FSETID) | (1U << CAP_CHOWN);
    data[0].effective &= ~overrides;
    data[0].permitted &= ~overrides;
    data[0].inheritable &= ~overrides;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs the body in a child process that, with the umask 022, may not override
// file permissions or ownership, and gives the text the body gave ("child
// failed" when it could not run or did not end).
std::string withoutPermissionOverrides(const std::function<std::string()>& body)
{
    int channel[2];
    if (::pipe(channel) != 0) {
        return "no pipe";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(10);
        ::close(channel[0]);
        ::umask(022);
        const std::string text = dropPermissionOverrides() ? body() : "capabilities not dropped";
        const bool written = ::write(channel[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        std::_Exit(written ? 0 : 1);
    }
    ::close(channel[1]);
    std::string text;
    char piece[256];
    for (ssize_t n; (n = ::read(channel[0], piece, sizeof piece)) > 0;) {
        text.append(piece, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child failed";
    }
    return text;
}

// What the users of a file see of it besides its content.
struct FileState {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    nlink_t links = 0;
    // Each extended attribute (the access ACL among them) and its value.
    std::map<std::string, std::string> attributes;

    bool operator==(const FileState&) const = default;
};

void PrintTo(const FileState& state, std::ostream* os)
{
    *os << "owner " << state.owner << ", group " << state.group << ", mode 0" << std::oct << state.mode << std::dec
        << ", " << state.links << " links, attributes";
    for (const auto& [name, value] : state.attributes) {
        *os << " " << name << " (" << value.size() << " bytes)";
    }
}

FileState stateOf(const fs::path& file)
{
    FileState state;
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) {
        return state;
    }
    state = {status.st_uid, status.st_gid, status.st_mode & 07777, status.st_nlink, {}};
    std::string names(4096, '\0');
    const ssize_t size = ::llistxattr(file.c_str(), names.data(), names.size());
    for (std::size_t at = 0; size > 0 && at < static_cast<std::size_t>(size);) {
        const std::string name(names.data() + at);
        at += name.size() + 1;
        std::string value(4096, '\0');
        const ssize_t length = ::lgetxattr(file.c_str(), name.c_str(), value.data(), value.size());
        value.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
        state.attributes[name] = value;
    }
    return state;
}

// An access ACL in the file system's form: the owner rw, a named user rw, the
// owning group r, the mask rw, others nothing.
std::string accessAclWithANamedUser(uid_t user)
{
    struct Entry {
        std::uint16_t tag;
        std::uint16_t permissions;
        std::uint32_t id;
    };
    constexpr std::uint32_t noId = 0xFFFFFFFF;
    const Entry entries[] = {{0x01, 6, noId}, {0x02, 6, user}, {0x04, 4, noId}, {0x10, 6, noId}, {0x20, 0, noId}};
    const std::uint32_t version = 2;
    std::string value(reinterpret_cast<const char*>(&version), sizeof version);
    for (const Entry& entry : entries) {
        value.append(reinterpret_cast<const char*>(&entry.tag), sizeof entry.tag);
        value.append(reinterpret_cast<const char*>(&entry.permissions), sizeof entry.permissions);
        value.append(reinterpret_cast<const char*>(&entry.id), sizeof entry.id);
    }
    return value;
}

// Users and a group that own nothing here and of which the tests' process is no member.
constexpr uid_t OTHER_USER = 65534;
constexpr uid_t THIRD_USER = 65533;
constexpr gid_t OTHER_GROUP = 65534;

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

// A file with a second hard link, which is written in place.
fs::path goodFileOfTwoLinks(const fs::path& folder)
{
    fs::create_hard_link(goodFile(folder), folder / "g.bin");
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
                    FailureCase{"given_up_before_commit_in_place", goodFileOfTwoLinks, givenUp, std::errc{}},
                    // The new content is complete before the file is touched.
                    FailureCase{"file_size_limit_in_place", goodFileOfTwoLinks, beyondAFileSizeLimit,
                                std::errc::file_too_large},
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

struct KeptCase {
    const char* name;
    // Makes the target in the folder, as root.
    std::function<fs::path(const fs::path& folder)> make;
    // Whether the save runs with the capabilities that override permissions and ownership.
    bool overrides = false;
};

class FileReplacementKeeps : public testing::TestWithParam<KeptCase> {};

// A saved file is the file its users knew: its owner, group, mode, access ACL,
// other extended attributes and hard links stay, whether it is replaced or
// written in place, and nothing is left beside it.
TEST_P(FileReplacementKeeps, WhatTheFilesUsersSee)
{
    const auto& c = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the files of other users are made by root";
    }
    const TemporaryDirectory directory;
    const fs::path target = c.make(directory.path);
    const FileState before = stateOf(target);
    const auto contents = contentsOf(directory.path);
    std::set<fs::path> links;
    for (const auto& entry : contents) {
        if (fs::is_regular_file(fs::symlink_status(directory.path / entry)) &&
            fs::equivalent(directory.path / entry, target)) {
            links.insert(entry);
        }
    }

    const auto save = [&] { return described(replace(target, "new content")); };
    EXPECT_EQ(c.overrides ? save() : withoutPermissionOverrides(save), "no failure");

    EXPECT_EQ(stateOf(target), before);
    for (const auto& link : links) {
        EXPECT_EQ(fileText(directory.path / link), "new content") << link;
    }
    EXPECT_EQ(contentsOf(directory.path), contents);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileReplacementKeeps,
    testing::Values(
        KeptCase{"access_acl",
                 [](const fs::path& folder) {
                     writeFile(folder / "f.bin", "older content", fs::perms(0640));
                     const std::string acl = accessAclWithANamedUser(OTHER_USER);
                     EXPECT_EQ(::setxattr((folder / "f.bin").c_str(), "system.posix_acl_access", acl.data(),
                                          acl.size(), 0),
                               0);
                     return folder / "f.bin";
                 }},
        KeptCase{"extended_attribute",
                 [](const fs::path& folder) {
                     writeFile(folder / "f.bin", "older content", fs::perms(0640));
                     EXPECT_EQ(::setxattr((folder / "f.bin").c_str(), "user.origin", "lab", 3, 0), 0);
                     return folder / "f.bin";
                 }},
        KeptCase{"hard_link", goodFileOfTwoLinks},
        KeptCase{"setuid_file",
                 [](const fs::path& folder) {
                     writeFile(folder / "f.bin", "older content", fs::perms(0755));
                     fs::permissions(folder / "f.bin", fs::perms(04755));
                     return folder / "f.bin";
                 }},
        KeptCase{"another_users_file",
                 [](const fs::path& folder) {
                     writeFile(folder / "f.bin", "older content", fs::perms(0666));
                     EXPECT_EQ(::chown((folder / "f.bin").c_str(), OTHER_USER, OTHER_GROUP), 0);
                     return folder / "f.bin";
                 }},
        KeptCase{"another_users_file_saved_with_overrides",
                 [](const fs::path& folder) {
                     writeFile(folder / "f.bin", "older content", fs::perms(0640));
                     EXPECT_EQ(::chown((folder / "f.bin").c_str(), OTHER_USER, OTHER_GROUP), 0);
                     return folder / "f.bin";
                 },
                 true},
        KeptCase{"group_of_which_the_process_is_no_member",
                 [](const fs::path& folder) {
                     writeFile(folder / "f.bin", "older content", fs::perms(0664));
                     EXPECT_EQ(::chown((folder / "f.bin").c_str(), ::geteuid(), OTHER_GROUP), 0);
                     return folder / "f.bin";
                 }},
        // The process owns neither the file nor the folder, so that it may not rename the file there.
        KeptCase{"another_users_file_in_a_sticky_folder",
                 [](const fs::path& folder) {
                     writeFile(folder / "drop" / "f.bin", "older content", fs::perms(0666));
                     EXPECT_EQ(::chown((folder / "drop" / "f.bin").c_str(), THIRD_USER, THIRD_USER), 0);
                     EXPECT_EQ(::chown((folder / "drop").c_str(), OTHER_USER, OTHER_GROUP), 0);
                     fs::permissions(folder / "drop", fs::perms(01777));
                     return folder / "drop" / "f.bin";
                 }},
        KeptCase{"writable_file_in_a_folder_the_process_may_not_write",
                 [](const fs::path& folder) {
                     writeFile(folder / "shut" / "f.bin", "older content", fs::perms(0644));
                     fs::permissions(folder / "shut", fs::perms(0555));
                     return folder / "shut" / "f.bin";
                 }}),
    CaseName());

namespace {

// The modes the new file had until each fchmod call: the test program puts
// itself in place of the C library's fchmod, so that the mode a file had from
// its creation can be looked at before it changes.
std::vector<mode_t>* modesBeforeChange = nullptr;

} // namespace

extern "C" int fchmod(int descriptor, mode_t mode) noexcept
{
    struct stat status {};
    if (modesBeforeChange != nullptr && ::fstat(descriptor, &status) == 0) {
        modesBeforeChange->push_back(status.st_mode & 07777);
    }
    return static_cast<int>(::syscall(SYS_fchmod, descriptor, mode));
}

// Another user who opens the new file while it is written gets nothing that
// the target would not give: the file is never more open than the target, from
// its creation to its commit.
TEST(FileReplacement, NewFileOfAPrivateTargetIsNeverMoreOpen)
{
    const TemporaryDirectory directory;
    const fs::path target = directory.path / "private.bin";
    writeFile(target, "older content", fs::perms(0600));

    const std::string seen = withoutPermissionOverrides([&] {
        std::vector<mode_t> modes;
        modesBeforeChange = &modes;
        FileReplacement replacement(target);
        if (const auto error = replacement.open()) {
            return "open: " + error.message();
        }
        std::fputs("new content", replacement.stream());
        for (const auto& entry : fs::directory_iterator(directory.path)) {
            if (entry.path() != target) {
                modes.push_back(static_cast<mode_t>(fs::status(entry.path()).permissions() & fs::perms::mask));
            }
        }
        const auto failure = replacement.commit();
        modesBeforeChange = nullptr;
        std::string text = described(failure) + ";";
        for (const mode_t mode : modes) {
            text += " 0" + fmt::format("{:o}", mode);
        }
        return text;
    });

    ASSERT_TRUE(seen.starts_with("no failure;")) << seen;
    std::istringstream modes(seen.substr(seen.find(';') + 1));
    std::size_t count = 0;
    for (std::string mode; modes >> mode; ++count) {
        EXPECT_EQ(std::stoul(mode, nullptr, 8) & ~0600UL, 0UL) << "the new file was " << mode;
    }
    EXPECT_GT(count, 0U) << "the new file was never seen";
    EXPECT_EQ(fileText(target), "new content");
    EXPECT_EQ(modeOf(target), fs::perms(0600));
}

// Any path the process can open for writing can be saved: one of 4,090 bytes
// with a short last name, whose new file's name beside it would be longer than
// the system takes.
TEST(FileReplacement, SavesAPathCloseToTheSystemsLimit)
{
    const TemporaryDirectory directory;
    fs::path folder = directory.path;
    while (folder.native().size() + 250 + 6 < 4090) {
        folder /= std::string(250, 'd');
    }
    folder /= std::string(4090 - folder.native().size() - 1 - 6, 'e');
    const fs::path target = folder / "f.bin";
    writeFile(target, "older content");
    ASSERT_EQ(target.native().size(), 4090U);

    const auto failure = replace(target, "new content");

    EXPECT_FALSE(failure) << described(failure);
    EXPECT_EQ(fileText(target), "new content");
    EXPECT_EQ(contentsOf(folder), std::set<fs::path>{"f.bin"});
}

// Where the file is written in place, a failure of that writing says so: the
// file may be left partly written. A file system of 64 KiB, mounted in a mount
// namespace of the child's own, fills up midway.
TEST(FileReplacement, AFailureWhileWritingInPlaceSaysTheFileIsPartlyWritten)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small file system takes root";
    }
    const TemporaryDirectory directory;
    const fs::path small = directory.path / "small";
    fs::create_directory(small);

    const std::string outcome = withoutPermissionOverrides([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
            return "no file system: " + std::error_code(errno, std::generic_category()).message();
        }
        const fs::path target = goodFileOfTwoLinks(small);
        const auto failure = replace(target, std::string(200'000, 'x'));
        return failure && failure->partlyWritten ? "partly written: " + failure->error.message()
                                                 : described(failure);
    });

    EXPECT_EQ(outcome, "partly written: " + std::make_error_code(std::errc::no_space_on_device).message());
}
