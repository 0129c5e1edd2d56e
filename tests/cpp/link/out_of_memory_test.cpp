// Every call of the connection class that can fail reports a failed allocation
// as OUT_OF_MEMORY and throws nothing, wherever in the call the memory runs
// out, and the connection goes on after it. Each call runs under one table of
// limits; the allocation probe limits the calling thread, where a call puts
// together what it returns, and stands in for the machine's limit, so that the
// test takes no real memory and runs the same under the sanitizers.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "json_common/job_parameters/dcparameters.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "link_fixture.hpp"
#include "ostrel_link_json/mev/datasets/dataset.hpp"
#include "queries/simulated_session.hpp"
#include "support/allocation_probe.hpp"
#include "support/allocation_sweep.hpp"
#include "support/test_job.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace out_of_memory_test {

namespace json = boost::json;

namespace {

using ::PrintTo;

const char* const resultJobId = "job-66666";
// A result header of this many empty paths takes 300 KB as text and several MB once read.
constexpr std::size_t RESULT_PATHS = 100'000;
constexpr std::size_t STORED_SIZE = 1'000'000;
// Every reply and the identity are awaited this long. The verdict must not
// hang on how soon the test workstation answers: on a loaded machine its
// replies holding the result's header took longer than the default second,
// and a call that timed out gave neither its reference nor OUT_OF_MEMORY. A
// reply lost for good still fails the test, by this time-out or the test's.
constexpr std::int64_t PATIENT_TIMEOUT_MS = 30'000;

// 0 and every power of two up to 64 MiB: the call runs out of memory at each
// of its steps in turn, and the largest limits let it through.
std::vector<std::size_t> limits()
{
    std::vector<std::size_t> table{0};
    for (std::size_t limit = 1; limit <= (std::size_t{64} << 20); limit *= 2) {
        table.push_back(limit);
    }
    return table;
}

// What a call gives: nothing for a success, else its error. Made without
// allocating, since it is made under the limit.
using Outcome = std::optional<ErrorObject>;

template <class T>
Outcome outcomeOf(std::expected<T, ErrorObject>&& result)
{
    return result ? Outcome() : Outcome(std::move(result.error()));
}

Outcome outcomeOf(ErrorObject&& error)
{
    return error.code == ErrorCodeEnum::NONE ? Outcome() : Outcome(std::move(error));
}

// A test workstation holding a WAVE resource of a million pattern bytes, and an
// impedance result of a finished job whose header lists many empty paths; and
// what a call takes, made before it runs.
struct Workstation {
    Workstation()
    {
        stored = put({{"type", "WAVE"}, {"size", STORED_SIZE}, {"name", "stored"}});
        const json::object columns{{"dimensions", {"frequency", "periods", "time"}}, {"units", {"", "", ""}}};
        const json::object dataHeader{{"measurement_type", "EIS"},
                                      {"measurement_type_short", "EIS"},
                                      {"meta", columns},
                                      {"impedances", json::array()},
                                      {"paths", json::array(RESULT_PATHS, json::object())},
                                      {"async_paths", json::array()},
                                      {"potentiostats", json::array()}};
        const json::object header{
            {"job_info", {{"job_id", resultJobId}}}, {"job_data_header", dataHeader}, {"number_of_rows", 0}};
        result = put({{"type", "JOB_RESULT"},
                      {"size", 64},
                      {"sub_type", "DATASET_AC"},
                      {"job_id", resultJobId},
                      {"header", header}});
        simulator.call("job_add", {{"job_id", resultJobId}, {"status", "FINISHED"}, {"job_type", "eis"}});
        std::ofstream(upload, std::ios::binary) << std::string(STORED_SIZE, 'u');
    }

    Resource put(json::object arguments)
    {
        const auto reply = simulator.call("resource_put", std::move(arguments));
        return Resource(json::value_to<ResourceInfo>(reply.at("resource")));
    }

