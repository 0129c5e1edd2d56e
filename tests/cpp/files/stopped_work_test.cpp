// Reading, parsing, building and printing ask the calling thread's
// CallInterruption at their steps: once its check says stop, each import and
// export ends with STOPPED_MANUALLY and hands out nothing (a save leaves no
// file), after a few of its steps, not at its end; with a check that never says
// stop each gives what it gives without one.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "datasets/dataset_values.hpp"
#include "ostrel_link_json/call_interruption.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/xml/oxmlfile.hpp"
#include "ostrel_link_json/mev/xml/oxmlimporter.hpp"
#include "ostrel_link_json/work_checkpoints.hpp"
#include "support/temporary_directory.hpp"

namespace fs = std::filesystem;

namespace {

// Many times the steps between two checks, in values written and read.
constexpr std::size_t ROWS = 20 * STEPS_PER_CHECK;

std::shared_ptr<DcDataset> manyRows()
{
    std::vector<DcDataset::Track> tracks(2);
    for (std::size_t r = 0; r < ROWS; ++r) {
        tracks[0].push_back(0.001 * static_cast<double>(r));
        tracks[1].push_back(1.0 / static_cast<double>(r + 1));
    }
    return std::make_shared<DcDataset>(LiveDataHeader("Cyclic Voltammetry", "CV", {{"t", "s", ""}, {"E", "V", ""}}),
                                       DatasetTest::jobNamed("dc-stopped"), std::move(tracks));
}

struct Surroundings {
    fs::path folder;
    std::string document;
    std::string element;
    std::shared_ptr<DcDataset> dataset;
};

struct WorkCase {
    const char* name;
    // The work's outcome: its error code, NONE where it gave its result.
    std::function<ErrorCodeEnum(Surroundings&)> work;
};

template <class Result>
ErrorCodeEnum codeOf(const Result& result)
{
    return result ? ErrorCodeEnum::NONE : result.error().code;
}

class StoppedWork : public testing::TestWithParam<WorkCase> {
protected:
    void SetUp() override
    {
        surroundings.folder = directory.path;
        surroundings.dataset = manyRows();
        const OXml::OXmlExporter exporter;
        surroundings.document = exporter.serializeAsFileStandalone(*surroundings.dataset, "").value();
        surroundings.element = exporter.serialize(*surroundings.dataset).value();
        std::ofstream(directory.path / "run.xml", std::ios::binary) << surroundings.document;
    }

    TemporaryDirectory directory;
    Surroundings surroundings;
};

TEST_P(StoppedWork, EndsWithStoppedManuallySoonAfterTheCheckSaysStop)
{
    int checks = 0;
    // Says stop at its third check: the work has begun, and is far from its end.
    const CallInterruption interruption([&] { return ++checks >= 3; });
    EXPECT_EQ(GetParam().work(surroundings), ErrorCodeEnum::STOPPED_MANUALLY);
    EXPECT_EQ(checks, 3);
    EXPECT_FALSE(fs::exists(surroundings.folder / "saved.xml"));
}

TEST_P(StoppedWork, GoesOnWhileTheCheckSaysGoOn)
{
    int checks = 0;
    const CallInterruption interruption([&] {
        ++checks;
        return false;
    });
    EXPECT_EQ(GetParam().work(surroundings), ErrorCodeEnum::NONE);
    EXPECT_GE(checks, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoppedWork,
    testing::Values(
        WorkCase{"import_from_file",
                 [](Surroundings& s) { return codeOf(OXml::OXmlImporter().importFromFile(s.folder / "run.xml")); }},
        WorkCase{"import_from_memory",
                 [](Surroundings& s) { return codeOf(OXml::OXmlImporter().importFromMemory(s.document)); }},
        WorkCase{"deserialize", [](Surroundings& s) { return codeOf(OXml::OXmlImporter().deserialize(s.element)); }},
        WorkCase{"serialize", [](Surroundings& s) { return codeOf(OXml::OXmlExporter().serialize(*s.dataset)); }},
        WorkCase{"serialize_as_file_standalone",
                 [](Surroundings& s) {
                     return codeOf(OXml::OXmlExporter().serializeAsFileStandalone(*s.dataset, ""));
                 }},
        WorkCase{"save_as_file_standalone",
                 [](Surroundings& s) {
                     const ErrorObject saved =
                         OXml::OXmlExporter().saveAsFileStandalone(*s.dataset, s.folder / "saved.xml", "");
                     if (saved.code == ErrorCodeEnum::NONE) {
                         std::filesystem::remove(s.folder / "saved.xml");
                     }
                     return saved.code;
                 }}),
    CaseName());

// A file is read a piece at a time, asking between the pieces.
TEST(StoppedWork, ReadingAFileAsksBetweenItsPieces)
{
    const TemporaryDirectory directory;
    const fs::path path = directory.path / "large.xml";
    std::ofstream(path, std::ios::binary) << std::string(8 << 20, ' ');
    int checks = 0;
    const CallInterruption interruption([&] { return ++checks >= 2; });
    EXPECT_EQ(codeOf(OXml::OXmlImporter().importFromFile(path)), ErrorCodeEnum::STOPPED_MANUALLY);
    EXPECT_EQ(checks, 2);
}

} // namespace
