/*
 * Tests the connection queries against a simulated workstation. A second session connects, and
 * each session describes itself. The list holds both descriptions, this session's first. Dropping
 * the second closes it with code 1000 and leaves only the first.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include "simulated_session.hpp"

namespace json = boost::json;

TEST_F(SimulatedSession, DescribesItsOwnConnectionAmongAllAndDropsAnother)
{
    LinkJsonSession other("127.0.0.1", simulator.portText(), 0, "", "");
    ASSERT_EQ(other.connect(), ErrorObject{});

    const auto own = session.getOwnConnectionInfo();
    const auto otherOwn = other.getOwnConnectionInfo();
    const auto list = session.getEcwConnectionList();
    ASSERT_TRUE(own && otherOwn && list);
    EXPECT_EQ(own->target, "/default");
    EXPECT_EQ(own->user_agent, "ostrel_link_lib");
    EXPECT_EQ(own->remote_addr, "127.0.0.1");
    EXPECT_FALSE(own->using_tls);
    EXPECT_EQ(*list, (std::vector{*own, *otherOwn}));

    EXPECT_EQ(session.dropEcwConnection(*otherOwn), ErrorObject{});
    EXPECT_EQ(simulator.call("closed", {{"connection", 1}}).at("code"), 1000);
    const auto remaining = session.getEcwConnectionList();
    ASSERT_TRUE(remaining.has_value());
    EXPECT_EQ(*remaining, std::vector{*own});

    // An empty description is still sent as a drop request with an empty id, and the workstation
    // answers ID_NOT_FOUND.
    EXPECT_EQ(session.dropEcwConnection(WebsocketConnectionInfo{}).code, ErrorCodeEnum::ID_NOT_FOUND);
    const auto drops =
        simulator.call("requests", {{"do", "/connection/drop"}, {"connection", 0}}).at("requests").as_array();
    ASSERT_EQ(drops.size(), 2u);
    EXPECT_EQ(drops[1].at("connection_id"), "");
}
