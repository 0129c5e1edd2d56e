/*
 * Checks that each file operation given a path with an embedded NUL fails with
 * FILE_COULD_NOT_BE_OPENED, naming the whole path. Each case builds the path from a name inside a
 * fresh directory, a NUL and a tail. Files named before the NUL are stored beforehand, so an
 * operation that stopped at the NUL would find them or write over them. The directory's listing
 * must be the same afterwards.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/mev/mevimporter.hpp"
#include "ostrel_link_json/mev/xml/oxmlimporter.hpp"
#include "support/error_object_print.hpp"
#include "support/temporary_directory.hpp"

namespace {

using ::PrintTo;

template <class T>
ErrorObject errorOf(const std::expected<T, ErrorObject>& result)
{
    // Success maps to a default ErrorObject, which then fails the comparison with the expected
    // error.
    return result ? ErrorObject{} : result.error();
}

// Everything below the directory, by path.
std::set<std::filesystem::path> contents(const std::filesystem::path& directory)
{
    std::set<std::filesystem::path> found;
    // Recursive, so a directory created by the "new" case would show up as well.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        found.insert(entry.path());
    }
    return found;
}

} // namespace

struct NulPathCase {
    const char* name;
    // The path up to the NUL, from the directory; what follows it.
    const char* named;
    const char* tail;
    std::function<ErrorObject(const std::filesystem::path&)> operation;
};

class PathHoldingNul : public testing::TestWithParam<NulPathCase> {};

// The system's calls take a path only up to its NUL, so that they would reach
// the file named before it: such a path reaches no file at all.
TEST_P(PathHoldingNul, ReachesNoFile)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    OXml::OXmlExporter exporter;
    exporter.setOptions(OXml::ExportOptions{"lib_ostrel_link", "0.1", true});
    // Writes a real stored.xml, so the import cases have a readable file at the name before the
    // NUL.
    ASSERT_EQ(exporter.saveAsFileStandalone(OXml::Measurement{}, directory.path / "stored.xml", ""), ErrorObject{});
    std::ofstream(directory.path / "stored.mev", std::ios::binary) << "not a snapshot";
    const auto before = contents(directory.path);

    // For example, ".../stored.xml", a NUL, then ".evil": std::filesystem::path keeps the NUL and
    // the tail as part of the path.
    const std::filesystem::path path = (directory.path / c.named).string() + std::string(1, '\0') + c.tail;
    const ErrorObject error = c.operation(path);

    EXPECT_EQ(error, ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_OPENED>(
                         path.string(), "the path holds a NUL character"));
    // Compares entries by path only, so a created file or directory fails the check, but rewritten
    // content inside an existing file does not.
    EXPECT_EQ(contents(directory.path), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathHoldingNul,
    testing::Values(
        NulPathCase{"xml_export", "saved.xml", ".evil",
                    [](const std::filesystem::path& path) {
                        return OXml::OXmlExporter().saveAsFileStandalone(OXml::Measurement{}, path, "");
                    }},
        NulPathCase{"xml_export_below_a_new_directory", "new", "/saved.xml",
                    [](const std::filesystem::path& path) {
                        // Here the name before the NUL is a directory that does not exist, so an
                        // export stopping at the NUL would have to create a file named "new".
                        return OXml::OXmlExporter().saveAsFileStandalone(OXml::Measurement{}, path, "");
                    }},
        NulPathCase{"xml_import", "stored.xml", ".evil",
                    [](const std::filesystem::path& path) { return errorOf(OXml::OXmlImporter().importFromFile(path)); }},
        NulPathCase{"xml_file_info", "stored.xml", ".evil",
                    [](const std::filesystem::path& path) { return errorOf(OXml::OXmlImporter().readFileInfo(path)); }},
        NulPathCase{"mev_import", "stored.mev", ".evil",
                    [](const std::filesystem::path& path) { return errorOf(MevImporter().importFromFile(path)); }}),
    CaseName());