    WorkstationSimulator simulator;
    TemporaryDirectory directory;
    const std::filesystem::path upload = directory.path / "upload.bin";
    const std::filesystem::path download = directory.path / "result.bin";
    const std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(STORED_SIZE, 7);
    Resource stored;
    Resource result;
    // Made before each call by the calls that take them.
    std::unique_ptr<TestJob> job;
    Resource resource;
    SettingsSet settings;
};

void cvJob(OstrelLink&, Workstation& workstation)
{
    workstation.job = std::make_unique<TestJob>("cv");
    workstation.job->parameters = json::value_from(CvParameters{}).as_object();
}

void resultJob(OstrelLink&, Workstation& workstation)
{
    workstation.job = std::make_unique<TestJob>();
    workstation.job->setJobId(resultJobId);
}

void levelSetting(OstrelLink&, Workstation& workstation)
{
    workstation.settings = SettingsSet();
    workstation.settings["level"].assignInt(2);
}

Outcome updateLevel(OstrelLink& link, Workstation& workstation)
{
    link.updateSettings(workstation.settings);
    return Outcome();
}

Outcome updatedLevel(Workstation& workstation)
{
    const Setting& level = workstation.settings["level"];
    return level.successfullyUpdated() ? Outcome() : Outcome(level.getUpdateFailureReason());
}

Outcome retrievePieces(OstrelLink& link, Workstation& workstation)
{
    std::vector<std::uint8_t> output;
    return outcomeOf(link.retrieveResource(workstation.stored, output, 0, 0));
}

Outcome retrieveWhole(OstrelLink& link, Workstation& workstation)
{
    std::string output;
    return outcomeOf(link.retrieveFullResource(workstation.stored, output, 0));
}

// What a disconnect leaves: no connection.
Outcome disconnected(OstrelLink& link)
{
    link.disconnect();
    return link.isConnected() ? Outcome(ErrorFactory::makeError<ErrorCodeEnum::UNKNOWN_ERR>()) : Outcome();
}

} // namespace

struct MemoryCase {
    const char* name;
    std::function<Outcome(OstrelLink&, Workstation&)> call;
    // Before each call, without a limit: what the call takes.
    std::function<void(OstrelLink&, Workstation&)> prepare = {};
    // After the call, without a limit: the outcome it left where the call
    // returns none.
    std::function<Outcome(Workstation&)> left = {};
    // How many of the first and of the last allocations the sweep fails, and how
    // many in between: fewer for the calls that make many and take long.
    std::size_t swept = 100;
};

namespace {

// The outcome of a call, read where it left it when it returns none.
Outcome outcomeLeft(const MemoryCase& c, Workstation& workstation, Outcome returned)
{
    return c.left ? c.left(workstation) : returned;
}

} // namespace

class CallOutOfMemory : public testing::TestWithParam<MemoryCase> {};

// The outcome without a limit is the reference: under each limit the call
// gives it or OUT_OF_MEMORY; afterwards, without a limit, the reference again.
TEST_P(CallOutOfMemory, GivesOutOfMemoryAndTheConnectionGoesOn)
{
    const auto& c = GetParam();
    Workstation workstation;
    OstrelLink link("127.0.0.1", workstation.simulator.portText(), 0, "", "");
    link.setRequestTimeout(PATIENT_TIMEOUT_MS);
    ASSERT_EQ(link.connect(), ErrorObject{});
    const auto run = [&](std::optional<std::size_t> limit) -> std::optional<Outcome> {
        if (c.prepare) {
            c.prepare(link, workstation);
        }
        try {
            std::optional<AllocationProbe> probe;
            if (limit) {
                probe.emplace(*limit);
            }
            auto returned = c.call(link, workstation);
            probe.reset();
            return outcomeLeft(c, workstation, std::move(returned));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "thrown under a limit of " << (limit ? std::to_string(*limit) : "none") << ": "
                          << e.what();
            return std::nullopt;
        }
    };
    const auto reference = run(std::nullopt);
    ASSERT_TRUE(reference);
    for (const std::size_t limit : limits()) {
        const auto outcome = run(limit);
        if (outcome && *outcome != *reference) {
            ASSERT_TRUE(outcome->has_value()) << "success under a limit of " << limit;
            EXPECT_EQ((*outcome)->code, ErrorCodeEnum::OUT_OF_MEMORY)
                << "under a limit of " << limit << ": " << testing::PrintToString(**outcome);
        }
    }
    EXPECT_EQ(run(std::nullopt), reference);
    if (!link.isConnected()) {
        ASSERT_EQ(link.connect(), ErrorObject{});
    }
    EXPECT_TRUE(link.getWorkstationInfo().has_value());
}

