// Workstation queries over the fake transport: what the session keeps of them.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>

#include "json_common/protocol/errorfactory.hpp"
#include "scripted_session.hpp"
#include "support/error_object_print.hpp"

struct VersionCase {
    const char* name;
    const char* firstReply;
    std::expected<std::int64_t, ErrorObject> first;
    // Kept once the workstation answers 13 to the next question, if it is asked one.
    std::int64_t kept;
    std::size_t questions;
};

class ProtocolVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(ProtocolVersion, IsKeptOnceTheWorkstationHasToldIt)
{
    const auto& c = GetParam();
    ScriptedSession scripted("/id", c.firstReply);
    auto& session = *scripted.session;

    EXPECT_EQ(session.getWorkstationProtocolVersion(), c.first);
    scripted.replies.answer(
        "/id", R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS", "workstation": {"protocol_version": 13}})");
    EXPECT_EQ(session.getWorkstationProtocolVersion(), c.kept);
    EXPECT_EQ(scripted.replies.requestsTo("/id").size(), c.questions);

    // A later identity query sees the change; the kept version does not.
    EXPECT_EQ(session.getWorkstationInfo()->protocol_version, 13);
    EXPECT_EQ(session.getWorkstationProtocolVersion(), c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolVersion,
    testing::Values(VersionCase{"answered",
                                R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS",
                                    "workstation": {"protocol_version": 12}})",
                                12, 12, 1},
                    // A refusal tells no version: nothing is kept, and the next call asks again.
                    VersionCase{"failed", R"({"type": "REPLY", "request_id": "$ID", "status": "FAILED"})",
                                std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::UNKNOWN_ERR>()), 13, 2}),
    CaseName());
