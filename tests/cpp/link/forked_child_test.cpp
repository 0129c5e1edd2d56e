#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "ostrel_link_json/jobs/measurementjob.hpp"
#include "ostrel_link_json/ostrellinkexc.hpp"
#include "ostrel_link_json/process_local_mutex.hpp"
#include "support/forked_child.hpp"
#include "support/named_case.hpp"
#include "support/workstation_simulator.hpp"

using namespace std::chrono_literals;

namespace {

// Which check of the child failed first; 0 when none did.
enum ChildCheck : int { PASSED, RETURNED, THROWN, DISCONNECTED };

} // namespace

// A child of fork() holds a copy of the parent's connection, whose threads it
// does not have and whose socket and event loop it shares: every call there
// fails at once, and the copy goes without stopping, closing or freeing the
// parent's session, which goes on working.
TEST(ForkedChild, InheritedConnectionRefusesEveryCallAndGoesWithoutTouchingTheParents)
{
    WorkstationSimulator simulator;
    auto link = std::make_unique<OstrelLink>("127.0.0.1", simulator.portText(), 0, "", "");
    ASSERT_EQ(link->connect(), ErrorObject());
    const ErrorObject refusal =
        ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_OF_ANOTHER_PROCESS>(static_cast<std::int64_t>(getpid()));

    const int failed = exitCodeOfChild(10s, [&] {
        const auto status = link->getWorkstationStatus();
        if (status || status.error() != refusal) {
            return RETURNED;
        }
        try {
            link->isConnected();
            return THROWN;
        } catch (const OstrelLinkException& raised) {
            if (raised.getErrorObject() != refusal) {
                return THROWN;
            }
        }
        link->disconnect();
        if (link->ownedByThisProcess()) {
            return DISCONNECTED;
        }
        link.reset();
        return PASSED;
    });

    EXPECT_EQ(failed, PASSED);
    EXPECT_TRUE(link->ownedByThisProcess());
    EXPECT_TRUE(link->getWorkstationStatus().has_value());
    const auto received = simulator.call("received", {{"connection", 0}}).at("messages").as_array();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_NE(received[0].at("data").as_string().find("\"/status\""), std::string::npos);
    EXPECT_THROW(simulator.call("closed", {{"timeout", 0.2}, {"connection", 0}}), std::runtime_error);
}

// What a thread holds as another forks: a job's run claim or a process-local mutex.
struct HeldAtFork {
    const char* name;
    // Takes hold on the calling thread; the hold lasts until the returned object goes.
    std::function<std::shared_ptr<void>(AbstractMeasurementJob& job, ProcessLocalMutex& mutex)> take;
    // In the child: PASSED when the child's own use of what was held works.
    std::function<int(AbstractMeasurementJob& job, ProcessLocalMutex& mutex)> useInChild;
};

namespace {

std::shared_ptr<void> claimRun(AbstractMeasurementJob& job, ProcessLocalMutex&)
{
    auto run = std::make_shared<JobRunClaim>(job);
    return *run ? run : nullptr;
}

std::shared_ptr<void> lockMutex(AbstractMeasurementJob&, ProcessLocalMutex& mutex)
{
    mutex.lock();
    return std::shared_ptr<void>(&mutex, [](void* held) { static_cast<ProcessLocalMutex*>(held)->unlock(); });
}

// The child runs the job itself, and as in any process a second run of it is refused meanwhile.
int runJobInChild(AbstractMeasurementJob& job, ProcessLocalMutex&)
{
    const JobRunClaim run(job);
    if (!run) {
        return RETURNED;
    }
    return JobRunClaim(job) ? THROWN : PASSED;
}

int lockMutexInChild(AbstractMeasurementJob&, ProcessLocalMutex& mutex)
{
    for (int turn = 0; turn < 2; ++turn) {
        const std::lock_guard lock(mutex);
    }
    return PASSED;
}

const HeldAtFork heldAtFork[] = {
    {"RunClaimOfAnotherThread", claimRun, runJobInChild},
    {"MutexOfAnotherThread", lockMutex, lockMutexInChild},
};

class ForkedChildOfAHolder : public ::testing::TestWithParam<HeldAtFork> {};

} // namespace

// A thread of the parent, which the child does not have, never lets go of what
// it held at the fork there: the child must find it free.
TEST_P(ForkedChildOfAHolder, FindsWhatAThreadOfTheParentHeldFree)
{
    const HeldAtFork& held = GetParam();
    ReenumerateHardwareJob job;
    ProcessLocalMutex mutex;
    std::promise<void> taken;
    std::promise<void> letGo;
    std::thread holder([&] {
        const auto hold = held.take(job, mutex);
        taken.set_value();
        letGo.get_future().wait();
    });
    taken.get_future().wait();

    const int failed = exitCodeOfChild(10s, [&] { return held.useInChild(job, mutex); });
    letGo.set_value();
    holder.join();

    EXPECT_EQ(failed, PASSED);
}

// The thread that forks keeps, in the child, no run of the parent's either.
TEST(ForkedChild, RunsAJobThatTheForkingThreadWasRunningInTheParent)
{
    ReenumerateHardwareJob job;
    ProcessLocalMutex mutex;
    const JobRunClaim run(job);
    ASSERT_TRUE(run);

    EXPECT_EQ(exitCodeOfChild(10s, [&] { return runJobInChild(job, mutex); }), PASSED);
    // The parent's run holds the job still.
    EXPECT_FALSE(JobRunClaim(job));
}

INSTANTIATE_TEST_SUITE_P(Holds, ForkedChildOfAHolder, ::testing::ValuesIn(heldAtFork), CaseName());
