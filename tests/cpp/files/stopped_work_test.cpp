// Reading, parsing, building and printing ask the calling thread's
// CallInterruption at their steps: once its check says stop, each import and
// export ends with STOPPED_MANUALLY and hands out nothing (a save leaves no
// file), after a few of its steps, not at its end; with a check that never says
// stop each gives what it gives without one. A long step whose code asks
// nothing (the XML parser's pass, a snapshot's JSON metadata parsed) is waited
// for as a wait is (step_apart.hpp).
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include "datasets/dataset_values.hpp"
#include "json_common/protocol/jsoncodec.hpp"
#include "ostrel_link_json/call_interruption.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/mevimporter.hpp"
#include "ostrel_link_json/mev/xml/csvtable.hpp"
#include "ostrel_link_json/mev/xml/oxmlfile.hpp"
#include "ostrel_link_json/mev/xml/oxmlimporter.hpp"
#include "ostrel_link_json/owning_process.hpp"
#include "ostrel_link_json/step_apart.hpp"
#include "ostrel_link_json/work_checkpoints.hpp"
#include "support/processor_waits.hpp"
#include "support/temporary_directory.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
    // The document declared ISO-8859-1 and in UTF-16, which are read converted.
    std::string latin1Document;
    std::string utf16Document;
    std::string element;
    std::shared_ptr<DcDataset> dataset;
};

// The declaration's encoding changed, in an ASCII document.
std::string declaredAs(std::string document, std::string_view encoding)
{
    const std::string_view written = "encoding=\"utf-8\"";
    return document.replace(document.find(written), written.size(), "encoding=\"" + std::string(encoding) + "\"");
}

// UTF-16LE of an ASCII text, after its byte-order mark.
std::string utf16Of(std::string_view ascii)
{
    std::string bytes = "\xFF\xFE";
    for (const char c : ascii) {
        bytes += {c, '\0'};
    }
    return bytes;
}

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
        surroundings.latin1Document = declaredAs(surroundings.document, "ISO-8859-1");
        surroundings.utf16Document = utf16Of(declaredAs(surroundings.document, "UTF-16"));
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
        WorkCase{"import_from_memory_in_iso_8859_1",
                 [](Surroundings& s) { return codeOf(OXml::OXmlImporter().importFromMemory(s.latin1Document)); }},
        WorkCase{"import_from_memory_in_utf_16",
                 [](Surroundings& s) { return codeOf(OXml::OXmlImporter().importFromMemory(s.utf16Document)); }},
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

struct ReadPieceCase {
    const char* name;
    // Eight pieces of the text the import looks at.
    std::string document;
};

class ReadInPieces : public testing::TestWithParam<ReadPieceCase> {};

