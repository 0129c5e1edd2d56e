// Workstation queries over the fake transport: what the session keeps of them.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include "scripted_session.hpp"

struct VersionCase {
    const char* name;
    const char* firstReply;
    std::int64_t version;
};

class ProtocolVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(ProtocolVersion, IsAskedOncePerSession)
{
    const auto& c = GetParam();
    ScriptedSession scripted("/id", c.firstReply);
    auto& session = *scripted.session;

    EXPECT_EQ(session.getWorkstationProtocolVersion(), c.version);
    scripted.replies.answer(
        "/id", R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS", "workstation": {"protocol_version": 13}})");
    EXPECT_EQ(session.getWorkstationProtocolVersion(), c.version);
    EXPECT_EQ(scripted.replies.requestsTo("/id").size(), 1u);

    // A later identity query sees the change; the kept version does not.
    EXPECT_EQ(session.getWorkstationInfo()->protocol_version, 13);
    EXPECT_EQ(session.getWorkstationProtocolVersion(), c.version);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolVersion,
    testing::Values(VersionCase{"answered",
                                R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS",
                                    "workstation": {"protocol_version": 12}})",
                                12},
                    VersionCase{"failed", R"({"type": "REPLY", "request_id": "$ID", "status": "FAILED"})", 0}),
    CaseName());