// Any one allocation of the calling thread that fails gives the outcome of the
// call without a failure, or OUT_OF_MEMORY; nothing is thrown and nothing
// breaks (a crash ends the program). The count without a failure sizes the
// sweep; afterwards the call gives its reference again.
TEST_P(CallOutOfMemory, AnyOneFailedAllocationGivesOutOfMemory)
{
    const auto& c = GetParam();
    Workstation workstation;
    OstrelLink link("127.0.0.1", workstation.simulator.portText(), 0, "", "");
    link.setRequestTimeout(PATIENT_TIMEOUT_MS);
    ASSERT_EQ(link.connect(), ErrorObject{});
    std::size_t counted = 0;
    const auto run = [&](std::size_t failing) -> std::optional<Outcome> {
        if (c.prepare) {
            c.prepare(link, workstation);
        }
        try {
            std::optional<AllocationFailure> failure(std::in_place, failing);
            auto returned = c.call(link, workstation);
            counted = failure->allocations();
            failure.reset();
            return outcomeLeft(c, workstation, std::move(returned));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "thrown with allocation " << failing << " failing: " << e.what();
            return std::nullopt;
        }
    };
    const auto reference = run(0);
    ASSERT_TRUE(reference);
    for (const std::size_t failing : allocationsToFail(counted, c.swept, c.swept)) {
        const auto outcome = run(failing);
        if (outcome && *outcome != *reference) {
            ASSERT_TRUE(outcome->has_value()) << "success with allocation " << failing << " failing";
            EXPECT_EQ((*outcome)->code, ErrorCodeEnum::OUT_OF_MEMORY)
                << "with allocation " << failing << " failing: " << testing::PrintToString(**outcome);
        }
    }
    EXPECT_EQ(run(0), reference);
    if (!link.isConnected()) {
        ASSERT_EQ(link.connect(), ErrorObject{});
    }
    EXPECT_TRUE(link.getWorkstationInfo().has_value());
}

