// Every reader of a file names why the file could not be opened as a plain
// open() names it: a name that leads to nothing is not found, and anything
// else is the system's own reason (a folder given as the file, a file in a
// folder without search right, a file without read right).
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <string>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include "json_common/protocol/errorcodes.hpp"
#include "ostrel_link_json/call_interruption.hpp"
#include "ostrel_link_json/mev/mevimporter.hpp"
#include "ostrel_link_json/mev/xml/oxmlimporter.hpp"
#include "support/temporary_directory.hpp"
#include "support/without_permission_overrides.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace opening_errors_test {

namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// The error of a reader as one line: its code's name and its text.
template <class Result>
std::string outcomeOf(const Result& result)
{
    if (result) {
        return "read";
    }
    return std::string(errorCodeName(result.error().code)) + ": " + result.error().getMessageFormatted();
}

struct FileReader {
    const char* name;
    std::function<std::string(const fs::path&)> read;
};

const FileReader READERS[] = {
    {"xml_import", [](const fs::path& path) { return outcomeOf(OXml::OXmlImporter().importFromFile(path)); }},
    {"xml_file_info", [](const fs::path& path) { return outcomeOf(OXml::OXmlImporter().readFileInfo(path)); }},
    {"mev_import", [](const fs::path& path) { return outcomeOf(MevImporter().importFromFile(path)); }},
};

} // namespace

struct OpeningCase {
    const char* name;
    // Makes what the path names in a fresh folder, and gives the path.
    std::function<fs::path(const fs::path& folder)> make;
    // The error's code name; its reason, the system's text of the error number, for FILE_COULD_NOT_BE_OPENED.
    const char* code;
    int errorNumber;
};

class FileOpening : public testing::TestWithParam<OpeningCase> {};

TEST_P(FileOpening, IsNamedAsAPlainOpenNamesIt)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    const fs::path path = c.make(directory.path);
    const std::string expected =
        std::string(c.code) + ": " +
        (c.errorNumber == ENOENT ? "file not found: '" + path.string() + "'"
                                 : "file '" + path.string() + "' could not be opened: " + std::strerror(c.errorNumber));
    for (const auto& reader : READERS) {
        EXPECT_EQ(withoutPermissionOverrides([&] { return reader.read(path); }), expected) << reader.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileOpening,
    testing::Values(
        OpeningCase{"missing", [](const fs::path& folder) { return folder / "missing.xml"; }, "FILE_NOT_FOUND", ENOENT},
        OpeningCase{"in_a_missing_folder", [](const fs::path& folder) { return folder / "missing" / "file.xml"; },
                    "FILE_NOT_FOUND", ENOENT},
        OpeningCase{"a_folder",
                    [](const fs::path& folder) {
                        fs::create_directory(folder / "folder");
                        return folder / "folder";
                    },
                    "FILE_COULD_NOT_BE_OPENED", EISDIR},
        OpeningCase{"in_a_folder_without_search_right",
                    [](const fs::path& folder) {
                        fs::create_directory(folder / "closed");
                        writeFile(folder / "closed" / "file.xml", "<a/>");
                        ::chmod((folder / "closed").c_str(), 0666);
                        return folder / "closed" / "file.xml";
                    },
                    "FILE_COULD_NOT_BE_OPENED", EACCES},
        OpeningCase{"without_read_right",
                    [](const fs::path& folder) {
                        writeFile(folder / "file.xml", "<a/>");
                        ::chmod((folder / "file.xml").c_str(), 0222);
                        return folder / "file.xml";
                    },
                    "FILE_COULD_NOT_BE_OPENED", EACCES},
        OpeningCase{"under_a_regular_file",
                    [](const fs::path& folder) {
                        writeFile(folder / "file", "");
                        return folder / "file" / "file.xml";
                    },
                    "FILE_COULD_NOT_BE_OPENED", ENOTDIR}),
    CaseName());

// A FIFO is read as a plain open() and read() read it: to its end, whatever
// the pieces its writer writes, as a regular file with the same bytes is.
TEST(FileOpening, OfAFifoReadsWhatItsWriterWrites)
{
    const TemporaryDirectory directory;
    std::string content = "<?xml version=\"1.0\"?>\n<dataset><ostrel-fileinfo><type>dataset</type>"
                          "<file-version>4</file-version><comment>";
    content += std::string(200000, 'c') + "</comment></ostrel-fileinfo><dataset type=\"DC\"/></dataset>\n";
    writeFile(directory.path / "regular", content);
    const fs::path fifo = directory.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& reader : READERS) {
        std::thread writer([&] {
            std::ofstream file(fifo, std::ios::binary);
            for (std::size_t at = 0; at < content.size() && file; at += 4096) {
                const std::size_t piece = std::min<std::size_t>(4096, content.size() - at);
                file.write(content.data() + at, static_cast<std::streamsize>(piece));
                file.flush();
            }
        });
        std::string outcome = reader.read(fifo);
        writer.join();
        // Named as the regular file is named.
        for (std::size_t at = 0; (at = outcome.find(fifo.string(), at)) != std::string::npos;) {
            outcome.replace(at, fifo.string().size(), (directory.path / "regular").string());
        }
        EXPECT_EQ(outcome, reader.read(directory.path / "regular")) << reader.name;
    }
    EXPECT_EQ(READERS[1].read(fifo.parent_path() / "regular"), "read");
}

// A FIFO without a writer is waited for, as a plain open() waits, through the
// signals that come meanwhile, until the calling thread's interruption says stop.
TEST(FileOpening, OfAFifoWithoutAWriterWaitsUntilTheCallIsStopped)
{
    const TemporaryDirectory directory;
    const fs::path fifo = directory.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct sigaction wake {};
    struct sigaction before {};
    wake.sa_handler = [](int) {};
    ::sigaction(SIGUSR1, &wake, &before);
    for (const auto& reader : READERS) {
        int checks = 0;
        const CallInterruption interruption([&] { return ++checks >= 2; });
        const pthread_t reading = ::pthread_self();
        std::atomic<bool> done = false;
        std::thread signals([&] {
            while (!done) {
                ::pthread_kill(reading, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const std::string outcome = reader.read(fifo);
        done = true;
        signals.join();
        EXPECT_EQ(outcome, "STOPPED_MANUALLY: manually stopped") << reader.name;
        EXPECT_EQ(checks, 2) << reader.name;
    }
    ::sigaction(SIGUSR1, &before, nullptr);
}

} // namespace opening_errors_test