// A document's bytes are looked at and converted a piece at a time, asking between the pieces.
TEST_P(ReadInPieces, AsksBetweenItsPieces)
{
    int checks = 0;
    const CallInterruption interruption([&] { return ++checks >= 2; });
    EXPECT_EQ(codeOf(OXml::OXmlImporter().importFromMemory(GetParam().document)), ErrorCodeEnum::STOPPED_MANUALLY);
    EXPECT_EQ(checks, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadInPieces,
    testing::Values(ReadPieceCase{"utf_8", "<?xml version=\"1.0\"?>" + std::string(8 << 20, ' ')},
                    ReadPieceCase{"iso_8859_1",
                                  "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + std::string(8 << 20, ' ')},
                    ReadPieceCase{"windows_1252",
                                  "<?xml version=\"1.0\" encoding=\"windows-1252\"?>" + std::string(8 << 20, ' ')},
                    ReadPieceCase{"utf_16", utf16Of("<?xml version=\"1.0\"?>" + std::string(4 << 20, ' '))}),
    CaseName());

struct WaveLineCase {
    const char* name;
    // A wave table's one line of so many characters.
    std::function<std::string(std::size_t)> line;
};

class LongWaveLine : public testing::TestWithParam<WaveLineCase> {};

// A wave table's line is read a field at a time, an empty one too, asking at
// every 1,024th: a line of separators alone asks as often as one of values.
TEST_P(LongWaveLine, AsksBetweenItsFields)
{
    const std::size_t length = 256 * STEPS_PER_CHECK;
    const std::string table = "\n" + GetParam().line(length) + "\n";
    int checks = 0;
    const CallInterruption interruption([&] {
        ++checks;
        return false;
    });
    EXPECT_TRUE(parseWaveTable(table, 1).has_value());
    EXPECT_GE(checks, static_cast<int>(length / 4 / STEPS_PER_CHECK));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LongWaveLine,
    testing::Values(WaveLineCase{"values",
                                 [](std::size_t length) {
                                     std::string line = "0.5";
                                     while (line.size() < length) {
                                         line += ";0.5";
                                     }
                                     return line;
                                 }},
                    WaveLineCase{"separators_alone", [](std::size_t length) { return std::string(length, ';'); }}),
    CaseName());

// A document of many empty elements: the parser takes far longer over it than
// over a text of its size, and the reading before asks at every 1,024th element.
// They stand in a child of the root, whose children the import looks through.
std::string manyElements()
{
    std::string text = "<r><many>";
    for (std::size_t i = 0; i < 2'000'000; ++i) {
        text += "<a/>";
    }
    return text + "</many></r>";
}

// A snapshot whose metadata is a long JSON text.
std::string longMetadata()
{
    std::string text = R"({"size":0,"padding":[)";
    for (std::size_t i = 0; i < 4'000'000; ++i) {
        text += "0,";
    }
    text += "0]}";
    text.push_back('\0');
    return text;
}

// The seconds the work took, net of the processor waits meanwhile as the gaps
// it is set against are: the wall clock's would grow with the load alone.
double netSecondsOf(const std::function<void()>& work)
{
    const NetSpan span;
    work();
    return std::chrono::duration<double>(span.net()).count();
}

struct LongStepCase {
    const char* name;
    std::function<std::string()> text;
    // The plain parser's pass over the text and the freeing of what it built.
    std::function<void(const std::string&)> plainParse;
    // The import of the file; its error code.
    std::function<ErrorCodeEnum(const fs::path&)> import;
};

class LongStep : public testing::TestWithParam<LongStepCase> {};

// The parse of a long text runs while the check runs at least every
// POLL_INTERVAL: the longest time between two checks (and from the call's
// start and to its end), net of the processor waits meanwhile, is far below
// the parser's own time; where the parse ran in place it was that time at least.
TEST_P(LongStep, IsWaitedForAsAWait)
{
    const TemporaryDirectory directory;
    const fs::path path = directory.path / "long";
    const std::string text = GetParam().text();
    std::ofstream(path, std::ios::binary) << text;
    const auto plainParse = [&] { GetParam().plainParse(text); };
    const double plain = std::min(netSecondsOf(plainParse), netSecondsOf(plainParse));
    // Each check's time and the processor waits then: a gap counts net of what the load took of it.
    struct Check {
        std::chrono::steady_clock::time_point at;
        ProcessorWaits waits;
    };
    std::vector<Check> checks{{std::chrono::steady_clock::now(), processorWaits()}};
    {
        const CallInterruption interruption([&] {
            checks.push_back({std::chrono::steady_clock::now(), processorWaits()});
            return false;
        });
        // Refused once parsed: it holds nothing of what an import needs.
        EXPECT_NE(GetParam().import(path), ErrorCodeEnum::NONE);
    }
    checks.push_back({std::chrono::steady_clock::now(), processorWaits()});
    double longest = 0;
    double longestWall = 0;
    for (std::size_t i = 1; i < checks.size(); ++i) {
        const auto gap = checks[i].at - checks[i - 1].at;
        longestWall = std::max(longestWall, std::chrono::duration<double>(gap).count());
        longest = std::max(longest, std::chrono::duration<double>(
                                        gap - loadStretch(checks[i - 1].waits, checks[i].waits)).count());
    }
    EXPECT_LT(longest, plain / 3) << "the plain parse took " << plain << " s net, " << checks.size()
                                  << " checks, the longest gap " << longestWall << " s on the wall clock";
}

void plainXmlParse(const std::string& text)
{
    tinyxml2::XMLDocument document;
    document.Parse(text.data(), text.size());
}

// The metadata before its NUL.
void plainMetadataParse(const std::string& text)
{
    boost::system::error_code error;
    static_cast<void>(parseIncomingJson(std::string_view(text).substr(0, text.find('\0')), error));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LongStep,
    testing::Values(
        LongStepCase{"xml_document", &manyElements, &plainXmlParse,
                     [](const fs::path& path) { return codeOf(OXml::OXmlImporter().importFromFile(path)); }},
        LongStepCase{"mev_metadata", &longMetadata, &plainMetadataParse,
                     [](const fs::path& path) { return codeOf(MevImporter().importFromFile(path)); }}),
    CaseName());

// A result of a step apart that notes the thread that drops it.
struct Dropped {
    std::promise<std::thread::id> on;
    std::future<std::thread::id> noted = on.get_future();

    std::shared_ptr<int> held()
    {
        return std::shared_ptr<int>(new int(7), [this](const int* value) {
            delete value;
            on.set_value(std::this_thread::get_id());
        });
    }

    bool notedWithin(std::chrono::seconds bound) { return noted.wait_for(bound) == std::future_status::ready; }
};

// How the caller leaves the wait for a step still running, and what it meets as it leaves.
struct LeftStepCase {
    const char* name;
    CallInterruption::Check check;
    std::string met;
};

class LeftStep : public testing::TestWithParam<LeftStepCase> {};

// The call ends at once, the step still running; the step then ends on its
// thread, which drops its input and its result there.
TEST_P(LeftStep, EndsOnItsThreadAndDropsWhatItHolds)
{
    std::promise<void> go;
    const std::shared_future<void> goes = go.get_future().share();
    Dropped input;
    Dropped result;
    std::string met = "the result";
    {
        const CallInterruption interruption(GetParam().check);
        try {
            static_cast<void>(runApart(input.held(), [goes, &result] {
                goes.wait();
                return result.held();
            }));
        } catch (const WorkStopped&) {
            met = "WorkStopped";
        } catch (const std::runtime_error& e) {
            met = e.what();
        }
    }
    EXPECT_EQ(met, GetParam().met);
    EXPECT_FALSE(input.notedWithin(0s));
    go.set_value();
    ASSERT_TRUE(result.notedWithin(5s));
    ASSERT_TRUE(input.notedWithin(5s));
    EXPECT_NE(result.noted.get(), std::this_thread::get_id());
    EXPECT_NE(input.noted.get(), std::this_thread::get_id());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftStep,
    testing::Values(LeftStepCase{"the_check_says_stop", [] { return true; }, "WorkStopped"},
                    // A check is the caller's code, which may fail.
                    LeftStepCase{"the_check_throws", []() -> bool { throw std::runtime_error("the check failed"); },
                                 "the check failed"}),
    CaseName());

// The child's wait status once it has exited, or once it has been killed after 10 s.
int statusOfChild(pid_t child)
{
    int status = -1;
    for (int waits = 0; waits < 1000 && waitpid(child, &status, WNOHANG) == 0; ++waits) {
        std::this_thread::sleep_for(10ms);
    }
    if (status == -1) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    return status;
}

// A result handed out is the step's; its thread drops it once the caller lets it go.
TEST(StepApart, AResultHandedOutIsDroppedOnTheStepsThread)
{
    Dropped result;
    {
        const CallInterruption interruption([] { return false; });
        const auto apart = runApart(nullptr, [&result] { return result.held(); });
        EXPECT_EQ(**apart, 7);
        EXPECT_FALSE(result.notedWithin(0s));
    }
    ASSERT_TRUE(result.notedWithin(10s));
    EXPECT_NE(result.noted.get(), std::this_thread::get_id());
}

// A caller that forks in its check goes on in the child without the step's
// thread, which is the parent's: the child runs the step in place.
TEST(StepApart, ACallerForkedInItsCheckRunsTheStepInTheChild)
{
    const OwningProcess parent;
    std::promise<void> go;
    const std::shared_future<void> goes = go.get_future().share();
    int childStatus = -1;
    bool forked = false;
    int value = 0;
    {
        const CallInterruption interruption([&] {
            if (forked) {
                return false;
            }
            forked = true;
            const pid_t child = fork();
            if (child == 0) {
                return false;
            }
            childStatus = statusOfChild(child);
            go.set_value();
            return false;
        });
        value = *runApart(nullptr, [goes, &parent] {
            if (parent.isCurrent()) {
                goes.wait();
            }
            return 7;
        });
    }
    if (!parent.isCurrent()) {
        _exit(value == 7 ? 0 : 1);
    }
    EXPECT_EQ(value, 7);
    ASSERT_TRUE(WIFEXITED(childStatus)) << childStatus;
    EXPECT_EQ(WEXITSTATUS(childStatus), 0);
}

// A child forked while a step of another thread runs apart has neither the
// step's thread nor the caller: its own steps run apart as anywhere.
TEST(StepApart, AChildForkedWhileAStepRunsRunsStepsOfItsOwn)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's runtime lets no child of a process with threads start one";
#endif
    std::promise<void> go;
    const std::shared_future<void> goes = go.get_future().share();
    std::promise<void> waiting;
    std::future<int> parentValue = std::async(std::launch::async, [&] {
        const CallInterruption interruption([&waiting, checked = false]() mutable {
            if (!std::exchange(checked, true)) {
                waiting.set_value();
            }
            return false;
        });
        return *runApart(nullptr, [goes] {
            goes.wait();
            return 7;
        });
    });
    // The step runs: the caller waits for it.
    waiting.get_future().wait();
    const pid_t child = fork();
    if (child == 0) {
        const CallInterruption interruption([] { return false; });
        const int value = *runApart(nullptr, [] { return 8; });
        _exit(value == 8 ? 0 : 1);
    }
    const int childStatus = statusOfChild(child);
    go.set_value();
    ASSERT_EQ(parentValue.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(parentValue.get(), 7);
    ASSERT_TRUE(WIFEXITED(childStatus)) << childStatus;
    EXPECT_EQ(WEXITSTATUS(childStatus), 0);
}

} // namespace
