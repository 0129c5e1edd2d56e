#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <functional>
#include <future>
#include <iterator>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <fmt/format.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "ostrel_link_json/file_replacement.hpp"
#include "support/ends_within.hpp"
#include "support/forked_child.hpp"
#include "support/interruptible_call.hpp"
#include "support/processor_waits.hpp"
#include "support/temporary_directory.hpp"
#include "support/thread_count.hpp"
#include "support/without_permission_overrides.hpp"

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

// How a test's content reaches a save: printed through its stream, as an
// export's, or written in pieces, as a download's pieces come.
enum class Content { STREAMED, PIECES };

// The writer of the text for the replacement's commit: through its stream, or
// in pieces of at most `piece` bytes.
FileReplacement::Writer writing(FileReplacement& replacement, std::string_view text,
                                Content content = Content::STREAMED, std::size_t piece = SIZE_MAX)
{
    return [&replacement, text, content, piece] {
        if (content == Content::STREAMED) {
            std::fwrite(text.data(), 1, text.size(), replacement.stream());
            return true;
        }
        for (std::size_t at = 0; at < text.size(); at += piece) {
            if (replacement.write({reinterpret_cast<const std::uint8_t*>(text.data()) + at,
                                   std::min(piece, text.size() - at)})) {
                break;
            }
        }
        return true;
    };
}

// Writes the text through the replacement, opened, and commits it.
std::optional<FileReplacement::Failure> commitText(FileReplacement& replacement, std::string_view text,
                                                   Content content, std::size_t piece)
{
    return replacement.commit(writing(replacement, text, content, piece));
}

// Writes the text through a replacement of the target and commits it.
std::optional<FileReplacement::Failure> replace(const fs::path& target, std::string_view text,
                                                Content content = Content::STREAMED, std::size_t piece = SIZE_MAX)
{
    FileReplacement replacement(target);
    if (const auto error = replacement.open()) {
        return FileReplacement::Failure{FileReplacement::Step::OPEN, error};
    }
    return commitText(replacement, text, content, piece);
}

// The system's text of an errno value.
std::string systemText(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

// Everything an open file holds, read through its descriptor.
std::string descriptorText(int descriptor)
{
    std::string text;
    char piece[4096];
    for (ssize_t n; (n = ::pread(descriptor, piece, sizeof piece, static_cast<off_t>(text.size()))) > 0;) {
        text.append(piece, static_cast<std::size_t>(n));
    }
    return text;
}

// The names in a folder, sorted and joined.
// What each descriptor of the process opens now, as /proc/self/fd names it;
// one whose name cannot be read (closed meanwhile) is left out.
std::map<int, fs::path> openFiles()
{
    std::map<int, fs::path> files;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        fs::path path = fs::read_symlink(entry.path(), error);
        if (!error) {
            files.emplace(std::stoi(entry.path().filename().string()), std::move(path));
        }
    }
    return files;
}