// The first call of a thread sets up what the thread keeps for the calls after
// it: a failed allocation there too gives the call's outcome or OUT_OF_MEMORY,
// throws nothing and leaves the connection as it was, so that a disconnect
// ends. Each call, and each preparation, is made on a thread of its own.
TEST_P(CallOutOfMemory, AFailedAllocationOfAThreadsFirstCallGivesOutOfMemory)
{
    // The first allocations of a call, where it sets up.
    constexpr std::size_t FIRST_ALLOCATIONS = 8;
    const auto& c = GetParam();
    Workstation workstation;
    OstrelLink link("127.0.0.1", workstation.simulator.portText(), 0, "", "");
    link.setRequestTimeout(PATIENT_TIMEOUT_MS);
    ASSERT_EQ(link.connect(), ErrorObject{});
    // A run that does not end (a disconnect waiting for a call that never
    // left) ends the program, so that the test never hangs.
    const auto onANewThread = [](const char* what, auto&& run) {
        auto running = std::async(std::launch::async, std::forward<decltype(run)>(run));
        if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            std::fprintf(stderr, "FAILED: %s did not end\n", what);
            std::_Exit(1);
        }
        return running.get();
    };
    std::size_t counted = 0;
    const auto run = [&](std::size_t failing) -> std::optional<Outcome> {
        if (c.prepare) {
            onANewThread("the preparation", [&] { c.prepare(link, workstation); });
        }
        return onANewThread("the call", [&]() -> std::optional<Outcome> {
            try {
                std::optional<AllocationFailure> failure(std::in_place, failing);
                auto returned = c.call(link, workstation);
                counted = failure->allocations();
                failure.reset();
                return outcomeLeft(c, workstation, std::move(returned));
            } catch (const std::exception& e) {
                ADD_FAILURE() << "thrown with allocation " << failing << " failing: " << e.what();
                return std::nullopt;
            }
        });
    };
    const auto reference = run(0);
    ASSERT_TRUE(reference);
    const std::size_t swept = std::min(counted, FIRST_ALLOCATIONS);
    for (std::size_t failing = 1; failing <= swept; ++failing) {
        const auto outcome = run(failing);
        if (outcome && *outcome != *reference) {
            ASSERT_TRUE(outcome->has_value()) << "success with allocation " << failing << " failing";
            EXPECT_EQ((*outcome)->code, ErrorCodeEnum::OUT_OF_MEMORY)
                << "with allocation " << failing << " failing: " << testing::PrintToString(**outcome);
        }
    }
    onANewThread("the disconnect", [&] { link.disconnect(); });
    ASSERT_EQ(link.connect(), ErrorObject{});
    EXPECT_TRUE(link.getWorkstationInfo().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallOutOfMemory,
    testing::Values(
        MemoryCase{"connect", [](OstrelLink& l, Workstation&) { return outcomeOf(l.connect()); },
                   [](OstrelLink& l, Workstation&) { l.disconnect(); }},
        MemoryCase{"disconnect", [](OstrelLink& l, Workstation&) { return disconnected(l); },
                   [](OstrelLink& l, Workstation&) {
                       if (!l.isConnected()) {
                           ASSERT_EQ(l.connect(), ErrorObject{});
                       }
                   }},
        MemoryCase{"do_job", [](OstrelLink& l, Workstation& w) { return outcomeOf(l.doJob(*w.job)); }, cvJob},
        MemoryCase{"wait_for_job_to_finish",
                   [](OstrelLink& l, Workstation& w) { return outcomeOf(l.waitForJobToFinish(*w.job)); }, resultJob},
        MemoryCase{"check_job_parameters",
                   [](OstrelLink& l, Workstation& w) { return outcomeOf(l.checkJobParameters(*w.job)); }, cvJob},
        MemoryCase{"job_result_data",
                   [](OstrelLink& l, Workstation& w) { return outcomeOf(l.getJobResultData(*w.job)); }, resultJob,
                   {}, 10},
        MemoryCase{"job_info", [](OstrelLink& l, Workstation& w) { return outcomeOf(l.getJobInfo(*w.job)); },
                   resultJob},
        MemoryCase{"job_info_list", [](OstrelLink& l, Workstation&) { return outcomeOf(l.getJobInfoList(false)); }},
        MemoryCase{"send_stop",
                   [](OstrelLink& l, Workstation&) {
                       return outcomeOf(l.sendStop(QueueStopModeEnum::QUEUE_STOP_MODE_CONTINUE));
                   }},
        MemoryCase{"update_settings", updateLevel, levelSetting, updatedLevel},
        MemoryCase{"settings", [](OstrelLink& l, Workstation&) { return outcomeOf(l.getSettings()); }},
        MemoryCase{"workstation_info", [](OstrelLink& l, Workstation&) { return outcomeOf(l.getWorkstationInfo()); }},
        MemoryCase{"workstation_status",
                   [](OstrelLink& l, Workstation&) { return outcomeOf(l.getWorkstationStatus()); }},
        MemoryCase{"own_connection",
                   [](OstrelLink& l, Workstation&) { return outcomeOf(l.getOwnConnectionInfo()); }},
        MemoryCase{"connection_list",
                   [](OstrelLink& l, Workstation&) { return outcomeOf(l.getEcwConnectionList()); }},
        MemoryCase{"drop_connection", [](OstrelLink& l, Workstation&) { return outcomeOf(l.dropEcwConnection({})); }},
        MemoryCase{"create_resource",
                   [](OstrelLink& l, Workstation&) {
                       return outcomeOf(l.createResource(ResourceTypeEnum::WAVE, "n"));
                   }},
        MemoryCase{"create_resource_from_file",
                   [](OstrelLink& l, Workstation& w) {
                       return outcomeOf(l.createResourceFromFile(ResourceTypeEnum::WAVE, w.upload, ""));
                   },
                   {}, {}, 30},
        MemoryCase{"append_to_resource",
                   [](OstrelLink& l, Workstation& w) { return outcomeOf(l.appendToResource(w.stored, w.bytes)); },
                   {}, {}, 30},
        MemoryCase{"retrieve_resource", retrievePieces},
        MemoryCase{"retrieve_full_resource", retrieveWhole},
        MemoryCase{"download_resource_to_file",
                   [](OstrelLink& l, Workstation& w) {
                       return outcomeOf(l.downloadResourceToFile(w.result, w.download));
                   }},
        MemoryCase{"delete_resource",
                   [](OstrelLink& l, Workstation& w) { return outcomeOf(l.deleteResource(w.resource)); },
                   [](OstrelLink&, Workstation& w) {
                       w.resource = w.put({{"type", "WAVE"}, {"size", 10}, {"name", "deleted"}});
                   }},
        MemoryCase{"available_resources",
                   [](OstrelLink& l, Workstation&) {
                       return outcomeOf(l.getAvailableResources(ResourceTypeEnum::JOB_RESULT));
                   }},
        MemoryCase{"updated_resource_info",
                   [](OstrelLink& l, Workstation& w) { return outcomeOf(l.getUpdatedResourceInfo(w.resource)); },
                   [](OstrelLink&, Workstation& w) {
                       w.resource = Resource::fromId(ResourceTypeEnum::JOB_RESULT, w.result.getId());
                   }},
        MemoryCase{"cancel_pending_operations",
                   [](OstrelLink& l, Workstation&) {
                       l.cancelPendingOperations();
                       return Outcome();
                   }},
        MemoryCase{"identity", [](OstrelLink& l, Workstation&) { return outcomeOf(l.id(PATIENT_TIMEOUT_MS)); }}),
    CaseName());

} // namespace out_of_memory_test
