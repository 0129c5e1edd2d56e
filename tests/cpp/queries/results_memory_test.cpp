// A result that does not fit into memory gives OUT_OF_MEMORY and throws
// nothing. The allocation probe limits the calling thread, where a result is
// put together, and stands in for the machine's limit. A download to a file
// holds a few of its pieces, whatever its size.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "json_common/job_parameters/dcparameters.hpp"
#include "simulated_session.hpp"
#include "support/allocation_probe.hpp"
#include "support/test_job.hpp"

namespace {

using ::PrintTo;

// Far below the result's million bytes, far above what a request takes.
constexpr std::size_t LIMIT = 256 << 10;
constexpr std::size_t RESULT_SIZE = 1'000'000;

} // namespace

struct ResultMemoryCase {
    const char* name;
    // Reads the result of the session into memory (a resource, or a finished job's dataset).
    std::function<ErrorObject(LinkJsonSession& session, Resource& resource, TestJob& job,
                              const std::filesystem::path& folder)>
        read;
};

class ResultBeyondMemory : public SimulatedSession, public testing::WithParamInterface<ResultMemoryCase> {};

TEST_P(ResultBeyondMemory, GivesOutOfMemory)
{
    Resource resource = putResource("WAVE", RESULT_SIZE);
    // Two columns of 62,500 rows each.
    simulator.call("job_plan", {{"result_rows", RESULT_SIZE / 16}});
    TestJob job("cv");
    job.parameters = boost::json::value_from(CvParameters{}).as_object();
    ASSERT_EQ(session.doJob(job), ErrorObject{});
    const TemporaryDirectory directory;
    std::optional<ErrorObject> error;
    bool threw = false;
    {
        const AllocationProbe probe(LIMIT);
        try {
            error = GetParam().read(session, resource, job, directory.path);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
    }
    ASSERT_FALSE(threw) << "std::bad_alloc thrown";
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ErrorCodeEnum::OUT_OF_MEMORY) << testing::PrintToString(*error);
    EXPECT_TRUE(std::filesystem::is_empty(directory.path));
    // The connection goes on.
    EXPECT_TRUE(session.getWorkstationInfo().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResultBeyondMemory,
    testing::Values(ResultMemoryCase{"whole_resource",
                                     [](LinkJsonSession& session, Resource& resource, TestJob&,
                                        const std::filesystem::path&) {
                                         std::string bytes;
                                         return session.retrieveFullResource(resource, bytes, 0);
                                     }},
                    ResultMemoryCase{"resource_in_pieces",
                                     [](LinkJsonSession& session, Resource& resource, TestJob&,
                                        const std::filesystem::path&) {
                                         std::vector<std::uint8_t> bytes;
                                         return session.retrieveResource(resource, bytes, 0, 0);
                                     }},
                    ResultMemoryCase{"resource_to_a_file",
                                     [](LinkJsonSession& session, Resource& resource, TestJob&,
                                        const std::filesystem::path& folder) {
                                         return session.downloadResourceToFile(resource, folder / "copy.bin");
                                     }},
                    ResultMemoryCase{"job_result",
                                     [](LinkJsonSession& session, Resource&, TestJob& job,
                                        const std::filesystem::path&) {
                                         const auto result = session.getJobResultData(job);
                                         return result ? ErrorObject{} : result.error();
                                     }}),
    CaseName());

namespace {

// Three times the bound on what a download holds, so that a copy of the whole
// resource shows, and 64 pieces of 393,216 bytes, the last of them partial.
constexpr std::size_t DOWNLOADED_SIZE = 25'000'000;

// Whether the file holds the workstation's pattern of `size` bytes, read and
// compared a block at a time: a block starts at a multiple of the pattern's
// period, so that one block of the pattern matches each.
bool holdsPattern(const std::filesystem::path& file, std::size_t size)
{
    constexpr std::size_t PERIOD = 251;
    const std::vector<std::uint8_t> expected = patternBytes(PERIOD * 4096);
    std::vector<std::uint8_t> block(expected.size());
    std::ifstream written(file, std::ios::binary);
    std::size_t compared = 0;
    while (written) {
        written.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
        const auto read = static_cast<std::size_t>(written.gcount());
        if (compared + read > size || !std::equal(block.begin(), block.begin() + read, expected.begin())) {
            return false;
        }
        compared += read;
    }
    return compared == size;
}

} // namespace

// What the workstation answers to the refresh of the resource's description,
// which a download begins with.
enum class InfoAnswer {
    TRUE_SIZE,
    FAILS,
    DECLARES_1000_BYTES,
    DECLARES_256_GIB,
};

struct DownloadMemoryCase {
    const char* name;
    // Makes what the folder holds; gives the path to download to.
    std::function<std::filesystem::path(const std::filesystem::path& folder)> make;
    InfoAnswer info = InfoAnswer::TRUE_SIZE;
};

class DownloadToAFileMemory : public SimulatedSession, public testing::WithParamInterface<DownloadMemoryCase> {};

// Whatever the file written is, and whatever size the workstation declares, a
// download to it holds a few of its pieces in memory, never the resource:
// what the process holds at once, on every thread, rises by less than 8 MiB
// for a resource of 25 MB.
TEST_P(DownloadToAFileMemory, HoldsAFewPiecesWhateverItsSize)
{
    auto info = simulator.call("resource_put", {{"type", "WAVE"}, {"size", DOWNLOADED_SIZE}, {"name", "stored"}})
                    .at("resource")
                    .as_object();
    // A handle that knows no size: the download's refresh tells it, or fails to.
    const Resource resource = Resource::fromId(ResourceTypeEnum::WAVE, info.at("resource_id").as_string());
    switch (GetParam().info) {
    case InfoAnswer::TRUE_SIZE:
        break;
    case InfoAnswer::FAILS:
        script("/WAVE/info", R"({"status":"FAILED","error":{"number":195948557,"code":"UNKNOWN_ERR","message":"an unknown error occured"}})");
        break;
    case InfoAnswer::DECLARES_1000_BYTES:
        info["size"] = 1000;
        script("/WAVE/info", boost::json::serialize(boost::json::object{{"resource", info}}));
        break;
    case InfoAnswer::DECLARES_256_GIB:
        info["size"] = std::uint64_t{256} << 30;
        script("/WAVE/info", boost::json::serialize(boost::json::object{{"resource", info}}));
        break;
    }
    const TemporaryDirectory directory;
    const auto target = GetParam().make(directory.path);
    std::optional<ErrorObject> error;
    std::size_t peak = 0;
    {
        // Four times the resource, so that a runaway allocation fails at once.
        const AllocationProbe probe(4 * DOWNLOADED_SIZE);
        const LiveHeapPeak heap;
        error = session.downloadResourceToFile(resource, target);
        peak = heap.riseBytes();
    }

    EXPECT_EQ(error, ErrorObject{});
    EXPECT_LE(peak, std::size_t{8} << 20) << static_cast<double>(peak) / DOWNLOADED_SIZE << " times the resource";
    if (std::filesystem::is_regular_file(target)) {
        // Written from many pieces, in order.
        EXPECT_EQ(std::filesystem::file_size(target), DOWNLOADED_SIZE);
        EXPECT_TRUE(holdsPattern(target, DOWNLOADED_SIZE)) << "the file does not hold the resource's bytes";
    }
}

namespace {

std::filesystem::path newFile(const std::filesystem::path& folder)
{
    return folder / "copy.bin";
}

std::filesystem::path existingFile(const std::filesystem::path& folder)
{
    std::ofstream(folder / "copy.bin") << "older content";
    return folder / "copy.bin";
}

// Written in place from the download.
std::filesystem::path symbolicLink(const std::filesystem::path& folder)
{
    std::filesystem::create_symlink(existingFile(folder), folder / "link.bin");
    return folder / "link.bin";
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadToAFileMemory,
    testing::Values(DownloadMemoryCase{"new_file", newFile},
                    DownloadMemoryCase{"file", existingFile},
                    // Written in place from the download, as through a link.
                    DownloadMemoryCase{"file_of_two_links",
                                       [](const std::filesystem::path& folder) {
                                           const auto target = existingFile(folder);
                                           std::filesystem::create_hard_link(target, folder / "link.bin");
                                           return target;
                                       }},
                    DownloadMemoryCase{"symbolic_link", symbolicLink},
                    DownloadMemoryCase{"device", [](const std::filesystem::path&) {
                                           return std::filesystem::path("/dev/null");
                                       }},
                    DownloadMemoryCase{"new_file_without_a_size", newFile, InfoAnswer::FAILS},
                    DownloadMemoryCase{"new_file_declared_smaller", newFile, InfoAnswer::DECLARES_1000_BYTES},
                    DownloadMemoryCase{"new_file_declared_256_gib", newFile, InfoAnswer::DECLARES_256_GIB},
                    DownloadMemoryCase{"symbolic_link_without_a_size", symbolicLink, InfoAnswer::FAILS}),
    CaseName());