std::string namesIn(const fs::path& folder)
{
    std::string names;
    for (const auto& name : contentsOf(folder)) {
        names += (names.empty() ? "" : " ") + name.string();
    }
    return names;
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

namespace {

fs::path descriptorPath(int descriptor)
{
    return fmt::format("/proc/self/fd/{}", descriptor);
}

} // namespace

struct MagicLinkCase {
    const char* name;
    // Saves "new content" through a link that names an open file; tells what
    // the save reached and what it left.
    std::function<std::string(const fs::path& folder)> save;
    const char* outcome;
};

class FileReplacementMagicLink : public testing::TestWithParam<MagicLinkCase> {};

// A link that names an open file rather than a path (/proc/self/fd/N,
// /dev/stdout) leads the save where a plain open of it leads: to that very
// file, whatever name it has now, or to its pipe.
TEST_P(FileReplacementMagicLink, LeadsWhereAPlainOpenLeads)
{
    const TemporaryDirectory directory;
    EXPECT_EQ(GetParam().save(directory.path), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileReplacementMagicLink,
    testing::Values(
        MagicLinkCase{"pipe",
                      [](const fs::path&) {
                          int ends[2];
                          EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
                          const auto failure = replace(descriptorPath(ends[1]), "new content");
                          ::close(ends[1]);
                          char received[64] = {};
                          const ssize_t length = ::read(ends[0], received, sizeof received);
                          ::close(ends[0]);
                          return described(failure) + ": " + std::string(received, std::max<ssize_t>(length, 0));
                      },
                      "no failure: new content"},
        MagicLinkCase{"deleted_file",
                      [](const fs::path& folder) {
                          writeFile(folder / "f.bin", "older content");
                          const int open = ::open((folder / "f.bin").c_str(), O_RDONLY | O_CLOEXEC);
                          fs::remove(folder / "f.bin");
                          const auto failure = replace(descriptorPath(open), "new content");
                          const std::string text = descriptorText(open);
                          ::close(open);
                          return described(failure) + ": " + text + "; in the folder: " + namesIn(folder);
                      },
                      "no failure: new content; in the folder: "},
        MagicLinkCase{"file_at_its_name",
                      [](const fs::path& folder) {
                          writeFile(folder / "f.bin", "older content");
                          const int open = ::open((folder / "f.bin").c_str(), O_RDONLY | O_CLOEXEC);
                          const auto failure = replace(descriptorPath(open), "new content");
                          const std::string text = descriptorText(open);
                          ::close(open);
                          return described(failure) + ": " + text + "; at the name: " + fileText(folder / "f.bin");
                      },
                      "no failure: new content; at the name: new content"},
        // The program's own output after the save goes on into the same file.
        MagicLinkCase{"standard_output_appended_to_a_file",
                      [](const fs::path& folder) {
                          return withoutPermissionOverrides([&] {
                              const int log = ::open((folder / "output.log").c_str(),
                                                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                              ::dup2(log, STDOUT_FILENO);
                              ::close(log);
                              const bool before = ::write(STDOUT_FILENO, "before ", 7) == 7;
                              const auto failure = replace("/dev/stdout", "new content");
                              const bool after = ::write(STDOUT_FILENO, " after", 6) == 6;
                              return described(failure) + (before && after ? ": " : " (output lost): ") +
                                     fileText(folder / "output.log");
                          });
                      },
                      "no failure: new content after"},
        MagicLinkCase{"standard_output_that_is_a_pipe",
                      [](const fs::path&) {
                          return withoutPermissionOverrides([&] {
                              int ends[2];
                              if (::pipe2(ends, O_CLOEXEC) != 0) {
                                  return std::string("no pipe");
                              }
                              ::dup2(ends[1], STDOUT_FILENO);
                              ::close(ends[1]);
                              const auto failure = replace("/dev/stdout", "new content");
                              ::close(STDOUT_FILENO);
                              char received[64] = {};
                              const ssize_t length = ::read(ends[0], received, sizeof received);
                              return described(failure) + ": " + std::string(received, std::max<ssize_t>(length, 0));
                          });
                      },
                      "no failure: new content"}),
    CaseName());

namespace {

// Each entry below a folder, links not followed, with its kind and content.
std::string treeOf(const fs::path& folder)
{
    std::string tree;
    for (const auto& entry : contentsOf(folder)) {
        const fs::path path = folder / entry;
        tree += entry.string();
        if (fs::is_symlink(path)) {
            tree += " -> " + fs::read_symlink(path).string();
        } else if (fs::is_regular_file(fs::symlink_status(path))) {
            tree += ": " + fileText(path) + fmt::format(" (owner {})", stateOf(path).owner);
        }
        tree += "\n";
    }
    return tree;
}

// A folder all users may write, sticky, of another user ("drop"), beside a
// folder of the saving user's own files ("home").
void makeSharedFolder(const fs::path& folder)
{
    writeFile(folder / "home" / "mine.bin", "mine");
    fs::create_directory(folder / "drop");
    EXPECT_EQ(::chown((folder / "drop").c_str(), OTHER_USER, OTHER_GROUP), 0);
    fs::permissions(folder / "drop", fs::perms(01777));
}

void plantLink(const fs::path& folder, const char* to)
{
    fs::create_symlink(to, folder / "drop" / "f.bin");
    EXPECT_EQ(::lchown((folder / "drop" / "f.bin").c_str(), THIRD_USER, THIRD_USER), 0);
}

} // namespace

struct SharedFolderCase {
    const char* name;
    // What another user left at "drop/f.bin".
    std::function<void(const fs::path& folder)> plant;
    // The save and the plain open are root's, with all its rights.
    bool root = false;
};

class FileReplacementSharedFolder : public testing::TestWithParam<SharedFolderCase> {};

// In a sticky folder that all users may write, the save reaches what a plain
// open for writing of the name reaches, so that the system's protections
// against another user's links and files there (fs.protected_symlinks,
// fs.protected_regular) hold for it as for any program: it is refused where
// the plain open is, and otherwise writes the same file.
TEST_P(FileReplacementSharedFolder, ReachesWhatAPlainOpenReaches)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the files of other users are made by root";
    }
    const TemporaryDirectory directory;
    const fs::path plain = directory.path / "plain";
    const fs::path saved = directory.path / "saved";
    for (const fs::path& twin : {plain, saved}) {
        makeSharedFolder(twin);
        GetParam().plant(twin);
    }

    const auto both = [&] {
        const int descriptor =
            ::open((plain / "drop" / "f.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        std::string opened = descriptor < 0 ? systemText(errno) : "no failure";
        if (descriptor >= 0 && (::write(descriptor, "new content", 11) != 11 || ::close(descriptor) != 0)) {
            opened = "plain write failed";
        }
        const auto failure = replace(saved / "drop" / "f.bin", "new content");
        return opened + " | " + (failure ? failure->error.message() : "no failure");
    };
    const std::string outcomes = GetParam().root ? both() : withoutPermissionOverrides(both);

    const auto bar = outcomes.find(" | ");
    ASSERT_NE(bar, std::string::npos) << outcomes;
    EXPECT_EQ(outcomes.substr(bar + 3), outcomes.substr(0, bar));
    EXPECT_EQ(treeOf(saved), treeOf(plain));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileReplacementSharedFolder,
    testing::Values(
        SharedFolderCase{"link_to_the_saving_users_file",
                         [](const fs::path& folder) { plantLink(folder, "../home/mine.bin"); }},
        SharedFolderCase{"link_to_no_file", [](const fs::path& folder) { plantLink(folder, "../home/planted.bin"); }},
        SharedFolderCase{"file_all_may_write",
                         [](const fs::path& folder) {
                             writeFile(folder / "drop" / "f.bin", "theirs", fs::perms(0666));
                             EXPECT_EQ(::chown((folder / "drop" / "f.bin").c_str(), THIRD_USER, THIRD_USER), 0);
                         }},
        SharedFolderCase{"anothers_file_saved_by_root",
                         [](const fs::path& folder) {
                             writeFile(folder / "drop" / "f.bin", "theirs", fs::perms(0644));
                             EXPECT_EQ(::chown((folder / "drop" / "f.bin").c_str(), THIRD_USER, THIRD_USER), 0);
                         },
                         true},
        SharedFolderCase{"folder_owners_file_saved_by_root",
                         [](const fs::path& folder) {
                             writeFile(folder / "drop" / "f.bin", "theirs", fs::perms(0644));
                             EXPECT_EQ(::chown((folder / "drop" / "f.bin").c_str(), OTHER_USER, OTHER_GROUP), 0);
                         },
                         true}),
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
    // Its writer gives up after a part of the content.
    replacement.commit([&] {
        std::fputs("partial", replacement.stream());
        return false;
    });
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


// A link to a file that does not exist yet, in a folder that does.
fs::path linkToNoFileYet(const fs::path& folder)
{
    fs::create_directory(folder / "data");
    fs::create_symlink("data/f.bin", folder / "f.bin");
    return folder / "f.bin";
}

// Saving to the target; the error of the step that failed.
std::error_code saved(const fs::path& target)
{
    const auto failure = replace(target, "new content");
    return failure ? failure->error : std::error_code{};
}

// The errno value that `open` gives in a child process, as its exit status;
// EINTR where the child ends otherwise, as at the alarm after `seconds`, so
// that an open that blocks fails the case instead of holding up the test.
std::error_code errorInAChild(unsigned seconds, const std::function<int()>& open)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(seconds);
        std::_Exit(open());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return std::make_error_code(std::errc::interrupted);
    }
    return {WEXITSTATUS(status), std::generic_category()};
}

// Opening a replacement of the target in a child process that ends after 5 s.
std::error_code openInAChild(const fs::path& target)
{
    return errorInAChild(5, [&] { return openOnly(target).value(); });
}

// Opening a replacement of the target in a child process that may not override
// file permissions. ENOTSUP when the permission does not hold there (a plain
// open for writing succeeds), so that the case cannot pass without being tried.
std::error_code openWithoutPermissionOverrides(const fs::path& target)
{
    return errorInAChild(10, [&] {
        if (!dropPermissionOverrides()) {
            return errno;
        }
        if (::open(target.c_str(), O_WRONLY | O_CLOEXEC) >= 0 || errno != EACCES) {
            return ENOTSUP;
        }
        return openOnly(target).value();
    });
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
                    // No reader: the error comes at once, instead of an open that waits for one.
                    FailureCase{"fifo_without_a_reader",
                                [](const fs::path& folder) {
                                    EXPECT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
                                    return folder / "pipe";
                                },
                                openInAChild, std::errc::no_such_device_or_address},
                    // Nothing is made where the link leads before the content is complete.
                    FailureCase{"link_to_no_file_given_up_before_commit", linkToNoFileYet, givenUp, std::errc{}},
                    FailureCase{"link_to_no_file_over_a_file_size_limit", linkToNoFileYet, beyondAFileSizeLimit,
                                std::errc::file_too_large},
                    FailureCase{"link_into_a_missing_folder",
                                [](const fs::path& folder) {
                                    fs::create_symlink("missing/f.bin", folder / "f.bin");
                                    return folder / "f.bin";
                                },
                                saved, std::errc::no_such_file_or_directory},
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

    const std::string older = fileText(target);

    // Where the system refuses a plain open for writing of the name (another
    // user's file in a sticky folder, under fs.protected_regular), the save is
    // refused the same way.
    const auto save = [&]() -> std::string {
        const int plain = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (plain < 0) {
            const int refusal = errno;
            const auto failure = replace(target, "new content");
            return failure && failure->error.value() == refusal ? "refused as a plain open" : described(failure);
        }
        ::close(plain);
        return described(replace(target, "new content"));
    };
    const std::string outcome = c.overrides ? save() : withoutPermissionOverrides(save);
    EXPECT_TRUE(outcome == "no failure" || outcome == "refused as a plain open") << outcome;

    EXPECT_EQ(stateOf(target), before);
    for (const auto& link : links) {
        EXPECT_EQ(fileText(directory.path / link), outcome == "no failure" ? "new content" : older) << link;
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

// How a file system fails the save's calls while a test sets it, where a plain
// write of the same content succeeds.
struct FileSystemFaults {
    // The new file beside the target (a hidden name) refuses its writes or
    // its sync with this error (a full server disk through sshfs gives EIO).
    int newFileWrite = 0;
    int newFileSync = 0;
    // The new file beside the target refuses a change of its mode (fusefat
    // has no chmod), or the setting of an extended attribute.
    int newFileMode = 0;
    int newFileAttributes = 0;
    // A removed file reads as empty through the descriptors still open, as
    // such a driver keeps no bytes of it.
    bool removedReadsEmpty = false;
    // An open of the target's name for writing that keeps its bytes fails with
    // EINTR every time, as one whose copying of the old file into an overlay's
    // upper layer a signal interrupts again and again.
    bool keepingOpenInterrupted = false;
    // A file of memory cannot be made (a seccomp filter that refuses
    // memfd_create, a kernel without it): that call fails with this error.
    int memoryRefused = 0;
    // A file of memory takes no more than this many bytes (a system that commits
    // no more memory than it has: tmpfs refuses the rest, ENOSPC); none where 0.
    std::size_t memoryFileRoom = 0;
    // /proc is not mounted (a chroot, some containers): an open or an
    // attribute list of a path below it finds nothing.
    bool procMissing = false;
    // A regular file that no name holds any more is unknown through the
    // descriptors that only find it (O_PATH: fstat fails with ENOENT), as on
    // a FUSE file system that knows files by their names alone (ntfs-3g),
    // which keeps only a file opened for reading or writing once it is removed.
    bool removedUnknown = false;
    // The system's settings below /proc/sys cannot be read (a sandbox that hides them).
    bool settingsUnread = false;
};

FileSystemFaults faults;
// The last name of the target that keepingOpenInterrupted watches.
std::string faultedName;
// How many opens keepingOpenInterrupted has failed.
std::atomic<int> keepingOpensInterrupted{0};
// Called once, then cleared, just before an open that makes a file of any
// program's mode (0666) at the faulted name.
std::function<void()> beforeTheFileIsMade;
// Called once, then cleared, just before an open at the faulted name that
// finds without following a link (O_PATH | O_NOFOLLOW), one that makes a file
// of no mode where it finds none (an open for writing of a file found), and
// one that truncates.
std::function<void()> beforeTheNameIsPinned;
std::function<void()> beforeTheNameIsReopened;
std::function<void()> beforeTheNameIsTruncated;
// Called once, then cleared, as a file made without a name (O_TMPFILE) anywhere
// but in the temporary folder is looked at (fstat).
std::function<void()> asANamelessFileIsLookedAt;
// Called once, then cleared, just before a write into a file of memory a save keeps its content in.
std::function<void()> beforeTheMemoryFileIsWritten;

// Whether the descriptor is a file that a save makes beside a target, as its
// new file is made: a hidden name, or one without a name (O_TMPFILE:
// "#inode (deleted)") anywhere but in the temporary folder, where a spool is.
bool isNewFileBeside(int descriptor)
{
    std::error_code error;
    const auto path = fs::read_symlink(fmt::format("/proc/self/fd/{}", descriptor), error);
    const std::string name = path.filename().string();
    return !error && (name.starts_with(".") ||
                      (name.starts_with("#") && path.parent_path() != fs::temp_directory_path(error)));
}

// Whether the descriptor's file is a removed one: not a file of memory, nor
// one made without a name (O_TMPFILE: "#inode (deleted)"), which never had
// one, and which a save makes only on a file system the kernel runs itself.
// Whether the descriptor is a file of memory a save keeps its content in.
bool isSavesMemoryFile(int descriptor)
{
    std::error_code error;
    const auto path = fs::read_symlink(fmt::format("/proc/self/fd/{}", descriptor), error);
    return !error && path.string().starts_with("/memfd:ostrel-link-save");
}

bool isRemoved(int descriptor)
{
    struct stat status {};
    std::error_code error;
    const auto path = fs::read_symlink(fmt::format("/proc/self/fd/{}", descriptor), error);
    return ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 0 && !error &&
           !path.string().starts_with("/memfd:") && !path.filename().string().starts_with("#");
}

} // namespace

namespace {

// A change of a file's mode: the mode it had, the mode asked for, and whether
// the file held the target's name then.
struct ModeChange {
    mode_t before;
    mode_t asked;
    bool named;
};

// The changes of mode while a test watches them: the test program puts itself
// in place of the C library's fchmod, so that the mode a file had from its
// creation can be looked at before it changes.
std::vector<ModeChange>* modeChanges = nullptr;
const fs::path* watchedTarget = nullptr;

} // namespace

extern "C" int fchmod(int descriptor, mode_t mode) noexcept
{
    if (faults.newFileMode != 0 && isNewFileBeside(descriptor)) {
        errno = faults.newFileMode;
        return -1;
    }
    struct stat status {};
    if (modeChanges != nullptr && ::fstat(descriptor, &status) == 0) {
        struct stat atName {};
        const bool named = ::lstat(watchedTarget->c_str(), &atName) == 0 && atName.st_dev == status.st_dev &&
                           atName.st_ino == status.st_ino;
        modeChanges->push_back({static_cast<mode_t>(status.st_mode & 07777), mode, named});
    }
    return static_cast<int>(::syscall(SYS_fchmod, descriptor, mode));
}

struct NewFileCase {
    const char* name;
    // The mode of a file already at the target's name, if there is one.
    std::optional<mode_t> existing;
    mode_t umask;
    // The mode of the saved file.
    mode_t saved;
};

class FileReplacementNewFile : public testing::TestWithParam<NewFileCase> {};

// Another user who opens the new file while it is written gets nothing that
// the target would not give: until it is complete it is readable and writable
// by its owner alone, and no more than the target, from its creation on; it
// takes the target's mode, or the mode of any new file (0666 less the umask),
// before it takes the name, so that one who opens it there is never refused.
TEST_P(FileReplacementNewFile, IsTheOwnersAloneUntilCompleteAndHasItsModeOnceNamed)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    const fs::path target = directory.path / "saved.bin";
    if (c.existing) {
        writeFile(target, "older content", fs::perms(*c.existing));
    }

    const std::string seen = withoutPermissionOverrides(
        [&] {
            std::vector<ModeChange> changes;
            modeChanges = &changes;
            watchedTarget = &target;
            FileReplacement replacement(target);
            if (const auto error = replacement.open()) {
                return "open: " + error.message();
            }
            std::vector<mode_t> unnamed;
            for (const auto& entry : fs::directory_iterator(directory.path)) {
                if (entry.path() != target) {
                    unnamed.push_back(static_cast<mode_t>(fs::status(entry.path()).permissions() & fs::perms::mask));
                }
            }
            const auto failure = replacement.commit(writing(replacement, "new content"));
            modeChanges = nullptr;
            std::string text = described(failure) + ";";
            for (const ModeChange& change : changes) {
                if (change.named) {
                    text += fmt::format(" changed once named: 0{:o} to 0{:o};", change.before, change.asked);
                } else {
                    unnamed.push_back(change.before);
                }
            }
            text += ";";
            for (const mode_t mode : unnamed) {
                text += " 0" + fmt::format("{:o}", mode);
            }
            return text;
        },
        c.umask);

    ASSERT_TRUE(seen.starts_with("no failure;;")) << seen;
    std::istringstream modes(seen.substr(seen.find(";;") + 2));
    std::size_t count = 0;
    for (std::string mode; modes >> mode; ++count) {
        EXPECT_EQ(std::stoul(mode, nullptr, 8) & ~0600UL, 0UL) << "the new file was " << mode;
    }
    EXPECT_GT(count, 0U) << "the new file was never seen";
    EXPECT_EQ(fileText(target), "new content");
    EXPECT_EQ(modeOf(target), fs::perms(c.saved));
}

INSTANTIATE_TEST_SUITE_P(Cases, FileReplacementNewFile,
                         testing::Values(NewFileCase{"private_target", 0600, 022, 0600},
                                         NewFileCase{"new_target_at_umask_022", std::nullopt, 022, 0644},
                                         NewFileCase{"new_target_at_umask_000", std::nullopt, 000, 0666}),
                         CaseName());

namespace {

// While a test sets it, each of the calls below fails once with EINTR before
// it is made, as where a signal whose handler raises nothing came during it.
bool interruptEachCall = false;

// Whether the call, of the name, is to fail now: every second try of it.
bool interruptedNow(std::map<std::string, bool>& last, const char* call)
{
    if (!interruptEachCall) {
        return false;
    }
    const bool interrupt = !std::exchange(last[call], !last[call]);
    if (interrupt) {
        errno = EINTR;
    }
    return interrupt;
}

std::map<std::string, bool> lastInterrupted;

} // namespace

extern "C" int fsync(int descriptor)
{
    if (faults.newFileSync != 0 && isNewFileBeside(descriptor)) {
        errno = faults.newFileSync;
        return -1;
    }
    return interruptedNow(lastInterrupted, "fsync") ? -1 : static_cast<int>(::syscall(SYS_fsync, descriptor));
}

extern "C" int ftruncate(int descriptor, off_t length) noexcept
{
    return interruptedNow(lastInterrupted, "ftruncate") ? -1
                                                        : static_cast<int>(::syscall(SYS_ftruncate, descriptor, length));
}

extern "C" int renameat(int from, const char* fromName, int to, const char* toName) noexcept
{
    return interruptedNow(lastInterrupted, "renameat")
               ? -1
               : static_cast<int>(::syscall(SYS_renameat, from, fromName, to, toName));
}

struct InterruptedCallCase {
    const char* name;
    bool existing;
    Content content;
};

class FileReplacementInterruptedCalls : public testing::TestWithParam<InterruptedCallCase> {};

// A signal whose handler raises nothing, coming during a system call of the
// save, lets the save go on: the call is made again.
TEST_P(FileReplacementInterruptedCalls, LeaveTheSaveToGoOn)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    const fs::path target = directory.path / "saved.bin";
    if (c.existing) {
        writeFile(target, "older content");
    }

    lastInterrupted.clear();
    interruptEachCall = true;
    FileReplacement replacement(target);
    const auto opened = replacement.open();
    const auto failure = opened ? std::nullopt : commitText(replacement, "new content", c.content, 4);
    interruptEachCall = false;

    ASSERT_FALSE(opened) << opened.message();
    EXPECT_EQ(described(failure), "no failure");
    EXPECT_EQ(fileText(target), "new content");
    EXPECT_EQ(contentsOf(directory.path), std::set<fs::path>{"saved.bin"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileReplacementInterruptedCalls,
    testing::Values(InterruptedCallCase{"new_name_streamed", false, Content::STREAMED},
                    InterruptedCallCase{"new_name_in_pieces", false, Content::PIECES},
                    InterruptedCallCase{"existing_file_streamed", true, Content::STREAMED},
                    InterruptedCallCase{"existing_file_in_pieces", true, Content::PIECES}),
    CaseName());


// While a test sets it, the name watched at each write of content, and whether it held a file at one.
const fs::path* watchedWhileWritten = nullptr;
bool heldWhileWritten = false;

extern "C" ssize_t pwrite(int descriptor, const void* bytes, std::size_t size, off_t offset)
{
    if (watchedWhileWritten != nullptr && fs::exists(fs::symlink_status(*watchedWhileWritten))) {
        heldWhileWritten = true;
    }
    if (faults.newFileWrite != 0 && isNewFileBeside(descriptor)) {
        errno = faults.newFileWrite;
        return -1;
    }
    if (beforeTheMemoryFileIsWritten && isSavesMemoryFile(descriptor)) {
        std::exchange(beforeTheMemoryFileIsWritten, nullptr)();
    }
    if (faults.memoryFileRoom != 0 && isSavesMemoryFile(descriptor) &&
        static_cast<std::size_t>(offset) + size > faults.memoryFileRoom) {
        // Short up to the room, as a full file system writes what it holds.
        if (static_cast<std::size_t>(offset) >= faults.memoryFileRoom) {
            errno = ENOSPC;
            return -1;
        }
        size = faults.memoryFileRoom - static_cast<std::size_t>(offset);
    }
    return ::syscall(SYS_pwrite64, descriptor, bytes, size, offset);
}

extern "C" ssize_t pread(int descriptor, void* bytes, std::size_t size, off_t offset)
{
    if (faults.removedReadsEmpty && isRemoved(descriptor)) {
        return 0;
    }
    return ::syscall(SYS_pread64, descriptor, bytes, size, offset);
}

extern "C" int openat(int folder, const char* name, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    if (fs::path(name).filename() == faultedName) {
        const auto callOnce = [](std::function<void()>& hook) {
            if (hook) {
                std::exchange(hook, nullptr)();
            }
        };
        if ((flags & O_CREAT) != 0 && mode == 0666) {
            callOnce(beforeTheFileIsMade);
        }
        if ((flags & O_PATH) != 0 && (flags & O_NOFOLLOW) != 0) {
            callOnce(beforeTheNameIsPinned);
        }
        if ((flags & O_CREAT) != 0 && (flags & O_EXCL) == 0 && mode == 0) {
            callOnce(beforeTheNameIsReopened);
        }
        if ((flags & O_TRUNC) != 0) {
            callOnce(beforeTheNameIsTruncated);
        }
    }
    if (faults.keepingOpenInterrupted && (flags & O_ACCMODE) != O_RDONLY && (flags & (O_TRUNC | O_EXCL)) == 0 &&
        fs::path(name).filename() == faultedName) {
        ++keepingOpensInterrupted;
        errno = EINTR;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_openat, folder, name, flags, mode));
}

extern "C" int memfd_create(const char* name, unsigned int flags) noexcept
{
    if (faults.memoryRefused != 0) {
        errno = faults.memoryRefused;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_memfd_create, name, flags));
}

extern "C" int fstat(int descriptor, struct stat* status) noexcept
{
    if (asANamelessFileIsLookedAt && isNewFileBeside(descriptor)) {
        std::error_code error;
        if (fs::read_symlink(fmt::format("/proc/self/fd/{}", descriptor), error).filename().string().starts_with("#")) {
            std::exchange(asANamelessFileIsLookedAt, nullptr)();
        }
    }
    const int result = static_cast<int>(::syscall(SYS_fstat, descriptor, status));
    if (result == 0 && faults.removedUnknown && S_ISREG(status->st_mode) && status->st_nlink == 0 &&
        (::fcntl(descriptor, F_GETFL) & O_PATH) != 0) {
        errno = ENOENT;
        return -1;
    }
    return result;
}

bool belowMissingProc(const char* path)
{
    return faults.procMissing && std::string_view(path).starts_with("/proc/");
}

extern "C" int open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    if (belowMissingProc(path) || (faults.settingsUnread && std::string_view(path).starts_with("/proc/sys/"))) {
        errno = ENOENT;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

extern "C" int fsetxattr(int descriptor, const char* name, const void* value, std::size_t size, int flags) noexcept
{
    if (faults.newFileAttributes != 0 && isNewFileBeside(descriptor)) {
        errno = faults.newFileAttributes;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fsetxattr, descriptor, name, value, size, flags));
}

extern "C" ssize_t listxattr(const char* path, char* names, std::size_t size) noexcept
{
    if (belowMissingProc(path)) {
        errno = ENOENT;
        return -1;
    }
    return ::syscall(SYS_listxattr, path, names, size);
}

struct FaultCase {
    const char* name;
    FileSystemFaults faults;
    // Makes the folder's files; gives the path to write.
    std::function<fs::path(const fs::path& folder)> make;
    Content content;
};

class FileReplacementFileSystemFaults : public testing::TestWithParam<FaultCase> {};

// A file system that fails the save's own steps (its new file beside the
// target, or the open that keeps the old bytes), where a plain open('wb'),
// write and close succeeds: the save ends at once, as that plain write, with
// the new content at the name and nothing beside it.
TEST_P(FileReplacementFileSystemFaults, LeaveTheSaveToEndAsAPlainWrite)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    const fs::path target = c.make(directory.path);
    const auto before = contentsOf(directory.path);
    faultedName = target.filename().string();
    const std::string newer(300'000, 'n');

    const auto failure = endsWithin(std::chrono::seconds(20), "the save", [&] {
        faults = c.faults;
        const auto ended = replace(target, newer, c.content, 65536);
        faults = {};
        return ended;
    });

    EXPECT_EQ(described(failure), "no failure");
    EXPECT_TRUE(fileText(target) == newer) << fileText(target).size() << " bytes";
    EXPECT_EQ(contentsOf(directory.path), before.empty() ? std::set<fs::path>{target.filename()} : before);
}

namespace {

fs::path freeName(const fs::path& folder)
{
    return folder / "f.bin";
}

fs::path largerFile(const fs::path& folder)
{
    writeFile(folder / "f.bin", std::string(500'000, 'o'));
    return folder / "f.bin";
}

fs::path largerFileOfTwoLinks(const fs::path& folder)
{
    fs::create_hard_link(largerFile(folder), folder / "g.bin");
    return folder / "f.bin";
}

fs::path linkToALargerFile(const fs::path& folder)
{
    writeFile(folder / "data" / "f.bin", std::string(500'000, 'o'));
    fs::create_symlink("data/f.bin", folder / "f.bin");
    return folder / "f.bin";
}

constexpr auto STREAMED = Content::STREAMED;
constexpr auto PIECES = Content::PIECES;

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, FileReplacementFileSystemFaults,
    testing::Values(
        FaultCase{"new_file_write_fails_with_eio_over_a_file", {.newFileWrite = EIO}, largerFile, STREAMED},
        FaultCase{"new_file_write_fails_with_eio_over_a_file_in_pieces", {.newFileWrite = EIO}, largerFile, PIECES},
        FaultCase{"new_file_write_fails_with_eio_at_a_free_name", {.newFileWrite = EIO}, freeName, STREAMED},
        FaultCase{"new_file_sync_fails_over_a_file", {.newFileSync = EIO}, largerFile, STREAMED},
        FaultCase{"new_file_sync_fails_at_a_free_name_in_pieces", {.newFileSync = EIO}, freeName, PIECES},
        FaultCase{"new_file_without_chmod_at_a_free_name_removed_reads_empty",
                  {.newFileMode = EPERM, .removedReadsEmpty = true}, freeName, STREAMED},
        FaultCase{"new_file_without_chmod_over_a_file_removed_reads_empty",
                  {.newFileMode = EPERM, .removedReadsEmpty = true}, largerFile, STREAMED},
        FaultCase{"copying_open_interrupted_file", {.keepingOpenInterrupted = true}, largerFile, STREAMED},
        FaultCase{"copying_open_interrupted_file_of_two_links", {.keepingOpenInterrupted = true},
                  largerFileOfTwoLinks, STREAMED},
        FaultCase{"copying_open_interrupted_link_to_a_file_in_pieces", {.keepingOpenInterrupted = true},
                  linkToALargerFile, PIECES},
        FaultCase{"memory_file_refused_over_a_file", {.memoryRefused = ENOSYS}, largerFile, STREAMED},
        FaultCase{"memory_file_refused_at_a_free_name", {.memoryRefused = EPERM}, freeName, STREAMED},
        FaultCase{"memory_file_refused_over_a_file_of_two_links", {.memoryRefused = ENOSYS}, largerFileOfTwoLinks,
                  STREAMED},
        FaultCase{"copying_open_interrupted_without_proc", {.keepingOpenInterrupted = true, .procMissing = true},
                  largerFileOfTwoLinks, STREAMED},
        FaultCase{"copying_open_interrupted_without_proc_over_a_file", {.keepingOpenInterrupted = true,
                  .procMissing = true}, largerFile, PIECES}),
    CaseName());

namespace {

fs::path largerFileWithAnAttribute(const fs::path& folder)
{
    const fs::path file = largerFile(folder);
    return ::setxattr(file.c_str(), "user.origin", "lab", 3, 0) == 0 ? file : fs::path();
}

// Another user's file that the saver may write (mode 0666) but not own.
fs::path anotherUsersFile(const fs::path& folder)
{
    const fs::path file = largerFile(folder);
    fs::permissions(file, fs::perms(0666));
    return ::chown(file.c_str(), OTHER_USER, OTHER_GROUP) == 0 ? file : fs::path();
}

} // namespace

struct WritingsCase {
    const char* name;
    FileSystemFaults faults;
    std::function<fs::path(const fs::path& folder)> make;
    // The saver may not override permissions or ownership, as any user.
    bool withoutOverrides;
    // How many times the content is written: a download's fetches.
    int writings;
};

class FileReplacementWritings : public testing::TestWithParam<WritingsCase> {};

// What a file system cannot do to a new file (no modes, no attributes, an
// owner the saver cannot give) is known before the content is written: such a
// save takes the road that follows at once and writes its content once, as a
// plain write does (a download is fetched once, where a USB stick or a share
// took it twice). Only a failure that comes as the new file is written, synced
// or renamed writes it again.
TEST_P(FileReplacementWritings, AreOneWhereTheNewFileCannotTakeItsStateFromTheStart)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    const fs::path target = c.make(directory.path);
    ASSERT_FALSE(target.empty()) << systemText(errno);
    const auto before = contentsOf(directory.path);
    const std::string newer(300'000, 'n');
    const auto save = [&] {
        int writings = 0;
        faults = c.faults;
        FileReplacement replacement(target);
        auto failure = [&]() -> std::optional<FileReplacement::Failure> {
            if (const auto error = replacement.open()) {
                return FileReplacement::Failure{FileReplacement::Step::OPEN, error};
            }
            const auto writer = writing(replacement, newer, Content::PIECES, 65536);
            return replacement.commit([&] {
                ++writings;
                return writer();
            });
        }();
        faults = {};
        return fmt::format("{}; {} writings", described(failure), writings);
    };

    const std::string outcome = c.withoutOverrides ? withoutPermissionOverrides(save) : save();

    EXPECT_EQ(outcome, fmt::format("no failure; {} writings", c.writings));
    EXPECT_TRUE(fileText(target) == newer) << fileText(target).size() << " bytes";
    EXPECT_EQ(contentsOf(directory.path), before.empty() ? std::set<fs::path>{target.filename()} : before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileReplacementWritings,
    testing::Values(
        WritingsCase{"free_name_without_modes", {.newFileMode = ENOSYS}, freeName, false, 1},
        WritingsCase{"file_without_modes", {.newFileMode = ENOSYS}, largerFile, false, 1},
        WritingsCase{"file_with_an_attribute_new_files_cannot_take", {.newFileAttributes = ENOTSUP},
                     largerFileWithAnAttribute, false, 1},
        WritingsCase{"another_users_file", {}, anotherUsersFile, true, 1},
        WritingsCase{"file_new_file_write_fails", {.newFileWrite = EIO}, largerFile, false, 2},
        WritingsCase{"free_name_new_file_sync_fails", {.newFileSync = EIO}, freeName, false, 2}),
    CaseName());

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

namespace {

struct StreamedOrInPieces {
    const char* name;
    Content content;
};

const StreamedOrInPieces STREAMED_OR_IN_PIECES[] = {{"streamed", Content::STREAMED},
                                             {"in_pieces", Content::PIECES}};

// Runs the body as withoutPermissionOverrides does, with a tmpfs of the options
// mounted on a folder in a mount namespace of the child's own.
std::string onASmallFileSystem(const char* options, const std::function<std::string(const fs::path& mounted)>& body)
{
    const TemporaryDirectory directory;
    const fs::path small = directory.path / "small";
    fs::create_directory(small);
    return withoutPermissionOverrides([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", small.c_str(), "tmpfs", 0, options) != 0) {
            return "no file system: " + systemText(errno);
        }
        return body(small);
    });
}

// Makes the empty files "filler-0", "filler-1" ... until the file system has
// no inode left; why it could not, or nothing.
std::string useUpTheInodes(const fs::path& mounted)
{
    for (int filler = 0;; ++filler) {
        const int descriptor = ::open((mounted / fmt::format("filler-{}", filler)).c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (descriptor < 0) {
            return errno == ENOSPC ? "" : "filling: " + systemText(errno);
        }
        ::close(descriptor);
    }
}

} // namespace

// Where the file is written in place, a failure of that writing says so: the
// file may be left partly written. A file system of 64 KiB fills up midway.
TEST(FileReplacement, AFailureWhileWritingInPlaceSaysTheFileIsPartlyWritten)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small file system takes root";
    }
    const std::string outcome = onASmallFileSystem("size=64k", [](const fs::path& mounted) {
        const fs::path target = goodFileOfTwoLinks(mounted);
        const auto failure = replace(target, std::string(200'000, 'x'));
        return failure && failure->partlyWritten ? "partly written: " + failure->error.message()
                                                 : described(failure);
    });

    EXPECT_EQ(outcome, "partly written: " + std::make_error_code(std::errc::no_space_on_device).message());
}

class FileReplacementMadeThroughALink : public testing::TestWithParam<StreamedOrInPieces> {};

// The file a link to no file leads to, made once the content is complete, is
// removed by a save that then fails: a file system of 64 KiB fills up midway.
TEST_P(FileReplacementMadeThroughALink, IsRemovedByASaveThatThenFails)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small file system takes root";
    }
    const std::string outcome = onASmallFileSystem("size=64k", [&](const fs::path& mounted) {
        const fs::path target = linkToNoFileYet(mounted);
        const auto failure = replace(target, std::string(200'000, 'x'), GetParam().content, 65536);
        return described(failure) + (failure && failure->partlyWritten ? ", partly written" : "") + "; " +
               namesIn(mounted);
    });

    EXPECT_EQ(outcome, "step 1: " + systemText(ENOSPC) + "; data f.bin");
}

INSTANTIATE_TEST_SUITE_P(Cases, FileReplacementMadeThroughALink, testing::ValuesIn(STREAMED_OR_IN_PIECES), CaseName());

class FileReplacementWithoutProc : public testing::TestWithParam<StreamedOrInPieces> {};

// Where /proc is not mounted (a chroot), a new name still gets its file only
// once that file is complete: the name holds nothing while the content is written.
TEST_P(FileReplacementWithoutProc, GivesANewNameOnlyTheWholeFile)
{
    const TemporaryDirectory directory;
    const fs::path target = directory.path / "f.bin";
    const std::string newer(300'000, 'n');

    heldWhileWritten = false;
    watchedWhileWritten = &target;
    faults.procMissing = true;
    const auto failure = replace(target, newer, GetParam().content, 65536);
    faults = {};
    watchedWhileWritten = nullptr;

    EXPECT_EQ(described(failure), "no failure");
    EXPECT_FALSE(heldWhileWritten);
    EXPECT_TRUE(fileText(target) == newer) << fileText(target).size() << " bytes";
    EXPECT_EQ(contentsOf(directory.path), std::set<fs::path>{"f.bin"});
}

INSTANTIATE_TEST_SUITE_P(Cases, FileReplacementWithoutProc, testing::ValuesIn(STREAMED_OR_IN_PIECES), CaseName());

// Where no new file can be made beside the target, since the file system has
// no inode left, the file is written in place from the complete new content.
TEST(FileReplacement, WritesInPlaceWhereTheFileSystemHasNoInodeLeft)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small file system takes root";
    }
    const std::string outcome = onASmallFileSystem("size=1m,nr_inodes=8", [](const fs::path& mounted) -> std::string {
        const fs::path target = goodFile(mounted);
        if (const std::string filled = useUpTheInodes(mounted); !filled.empty()) {
            return filled;
        }
        const auto failure = replace(target, "new content");
        return described(failure) + ": " + fileText(target);
    });

    EXPECT_EQ(outcome, "no failure: new content");
}

struct FewInodesCase {
    const char* name;
    Content content;
    // The inodes left free when the save begins.
    int free;
    // What the save gives, then what the name holds, and what else the folder holds.
    std::string outcome;
};

class FileReplacementFewInodes : public testing::TestWithParam<FewInodesCase> {};

// A save to a free name on a file system with few inodes left: the one inode
// its new file needs is enough, and the file then has the mode of any new
// file; where none is left, it fails and leaves the name free. A save that
// says it failed never leaves its content at the name.
TEST_P(FileReplacementFewInodes, NeedsOneForANewFile)
{
    const auto& c = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small file system takes root";
    }
    const std::string outcome = onASmallFileSystem("size=1m,nr_inodes=16", [&](const fs::path& mounted) {
        if (const std::string filled = useUpTheInodes(mounted); !filled.empty()) {
            return filled;
        }
        for (int filler = 0; filler < c.free; ++filler) {
            fs::remove(mounted / fmt::format("filler-{}", filler));
        }
        const fs::path target = mounted / "f.bin";
        const auto failure = replace(target, "new content", c.content);
        std::string others;
        for (const auto& entry : fs::directory_iterator(mounted)) {
            if (!entry.path().filename().string().starts_with("filler-") && entry.path() != target) {
                others += " " + entry.path().filename().string();
            }
        }
        const std::string held = fs::exists(fs::symlink_status(target))
                                     ? fmt::format("{}, mode 0{:o}", fileText(target) == "new content" ? "new content" : "other content",
                                                   static_cast<unsigned>(modeOf(target)))
                                     : "nothing";
        return fmt::format("{}; {}; beside:{}", described(failure), held, others);
    });

    EXPECT_EQ(outcome, c.outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileReplacementFewInodes,
    testing::Values(
        FewInodesCase{"one_streamed", Content::STREAMED, 1, "no failure; new content, mode 0644; beside:"},
        FewInodesCase{"one_in_pieces", Content::PIECES, 1, "no failure; new content, mode 0644; beside:"},
        FewInodesCase{"none_streamed", Content::STREAMED, 0,
                      "step 0: " + systemText(ENOSPC) + "; nothing; beside:"},
        FewInodesCase{"none_in_pieces", Content::PIECES, 0,
                      "step 0: " + systemText(ENOSPC) + "; nothing; beside:"}),
    CaseName());

namespace {

// Fills the file system until it has no block left.
std::string fillUp(const fs::path& mounted)
{
    const int filler = ::open((mounted / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (filler < 0) {
        return "filling: " + systemText(errno);
    }
    const std::string page(4096, 'f');
    while (::write(filler, page.data(), page.size()) > 0) {
    }
    const int error = errno;
    ::close(filler);
    return error == ENOSPC ? "" : "filling: " + systemText(error);
}

} // namespace

struct NoSpaceCase {
    const char* name;
    Content content;
    // The size of the target, none for no target.
    std::optional<std::size_t> targetSize;
    std::size_t newSize;
    // What the save gives, then what the target holds and what the folder holds.
    std::string outcome;
};

class FileReplacementWithoutSpace : public testing::TestWithParam<NoSpaceCase> {};

// A file system that has room for no new file beside the target: the target
// is written in place from the complete new content (from a spool), where a
// new file was made but could not be completed; only a new target, or more
// than the target held, fails, for want of space, and says so.
TEST_P(FileReplacementWithoutSpace, WritesInPlaceWhereTheNewFileCannotBeCompleted)
{
    const auto& c = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small file system takes root";
    }
    const std::string outcome = onASmallFileSystem("size=256k", [&](const fs::path& mounted) -> std::string {
        const fs::path target = mounted / "f.bin";
        if (c.targetSize) {
            writeFile(target, std::string(*c.targetSize, 'o'));
        }
        if (const std::string filled = fillUp(mounted); !filled.empty()) {
            return filled;
        }
        const std::string newer(c.newSize, 'n');
        const auto failure = replace(target, newer, c.content);
        const std::string text = fileText(target);
        return fmt::format("{}{}; {}; {}", described(failure),
                           failure && failure->partlyWritten ? ", partly written" : "",
                           text == newer ? "new content" : text.empty() ? "nothing" : "other content",
                           namesIn(mounted));
    });

    EXPECT_EQ(outcome, c.outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileReplacementWithoutSpace,
    testing::Values(
        NoSpaceCase{"streamed", Content::STREAMED, 160'000, 100'000,
                    "no failure; new content; f.bin filler"},
        NoSpaceCase{"in_pieces", Content::PIECES, 160'000, 100'000, "no failure; new content; f.bin filler"},
        NoSpaceCase{"streamed_new_target", Content::STREAMED, std::nullopt, 100'000,
                    "step 1: " + systemText(ENOSPC) + "; nothing; filler"},
        NoSpaceCase{"in_pieces_new_target", Content::PIECES, std::nullopt, 100'000,
                    "step 1: " + systemText(ENOSPC) + "; nothing; filler"},
        NoSpaceCase{"streamed_beyond_the_target", Content::STREAMED, 100'000, 160'000,
                    "step 1: " + systemText(ENOSPC) + ", partly written; other content; f.bin filler"},
        NoSpaceCase{"in_pieces_beyond_the_target", Content::PIECES, 100'000, 160'000,
                    "step 1: " + systemText(ENOSPC) + ", partly written; other content; f.bin filler"}),
    CaseName());

namespace {

// Where the content of a save is as its writer writes it: the new file
// beside the target, a file without a name in the temporary folder, a file of
// memory, or the process's memory; " inherited" where a program started then
// would hold it.
std::string contentPlace(const fs::path& mounted, const fs::path& temporary)
{
    for (const auto& [descriptor, path] : openFiles()) {
        const std::string name = path.filename().string();
        const std::string inherited = (::fcntl(descriptor, F_GETFD) & FD_CLOEXEC) != 0 ? "" : " inherited";
        if (path.string().starts_with("/memfd:ostrel-link-save")) {
            return "memory file" + inherited;
        }
        if (name.starts_with("#") && path.parent_path() == temporary) {
            return "temporary folder" + inherited;
        }
        if (name.starts_with(".f.bin.") && path.parent_path() == mounted) {
            return "new file" + inherited;
        }
    }
    return "process";
}

} // namespace

struct SpoolCase {
    const char* name;
    std::size_t targetSize;
    // The target has a second hard link, so that it is written in place.
    bool secondLink;
    // The room left on the target's file system, filled up before the save; none: not filled.
    std::optional<std::size_t> room;
    // The options of the temporary folder's file system; none: a folder on the target's.
    std::optional<const char*> temporary;
    // What the save gives, where each writing of the content went (and where
    // its content was moved to), what the target holds and what its folder holds.
    std::string outcome;
    // The temporary folder's file system is mounted read-only; TMPDIR is a link to the folder.
    bool readOnlyTemporary = false;
    bool temporaryThroughALink = false;
};

class FileReplacementSpool : public testing::TestWithParam<SpoolCase> {};

// A save writes its content once into the first place that takes it: the new
// file beside the target; else, for the writing in place, a file without a
// name in the temporary folder, which on the file system written holds no
// more than leaves room for the content once more (a plain write may need
// it), else memory. A spool that fails midway (no room) moves what it holds
// to the next place, which takes the rest; the new file beside that fails is
// given up for a spool, the writer writing the content again from its start.
TEST_P(FileReplacementSpool, TakesTheContentWhereItFits)
{
    const auto& c = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting small file systems takes root";
    }
    const std::string outcome = onASmallFileSystem("size=512k", [&](const fs::path& mounted) -> std::string {
        const fs::path temporary = c.temporary ? mounted.parent_path() / "temporary" : mounted / "temporary";
        fs::create_directory(temporary);
        const fs::path named = c.temporaryThroughALink ? mounted.parent_path() / "temporary-link" : temporary;
        if (c.temporaryThroughALink) {
            fs::create_directory_symlink(temporary, named);
        }
        if ((c.temporary && ::mount("tmpfs", temporary.c_str(), "tmpfs", c.readOnlyTemporary ? MS_RDONLY : 0,
                                    *c.temporary) != 0) ||
            ::setenv("TMPDIR", named.c_str(), 1) != 0) {
            return "no temporary folder: " + systemText(errno);
        }
        const fs::path target = mounted / "f.bin";
        writeFile(target, std::string(c.targetSize, 'o'));
        if (c.secondLink) {
            fs::create_hard_link(target, mounted / "g.bin");
        }
        if (c.room) {
            writeFile(mounted / "spare", std::string(*c.room, 's'));
            if (const std::string filled = fillUp(mounted); !filled.empty()) {
                return filled;
            }
            fs::remove(mounted / "spare");
        }
        const std::string newer(100'000, 'n');
        std::vector<std::string> places;
        FileReplacement replacement(target);
        if (const auto error = replacement.open()) {
            return "open: " + error.message();
        }
        const auto failure = replacement.commit([&] {
            // Where the writing began, and where each piece went that the place took.
            std::string went = contentPlace(mounted, temporary);
            for (std::size_t at = 0; at < newer.size(); at += 16 << 10) {
                if (replacement.write({reinterpret_cast<const std::uint8_t*>(newer.data()) + at,
                                       std::min<std::size_t>(16 << 10, newer.size() - at)})) {
                    break;
                }
                if (const std::string place = contentPlace(mounted, temporary); !went.ends_with(place)) {
                    went += " to " + place;
                }
            }
            places.push_back(went);
            return true;
        });
        const std::string text = fileText(target);
        if (!c.temporary) {
            fs::remove(temporary);
        }
        return fmt::format("{}{}; {}; {}; {}", described(failure),
                           failure && failure->partlyWritten ? ", partly written" : "", fmt::join(places, ", "),
                           text == newer ? "new content" : "other content", namesIn(mounted));
    });

    EXPECT_EQ(outcome, c.outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileReplacementSpool,
    testing::Values(
        SpoolCase{"new_file", 160'000, false, std::nullopt, "size=1m", "no failure; new file; new content; f.bin"},
        SpoolCase{"in_place", 160'000, true, std::nullopt, "size=1m",
                  "no failure; temporary folder; new content; f.bin g.bin"},
        SpoolCase{"in_place_temporary_folder_full", 160'000, true, std::nullopt, "size=32k",
                  "no failure; temporary folder to memory file; new content; f.bin g.bin"},
        // Memory is no place for what a disk with room takes (a memory cgroup kills the process).
        SpoolCase{"in_place_temporary_folder_on_the_file_system_written", 160'000, true, std::nullopt, std::nullopt,
                  "no failure; temporary folder; new content; f.bin g.bin"},
        // A plain write fits where a spool beside the file would leave no room for the file's new bytes.
        SpoolCase{"in_place_with_room_for_the_content_once", 16'000, true, 120'000, std::nullopt,
                  "no failure; temporary folder to memory file; new content; f.bin filler g.bin"},
        SpoolCase{"new_file_without_room", 160'000, false, 0, "size=1m",
                  "no failure; new file, temporary folder; new content; f.bin filler"},
        SpoolCase{"new_file_without_room_temporary_folder_too", 160'000, false, 0, "size=32k",
                  "no failure; new file, temporary folder to memory file; new content; f.bin filler"},
        SpoolCase{"in_place_temporary_folder_read_only", 160'000, true, std::nullopt, "size=1m",
                  "no failure; memory file; new content; f.bin g.bin", true},
        SpoolCase{"in_place_temporary_folder_through_a_link", 160'000, true, std::nullopt, "size=1m",
                  "no failure; temporary folder; new content; f.bin g.bin", false, true}),
    CaseName());

namespace {

// Runs the test on a file of two links on a file system of 8 MiB whose
// temporary folder (TMPDIR) is one of 2 MiB: what the test gives, or why the
// file systems could not be made.
std::string besideASmallTemporaryFolder(
    const std::function<std::string(const fs::path& target, const fs::path& temporary)>& test)
{
    return onASmallFileSystem("size=8m", [&](const fs::path& mounted) -> std::string {
        const fs::path temporary = mounted.parent_path() / "temporary";
        fs::create_directory(temporary);
        if (::mount("tmpfs", temporary.c_str(), "tmpfs", 0, "size=2m") != 0 ||
            ::setenv("TMPDIR", temporary.c_str(), 1) != 0) {
            return "no temporary folder: " + systemText(errno);
        }
        return test(goodFileOfTwoLinks(mounted), temporary);
    });
}

} // namespace

// A spool that fails midway moves what it holds on, and the place it moves to
// fails as well once it has taken more than one piece of the copy: the place
// after that gets the whole content, from its first byte. A temporary folder
// of 2 MiB, then a file of memory that takes 1.5 MiB.
TEST(FileReplacementSpool, MovedOnTwiceInOneGoKeepsTheWholeContent)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting small file systems takes root";
    }
    const std::string outcome = besideASmallTemporaryFolder([&](const fs::path& target, const fs::path&) {
        std::string newer(3 << 20, 'n');
        for (std::size_t at = 0; at < newer.size(); at += 4096) {
            newer[at] = static_cast<char>('a' + at / 4096 % 26);
        }
        faults.memoryFileRoom = 3 << 19;
        const auto failure = replace(target, newer, Content::PIECES, 64 << 10);
        faults.memoryFileRoom = 0;
        const std::string text = fileText(target);
        return fmt::format("{}; {}", described(failure),
                           text == newer ? "new content"
                                         : fmt::format("other content of {} bytes", text.size()));
    });

    EXPECT_EQ(outcome, "no failure; new content");
}

namespace {

// What of a save in the folder the process holds: the folder, the target
// (found or opened), the new file beside, a spool in the temporary folder or a
// file of memory; "nothing" where none.
std::string saveDescriptorsHeld(const fs::path& folder, const fs::path& temporary)
{
    std::set<std::string> held;
    for (const auto& [descriptor, path] : openFiles()) {
        const std::string name = path.filename().string();
        if (path == folder) {
            held.insert("folder");
        } else if (path == folder / "f.bin") {
            held.insert("target");
        } else if (name.starts_with(".f.bin.") && path.parent_path() == folder) {
            held.insert("new file");
        } else if (name.starts_with("#") && path.parent_path() == temporary) {
            held.insert("temporary folder spool");
        } else if (path.string().starts_with("/memfd:ostrel-link-save")) {
            held.insert("memory file");
        }
    }
    return held.empty() ? "nothing" : fmt::format("{}", fmt::join(held, ", "));
}

} // namespace

// A spool in a temporary folder of 2 MiB that runs out of room moves what it
// holds into a file of memory: a child forked as that file takes the first
// piece of the copy holds neither the spool left nor the file of memory.
TEST(FileReplacementSpool, MovedOnLeavesAChildForkedMeanwhileNoneOfItsPlaces)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting small file systems takes root";
    }
    const std::string outcome = besideASmallTemporaryFolder([&](const fs::path& target, const fs::path& temporary) {
        const fs::path mounted = target.parent_path();
        const std::string newer(3 << 20, 'n');
        std::string inChild = "no child";
        beforeTheMemoryFileIsWritten = [&] {
            inChild = inAChild([&] { return saveDescriptorsHeld(mounted, temporary); });
        };
        const auto failure = replace(target, newer, Content::PIECES, 64 << 10);
        beforeTheMemoryFileIsWritten = nullptr;
        return fmt::format("{}; child: {}; {}", described(failure), inChild,
                           fileText(target) == newer ? "new content" : "other content");
    });

    EXPECT_EQ(outcome, "no failure; child: nothing; new content");
}

// A file of two links is written in place once the content is ready, the
// file found at the name opened again for writing: a child forked as that open
// is made holds nothing of the save, the file found included, which it would
// hold (its disk and its unmount) for as long as it lives.
TEST(FileReplacementForkedAsTheTargetIsOpened, LeavesTheChildNoneOfTheSavesDescriptors)
{
    const TemporaryDirectory directory;
    const fs::path target = goodFileOfTwoLinks(directory.path);
    faultedName = target.filename().string();
    const std::string newer(200'000, 'n');
    std::string inChild = "no child";
    beforeTheNameIsReopened = [&] {
        inChild = inAChild([&] { return saveDescriptorsHeld(directory.path, fs::temp_directory_path()); });
    };
    const auto failure = replace(target, newer, Content::PIECES, 64 << 10);
    beforeTheNameIsReopened = nullptr;

    EXPECT_EQ(fmt::format("{}; child: {}", described(failure), inChild), "no failure; child: nothing");
    EXPECT_EQ(fileText(target), newer);
}

// A save to a new name learns, as it opens, what a file made in the folder
// is given (its owner, mode, attributes) from an empty file it makes without a
// name: a child forked while it is open holds nothing of the save, that file
// included, which would hold the disk (its unmount) as long as the child lives.
TEST(FileReplacementForkedAsAFileIsMadeToLearnFrom, LeavesTheChildNoneOfTheSavesDescriptors)
{
    const TemporaryDirectory directory;
    const fs::path target = directory.path / "f.bin";
    std::string inChild = "no child";
    asANamelessFileIsLookedAt = [&] {
        inChild = inAChild([&] {
            std::size_t nameless = 0;
            for (const auto& [descriptor, path] : openFiles()) {
                nameless += path.parent_path() == directory.path && path.filename().string().starts_with("#");
            }
            return fmt::format("{}, {} nameless", saveDescriptorsHeld(directory.path, fs::temp_directory_path()),
                               nameless);
        });
    };
    const auto failure = replace(target, "new");
    asANamelessFileIsLookedAt = nullptr;

    EXPECT_EQ(fmt::format("{}; child: {}", described(failure), inChild), "no failure; child: nothing, 0 nameless");
    EXPECT_EQ(fileText(target), "new");
}

struct ForkedDuringTheWritingCase {
    const char* name;
    // Makes what the folder holds; the target.
    std::function<fs::path(const fs::path&)> target;
    // The temporary folder cannot be had: a spool is a file of memory.
    bool noTemporaryFolder;
    // What the save holds as its content is written, and what a child forked then holds of it.
    std::string held;
};

class FileReplacementForkedDuringTheWriting : public testing::TestWithParam<ForkedDuringTheWritingCase> {};

namespace {

// The folder "saved" with the case's target, and beside it the folder
// "temporary", which TMPDIR names (or a folder that does not exist) until the
// fixture goes.
struct SaveBesideATemporaryFolder {
    explicit SaveBesideATemporaryFolder(const ForkedDuringTheWritingCase& c)
    {
        fs::create_directory(temporary);
        fs::create_directory(folder);
        target = c.target(folder);
        if (const char* const was = std::getenv("TMPDIR")) {
            wasTemporary = was;
        }
        ::setenv("TMPDIR", c.noTemporaryFolder ? (directory.path / "none").c_str() : temporary.c_str(), 1);
    }
    ~SaveBesideATemporaryFolder()
    {
        if (wasTemporary) {
            ::setenv("TMPDIR", wasTemporary->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    SaveBesideATemporaryFolder(const SaveBesideATemporaryFolder&) = delete;
    SaveBesideATemporaryFolder& operator=(const SaveBesideATemporaryFolder&) = delete;

    // The save of the target with what `write` writes: the failure of its open or of its commit.
    std::optional<FileReplacement::Failure> save(const std::function<void(FileReplacement&)>& write) const
    {
        FileReplacement replacement(target);
        if (const auto error = replacement.open()) {
            return FileReplacement::Failure{FileReplacement::Step::OPEN, error};
        }
        return replacement.commit([&] {
            write(replacement);
            return true;
        });
    }

    // No name in the folder begins with a dot: the save left no new file there.
    bool noneLeftBehind() const
    {
        return std::ranges::none_of(fs::directory_iterator(folder), [](const fs::directory_entry& entry) {
            return entry.path().filename().string().starts_with(".");
        });
    }

    const TemporaryDirectory directory;
    const fs::path temporary = directory.path / "temporary";
    const fs::path folder = directory.path / "saved";
    fs::path target;
    std::optional<std::string> wasTemporary;
};

} // namespace

// A child forked while a save writes its content (a multiprocessing worker
// started then) holds none of the save's descriptors: not its folder, the
// target it found, its new file or its spool, which would hold the disk, its
// room and its unmount for as long as the child lives. The save itself goes on.
TEST_P(FileReplacementForkedDuringTheWriting, LeavesTheChildNoneOfTheSavesDescriptors)
{
    const SaveBesideATemporaryFolder beside(GetParam());
    const fs::path& temporary = beside.temporary;
    const fs::path& folder = beside.folder;
    const fs::path& target = beside.target;
    const std::string newer(200'000, 'n');
    std::string inParent;
    std::string inChild;
    const auto failure = beside.save([&](FileReplacement& replacement) {
        const std::size_t half = newer.size() / 2;
        if (replacement.write({reinterpret_cast<const std::uint8_t*>(newer.data()), half})) {
            return;
        }
        inParent = saveDescriptorsHeld(folder, temporary);
        inChild = inAChild([&] { return saveDescriptorsHeld(folder, temporary); });
        replacement.write({reinterpret_cast<const std::uint8_t*>(newer.data()) + half, newer.size() - half});
    });

    EXPECT_EQ(fmt::format("{}; parent: {}; child: {}", described(failure), inParent, inChild),
              fmt::format("no failure; parent: {}; child: nothing", GetParam().held));
    EXPECT_EQ(fileText(target), newer);
}

// An empty content (a download of 0 bytes) is saved as any other: the target
// holds nothing after it, and a child forked as it is written holds nothing of the save.
TEST_P(FileReplacementForkedDuringTheWriting, SavesAnEmptyContentLeavingTheChildNothing)
{
    const SaveBesideATemporaryFolder beside(GetParam());
    const fs::path& temporary = beside.temporary;
    const fs::path& folder = beside.folder;
    const fs::path& target = beside.target;
    std::string inChild = "no child";
    const auto failure = beside.save([&](FileReplacement& replacement) {
        replacement.write({});
        inChild = inAChild([&] { return saveDescriptorsHeld(folder, temporary); });
    });

    EXPECT_EQ(fmt::format("{}; child: {}; {} bytes", described(failure), inChild, fileText(target).size()),
              "no failure; child: nothing; 0 bytes");
    EXPECT_TRUE(beside.noneLeftBehind()) << namesIn(folder);
}

// A child forked while a save writes its content, whose thread goes on with
// the save there (a fork made by a signal handler the save's wait ran), gets
// only descriptors of nothing: its save fails, and reaches none of the
// parent's files, which the parent's save puts in place whole.
TEST_P(FileReplacementForkedDuringTheWriting, LeavesAChildGoingOnWithTheSaveNoneOfTheParentsFiles)
{
    const SaveBesideATemporaryFolder beside(GetParam());
    const fs::path& folder = beside.folder;
    const fs::path& target = beside.target;
    const std::string newer(200'000, 'n');
    const std::string others(200'000, 'c');
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t parent = ::getpid();
    pid_t child = -1;
    // Forked once: the save that starts over in the child calls the writer again.
    const auto failure = beside.save([&](FileReplacement& replacement) {
        const std::size_t half = newer.size() / 2;
        replacement.write({reinterpret_cast<const std::uint8_t*>(newer.data()), half});
        if (child < 0 && (child = ::fork()) == 0) {
            ::alarm(10);
        }
        const std::string& rest = ::getpid() != parent ? others : newer;
        replacement.write({reinterpret_cast<const std::uint8_t*>(rest.data()) + half, rest.size() - half});
    });
    if (::getpid() != parent) {
        const std::string text = described(failure);
        const bool written = ::write(channel[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        std::_Exit(written ? 0 : 1);
    }
    ::close(channel[1]);
    std::string inChild;
    char piece[256];
    for (ssize_t n; (n = ::read(channel[0], piece, sizeof piece)) > 0;) {
        inChild.append(piece, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = -1;
    if (child > 0) {
        ::waitpid(child, &status, 0);
    }

    EXPECT_EQ(described(failure), "no failure");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(inChild.starts_with("step ")) << inChild;
    EXPECT_EQ(fileText(target), newer);
    EXPECT_TRUE(beside.noneLeftBehind()) << namesIn(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileReplacementForkedDuringTheWriting,
    testing::Values(
        ForkedDuringTheWritingCase{"new_name", [](const fs::path& folder) { return folder / "f.bin"; }, false,
                                   "folder, new file"},
        ForkedDuringTheWritingCase{"new_file_beside", goodFile, false, "folder, new file, target"},
        ForkedDuringTheWritingCase{"in_place_temporary_folder_spool", goodFileOfTwoLinks, false,
                                   "folder, target, temporary folder spool"},
        ForkedDuringTheWritingCase{"in_place_memory_file", goodFileOfTwoLinks, true,
                                   "folder, memory file, target"}),
    CaseName());

class FileReplacementAnotherUsersFileWithoutSpace : public testing::TestWithParam<StreamedOrInPieces> {};

// Another user's file in a shared folder, which a new file beside it cannot
// carry (its owner), on a file system with room for the new content but not
// for two copies of it: the save succeeds as a plain open('wb') and write
// would, the new file beside giving its room back to the writing in place,
// where no Ctrl-C ends it once that writing has begun.
TEST_P(FileReplacementAnotherUsersFileWithoutSpace, IsWrittenWhereAPlainWriteFits)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small file system takes root";
    }
    const std::string outcome = onASmallFileSystem("size=512k", [&](const fs::path& mounted) -> std::string {
        const fs::path target = mounted / "f.bin";
        writeFile(target, std::string(64 << 10, 'o'), fs::perms(0666));
        writeFile(mounted / "spare", std::string(112 << 10, 's'));
        fs::permissions(mounted, fs::perms(0777));
        fs::permissions(mounted.parent_path(), fs::perms::others_exec, fs::perm_options::add);
        if (const std::string filled = fillUp(mounted); !filled.empty()) {
            return filled;
        }
        fs::remove(mounted / "spare");
        if (::setresgid(1000, 1000, 1000) != 0 || ::setresuid(1000, 1000, 1000) != 0) {
            return "no other user: " + systemText(errno);
        }
        const std::string newer(100 << 10, 'n');
        const int watched = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        std::optional<FileReplacement::Failure> failure;
        {
            // Ctrl-C as the first new byte reaches the file.
            const CallInterruption interruption([&] {
                char first = 0;
                return ::pread(watched, &first, 1, 0) == 1 && first == 'n';
            });
            failure = replace(target, newer, GetParam().content, 16 << 10);
        }
        ::close(watched);
        const std::string text = fileText(target);
        return fmt::format("{}{}; {}; {}", described(failure),
                           failure && failure->partlyWritten ? ", partly written" : "",
                           text == newer ? "new content" : "other content", namesIn(mounted));
    });

    EXPECT_EQ(outcome, "no failure; new content; f.bin filler");
}

INSTANTIATE_TEST_SUITE_P(Cases, FileReplacementAnotherUsersFileWithoutSpace, testing::ValuesIn(STREAMED_OR_IN_PIECES),
                         CaseName());

// Reaches the writer's seams: a hook called between its steps that look at the target's name.
struct FileReplacementTestAccess {
    using Seam = FileReplacement::Seam;

    static void atEachSeam(FileReplacement& replacement, std::function<void(Seam)> hook)
    {
        replacement.seamHook = std::move(hook);
    }

    static bool refusedInStickyFolder(const struct stat& folder, const struct stat& file, uid_t opener,
                                      int protection)
    {
        return file_saving::refusedInStickyFolder(folder, file, opener, protection);
    }

    // The save takes the setting fs.protected_regular to be this, whatever the system's is.
    static void protectRegularFiles(FileReplacement& replacement, int setting)
    {
        replacement.protectedRegular = setting;
    }
};

namespace {

// Who owns a folder or file, or opens it, in the rows below.
constexpr uid_t ROOT = 0;
constexpr uid_t SECOND_USER = 1000;

struct StickyRuleCase {
    const char* name;
    mode_t folderMode;
    uid_t folderOwner;
    // S_IFREG, S_IFIFO or S_IFCHR.
    mode_t kind;
    uid_t fileOwner;
    uid_t opener;
    // fs.protected_regular for a regular file, fs.protected_fifos for a FIFO.
    int protection;
    bool refused;
};

struct stat statusOf(mode_t mode, uid_t owner)
{
    struct stat status {};
    status.st_mode = mode;
    status.st_uid = owner;
    return status;
}

} // namespace

class FileReplacementStickyRule : public testing::TestWithParam<StickyRuleCase> {};

// The system refuses a plain open(O_CREAT) of a file that exists in a sticky
// folder writable by all (or, at the setting 2, by the folder's group) to all
// but the file's owner and the folder's, root too; a regular file or FIFO
// only where its setting is not 0, a device whatever the setting.
TEST_P(FileReplacementStickyRule, DecidesAsTheSystem)
{
    const auto& c = GetParam();
    EXPECT_EQ(FileReplacementTestAccess::refusedInStickyFolder(statusOf(S_IFDIR | c.folderMode, c.folderOwner),
                                                               statusOf(c.kind | 0666, c.fileOwner), c.opener,
                                                               c.protection),
              c.refused);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileReplacementStickyRule,
    testing::Values(
        StickyRuleCase{"not_sticky", 0777, ROOT, S_IFREG, OTHER_USER, SECOND_USER, 2, false},
        StickyRuleCase{"setting_0", 01777, ROOT, S_IFREG, OTHER_USER, SECOND_USER, 0, false},
        StickyRuleCase{"setting_1_all_may_write", 01777, ROOT, S_IFREG, OTHER_USER, SECOND_USER, 1, true},
        StickyRuleCase{"setting_2_all_may_write", 01777, ROOT, S_IFREG, OTHER_USER, SECOND_USER, 2, true},
        StickyRuleCase{"root_opens_anothers_file", 01777, ROOT, S_IFREG, OTHER_USER, ROOT, 1, true},
        StickyRuleCase{"file_of_the_folders_owner", 01777, OTHER_USER, S_IFREG, OTHER_USER, ROOT, 2, false},
        StickyRuleCase{"file_of_the_opener", 01777, ROOT, S_IFREG, SECOND_USER, SECOND_USER, 2, false},
        StickyRuleCase{"setting_1_group_may_write", 01771, ROOT, S_IFREG, OTHER_USER, SECOND_USER, 1, false},
        StickyRuleCase{"setting_2_group_may_write", 01771, ROOT, S_IFREG, OTHER_USER, SECOND_USER, 2, true},
        StickyRuleCase{"setting_2_owner_alone_writes", 01755, ROOT, S_IFREG, OTHER_USER, ROOT, 2, false},
        StickyRuleCase{"fifo_setting_0", 01777, ROOT, S_IFIFO, OTHER_USER, SECOND_USER, 0, false},
        StickyRuleCase{"fifo_setting_1_all_may_write", 01777, ROOT, S_IFIFO, OTHER_USER, SECOND_USER, 1, true},
        StickyRuleCase{"fifo_setting_1_group_may_write", 01771, ROOT, S_IFIFO, OTHER_USER, SECOND_USER, 1, false},
        StickyRuleCase{"fifo_setting_2_group_may_write", 01771, ROOT, S_IFIFO, OTHER_USER, SECOND_USER, 2, true},
        StickyRuleCase{"device_whatever_the_setting", 01777, ROOT, S_IFCHR, OTHER_USER, ROOT, 0, true},
        StickyRuleCase{"device_group_may_write", 01771, ROOT, S_IFCHR, OTHER_USER, ROOT, 2, false}),
    CaseName());

namespace {

// The system's setting of the file, or -1.
int systemSettingOf(const char* path)
{
    std::ifstream file(path);
    int value = -1;
    file >> value;
    return value;
}

// Makes a file of the kind, the owner and mode 0666 at the path; whether it did.
bool madeOfKind(const fs::path& path, mode_t kind, uid_t owner)
{
    const dev_t null = makedev(1, 3);
    const bool made = kind == S_IFREG ? (std::ofstream(path).put('x'), true)
                                      : ::mknod(path.c_str(), kind | 0666, kind == S_IFCHR ? null : 0) == 0;
    return made && ::chown(path.c_str(), owner, owner) == 0 && ::chmod(path.c_str(), 0666) == 0;
}

// Whether the opener's plain open(O_CREAT) of the path is refused (EACCES),
// without truncating or waiting; "?" where it fails otherwise.
std::string plainCreatingOpen(const fs::path& path, uid_t opener)
{
    const auto opened = [&] {
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        const int reason = errno;
        if (descriptor >= 0) {
            ::close(descriptor);
            return std::string("opened");
        }
        return reason == EACCES ? std::string("refused") : "? " + systemText(reason);
    };
    if (opener == ROOT) {
        return opened();
    }
    return withoutPermissionOverrides([&] {
        if (::setresgid(opener, opener, opener) != 0 || ::setresuid(opener, opener, opener) != 0) {
            return std::string("no other user");
        }
        return opened();
    });
}

} // namespace

// At the system's own settings, whatever they are, the rule refuses the plain
// opens the system refuses, for every folder mode, owner and opener.
TEST(FileReplacement, TheStickyFolderRuleRefusesWhatTheSystemRefusesAtItsSettings)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the files of other users are made by root";
    }
    const int regularSetting = systemSettingOf("/proc/sys/fs/protected_regular");
    const int fifoSetting = systemSettingOf("/proc/sys/fs/protected_fifos");
    ASSERT_GE(regularSetting, 0);
    ASSERT_GE(fifoSetting, 0);
    const TemporaryDirectory directory;
    fs::permissions(directory.path, fs::perms(0755));
    // A device node opens where the file system allows devices at all.
    const fs::path control = directory.path / "control";
    ASSERT_TRUE(madeOfKind(control, S_IFCHR, ROOT));
    const bool devices = plainCreatingOpen(control, ROOT) == "opened";

    std::string differing;
    int rows = 0;
    for (const mode_t folderMode : {01777, 01773, 01771, 01755, 0777}) {
        for (const uid_t folderOwner : {ROOT, OTHER_USER}) {
            for (const uid_t opener : {ROOT, SECOND_USER}) {
                for (const uid_t fileOwner : {folderOwner, opener, THIRD_USER}) {
                    for (const mode_t kind : {S_IFREG, S_IFIFO, S_IFCHR}) {
                        if (kind == S_IFCHR && !devices) {
                            continue;
                        }
                        const fs::path folder = directory.path / fmt::format("row-{}", rows++);
                        fs::create_directory(folder);
                        const fs::path file = folder / "f";
                        ASSERT_TRUE(madeOfKind(file, kind, fileOwner));
                        ASSERT_EQ(::chown(folder.c_str(), folderOwner, folderOwner), 0);
                        ASSERT_EQ(::chmod(folder.c_str(), folderMode), 0);
                        struct stat folderStatus {};
                        struct stat fileStatus {};
                        ASSERT_EQ(::stat(folder.c_str(), &folderStatus), 0);
                        ASSERT_EQ(::stat(file.c_str(), &fileStatus), 0);
                        const int setting = kind == S_IFIFO ? fifoSetting : regularSetting;
                        const bool decided = FileReplacementTestAccess::refusedInStickyFolder(
                            folderStatus, fileStatus, opener, setting);
                        const std::string opened = plainCreatingOpen(file, opener);
                        if (opened != (decided ? "refused" : "opened")) {
                            differing += fmt::format("folder 0{:o} of {}, kind 0{:o} of {}, opener {}: {}\n",
                                                     folderMode, folderOwner, kind, fileOwner, opener, opened);
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(differing, "") << "at fs.protected_regular " << regularSetting << ", fs.protected_fifos "
                             << fifoSetting;
}

namespace {

struct AnothersFileCase {
    const char* name;
    mode_t folderMode;
    uid_t folderOwner;
    uid_t fileOwner;
    fs::perms fileMode;
    uid_t saver;
    // fs.protected_regular as the save takes it; none where it cannot be read.
    std::optional<int> protection;
    // The save's outcome; the file's content and owner; whether the name
    // holds the file it held; the folder's names. Where the setting cannot be
    // read, the system's own decides: where it refuses, `refusedBySystem`.
    const char* outcome;
    const char* refusedBySystem = nullptr;
    // The saver is root that files are opened for as `saver` (setfsuid, as a file server does).
    bool fileSystemUserOnly = false;
};

} // namespace

class FileReplacementAnothersFileInAStickyFolder : public testing::TestWithParam<AnothersFileCase> {};

// Another user's file in a sticky folder that the system's protection keeps
// from a plain open(O_CREAT) of the saver (root too) is left as it is, the
// save refused as that open is; elsewhere the save ends as that open's
// writing would, and the file keeps its owner.
TEST_P(FileReplacementAnothersFileInAStickyFolder, IsRefusedWhereAPlainOpenIs)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the files of other users are made by root";
    }
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    fs::permissions(directory.path, fs::perms(0755));
    const fs::path shared = directory.path / "shared";
    fs::create_directory(shared);
    const fs::path target = shared / "f.bin";
    writeFile(target, "theirs", c.fileMode);
    ASSERT_EQ(::chown(target.c_str(), c.fileOwner, c.fileOwner), 0);
    ASSERT_EQ(::chown(shared.c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.folderMode), 0);

    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);

    const auto save = [&] {
        FileReplacement replacement(target);
        if (c.protection) {
            FileReplacementTestAccess::protectRegularFiles(replacement, *c.protection);
        }
        if (const auto error = replacement.open()) {
            return "open: " + error.message();
        }
        return described(commitText(replacement, "new content", Content::STREAMED, SIZE_MAX));
    };
    faults = {.settingsUnread = !c.protection};
    const std::string saved = c.fileSystemUserOnly ? inAChild([&] {
        ::setfsgid(c.saver);
        ::setfsuid(c.saver);
        if (::setfsuid(static_cast<uid_t>(-1)) != static_cast<int>(c.saver)) {
            return std::string("no other file-system user");
        }
        return save();
    })
                              : c.saver == ROOT ? save()
                                                : withoutPermissionOverrides([&] {
                                                      if (::setresgid(c.saver, c.saver, c.saver) != 0 ||
                                                          ::setresuid(c.saver, c.saver, c.saver) != 0) {
                                                          return std::string("no other user");
                                                      }
                                                      return save();
                                                  });
    faults = {};

    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    const bool systemRefuses = c.refusedBySystem != nullptr && systemSettingOf("/proc/sys/fs/protected_regular") > 0;
    EXPECT_EQ(fmt::format("{}; {}; owner {}; {}; {}", saved, fileText(target), after.st_uid,
                          after.st_ino == before.st_ino ? "same file" : "new file", namesIn(shared)),
              systemRefuses ? c.refusedBySystem : c.outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileReplacementAnothersFileInAStickyFolder,
    testing::Values(
        AnothersFileCase{"root_setting_2", 01777, ROOT, OTHER_USER, fs::perms(0644), ROOT, 2,
                         "open: Permission denied; theirs; owner 65534; same file; f.bin"},
        AnothersFileCase{"root_setting_1", 01777, ROOT, OTHER_USER, fs::perms(0644), ROOT, 1,
                         "open: Permission denied; theirs; owner 65534; same file; f.bin"},
        AnothersFileCase{"root_setting_0", 01777, ROOT, OTHER_USER, fs::perms(0644), ROOT, 0,
                         "no failure; new content; owner 65534; new file; f.bin"},
        AnothersFileCase{"root_file_of_the_folders_owner", 01777, OTHER_USER, OTHER_USER, fs::perms(0644), ROOT, 2,
                         "no failure; new content; owner 65534; new file; f.bin"},
        AnothersFileCase{"root_folder_its_group_may_write_setting_1", 01771, ROOT, OTHER_USER, fs::perms(0644),
                         ROOT, 1, "no failure; new content; owner 65534; new file; f.bin"},
        AnothersFileCase{"root_folder_its_group_may_write_setting_2", 01771, ROOT, OTHER_USER, fs::perms(0644),
                         ROOT, 2, "open: Permission denied; theirs; owner 65534; same file; f.bin"},
        AnothersFileCase{"root_folder_not_sticky", 0777, ROOT, OTHER_USER, fs::perms(0644), ROOT, 2,
                         "no failure; new content; owner 65534; new file; f.bin"},
        // The system's own setting decides, at the open for writing of the file in place.
        AnothersFileCase{"root_setting_unread", 01777, ROOT, OTHER_USER, fs::perms(0644), ROOT, std::nullopt,
                         "no failure; new content; owner 65534; same file; f.bin",
                         "step 0: Permission denied; theirs; owner 65534; same file; f.bin"},
        AnothersFileCase{"second_user_file_all_may_write", 01777, ROOT, THIRD_USER, fs::perms(0666), SECOND_USER, 1,
                         "open: Permission denied; theirs; owner 65533; same file; f.bin"},
        AnothersFileCase{"second_user_own_file", 01777, ROOT, SECOND_USER, fs::perms(0644), SECOND_USER, 2,
                         "no failure; new content; owner 1000; new file; f.bin"},
        // The system takes the file-system user for the opener, not the effective one.
        AnothersFileCase{"root_as_the_file_system_user_of_its_file", 01777, ROOT, SECOND_USER, fs::perms(0644),
                         SECOND_USER, 2, "no failure; new content; owner 1000; new file; f.bin", nullptr, true},
        AnothersFileCase{"root_as_the_file_system_user_of_anothers_file", 01777, ROOT, THIRD_USER, fs::perms(0666),
                         SECOND_USER, 2, "open: Permission denied; theirs; owner 65533; same file; f.bin", nullptr,
                         true}),
    CaseName());

namespace {

using Seam = FileReplacementTestAccess::Seam;

constexpr std::string_view OLDER = "older content";
constexpr std::string_view NEWER = "new content";
constexpr std::string_view SAVING_USERS = "the saving user's other file";
constexpr std::string_view ANOTHER_USERS = "another user's file";

const char* seamName(Seam seam)
{
    switch (seam) {
    case Seam::FOLDER_OPENED:
        return "folder opened";
    case Seam::NAME_PROBED:
        return "name probed";
    case Seam::TARGET_OPENED:
        return "target opened";
    case Seam::NAME_RECORDED:
        return "name recorded";
    case Seam::CONTENT_READY:
        return "content ready";
    case Seam::NAME_CHECKED:
        return "name checked";
    case Seam::LOCKED:
        return "locked";
    case Seam::LINK_FOLLOWED:
        return "link followed";
    case Seam::WRITTEN_IN_PLACE:
        return "written in place";
    }
    return "?";
}

// What the target's name, "drop/f.bin" in a round's folder, holds when a save
// begins. Beside it the folder holds "home/other.bin", another file of the
// saving user's own, and "data", where links lead.
struct Initial {
    const char* name;
    std::function<void(const fs::path& round)> make;
};

// What a test puts at the target's name between two of the writer's steps:
// prepared before the save as "drop/spare", and put at the name at once.
struct Swap {
    const char* name;
    std::function<void(const fs::path& round, const fs::path& anotherUsersFile)> prepare;
    std::function<void(const fs::path& round)> swap;
};

void swapInTheSpare(const fs::path& round)
{
    EXPECT_EQ(::rename((round / "drop" / "spare").c_str(), (round / "drop" / "f.bin").c_str()), 0);
}

const Initial INITIALS[] = {
    {"file", [](const fs::path& round) { writeFile(round / "drop" / "f.bin", OLDER, fs::perms(0640)); }},
    {"file_of_two_links",
     [](const fs::path& round) {
         writeFile(round / "drop" / "f.bin", OLDER, fs::perms(0640));
         fs::create_hard_link(round / "drop" / "f.bin", round / "drop" / "g.bin");
     }},
    {"link_to_a_file",
     [](const fs::path& round) {
         writeFile(round / "data" / "f.bin", OLDER, fs::perms(0640));
         fs::create_symlink("../data/f.bin", round / "drop" / "f.bin");
     }},
    {"link_to_no_file", [](const fs::path& round) { fs::create_symlink("../data/new.bin", round / "drop" / "f.bin"); }},
    {"nothing", [](const fs::path&) {}},
};

const Swap SWAPS[] = {
    {"link_to_another_file",
     [](const fs::path& round, const fs::path&) {
         fs::create_symlink("../home/other.bin", round / "drop" / "spare");
     },
     swapInTheSpare},
    {"hard_link_to_another_file",
     [](const fs::path& round, const fs::path&) {
         fs::create_hard_link(round / "home" / "other.bin", round / "drop" / "spare");
     },
     swapInTheSpare},
    {"fifo",
     [](const fs::path& round, const fs::path&) { EXPECT_EQ(::mkfifo((round / "drop" / "spare").c_str(), 0644), 0); },
     swapInTheSpare},
    {"another_users_file",
     [](const fs::path& round, const fs::path& anotherUsersFile) {
         fs::rename(anotherUsersFile, round / "drop" / "spare");
     },
     swapInTheSpare},
    {"nothing", [](const fs::path&, const fs::path&) {},
     [](const fs::path& round) { ::unlink((round / "drop" / "f.bin").c_str()); }},
    {"renamed_away", [](const fs::path&, const fs::path&) {},
     [](const fs::path& round) {
         ::rename((round / "drop" / "f.bin").c_str(), (round / "drop" / "moved.bin").c_str());
     }},
};

// A file a save must leave alone, or may only write whole, watched through a
// descriptor so that it stays in view whatever its names become.
struct Watched {
    std::string what;
    int descriptor;
    std::string initial;
    bool fifo = false;
    // The bytes read so far from a FIFO.
    std::string received;
};

// A file system as the race sees it: one that fails the save's own steps as the faults say.
struct RaceFileSystem {
    const char* name;
    FileSystemFaults faults;
};

const RaceFileSystem RACE_FILE_SYSTEMS[] = {
    {"", {}},
    // fusefat: the new file beside cannot take a mode, nor so the name.
    {"_without_modes", {.newFileMode = ENOSYS}},
};

// Saves through the target's name once for each of the writer's seams, the
// swap made at that seam, and once more past the last one, the file system
// failing as `underFaults` says; gives what went wrong, or nothing.
std::string raceViolations(const Initial& initial, const Swap& swap, const fs::path& folder,
                           const std::vector<fs::path>& anotherUsersFiles, const FileSystemFaults& underFaults = {})
{
    // Where the new file cannot take the name, a save that finds something
    // else put at the name fails rather than write it, as one does whose file
    // made at a name that held nothing is taken from the name.
    const std::string_view swapName = swap.name;
    const bool mayFail = underFaults.newFileMode != 0 && ((swapName != "nothing" && swapName != "renamed_away") ||
                                                          std::string_view(initial.name) == "nothing");
    std::string violations;
    for (std::size_t at = 0; at < anotherUsersFiles.size(); ++at) {
        const fs::path round = folder / fmt::format("round-{}", at);
        const fs::path target = round / "drop" / "f.bin";
        for (const char* part : {"drop", "home", "data"}) {
            fs::create_directories(round / part);
        }
        writeFile(round / "home" / "other.bin", SAVING_USERS);
        initial.make(round);
        swap.prepare(round, anotherUsersFiles[at]);

        std::vector<Watched> watched;
        watched.push_back({"the saving user's other file",
                           ::open((round / "home" / "other.bin").c_str(), O_RDONLY | O_CLOEXEC),
                           std::string(SAVING_USERS), false, {}});
        struct stat spare {};
        if (::lstat((round / "drop" / "spare").c_str(), &spare) == 0) {
            if (S_ISFIFO(spare.st_mode)) {
                watched.push_back({"the FIFO",
                                   ::open((round / "drop" / "spare").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), "",
                                   true, {}});
            } else if (S_ISREG(spare.st_mode) && spare.st_nlink == 1) {
                watched.push_back({"another user's file",
                                   ::open((round / "drop" / "spare").c_str(), O_RDONLY | O_CLOEXEC),
                                   std::string(ANOTHER_USERS), false, {}});
            }
        }
        // The file the name first leads to: the save may leave it or write it whole.
        const int first = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

        std::size_t seams = 0;
        std::string swappedAt;
        bool beforeTheOpen = false;
        const auto check = [&](const std::string& when) {
            const std::string prefix = fmt::format("{} at {}, seen {}: ", swap.name, swappedAt, when);
            if (first >= 0) {
                const std::string text = descriptorText(first);
                if (text != OLDER && text != NEWER) {
                    violations += prefix + "the target's file holds '" + text + "'\n";
                }
            }
            for (Watched& file : watched) {
                if (file.fifo) {
                    char piece[64];
                    for (ssize_t n; (n = ::read(file.descriptor, piece, sizeof piece)) > 0;) {
                        file.received.append(piece, static_cast<std::size_t>(n));
                    }
                    if (!file.received.empty() && !(beforeTheOpen && NEWER.starts_with(file.received))) {
                        violations += prefix + file.what + " received '" + file.received + "'\n";
                    }
                    continue;
                }
                const std::string text = descriptorText(file.descriptor);
                if (text != file.initial && !(beforeTheOpen && text == NEWER)) {
                    violations += prefix + file.what + " holds '" + text + "'\n";
                }
            }
        };

        std::optional<FileReplacement::Failure> failure;
        {
            FileReplacement replacement(target);
            FileReplacementTestAccess::atEachSeam(replacement, [&](Seam seam) {
                if (!swappedAt.empty()) {
                    check(std::string("at ") + seamName(seam));
                }
                if (seams++ == at) {
                    swap.swap(round);
                    swappedAt = seamName(seam);
                    beforeTheOpen = seam == Seam::FOLDER_OPENED || seam == Seam::NAME_PROBED;
                }
            });
            faults = underFaults;
            if (const auto error = replacement.open()) {
                failure = FileReplacement::Failure{FileReplacement::Step::OPEN, error};
            } else {
                failure = replacement.commit(writing(replacement, NEWER));
            }
            faults = {};
        }
        if (swappedAt.empty()) {
            swappedAt = "no seam";
        }
        check("at the end");

        const std::string prefix = fmt::format("{} at {}: ", swap.name, swappedAt);
        struct stat atName {};
        if (failure) {
            if (!mayFail) {
                violations += prefix + described(failure) + "\n";
            }
        } else if (::stat(target.c_str(), &atName) == 0 && S_ISFIFO(atName.st_mode)) {
            if (watched.back().received != NEWER) {
                violations += prefix + "the FIFO at the name received '" + watched.back().received + "'\n";
            }
        } else if (fileText(target) != NEWER) {
            violations += prefix + "the name holds '" + fileText(target) + "'\n";
        }
        for (const auto& entry : fs::directory_iterator(round / "drop")) {
            if (entry.path().filename().string().starts_with(".")) {
                violations += prefix + "left " + entry.path().filename().string() + "\n";
            }
        }
        for (const Watched& file : watched) {
            ::close(file.descriptor);
        }
        if (first >= 0) {
            ::close(first);
        }
        if (seams <= at) {
            return violations;
        }
    }
    return violations + "more seams than rounds\n";
}

void PrintTo(const std::tuple<Initial, Swap, RaceFileSystem>& c, std::ostream* os)
{
    *os << std::get<0>(c).name << " with " << std::get<1>(c).name << std::get<2>(c).name;
}

} // namespace

class FileReplacementRace : public testing::TestWithParam<std::tuple<Initial, Swap, RaceFileSystem>> {};

// A name changed between the writer's steps, by a user without the rights that
// override permissions, never leads it to write another file: only a change
// before the target is opened can make it reach another file, as it would make
// a plain open reach it, and then that file is left or written whole; the file
// it opened is left or written whole; a FIFO put at the name later is never
// written; and the save ends with the new content at the name, nothing beside
// (where the new file cannot take the name, it may instead fail).
TEST_P(FileReplacementRace, NeverWritesAnotherFile)
{
    const auto& [initial, swap, fileSystem] = GetParam();
    const TemporaryDirectory directory;
    std::vector<fs::path> anotherUsersFiles;
    for (int i = 0; i < 16; ++i) {
        anotherUsersFiles.push_back(directory.path / "pool" / fmt::format("other-{}", i));
        writeFile(anotherUsersFiles.back(), ANOTHER_USERS, fs::perms(0666));
        if (std::string_view(swap.name) == "another_users_file" &&
            ::chown(anotherUsersFiles.back().c_str(), OTHER_USER, OTHER_GROUP) != 0) {
            GTEST_SKIP() << "the files of other users are made by root";
        }
    }

    EXPECT_EQ(withoutPermissionOverrides([&] {
                  return raceViolations(initial, swap, directory.path, anotherUsersFiles, fileSystem.faults);
              }),
              "");
}

INSTANTIATE_TEST_SUITE_P(Cases, FileReplacementRace,
                         testing::Combine(testing::ValuesIn(INITIALS), testing::ValuesIn(SWAPS),
                                          testing::ValuesIn(RACE_FILE_SYSTEMS)),
                         [](const auto& info) {
                             return fmt::format("{}_then_{}{}", std::get<0>(info.param).name,
                                                std::get<1>(info.param).name, std::get<2>(info.param).name);
                         });

// A file system that fails the save's own steps, where a plain write succeeds.
struct NewFileFault {
    const char* name;
    FileSystemFaults faults;
};

const NewFileFault NEW_FILE_FAULTS[] = {
    // ntfs-3g: a file renamed from the name is unknown through the descriptors that only find it.
    {"names_only", {.removedUnknown = true}},
    // fusefat: no chmod, and no bytes of a removed file.
    {"no_mode", {.newFileMode = ENOSYS, .removedReadsEmpty = true}},
    // A server's full disk through sshfs.
    {"write_eio", {.newFileWrite = EIO}},
    {"sync_eio", {.newFileSync = EIO}},
};

class FileReplacementAnotherSavesFile
    : public testing::TestWithParam<std::tuple<Initial, NewFileFault, StreamedOrInPieces>> {};

// Where the file system knows files by their names alone (ntfs-3g), or the
// new file beside cannot be completed or take a mode (fusefat has no chmod, a
// server's full disk fails writes), and another save puts its file at the
// name meanwhile, whichever step of the save that comes before, the save ends
// as a plain write would: its content at the name (the other save's file
// replaced, or written in place) and nothing beside it.
TEST_P(FileReplacementAnotherSavesFile, EndsAsAPlainWriteWhereItIsPutAtTheName)
{
    const auto& [initial, fault, content] = GetParam();
    const TemporaryDirectory directory;
    bool swapped = true;
    for (std::size_t at = 0; swapped; ++at) {
        const fs::path round = directory.path / fmt::format("round-{}", at);
        const fs::path target = round / "drop" / "f.bin";
        for (const char* part : {"drop", "home", "data"}) {
            fs::create_directories(round / part);
        }
        initial.make(round);
        writeFile(round / "drop" / "spare", "another save's longer content");

        swapped = false;
        std::optional<FileReplacement::Failure> failure;
        {
            FileReplacement replacement(target);
            std::size_t seams = 0;
            FileReplacementTestAccess::atEachSeam(replacement, [&](Seam) {
                if (seams++ == at) {
                    swapInTheSpare(round);
                    swapped = true;
                }
            });
            faults = fault.faults;
            const auto error = replacement.open();
            failure = error ? std::optional(FileReplacement::Failure{FileReplacement::Step::OPEN, error})
                            : commitText(replacement, NEWER, content.content, SIZE_MAX);
            faults = {};
        }

        EXPECT_EQ(described(failure), "no failure") << "put at the name at seam " << at;
        EXPECT_EQ(fileText(target), NEWER) << "put at the name at seam " << at;
        for (const auto& entry : fs::directory_iterator(round / "drop")) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path() << ", seam " << at;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileReplacementAnotherSavesFile,
                         testing::Combine(testing::ValuesIn(INITIALS), testing::ValuesIn(NEW_FILE_FAULTS),
                                          testing::ValuesIn(STREAMED_OR_IN_PIECES)),
                         [](const auto& info) {
                             return fmt::format("{}_{}_{}", std::get<0>(info.param).name, std::get<1>(info.param).name,
                                                std::get<2>(info.param).name);
                         });

namespace {

// What is put at a name that held nothing, just before the save makes its
// file there; prepared in the round's "pool" (another user's) or "home" (the
// saving user's other files, "other.bin" and an empty "empty.bin").
struct PutAtAFreeName {
    const char* name;
    std::function<void(const fs::path& round, const fs::path& target)> put;
    // The file that must be left as it is, relative to the round, and what it holds.
    const char* left;
    std::string_view holds;
};

const PutAtAFreeName PUT_AT_A_FREE_NAME[] = {
    {"another_users_file",
     [](const fs::path& round, const fs::path& target) { fs::rename(round / "pool" / "other", target); }, "drop/f.bin",
     ANOTHER_USERS},
    {"another_users_empty_file",
     [](const fs::path& round, const fs::path& target) { fs::rename(round / "pool" / "empty", target); }, "drop/f.bin",
     ""},
    {"hard_link_to_another_file",
     [](const fs::path& round, const fs::path& target) { fs::create_hard_link(round / "home" / "other.bin", target); },
     "home/other.bin", SAVING_USERS},
    {"link_to_another_file",
     [](const fs::path&, const fs::path& target) { fs::create_symlink("../home/other.bin", target); },
     "home/other.bin", SAVING_USERS},
    {"link_to_an_empty_file",
     [](const fs::path&, const fs::path& target) { fs::create_symlink("../home/empty.bin", target); },
     "home/empty.bin", ""},
    {"fifo_with_a_reader",
     [](const fs::path& round, const fs::path& target) {
         // Its reader stays open until the child ends.
         EXPECT_GE(::open((round / "pool" / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), 0);
         fs::rename(round / "pool" / "fifo", target);
     },
     "drop/f.bin", ""},
};

} // namespace

class FileReplacementPutAtAFreeName : public testing::TestWithParam<PutAtAFreeName> {};

// Where the new file cannot take the name (fusefat), a save at a name that
// held nothing makes its file there; what another user puts there just before
// is never taken for it: neither written nor removed, and the save says so.
TEST_P(FileReplacementPutAtAFreeName, IsNeitherWrittenNorRemoved)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    const fs::path& round = directory.path;
    for (const char* part : {"drop", "home", "pool"}) {
        fs::create_directories(round / part);
    }
    fs::permissions(round / "drop", fs::perms(0777));
    writeFile(round / "home" / "other.bin", SAVING_USERS, fs::perms(0644));
    writeFile(round / "home" / "empty.bin", "", fs::perms(0644));
    writeFile(round / "pool" / "other", ANOTHER_USERS, fs::perms(0666));
    writeFile(round / "pool" / "empty", "", fs::perms(0666));
    ASSERT_EQ(::mkfifo((round / "pool" / "fifo").c_str(), 0666), 0);
    for (const char* file : {"pool/other", "pool/empty", "pool/fifo"}) {
        if (::chown((round / file).c_str(), OTHER_USER, OTHER_GROUP) != 0) {
            GTEST_SKIP() << "the files of other users are made by root";
        }
    }
    const fs::path target = round / "drop" / "f.bin";
    const fs::path left = round / c.left;
    faultedName = target.filename().string();

    const std::string outcome = withoutPermissionOverrides([&] {
        FileReplacement replacement(target);
        if (const auto error = replacement.open()) {
            return "open: " + error.message();
        }
        bool put = false;
        beforeTheFileIsMade = [&] {
            put = true;
            c.put(round, target);
        };
        faults = {.newFileMode = ENOSYS};
        const auto failure = replacement.commit(writing(replacement, NEWER));
        faults = {};
        beforeTheFileIsMade = nullptr;
        return std::string(put ? "" : "never put; ") + described(failure);
    });

    EXPECT_EQ(outcome, "step 1: the name no longer leads to the file written");
    ASSERT_TRUE(fs::exists(fs::symlink_status(left))) << left << " was removed";
    if (fs::is_regular_file(fs::symlink_status(left))) {
        EXPECT_EQ(fileText(left), c.holds);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileReplacementPutAtAFreeName, testing::ValuesIn(PUT_AT_A_FREE_NAME), CaseName());

namespace {

// Makes a file at the path as another user, of any user's mode; whether it did.
bool madeAsAnotherUser(const fs::path& path, std::string_view text)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(OTHER_GROUP, OTHER_GROUP, OTHER_GROUP) != 0 ||
            ::setresuid(OTHER_USER, OTHER_USER, OTHER_USER) != 0) {
            std::_Exit(2);
        }
        const int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        const bool done = made >= 0 && ::fchmod(made, 0666) == 0 &&
                          ::write(made, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        std::_Exit(done ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A step of the save before which another process changes the name.
using Change = std::function<std::string(const fs::path& round, const fs::path& target)>;

struct ChangedBetweenSteps {
    const char* name;
    // A file of the saving user's at the name (of two links) when the save begins.
    bool existing;
    FileSystemFaults faults;
    // Done just before the file is made at a free name, the name is found
    // without following a link, the file found is opened for writing, and
    // the name is opened truncated; each gives what it saw.
    Change beforeMade, beforePinned, beforeReopened, beforeTruncated;
    // What the outcome begins with.
    const char* outcome;
    // The file that must hold what it holds, relative to the round; none
    // where nothing may be there.
    const char* watched;
    std::optional<std::string_view> holds;
};

std::string linkInPlaceOfTheFile(const fs::path& round, const fs::path& target, const char* to)
{
    fs::rename(target, round / "drop" / "moved");
    fs::create_symlink(to, target);
    return "swapped; ";
}

std::string putAnotherSavesFile(const fs::path&, const fs::path& target)
{
    writeFile(target, "another save's content");
    return "";
}

std::string removeIt(const fs::path&, const fs::path& target)
{
    fs::remove(target);
    return "";
}

Change linkTo(const char* to)
{
    return [to](const fs::path& round, const fs::path& target) { return linkInPlaceOfTheFile(round, target, to); };
}

const ChangedBetweenSteps CHANGED_BETWEEN_STEPS[] = {
    // Another save's file at the free name is removed (by that save, which
    // failed, or by anyone where the folder is not sticky) just after it was
    // looked at, and another user makes a file there, which ext4 gives the
    // number just freed.
    {"another_users_file_made_where_another_saves_was", false, {.newFileMode = ENOSYS}, putAnotherSavesFile,
     [](const fs::path&, const fs::path& target) {
         fs::remove(target);
         return std::string(madeAsAnotherUser(target, ANOTHER_USERS) ? "made; " : "not made; ");
     },
     nullptr, nullptr, "made; step 1: the name no longer leads to the file written", "drop/f.bin", ANOTHER_USERS},
    // Without /proc, the file whose copying open was interrupted is truncated
    // through its name, which is a link to the user's other file by then.
    {"link_before_the_truncating_open_of_another_saves_file", false,
     {.newFileMode = ENOSYS, .keepingOpenInterrupted = true, .procMissing = true}, putAnotherSavesFile, nullptr,
     nullptr, linkTo("../home/other.bin"), "swapped; ", "home/other.bin", SAVING_USERS},
    {"link_before_the_truncating_open_of_the_file_found", true, {.keepingOpenInterrupted = true, .procMissing = true},
     nullptr, nullptr, nullptr, linkTo("../home/other.bin"), "swapped; ", "home/other.bin", SAVING_USERS},
    // The open for writing of another save's file follows a link put there just before.
    {"link_before_the_open_of_another_saves_file", false, {.newFileMode = ENOSYS}, putAnotherSavesFile, nullptr,
     linkTo("../home/other.bin"), nullptr, "swapped; ", "home/other.bin", SAVING_USERS},
    {"link_to_no_file_before_the_open_of_another_saves_file", false, {.newFileMode = ENOSYS}, putAnotherSavesFile,
     nullptr, linkTo("../home/new.bin"), nullptr, "swapped; ", "home/new.bin", std::nullopt},
    // Another save's file is gone again before it is found or opened (that
    // save removed it as it failed): the name holds nothing, and gets the file.
    {"another_saves_file_gone_before_it_is_found", false, {.newFileMode = ENOSYS}, putAnotherSavesFile, removeIt,
     nullptr, nullptr, "no failure", "drop/f.bin", NEWER},
    {"another_saves_file_gone_before_it_is_opened", false, {.newFileMode = ENOSYS}, putAnotherSavesFile, nullptr,
     removeIt, nullptr, "no failure", "drop/f.bin", NEWER},
};

} // namespace

class FileReplacementChangedBetweenSteps : public testing::TestWithParam<ChangedBetweenSteps> {};

// Whatever another process does at the name between two steps of the save,
// the save writes, truncates and removes no file but its own, the one it
// found or another save's, and ends with its content at the name or says why not.
TEST_P(FileReplacementChangedBetweenSteps, NeverWritesAnotherFile)
{
    const auto& c = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the files of other users are made by root";
    }
    const TemporaryDirectory directory;
    const fs::path& round = directory.path;
    fs::permissions(round, fs::perms(0755));
    for (const char* part : {"drop", "home"}) {
        fs::create_directories(round / part);
    }
    // A folder that others may write, not sticky: they may rename and remove what it holds.
    fs::permissions(round / "drop", fs::perms(0777));
    writeFile(round / "home" / "other.bin", SAVING_USERS, fs::perms(0644));
    const fs::path target = round / "drop" / "f.bin";
    if (c.existing) {
        writeFile(target, OLDER, fs::perms(0644));
        fs::create_hard_link(target, round / "home" / "second.bin");
    }
    faultedName = target.filename().string();

    const std::string outcome = endsWithin(std::chrono::seconds(20), "the save", [&] {
        return withoutPermissionOverrides([&] {
            FileReplacement replacement(target);
            if (const auto error = replacement.open()) {
                return "open: " + error.message();
            }
            std::string seen;
            const auto hook = [&](const Change& change) -> std::function<void()> {
                if (!change) {
                    return nullptr;
                }
                return [&, change] { seen += change(round, target); };
            };
            beforeTheFileIsMade = hook(c.beforeMade);
            beforeTheNameIsPinned = hook(c.beforePinned);
            beforeTheNameIsReopened = hook(c.beforeReopened);
            beforeTheNameIsTruncated = hook(c.beforeTruncated);
            faults = c.faults;
            const auto failure = replacement.commit(writing(replacement, NEWER));
            faults = {};
            beforeTheFileIsMade = beforeTheNameIsPinned = beforeTheNameIsReopened = beforeTheNameIsTruncated = nullptr;
            return seen + described(failure);
        });
    });

    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    const fs::path watched = round / c.watched;
    if (!c.holds) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(watched))) << outcome << "; " << watched << " was made";
        return;
    }
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(watched))) << outcome << "; " << watched << " is gone";
    EXPECT_EQ(fileText(watched), *c.holds) << outcome;
}

INSTANTIATE_TEST_SUITE_P(Cases, FileReplacementChangedBetweenSteps, testing::ValuesIn(CHANGED_BETWEEN_STEPS),
                         CaseName());

namespace {

// Saves of one name by several threads or processes at once, each of its own
// version, where the new file cannot take a mode (fusefat); what went wrong.
std::string severalSaversWithoutModes(const fs::path& folder, bool processes, bool existing)
{
    constexpr int savers = 4;
    constexpr int rounds = 20;
    std::string violations;
    std::vector<std::string> versions;
    for (int i = 0; i < savers; ++i) {
        versions.emplace_back(100'000 + 37'000 * i, static_cast<char>('a' + i));
    }
    for (int round = 0; round < rounds; ++round) {
        const fs::path drop = folder / fmt::format("round-{}", round);
        fs::create_directories(drop);
        const fs::path target = drop / "saved.xml";
        if (existing) {
            writeFile(target, std::string(400'000, 'o'), fs::perms(0644));
        }
        const auto save = [&](int i) {
            FileReplacement replacement(target);
            if (const auto error = replacement.open()) {
                return "open: " + error.message();
            }
            return described(replacement.commit(writing(replacement, versions[i])));
        };
        std::vector<std::string> outcomes;
        faults = {.newFileMode = ENOSYS, .removedReadsEmpty = true};
        std::vector<std::future<std::string>> running;
        for (int i = 0; i < savers; ++i) {
            // Each in a thread, or in a process of its own, as a user's processes are.
            running.push_back(std::async(std::launch::async, [&, i] {
                return processes ? withoutPermissionOverrides([&] { return save(i); }) : save(i);
            }));
        }
        for (auto& one : running) {
            outcomes.push_back(one.get());
        }
        faults = {};
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            if (outcomes[i] != "no failure") {
                violations += fmt::format("round {} saver {}: {}\n", round, i, outcomes[i]);
            }
        }
        const std::string text = fileText(target);
        if (std::ranges::find(versions, text) == versions.end()) {
            violations += fmt::format("round {}: the name holds {} bytes, not one whole version\n", round, text.size());
        }
        for (const auto& entry : fs::directory_iterator(drop)) {
            if (entry.path() != target) {
                violations += fmt::format("round {}: left {}\n", round, entry.path().filename().string());
            }
        }
    }
    return violations;
}

struct SeveralSaversCase {
    const char* name;
    bool processes;
    bool existing;
};

} // namespace

class FileReplacementSeveralSaversWithoutModes : public testing::TestWithParam<SeveralSaversCase> {};

// Each save succeeds, and the name holds one whole version with nothing beside it.
TEST_P(FileReplacementSeveralSaversWithoutModes, EachSucceedsWithOneWholeVersion)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    EXPECT_EQ(endsWithin(std::chrono::seconds(60), "the saves",
                         [&] { return severalSaversWithoutModes(directory.path, c.processes, c.existing); }),
              "");
}

INSTANTIATE_TEST_SUITE_P(Cases, FileReplacementSeveralSaversWithoutModes,
                         testing::Values(SeveralSaversCase{"threads_at_a_free_name", false, false},
                                         SeveralSaversCase{"threads_over_a_file", false, true},
                                         SeveralSaversCase{"processes_at_a_free_name", true, false},
                                         SeveralSaversCase{"processes_over_a_file", true, true}),
                         CaseName());

namespace {

// Runs the body in a child process of root's rights, in a mount namespace of
// its own where bindfs, a daemon of the child's own that ends with it, shows
// the folder `under` at `at` with the options; gives the text the body gave.
std::string onABindfsMount(const fs::path& under, const fs::path& at, std::vector<std::string> options,
                           const std::function<std::string()>& body)
{
    return inAChild([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return "no mount namespace: " + systemText(errno);
        }
        std::vector<std::string> words{"bindfs", "-f"};
        words.insert(words.end(), options.begin(), options.end());
        words.insert(words.end(), {under.string(), at.string()});
        std::vector<char*> arguments;
        for (auto& word : words) {
            arguments.push_back(word.data());
        }
        arguments.push_back(nullptr);
        const pid_t daemon = ::fork();
        if (daemon == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execvp("bindfs", arguments.data());
            std::_Exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        struct stat below {};
        struct stat shown {};
        while (::stat(under.c_str(), &below) != 0 || ::stat(at.c_str(), &shown) != 0 || shown.st_dev == below.st_dev) {
            if (std::chrono::steady_clock::now() > deadline || ::waitpid(daemon, nullptr, WNOHANG) != 0) {
                ::kill(daemon, SIGKILL);
                return std::string("bindfs did not mount (scripts/setup.sh installs it)");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::string text = body();
        ::umount2(at.c_str(), MNT_DETACH);
        ::kill(daemon, SIGTERM);
        ::waitpid(daemon, nullptr, 0);
        return text;
    });
}

} // namespace

// On a mount that shows every file under one owner and cannot give modes
// (bindfs --force-user --chmod-ignore, as sshfs mounted for another user
// shows files), root's save of a new name that finds the file another save
// put there meanwhile writes it, as a plain write would write it: each
// succeeds, and the name holds the content of the one committed last.
TEST(FileReplacement, SavesOfOneNewNameOnAMountOfOneOwnerEachSucceed)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting takes root";
    }
    const TemporaryDirectory directory;
    const fs::path under = directory.path / "under";
    const fs::path at = directory.path / "mounted";
    fs::create_directory(under);
    fs::create_directory(at);
    const std::vector<std::string> options{fmt::format("--force-user={}", OTHER_USER),
                                           fmt::format("--force-group={}", OTHER_GROUP), "--chmod-ignore",
                                           "--xattr-none"};

    const std::string outcome = onABindfsMount(under, at, options, [&] {
        const fs::path target = at / "saved.xml";
        std::string other;
        FileReplacement first(target);
        // The other save runs whole as the first one's content is ready.
        FileReplacementTestAccess::atEachSeam(first, [&](Seam seam) {
            if (seam == Seam::CONTENT_READY && other.empty()) {
                other = described(replace(target, OLDER));
            }
        });
        if (const auto error = first.open()) {
            return "open: " + error.message();
        }
        const auto failure = commitText(first, NEWER, Content::STREAMED, SIZE_MAX);
        return fmt::format("other save: {}; first save: {}; {}; {}", other, described(failure), fileText(target),
                           namesIn(at));
    });

    EXPECT_EQ(outcome, "other save: no failure; first save: no failure; new content; saved.xml");
}

// Where the new file cannot take a mode, the file the save makes at a name
// that held nothing and that another process then removes is made anew, as a
// file found at the name and removed is.
TEST(FileReplacement, MakesAnewTheFileItMadeAtAFreeNameAndThatWasRemoved)
{
    const TemporaryDirectory directory;
    const fs::path target = directory.path / "f.bin";
    FileReplacement replacement(target);
    bool removed = false;
    FileReplacementTestAccess::atEachSeam(replacement, [&](Seam seam) {
        if (seam == Seam::TARGET_OPENED && !removed && fs::exists(target)) {
            removed = fs::remove(target);
        }
    });
    ASSERT_FALSE(replacement.open());

    faults = {.newFileMode = ENOSYS};
    const auto failure = replacement.commit(writing(replacement, NEWER));
    faults = {};

    EXPECT_TRUE(removed);
    EXPECT_EQ(described(failure), "no failure");
    EXPECT_EQ(fileText(target), NEWER);
}

// Where the new file cannot take a mode and another save's file is put at the
// name, whose open that keeps its bytes is interrupted every time (an
// overlay's copying of it up, signals faster than the copy), the save opens
// it truncated, as a plain write does, and ends with its content there.
TEST(FileReplacement, WritesAnotherSavesFileWhoseCopyingOpenIsInterruptedEveryTime)
{
    const TemporaryDirectory directory;
    const fs::path target = directory.path / "f.bin";
    writeFile(target, OLDER);
    fs::create_hard_link(target, directory.path / "g.bin");
    faultedName = target.filename().string();
    FileReplacement replacement(target);
    FileReplacementTestAccess::atEachSeam(replacement, [&](Seam seam) {
        if (seam == Seam::NAME_CHECKED) {
            writeFile(directory.path / "put.bin", "another save's content");
            fs::rename(directory.path / "put.bin", target);
            faults.keepingOpenInterrupted = true;
        }
    });
    ASSERT_FALSE(replacement.open());

    const auto failure = endsWithin(std::chrono::seconds(20), "the commit", [&] {
        faults.newFileMode = ENOSYS;
        const auto ended = replacement.commit(writing(replacement, NEWER));
        faults = {};
        return ended;
    });

    EXPECT_EQ(described(failure), "no failure");
    EXPECT_EQ(fileText(target), NEWER);
    EXPECT_EQ(fileText(directory.path / "g.bin"), OLDER);
}

struct GoneCase {
    const char* name;
    // Makes the target, "f.bin" (0600), with its other links.
    std::function<void(const fs::path& folder)> make;
    // Takes the target from its name while it is saved.
    std::function<void(const fs::path& folder)> takeAway;
    // What the folder then holds beside the target.
    std::map<fs::path, std::string_view> beside;
};

class FileReplacementGone : public testing::TestWithParam<GoneCase> {};

// A target deleted or renamed away while it is saved is made anew at its name,
// as a new file would be: the save succeeds only with the new content there.
TEST_P(FileReplacementGone, IsMadeAnewAtItsName)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    const fs::path target = directory.path / "f.bin";
    c.make(directory.path);
    FileReplacement replacement(target);
    ASSERT_FALSE(replacement.open());
    c.takeAway(directory.path);

    const auto failure = replacement.commit(writing(replacement, NEWER));

    ASSERT_FALSE(failure) << described(failure);
    EXPECT_EQ(fileText(target), NEWER);
    EXPECT_EQ(modeOf(target), newFileMode());
    std::set<fs::path> expected{"f.bin"};
    for (const auto& [name, text] : c.beside) {
        expected.insert(name);
        EXPECT_EQ(fileText(directory.path / name), text) << name;
    }
    EXPECT_EQ(contentsOf(directory.path), expected);
}

namespace {

void makeTarget(const fs::path& folder)
{
    writeFile(folder / "f.bin", OLDER, fs::perms(0600));
}

void makeTargetOfTwoLinks(const fs::path& folder)
{
    makeTarget(folder);
    fs::create_hard_link(folder / "f.bin", folder / "g.bin");
}

void deleteTarget(const fs::path& folder)
{
    fs::remove(folder / "f.bin");
}

void renameTargetAway(const fs::path& folder)
{
    fs::rename(folder / "f.bin", folder / "moved.bin");
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, FileReplacementGone,
    testing::Values(GoneCase{"deleted", makeTarget, deleteTarget, {}},
                    GoneCase{"deleted_with_another_link", makeTargetOfTwoLinks, deleteTarget, {{"g.bin", OLDER}}},
                    GoneCase{"renamed_away", makeTarget, renameTargetAway, {{"moved.bin", OLDER}}},
                    GoneCase{"renamed_away_with_another_link", makeTargetOfTwoLinks, renameTargetAway,
                             {{"moved.bin", OLDER}, {"g.bin", OLDER}}}),
    CaseName());

// Through a link, the file opened is the target: where it is renamed away
// during the save, the link at the name leads no longer to it, and the save
// fails without writing it or making a file where the link now leads.
TEST(FileReplacement, FailsWhereTheLinkAtTheNameNoLongerLeadsToTheFileOpened)
{
    const TemporaryDirectory directory;
    writeFile(directory.path / "data" / "f.bin", OLDER);
    fs::create_symlink("data/f.bin", directory.path / "link");
    FileReplacement replacement(directory.path / "link");
    ASSERT_FALSE(replacement.open());
    fs::rename(directory.path / "data" / "f.bin", directory.path / "data" / "moved.bin");

    const auto failure = replacement.commit(writing(replacement, NEWER));

    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error.message(), "the name no longer leads to the file written");
    EXPECT_EQ(fileText(directory.path / "data" / "moved.bin"), OLDER);
    EXPECT_EQ(contentsOf(directory.path), (std::set<fs::path>{"data", "data/moved.bin", "link"}));
}

namespace {

// The whole of a file locked for writing through its own open file
// description, as a save that writes it in place locks it.
int lockedForWriting(const fs::path& file)
{
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (descriptor >= 0 && ::fcntl(descriptor, F_OFD_SETLK, &whole) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// A save that a test lets wait: how long until it waits, at most.
constexpr std::chrono::seconds WAIT_BOUND{5};

} // namespace

struct InPlaceCase {
    const char* name;
    // Makes "data/f.bin", holding OLDER, written in place through the path given.
    std::function<fs::path(const fs::path& folder)> make;
    Content content;
};

class FileReplacementInPlaceLock : public testing::TestWithParam<InPlaceCase> {};

// A file written in place is written under its lock: while another save holds
// it (here the test, through a descriptor of its own), the save waits and
// writes nothing; once it is let go, the save writes the whole new content.
TEST_P(FileReplacementInPlaceLock, WaitsWhileAnotherSaveHoldsIt)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    const fs::path target = c.make(directory.path);
    const fs::path file = directory.path / "data" / "f.bin";
    const int holder = lockedForWriting(file);
    ASSERT_GE(holder, 0) << systemText(errno);
    InterruptibleCall<std::string> save([&] { return described(replace(target, NEWER, c.content)); });

    EXPECT_TRUE(becomesTrueWithin(WAIT_BOUND, [&] { return save.checks > 0; })) << "the save did not wait";
    EXPECT_EQ(fileText(file), OLDER);
    ::close(holder);

    EXPECT_EQ(save.ended(), "no failure");
    EXPECT_EQ(fileText(file), NEWER);
}

namespace {

fs::path fileOfTwoLinks(const fs::path& folder)
{
    writeFile(folder / "data" / "f.bin", OLDER);
    fs::create_hard_link(folder / "data" / "f.bin", folder / "data" / "g.bin");
    return folder / "data" / "f.bin";
}

fs::path linkToAFile(const fs::path& folder)
{
    writeFile(folder / "data" / "f.bin", OLDER);
    fs::create_symlink("data/f.bin", folder / "link");
    return folder / "link";
}

const InPlaceCase IN_PLACE_CASES[] = {
    {"file_of_two_links", fileOfTwoLinks, Content::STREAMED},
    {"file_of_two_links_in_pieces", fileOfTwoLinks, Content::PIECES},
    {"link_to_a_file", linkToAFile, Content::STREAMED},
    {"link_to_a_file_in_pieces", linkToAFile, Content::PIECES},
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Cases, FileReplacementInPlaceLock, testing::ValuesIn(IN_PLACE_CASES), CaseName());

// The wait for another save's lock ends with the thread's interruption; the
// file is left as it was.
TEST(FileReplacement, AWaitForTheLockEndsWithTheInterruption)
{
    const TemporaryDirectory directory;
    const fs::path target = fileOfTwoLinks(directory.path);
    const int holder = lockedForWriting(target);
    ASSERT_GE(holder, 0) << systemText(errno);
    InterruptibleCall<std::optional<FileReplacement::Failure>> save([&] { return replace(target, NEWER); });
    EXPECT_TRUE(becomesTrueWithin(WAIT_BOUND, [&] { return save.checks > 0; })) << "the save did not wait";

    save.interrupt();

    const auto failure = save.ended();
    ::close(holder);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(FileReplacement::isInterruption(failure->error)) << described(failure);
    EXPECT_FALSE(failure->partlyWritten);
    EXPECT_EQ(fileText(target), OLDER);
    EXPECT_EQ(contentsOf(directory.path / "data"), (std::set<fs::path>{"f.bin", "g.bin"}));
}

struct StopAtTheCopyCase {
    const char* name;
    // How many times the caller's check says go on before it says stop.
    int checksBeforeTheStop;
    // What the file holds once the save has ended, and whether the failure says so.
    std::string_view left;
    bool partlyWritten;
};

class FileReplacementStopAtTheCopy : public testing::TestWithParam<StopAtTheCopyCase> {};

// Ctrl-C while an overlay copies the file up for the open that keeps its
// bytes: the signal that interrupts the open is the caller's stop, which the
// check may see at once or only later (an interpreter whose signals the
// library cannot see at once, checked every POLL_INTERVAL), as the save waits
// for the lock that another save holds. A stop seen at the open leaves the
// file as it was; one seen only once the file was emptied for the truncating
// open says that it was.
TEST_P(FileReplacementStopAtTheCopy, LeavesTheFileAsItWasOrSaysSo)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    const fs::path target = fileOfTwoLinks(directory.path);
    const int holder = lockedForWriting(target);
    ASSERT_GE(holder, 0) << systemText(errno);
    faultedName = target.filename().string();
    keepingOpensInterrupted = 0;

    const auto failure = endsWithin(std::chrono::seconds(20), "the save", [&] {
        return std::async(std::launch::async, [&] {
                   int checks = 0;
                   const CallInterruption interruption(
                       [&] { return keepingOpensInterrupted > 0 && checks++ >= c.checksBeforeTheStop; },
                       []() noexcept { return false; });
                   faults.keepingOpenInterrupted = true;
                   auto ended = replace(target, NEWER);
                   faults = {};
                   return ended;
               }).get();
    });
    ::close(holder);

    ASSERT_TRUE(failure);
    EXPECT_TRUE(FileReplacement::isInterruption(failure->error)) << described(failure);
    EXPECT_EQ(failure->partlyWritten, c.partlyWritten);
    EXPECT_EQ(fileText(target), c.left);
    EXPECT_EQ(contentsOf(directory.path / "data"), (std::set<fs::path>{"f.bin", "g.bin"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, FileReplacementStopAtTheCopy,
                         testing::Values(StopAtTheCopyCase{"seen_at_the_open", 0, OLDER, false},
                                         StopAtTheCopyCase{"seen_once_emptied", 1, "", true}),
                         CaseName());

// A file renamed away from the name, as another file takes the name, just as
// the save opens it to write it in place (an overlay's copying open of the
// file now at the name, interrupted): the file renamed away is another name's
// now, which the save never empties; the name gets the new content, as a plain
// write would give it.
TEST(FileReplacement, AFileRenamedAwayAsTheCopyingOpenFailsIsNotEmptied)
{
    const TemporaryDirectory directory;
    const fs::path target = fileOfTwoLinks(directory.path);
    const fs::path movedTo = directory.path / "data" / "backup.bin";
    faultedName = target.filename().string();
    FileReplacement replacement(target);
    FileReplacementTestAccess::atEachSeam(replacement, [&](Seam seam) {
        if (seam == Seam::NAME_CHECKED) {
            fs::rename(target, movedTo);
            writeFile(target, "another file");
            faults.keepingOpenInterrupted = true;
        }
    });
    ASSERT_FALSE(replacement.open());
    const auto failure = endsWithin(std::chrono::seconds(20), "the commit",
                                    [&] { return replacement.commit(writing(replacement, NEWER)); });
    faults = {};

    EXPECT_EQ(described(failure), "no failure");
    EXPECT_EQ(fileText(target), NEWER);
    EXPECT_EQ(fileText(movedTo), OLDER);
    EXPECT_EQ(fileText(directory.path / "data" / "g.bin"), OLDER);
}

struct AddressSpaceCase {
    const char* name;
    fs::path (*target)(const fs::path& folder);
};

class FileReplacementUnderAnAddressSpaceLimit : public testing::TestWithParam<AddressSpaceCase> {};

// A download larger than the address space the process has left (ulimit -v,
// as batch systems set it) is saved as a plain write saves it, by every road:
// a new file beside, a file written in place from its spool.
TEST_P(FileReplacementUnderAnAddressSpaceLimit, SavesALargeDownload)
{
    constexpr std::size_t SIZE = std::size_t{64} << 20;
    const TemporaryDirectory directory;
    fs::create_directory(directory.path / "data");
    const fs::path target = GetParam().target(directory.path);
    const int code = exitCodeOfChild(std::chrono::seconds(30), [&] {
        // What the process maps now, and half the download more.
        std::ifstream statm("/proc/self/statm");
        std::size_t pages = 0;
        statm >> pages;
        const rlim_t most = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + SIZE / 2;
        const rlimit limit{most, most};
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) {
            return 2;
        }
        FileReplacement replacement(target);
        if (replacement.open()) {
            return 3;
        }
        const std::string block(1 << 16, 'x');
        const auto failure = replacement.commit([&] {
            for (std::size_t at = 0; at < SIZE; at += block.size()) {
                std::fwrite(block.data(), 1, block.size(), replacement.stream());
            }
            return true;
        });
        return failure ? failure->error.value() == ENOMEM ? 4 : 5 : 0;
    });
    EXPECT_EQ(code, 0) << "2: no limit set, 3: not opened, 4: out of memory, 5: another failure";
    std::error_code error;
    EXPECT_EQ(fs::file_size(target, error), SIZE);
}

namespace {

fs::path newName(const fs::path& folder)
{
    return folder / "data" / "f.bin";
}

fs::path fileOfOneLink(const fs::path& folder)
{
    writeFile(folder / "data" / "f.bin", OLDER);
    return folder / "data" / "f.bin";
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Cases, FileReplacementUnderAnAddressSpaceLimit,
                         testing::Values(AddressSpaceCase{"new_name", newName},
                                         AddressSpaceCase{"file_of_one_link", fileOfOneLink},
                                         AddressSpaceCase{"file_of_two_links", fileOfTwoLinks}),
                         CaseName());

namespace {

constexpr std::string_view ANOTHER_SAVES = "another save's content";

// When the other save, which takes the lock first, writes the file: before the
// save waiting for it is given up, or after.
struct OtherWriterCase {
    const char* name;
    bool writesBeforeTheWaitEnds;
};

} // namespace

class FileReplacementMadeAndWrittenByAnother : public testing::TestWithParam<OtherWriterCase> {};

// The file that a save makes through a link to no file is another save's once
// that save has opened it and taken its lock: the first, given up as it waits
// for the lock, leaves the file and what the other writes into it.
TEST_P(FileReplacementMadeAndWrittenByAnother, IsLeftByASaveGivenUpWaitingForTheLock)
{
    const TemporaryDirectory directory;
    const fs::path target = linkToNoFileYet(directory.path);
    const fs::path file = directory.path / "data" / "f.bin";
    int other = -1;
    const auto otherWrites = [&] {
        return ::pwrite(other, ANOTHER_SAVES.data(), ANOTHER_SAVES.size(), 0) ==
               static_cast<ssize_t>(ANOTHER_SAVES.size());
    };
    std::optional<FileReplacement::Failure> failure;
    {
        const CallInterruption interruption([&] { return other >= 0; });
        FileReplacement replacement(target);
        FileReplacementTestAccess::atEachSeam(replacement, [&](Seam seam) {
            // The other save opens the file as soon as it is made, and locks it first.
            if (seam == Seam::TARGET_OPENED && other < 0) {
                other = lockedForWriting(file);
                if (GetParam().writesBeforeTheWaitEnds) {
                    EXPECT_TRUE(otherWrites()) << systemText(errno);
                }
            }
        });
        ASSERT_FALSE(replacement.open());
        failure = replacement.commit(writing(replacement, NEWER));
    }
    ASSERT_GE(other, 0) << systemText(errno);
    if (!GetParam().writesBeforeTheWaitEnds) {
        EXPECT_TRUE(otherWrites()) << systemText(errno);
    }
    ::close(other);

    ASSERT_TRUE(failure);
    EXPECT_TRUE(FileReplacement::isInterruption(failure->error)) << described(failure);
    EXPECT_EQ(contentsOf(directory.path), (std::set<fs::path>{"data", "data/f.bin", "f.bin"}));
    EXPECT_EQ(fileText(file), ANOTHER_SAVES);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileReplacementMadeAndWrittenByAnother,
                         testing::Values(OtherWriterCase{"writes_before_the_wait_ends", true},
                                         OtherWriterCase{"writes_after_the_wait_ends", false}),
                         CaseName());

// A save through a link to no file whose name gets another file once the save
// has written the file the link led to puts its content at the name anew, and
// removes the file it made before it lets that file's lock go: a save of that
// file through a link of its own, made within the check of the first save's
// interruption as that save writes its new file (as a signal handler makes it),
// fails, since the file is gone, where it succeeded and its content was then
// removed.
TEST(FileReplacement, AFileMadeThroughALinkIsRemovedBeforeAnotherSaveCanWriteIt)
{
    const TemporaryDirectory directory;
    const fs::path target = linkToNoFileYet(directory.path);
    const fs::path otherLink = directory.path / "g.bin";
    fs::create_symlink("data/f.bin", otherLink);
    std::unique_ptr<FileReplacement> other;
    bool writtenInPlace = false;
    std::string otherOutcome = "not committed";
    std::optional<FileReplacement::Failure> failure;
    {
        const CallInterruption interruption([&] {
            if (writtenInPlace && other) {
                const auto saving = std::exchange(other, nullptr);
                otherOutcome = described(saving->commit(writing(*saving, ANOTHER_SAVES)));
            }
            return false;
        });
        FileReplacement replacement(target);
        FileReplacementTestAccess::atEachSeam(replacement, [&](Seam seam) {
            if (seam == Seam::TARGET_OPENED && !other) {
                other = std::make_unique<FileReplacement>(otherLink);
                EXPECT_FALSE(other->open());
            }
            if (seam == Seam::WRITTEN_IN_PLACE) {
                writtenInPlace = true;
                // Made before the link goes, so that it cannot take the link's inode number.
                writeFile(directory.path / "put.bin", OLDER);
                fs::rename(directory.path / "put.bin", target);
            }
        });
        ASSERT_FALSE(replacement.open());
        failure = replacement.commit(writing(replacement, NEWER));
    }

    EXPECT_FALSE(failure) << described(failure);
    EXPECT_EQ(fileText(target), NEWER);
    EXPECT_EQ(otherOutcome, "step 1: the name no longer leads to the file written");
    EXPECT_EQ(contentsOf(directory.path), (std::set<fs::path>{"data", "f.bin", "g.bin"}));
}

namespace {

// Two versions of different lengths, each of many pieces of the writing in place.
const std::string VERSION_A(600'000, 'a');
const std::string VERSION_B(440'000, 'b');

// A save of each version, begun together; whether each succeeded, as "AB" for both.
using Savers = std::function<std::string(const fs::path& target)>;

// The two saves run as two threads of this process, both open before either commits.
std::string savedByTwoThreads(const fs::path& target)
{
    std::latch opened(2);
    const auto save = [&](const std::string& version, char mark) {
        FileReplacement replacement(target);
        const auto error = replacement.open();
        opened.arrive_and_wait();
        if (error) {
            return '-';
        }
        return replacement.commit(writing(replacement, version)) ? '-' : mark;
    };
    auto a = std::async(std::launch::async, save, std::cref(VERSION_A), 'A');
    auto b = std::async(std::launch::async, save, std::cref(VERSION_B), 'B');
    return std::string{a.get(), b.get()};
}

// The two saves run as two processes, both open before either commits.
std::string savedByTwoProcesses(const fs::path& target)
{
    int ready[2];
    int go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) {
        return "no pipe";
    }
    letTheOtherThreadsSleep();
    pid_t children[2] = {};
    for (int i = 0; i < 2; ++i) {
        children[i] = ::fork();
        if (children[i] == 0) {
            ::alarm(10);
            const std::string& version = i == 0 ? VERSION_A : VERSION_B;
            FileReplacement replacement(target);
            const bool opened = !replacement.open();
            char mark = 'r';
            ::write(ready[1], &mark, 1);
            if (!opened || ::read(go[0], &mark, 1) != 1) {
                std::_Exit(1);
            }
            std::_Exit(replacement.commit(writing(replacement, version)) ? 1 : 0);
        }
    }
    // Only the children hold these ends now, so that a child that ends early ends the waits for it.
    ::close(ready[1]);
    ::close(go[0]);
    char marks[2] = {};
    const bool allReady = ::read(ready[0], marks, 1) == 1 && ::read(ready[0], marks + 1, 1) == 1;
    const bool allGo = allReady && ::write(go[1], "gg", 2) == 2;
    ::close(ready[0]);
    ::close(go[1]);
    std::string saved;
    for (int i = 0; i < 2; ++i) {
        int status = 0;
        const bool ended = children[i] > 0 && ::waitpid(children[i], &status, 0) == children[i];
        saved += allGo && ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "AB"[i] : '-';
    }
    return saved;
}

} // namespace

struct ConcurrentCase {
    const char* name;
    std::function<fs::path(const fs::path& folder)> make;
    Savers savers;
};

class FileReplacementConcurrentSaves : public testing::TestWithParam<ConcurrentCase> {};

// Two saves of one file written in place, at once, round after round: each
// succeeds, and the file then holds one version whole, never pieces of both.
TEST_P(FileReplacementConcurrentSaves, LeaveOneWholeVersion)
{
    const auto& c = GetParam();
    std::string violations;
    for (int round = 0; round < 12; ++round) {
        const TemporaryDirectory directory;
        const fs::path target = c.make(directory.path);
        const std::string saved = c.savers(target);
        const std::string text = fileText(directory.path / "data" / "f.bin");
        if (saved != "AB" || (text != VERSION_A && text != VERSION_B)) {
            violations += fmt::format("round {}: saved {}, the file holds {} bytes, {} of them 'a'\n", round, saved,
                                      text.size(), std::ranges::count(text, 'a'));
        }
    }
    EXPECT_EQ(violations, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileReplacementConcurrentSaves,
    testing::Values(ConcurrentCase{"file_of_two_links_two_threads", fileOfTwoLinks, savedByTwoThreads},
                    ConcurrentCase{"file_of_two_links_two_processes", fileOfTwoLinks, savedByTwoProcesses},
                    ConcurrentCase{"link_to_a_file_two_threads", linkToAFile, savedByTwoThreads},
                    ConcurrentCase{"link_to_a_file_two_processes", linkToAFile, savedByTwoProcesses}),
    CaseName());

namespace {

// What a lease holder does as it hears of the break: let the lease go, keep it
// (for the system's lease-break time, 45 s by default) until the holder goes,
// or remove the file and then let the lease go.
enum class AtTheBreak { LETS_GO, KEEPS, REMOVES_THE_FILE };

// Another process that holds a read lease of a file, and hears when a writer's
// open begins to break it.
class LeaseHolder {
public:
    LeaseHolder(const fs::path& file, AtTheBreak atTheBreak)
    {
        if (::pipe(told) != 0 || ::pipe(held) != 0) {
            return;
        }
        letTheOtherThreadsSleep();
        child = ::fork();
        if (child == 0) {
            ::alarm(20);
            sigset_t broken;
            sigemptyset(&broken);
            sigaddset(&broken, SIGIO);
            sigprocmask(SIG_BLOCK, &broken, nullptr);
            const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (descriptor < 0 || ::fcntl(descriptor, F_SETLEASE, F_RDLCK) != 0) {
                std::_Exit(1);
            }
            ::write(told[1], "l", 1);
            const timespec bound{10, 0};
            if (sigtimedwait(&broken, nullptr, &bound) != SIGIO) {
                std::_Exit(2);
            }
            if (atTheBreak == AtTheBreak::REMOVES_THE_FILE) {
                ::unlink(file.c_str());
            }
            if (atTheBreak != AtTheBreak::KEEPS) {
                ::fcntl(descriptor, F_SETLEASE, F_UNLCK);
            }
            ::write(told[1], "b", 1);
            char until;
            ::close(held[1]);
            ::read(held[0], &until, 1);
            std::_Exit(0);
        }
        ::close(told[1]);
        ::close(held[0]);
        char leased = 0;
        holds = child > 0 && ::read(told[0], &leased, 1) == 1;
    }
    ~LeaseHolder()
    {
        ::close(held[1]);
        if (child > 0) {
            // Ends its wait for a break that never came (SIGIO is what it waits for).
            ::kill(child, SIGIO);
            ::waitpid(child, nullptr, 0);
        }
        ::close(told[0]);
    }
    LeaseHolder(const LeaseHolder&) = delete;
    LeaseHolder& operator=(const LeaseHolder&) = delete;

    // Whether it heard of the break (it waits 10 s at most for it).
    bool heardTheBreak()
    {
        char broken = 0;
        return ::read(told[0], &broken, 1) == 1;
    }

    bool holds = false;

private:
    pid_t child = -1;
    int told[2] = {-1, -1};
    int held[2] = {-1, -1};
};

} // namespace

// A file under another process's lease, written in place (it has another
// link), is opened as a plain open for writing opens it, once the new content
// is ready: once the lease holder, told of the break, lets the lease go.
TEST(FileReplacement, OpensAFileUnderALeaseOnceTheLeaseIsBroken)
{
    const TemporaryDirectory directory;
    const fs::path target = directory.path / "f.bin";
    writeFile(target, OLDER);
    fs::create_hard_link(target, directory.path / "g.bin");
    LeaseHolder holder(target, AtTheBreak::LETS_GO);
    ASSERT_TRUE(holder.holds);

    const auto failure = endsWithin(std::chrono::seconds(20), "the save", [&] { return replace(target, NEWER); });

    EXPECT_FALSE(failure) << described(failure);
    EXPECT_TRUE(holder.heardTheBreak());
    EXPECT_EQ(fileText(target), NEWER);
    EXPECT_EQ(contentsOf(directory.path), (std::set<fs::path>{"f.bin", "g.bin"}));
}

// A file under another process's lease that a new file replaces is not opened
// for writing at all: the save does not wait, and the lease holder keeps the
// old file it has open.
TEST(FileReplacement, ReplacesAFileUnderALeaseWithoutWaiting)
{
    const TemporaryDirectory directory;
    const fs::path target = directory.path / "f.bin";
    writeFile(target, OLDER);
    const int kept = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    LeaseHolder holder(target, AtTheBreak::KEEPS);
    ASSERT_TRUE(holder.holds);

    const auto failure = endsWithin(std::chrono::seconds(5), "the save", [&] { return replace(target, NEWER); });

    EXPECT_FALSE(failure) << described(failure);
    EXPECT_EQ(fileText(target), NEWER);
    EXPECT_EQ(descriptorText(kept), OLDER);
    EXPECT_EQ(contentsOf(directory.path), std::set<fs::path>{"f.bin"});
    ::close(kept);
}

// The wait for a lease that its holder keeps ends with the thread's
// interruption; the file is left as it was.
TEST(FileReplacement, AWaitForALeaseToBeBrokenEndsWithTheInterruption)
{
    const TemporaryDirectory directory;
    const fs::path target = directory.path / "f.bin";
    writeFile(target, OLDER);
    fs::create_hard_link(target, directory.path / "g.bin");
    LeaseHolder holder(target, AtTheBreak::KEEPS);
    ASSERT_TRUE(holder.holds);
    InterruptibleCall<std::optional<FileReplacement::Failure>> save([&] { return replace(target, NEWER); });
    EXPECT_TRUE(becomesTrueWithin(WAIT_BOUND, [&] { return save.checks > 0; })) << "the save did not wait";

    save.interrupt();

    const auto failure = save.ended();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, FileReplacement::Step::OPEN);
    EXPECT_TRUE(FileReplacement::isInterruption(failure->error)) << described(failure);
    EXPECT_TRUE(holder.heardTheBreak());
    EXPECT_EQ(fileText(target), OLDER);
    EXPECT_EQ(contentsOf(directory.path), (std::set<fs::path>{"f.bin", "g.bin"}));
}

struct RemovedAtTheBreakCase {
    const char* name;
    bool commits;
    // What the folder then holds.
    std::set<fs::path> left;
    // Whether the lease holder hears of a break.
    bool heard;
};

class FileReplacementRemovedAtTheBreak : public testing::TestWithParam<RemovedAtTheBreakCase> {};

// A file written in place (it has another link) that its lease holder removes
// as the lease is broken is not made anew by the save's open: the name then
// holds nothing, and gets the new file; a save given up before its content is
// ready opens nothing, and breaks no lease.
TEST_P(FileReplacementRemovedAtTheBreak, MakesNothingUntilTheContentIsReady)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    const fs::path target = directory.path / "f.bin";
    writeFile(target, OLDER);
    fs::create_hard_link(target, directory.path / "g.bin");
    LeaseHolder holder(target, AtTheBreak::REMOVES_THE_FILE);
    ASSERT_TRUE(holder.holds);

    const auto failure = endsWithin(std::chrono::seconds(20), "the save", [&] {
        FileReplacement replacement(target);
        if (const auto error = replacement.open()) {
            return std::optional(FileReplacement::Failure{FileReplacement::Step::OPEN, error});
        }
        return c.commits ? replacement.commit(writing(replacement, NEWER)) : std::nullopt;
    });

    EXPECT_FALSE(failure) << described(failure);
    if (c.heard) {
        EXPECT_TRUE(holder.heardTheBreak());
    }
    EXPECT_EQ(contentsOf(directory.path), c.left);
    if (c.commits) {
        EXPECT_EQ(fileText(target), NEWER);
        EXPECT_EQ(modeOf(target), newFileMode());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileReplacementRemovedAtTheBreak,
                         testing::Values(RemovedAtTheBreakCase{"given_up", false, {"f.bin", "g.bin"}, false},
                                         RemovedAtTheBreakCase{"committed", true, {"f.bin", "g.bin"}, true}),
                         CaseName());

namespace {

// While a test sets it, a disk that writes back 1 MiB a second: each writing
// back of a range takes its share of that time; and whether one has begun.
std::atomic<bool> slowDisk{false};
std::atomic<bool> writingBack{false};
// While a test sets it, a disk that hangs: a writing back of a range waits
// until it is let go of; how many such writings back run.
std::atomic<bool> diskHangs{false};
std::atomic<int> hungWritingsBack{0};

// The descriptors the process holds.
std::size_t openDescriptors()
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

} // namespace

extern "C" int sync_file_range(int descriptor, off64_t offset, off64_t length, unsigned int flags)
{
    if (slowDisk) {
        writingBack = true;
        std::this_thread::sleep_for(std::chrono::microseconds(length));
    }
    if (diskHangs) {
        ++hungWritingsBack;
        while (diskHangs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        --hungWritingsBack;
    }
    return static_cast<int>(::syscall(SYS_sync_file_range, descriptor, offset, length, flags));
}

// While a test sets it, no thread can be made (a process at its limit of them).
std::atomic<bool> noThreads{false};

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument)
{
    if (noThreads) {
        return EAGAIN;
    }
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto create = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    return create(thread, attributes, start, argument);
}

struct SlowDiskCase {
    const char* name;
    bool existing;
    // No thread can be had for the flush, which then runs on the save's own.
    bool withoutThreads = false;
};

class FileReplacementSlowDisk : public testing::TestWithParam<SlowDiskCase> {};

// The new file's flush to a slow disk is heard by the interruption as a wait
// is: stopped as it writes back, the save ends at once (net of the processor
// waits meanwhile), where the flush would take 4 s more, leaving the target as it was and nothing beside it; the
// writing back given up ends after its piece, holding no descriptor after.
TEST_P(FileReplacementSlowDisk, EndsWithTheInterruptionDuringTheFlush)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    const fs::path target = directory.path / "f.bin";
    if (c.existing) {
        writeFile(target, OLDER);
    }
    const auto before = contentsOf(directory.path);
    const std::size_t held = openDescriptors();
    const std::string newer(std::size_t{4} << 20, 'n');
    writingBack = false;
    slowDisk = true;
    InterruptibleCall<std::optional<FileReplacement::Failure>> save([&] { return replace(target, newer); });
    noThreads = c.withoutThreads;

    EXPECT_TRUE(becomesTrueWithin(WAIT_BOUND, [] { return writingBack.load(); }));
    const NetSpan stopped;
    save.interrupt();
    const auto failure = save.ended();
    const auto took = stopped.net();
    noThreads = false;
    const bool letGo = becomesTrueWithin(WAIT_BOUND, [&] { return openDescriptors() == held; });
    slowDisk = false;

    ASSERT_TRUE(failure);
    EXPECT_TRUE(FileReplacement::isInterruption(failure->error)) << described(failure);
    EXPECT_LT(took, std::chrono::milliseconds(500));
    EXPECT_EQ(contentsOf(directory.path), before);
    if (c.existing) {
        EXPECT_EQ(fileText(target), OLDER);
    }
    EXPECT_TRUE(letGo) << "a descriptor is held after the writing back was given up";
}

INSTANTIATE_TEST_SUITE_P(Cases, FileReplacementSlowDisk,
                         testing::Values(SlowDiskCase{"new_name", false}, SlowDiskCase{"existing_file", true},
                                         SlowDiskCase{"existing_file_without_a_thread", true, true}),
                         CaseName());

namespace {

// The descriptors of the process that hold a removed new file beside a target.
std::size_t removedNewFilesHeld()
{
    std::size_t held = 0;
    for (const auto& [descriptor, file] : openFiles()) {
        const std::string path = file.string();
        held += path.find("/.f.bin.") != std::string::npos && path.ends_with(" (deleted)") ? 1 : 0;
    }
    return held;
}

} // namespace

// Saves stopped again and again as their new files go to a disk that hangs (a
// share that is gone, a USB stick in its error recovery): each ends at once,
// but the writing back each gives up goes on until the disk answers, so that
// the later saves onto that disk wait for it, their stop heard, and the
// process holds one such thread, not one per save; a child forked meanwhile
// holds none of their removed new files. Once the disk answers, every thread
// and descriptor goes.
TEST(FileReplacement, SavesStoppedOnADiskThatHangsHoldOneWritingBack)
{
    const TemporaryDirectory directory;
    const fs::path target = directory.path / "f.bin";
    writeFile(target, OLDER);
    const auto before = contentsOf(directory.path);
    const std::size_t threads = threadCount();
    const std::size_t held = openDescriptors();
    const std::string newer(std::size_t{1} << 20, 'n');
    diskHangs = true;
    std::vector<std::string> ended;
    std::size_t mostThreads = 0;
    for (int save = 0; save < 3; ++save) {
        InterruptibleCall<std::optional<FileReplacement::Failure>> saving([&] { return replace(target, newer); });
        // Its content complete, the save waits: for its writing back, or for the one given up before it.
        const bool waits = becomesTrueWithin(WAIT_BOUND, [&] {
            for (const auto& entry : fs::directory_iterator(directory.path)) {
                std::error_code gone;
                if (entry.path().filename().string().starts_with(".") &&
                    fs::file_size(entry.path(), gone) == newer.size()) {
                    const int checked = saving.checks;
                    return becomesTrueWithin(WAIT_BOUND, [&] { return saving.checks > checked + 2; });
                }
            }
            return false;
        });
        saving.interrupt();
        const auto failure = saving.ended();
        ended.push_back(waits && failure ? described(failure) : "did not wait: " + described(failure));
        mostThreads = std::max(mostThreads, threadCount());
    }
    const int childHeld = exitCodeOfChild(WAIT_BOUND, [] { return static_cast<int>(removedNewFilesHeld()); });
    diskHangs = false;
    const bool letGo = becomesTrueWithin(
        WAIT_BOUND, [&] { return threadCount() == threads && openDescriptors() == held; });

    for (const auto& outcome : ended) {
        EXPECT_EQ(outcome, "step 1: the save was interrupted");
    }
    EXPECT_LE(mostThreads, threads + 1);
    EXPECT_EQ(childHeld, 0);
    EXPECT_TRUE(letGo) << threadCount() << " threads, " << openDescriptors() << " descriptors";
    EXPECT_EQ(contentsOf(directory.path), before);
    EXPECT_EQ(fileText(target), OLDER);
}

struct StalledCase {
    const char* name;
    Content content;
};

class FileReplacementStalledReader : public testing::TestWithParam<StalledCase> {};

// A FIFO whose reader holds it open and never reads: the save waits for it in
// slices and ends with the thread's interruption; the reader then finds the
// start of the content, and no more comes.
TEST_P(FileReplacementStalledReader, EndsWithTheInterruption)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    const fs::path fifo = directory.path / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string content;
    for (int line = 0; content.size() < 1'000'000; ++line) {
        content += fmt::format("line {}\n", line);
    }
    InterruptibleCall<std::optional<FileReplacement::Failure>> save(
        [&] { return replace(fifo, content, c.content); });
    std::string received;
    const auto readOut = [&] {
        char piece[65536];
        for (ssize_t n; (n = ::read(reader, piece, sizeof piece)) > 0;) {
            received.append(piece, static_cast<std::size_t>(n));
        }
    };

    // Waiting once the pipe is full: the save writes in pieces, each after a check.
    const bool waits = becomesTrueWithin(WAIT_BOUND, [&] {
        int held = 0;
        return save.checks > 0 && ::ioctl(reader, FIONREAD, &held) == 0 && held >= ::fcntl(reader, F_GETPIPE_SZ);
    });
    EXPECT_TRUE(waits) << "the save did not wait in slices";
    if (!waits) {
        // A write blocked in the system: what the reader reads lets it end.
        EXPECT_TRUE(becomesTrueWithin(WAIT_BOUND, [&] {
            readOut();
            return !save.running();
        }));
    }
    save.interrupt();

    const auto failure = save.ended();
    ASSERT_TRUE(failure);
    EXPECT_TRUE(FileReplacement::isInterruption(failure->error)) << described(failure);
    readOut();
    EXPECT_GT(received.size(), 0U);
    EXPECT_LT(received.size(), content.size());
    EXPECT_TRUE(content.starts_with(received));
    ::close(reader);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileReplacementStalledReader,
                         testing::Values(StalledCase{"streamed", Content::STREAMED},
                                         StalledCase{"in_pieces", Content::PIECES}),
                         CaseName());

namespace {

// The piece in which content written in pieces comes, as a download's pieces do.
constexpr std::size_t WRITE_PIECE = 64 * 1024;

// A file's text in a line: its length and how many of its bytes are each byte value.
std::string summaryOf(const std::string& text)
{
    std::map<char, std::size_t> counts;
    for (const char byte : text) {
        ++counts[byte];
    }
    std::string summary = fmt::format("{} bytes", text.size());
    for (const auto& [byte, count] : counts) {
        summary += fmt::format(", {} of {:#04x}", count, static_cast<unsigned char>(byte));
    }
    return summary;
}

} // namespace

class FileReplacementInterruptedInPlace : public testing::TestWithParam<InPlaceCase> {};

// An interruption that comes once the file is being written in place lets that
// writing run to its end: the file holds the whole new content, never the start
// of the new followed by the rest of the old.
TEST_P(FileReplacementInterruptedInPlace, LetsTheWritingRunToItsEnd)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    const fs::path target = c.make(directory.path);
    const fs::path file = directory.path / "data" / "f.bin";
    const std::string newer(8 * WRITE_PIECE, 'n');
    writeFile(file, std::string(newer.size() + 4 * WRITE_PIECE, 'o'));
    const int watched = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(watched, 0) << systemText(errno);
    std::optional<FileReplacement::Failure> failure;
    {
        // Ctrl-C as the first new byte reaches the file.
        const CallInterruption interruption([&] {
            char first = 0;
            return ::pread(watched, &first, 1, 0) == 1 && first == 'n';
        });
        failure = replace(target, newer, c.content, WRITE_PIECE);
    }
    ::close(watched);

    EXPECT_FALSE(failure) << described(failure);
    EXPECT_EQ(summaryOf(fileText(file)), summaryOf(newer));
}

INSTANTIATE_TEST_SUITE_P(Cases, FileReplacementInterruptedInPlace, testing::ValuesIn(IN_PLACE_CASES), CaseName());

namespace {

// Saves the text to the target with `at` called at each moment of the save: at
// each seam of the writer (false) and at each run of the thread's
// interruption's check (true), whose answer is go on.
std::optional<FileReplacement::Failure> saveWithMoments(const fs::path& target, std::string_view text,
                                                        Content content,
                                                        const std::function<void(bool inCheck)>& at)
{
    const CallInterruption interruption([&] {
        at(true);
        return false;
    });
    FileReplacement replacement(target);
    FileReplacementTestAccess::atEachSeam(replacement, [&](Seam) { at(false); });
    if (const auto error = replacement.open()) {
        return FileReplacement::Failure{FileReplacement::Step::OPEN, error};
    }
    return commitText(replacement, text, content, WRITE_PIECE);
}

struct SavedTarget {
    const char* name;
    // Makes what the folder holds; gives the path saved, whose bytes land in "data/f.bin".
    std::function<fs::path(const fs::path& folder)> make;
    Content content;
};

fs::path aFile(const fs::path& folder)
{
    writeFile(folder / "data" / "f.bin", OLDER);
    return folder / "data" / "f.bin";
}

fs::path linkToNoFile(const fs::path& folder)
{
    fs::create_directory(folder / "data");
    fs::create_symlink("data/f.bin", folder / "link");
    return folder / "link";
}

fs::path nothingYet(const fs::path& folder)
{
    fs::create_directory(folder / "data");
    return folder / "data" / "f.bin";
}

const SavedTarget SAVED_TARGETS[] = {
    {"file", aFile, Content::STREAMED},
    {"file_in_pieces", aFile, Content::PIECES},
    {"file_of_two_links", fileOfTwoLinks, Content::STREAMED},
    {"file_of_two_links_in_pieces", fileOfTwoLinks, Content::PIECES},
    {"link_to_a_file", linkToAFile, Content::STREAMED},
    {"link_to_a_file_in_pieces", linkToAFile, Content::PIECES},
    {"link_to_no_file", linkToNoFile, Content::STREAMED},
    {"link_to_no_file_in_pieces", linkToNoFile, Content::PIECES},
    {"nothing", nothingYet, Content::STREAMED},
    {"nothing_in_pieces", nothingYet, Content::PIECES},
};

// The content of a save whose moments are tried one by one: pieces enough
// that the writing of each copy of it takes several.
const std::string MANY_PIECES(4 * WRITE_PIECE, 'n');

// More moments than a save of MANY_PIECES has.
constexpr int MOMENT_BOUND = 400;

} // namespace


class FileReplacementSaveWithinTheCheck : public testing::TestWithParam<SavedTarget> {};

// A save made within the interruption's check, as a signal handler makes one,
// to the file that the interrupted save writes: at whatever moment of the
// interrupted save it comes, it waits for nothing that save holds; both end,
// each with its whole content, and the file holds the interrupted save's, which
// ends last.
TEST_P(FileReplacementSaveWithinTheCheck, EndsAsDoesTheSaveItInterrupted)
{
    const auto& c = GetParam();
    constexpr std::string_view inner = "the handler's content";
    std::string violations;
    for (int moment = 0;; ++moment) {
        ASSERT_LT(moment, MOMENT_BOUND) << "more moments than rounds";
        const TemporaryDirectory directory;
        const fs::path target = c.make(directory.path);
        auto expected = contentsOf(directory.path);
        expected.insert("data/f.bin");
        int checks = 0;
        std::string within = "not made";
        const auto failure = saveWithMoments(target, MANY_PIECES, c.content, [&](bool inCheck) {
            if (!inCheck || checks++ != moment) {
                return;
            }
            // The handler's call is one of its own, given up after a bound of its own.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            const CallInterruption own([&] { return std::chrono::steady_clock::now() > giveUp; });
            within = described(replace(target, inner));
        });
        if (checks <= moment) {
            break;
        }
        const std::string text = fileText(directory.path / "data" / "f.bin");
        if (failure || within != "no failure" || text != MANY_PIECES || contentsOf(directory.path) != expected) {
            violations += fmt::format("check {}: the save: {}; the save within: {}; the file: {}; the folder: {}\n",
                                      moment, described(failure), within, summaryOf(text), namesIn(directory.path));
        }
    }
    EXPECT_EQ(violations, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, FileReplacementSaveWithinTheCheck, testing::ValuesIn(SAVED_TARGETS), CaseName());

class FileReplacementForkedChild : public testing::TestWithParam<SavedTarget> {};

// A child forked at any moment of a save, which outlives it, shares the files
// the save had open, but holds no lock of the file once the save has returned:
// another save locks it at once.
TEST_P(FileReplacementForkedChild, HoldsNoLockOnceTheSaveHasReturned)
{
    const auto& c = GetParam();
    std::string violations;
    for (int moment = 0;; ++moment) {
        ASSERT_LT(moment, MOMENT_BOUND) << "more moments than rounds";
        const TemporaryDirectory directory;
        const fs::path target = c.make(directory.path);
        int moments = 0;
        pid_t child = -1;
        // The child lives until the test closes the writing end.
        int lives[2] = {-1, -1};
        const auto failure = saveWithMoments(target, MANY_PIECES, c.content, [&](bool inCheck) {
            if (moments++ != moment || ::pipe2(lives, O_CLOEXEC) != 0) {
                return;
            }
            child = ::fork();
            if (child == 0) {
                ::alarm(10);
                ::close(lives[1]);
                char until = 0;
                ::read(lives[0], &until, 1);
                std::_Exit(0);
            }
            if (child < 0) {
                violations += fmt::format("moment {} ({}): no child\n", moment, inCheck ? "check" : "seam");
            }
        });
        if (moments <= moment) {
            break;
        }
        const int other = lockedForWriting(directory.path / "data" / "f.bin");
        if (failure || other < 0) {
            violations += fmt::format("moment {}: the save: {}; another lock: {}\n", moment, described(failure),
                                      other < 0 ? systemText(errno) : "taken");
        }
        ::close(other);
        ::close(lives[1]);
        ::close(lives[0]);
        int status = 0;
        if (child > 0 && (::waitpid(child, &status, 0) != child || !WIFEXITED(status))) {
            violations += fmt::format("moment {}: the child did not end by itself\n", moment);
        }
    }
    EXPECT_EQ(violations, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, FileReplacementForkedChild, testing::ValuesIn(SAVED_TARGETS), CaseName());

class FileReplacementDescriptors : public testing::TestWithParam<SavedTarget> {};

// Every descriptor a save holds, at every moment of it, is closed on exec, so
// that a program another thread starts meanwhile inherits none of them.
TEST_P(FileReplacementDescriptors, AreAllClosedOnExec)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    const fs::path target = c.make(directory.path);
    const auto openNow = [] {
        std::set<int> descriptors;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            descriptors.insert(std::stoi(entry.path().filename().string()));
        }
        return descriptors;
    };
    const std::set<int> before = openNow();
    std::set<std::string> inherited;
    int moments = 0;

    const auto failure = saveWithMoments(target, MANY_PIECES, c.content, [&](bool) {
        ++moments;
        for (const int descriptor : openNow()) {
            const int flags = ::fcntl(descriptor, F_GETFD);
            if (!before.contains(descriptor) && flags >= 0 && (flags & FD_CLOEXEC) == 0) {
                std::error_code ignored;
                inherited.insert(fs::read_symlink(descriptorPath(descriptor), ignored).string());
            }
        }
    });

    EXPECT_FALSE(failure) << described(failure);
    EXPECT_GT(moments, 0);
    EXPECT_EQ(inherited, std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, FileReplacementDescriptors, testing::ValuesIn(SAVED_TARGETS), CaseName());
