#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <unistd.h>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/ostrellinkexc.hpp"
#include "support/forked_child.hpp"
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
