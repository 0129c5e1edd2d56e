// Every reader of a file names why the file could not be opened as a plain
// open() names it: a name that leads to nothing is not found, and anything
// else is the system's own reason (a folder given as the file, a file in a
// folder without search right, a file without read right).
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <sys/stat.h>

#include "json_common/protocol/errorcodes.hpp"
#include "ostrel_link_json/mev/mevimporter.hpp"
#include "ostrel_link_json/mev/xml/oxmlimporter.hpp"
#include "support/temporary_directory.hpp"
#include "support/without_permission_overrides.hpp"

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

// A FIFO or a device has no size to read by: not a file the readers read, and
// said so, not taken for a name that leads to nothing.
TEST(FileOpening, OfAFifoSaysItIsNoRegularFile)
{
    const TemporaryDirectory directory;
    const fs::path fifo = directory.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& reader : READERS) {
        EXPECT_EQ(reader.read(fifo),
                  "FILE_COULD_NOT_BE_OPENED: file '" + fifo.string() + "' could not be opened: not a regular file")
            << reader.name;
    }
}
