// A result that does not fit into memory gives OUT_OF_MEMORY and throws
// nothing. The allocation probe limits the calling thread, where a result is
// put together, and stands in for the machine's limit.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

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
