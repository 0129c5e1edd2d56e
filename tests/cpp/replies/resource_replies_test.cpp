// Readers of the resource replies.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include "json_common/resources/resource_reply.hpp"
#include "reply_rows.hpp"

using namespace ReplyRows;

// One row of the odd-reply table. `path` picks the reader and `reply` holds the members that
// `replyWith` merges over a successful REPLY. `expected` is the error the reader must give; an
// empty ErrorObject means the reader must give a value.
struct OddReplyCase {
    const char* name;
    const char* path;
    const char* reply;
    ErrorObject expected;
};

class ResourceOddReply : public testing::TestWithParam<OddReplyCase> {};

TEST_P(ResourceOddReply, IsHandled)
{
    const auto& c = GetParam();
    // The row's members override the base reply, so a row with "status": "FAILED" goes down the
    // failure path. The other rows send a success whose payload is missing or has the wrong shape.
    const auto reply = replyWith(c.reply);

    const std::string_view path = c.path;
    // Paths are compared as text. Any path not matched here, such as "/WAVE/create", falls to the
    // created-resource reader, so a row with a misspelled path still runs, against that reader.
    if (path == "/WAVE/list") {
        EXPECT_EQ(errorOf(readResourceListReply(reply)), c.expected);
    } else if (path == "/JOB_RESULT/list") {
        EXPECT_EQ(errorOf(readJobResultListReply(reply, "job-55555")), c.expected);
    } else if (path == "/WAVE/info") {
        // The info reader is told which id it asked for. The row "info_of_another_resource"
        // answers with "theirs" for "mine" and must get JSON_MALFORMED naming "resource".
        EXPECT_EQ(errorOf(readResourceInfoReply(reply, "mine")), c.expected);
    } else {
        EXPECT_EQ(errorOf(readCreatedResourceReply(reply)), c.expected);
    }
}

// An empty list is a success, while a list sent as an object, or not sent at all, is the
// incomplete error. A FAILED creation gives back the code and message of the reply's "error", and
// a created resource sent as a bare string is incomplete.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResourceOddReply,
    testing::Values(
        // A list reply without its list is incomplete, as every other reply is, not a list of none.
        OddReplyCase{"list_as_object", "/WAVE/list", R"({"resources": {"resource_id": "a"}})", incomplete},
        OddReplyCase{"list_missing", "/WAVE/list", "{}", incomplete},
        OddReplyCase{"empty_list", "/WAVE/list", R"({"resources": []})", ErrorObject{}},
        OddReplyCase{"result_list_as_object", "/JOB_RESULT/list", R"({"resources": {"job_id": "job-55555"}})",
                     incomplete},
        OddReplyCase{"result_list_missing", "/JOB_RESULT/list", "{}", incomplete},
        OddReplyCase{"result_list_empty", "/JOB_RESULT/list", R"({"resources": []})", ErrorObject{}},
        OddReplyCase{"info_of_another_resource", "/WAVE/info", R"({"resource": {"resource_id": "theirs", "name": "n"}})",
                     ErrorObject(ErrorCodeEnum::JSON_MALFORMED, "json malformed: {0}", "resource")},
        OddReplyCase{"info_missing", "/WAVE/info", "{}",
                     ErrorObject(ErrorCodeEnum::PROPERTY_OBJECT_MISSING, "property '{0}' missing or not an object",
                                 "resource")},
        OddReplyCase{"creation_failed", "/WAVE/create",
                     R"({"status": "FAILED", "resource": {"resource_id": "a"}, "error": {"number": 131072,
                         "code": "RESOURCE_CREATION_FAILED", "message": "full"}})",
                     ErrorObject(ErrorCodeEnum::RESOURCE_CREATION_FAILED, "full")},
        OddReplyCase{"creation_without_resource", "/WAVE/create", R"({"resource": "a"})", incomplete}),
    CaseName());

// The two descriptions carry different members: the first has no name, and the second has no type
// or size. Both are still taken, in the order listed.
TEST(ResourceReaders, TakeEveryListedDescriptionAndTheOneAskedFor)
{
    const auto listed = readResourceListReply(replyWith(
        R"({"resources": [{"resource_id": "a", "type": "WAVE", "size": 3}, {"resource_id": "b", "name": "n"}]})"));
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].getSize(), 3u);
    EXPECT_EQ((*listed)[1].getName(), "n");

    // The id asked for, "mine", matches the reply's resource_id, so the description is returned
    // with its size of 7.
    const auto info = readResourceInfoReply(replyWith(R"({"resource": {"resource_id": "mine", "size": 7}})"), "mine");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->size, 7u);
}

// `expected` holds either the decoded data as text with the total size, or the error the reader
// must give.
struct PieceCase {
    const char* name;
    const char* reply;
    std::expected<std::pair<std::string, std::uint64_t>, ErrorObject> expected;
};

class ResourcePieceReply : public testing::TestWithParam<PieceCase> {};

TEST_P(ResourcePieceReply, IsTheDecodedDataAndTheTotalSize)
{
    const auto piece = readResourcePieceReply(replyWith(GetParam().reply));

    ASSERT_EQ(piece.has_value(), GetParam().expected.has_value());
    if (piece) {
        // The piece's data is a byte container, so it is copied into a string to compare with the
        // expected text.
        EXPECT_EQ(std::string(piece->data.begin(), piece->data.end()), GetParam().expected->first);
        EXPECT_EQ(piece->totalSize, GetParam().expected->second);
    } else {
        EXPECT_EQ(piece.error(), GetParam().expected.error());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResourcePieceReply,
    testing::Values(PieceCase{"padded", R"({"data": "QUJDRA==", "resource_total_size": 9})", std::pair{"ABCD", 9}},
                    PieceCase{"whole_double_total", R"({"data": "", "resource_total_size": 9.0})", std::pair{"", 9}},
                    PieceCase{"data_not_text", R"({"data": 5, "resource_total_size": 9})",
                              std::unexpected(incomplete)},
                    PieceCase{"total_text", R"({"data": "", "resource_total_size": "9"})",
                              std::unexpected(incomplete)}),
    CaseName());

TEST(ResourcePieceReader, ATotalThatIsNotAnExactUnsignedIntegerIsMalformed)
{
    // -1 is negative, 2.5 is fractional, and 1e20 is above 2^64 − 1 (about 1.8e19). Each must give
    // "not exact", with no exception thrown on the overflow.
    for (const char* total : {"-1", "2.5", "1e20"}) {
        // The result is declared outside ASSERT_NO_THROW so that the check after it can see what
        // the reader returned.
        std::expected<ResourcePiece, ErrorObject> piece;
        ASSERT_NO_THROW(piece = readResourcePieceReply(
                            replyWith(std::string(R"({"data": "", "resource_total_size": )") + total + "}")))
            << total;
        EXPECT_EQ(errorOf(piece), ErrorObject(ErrorCodeEnum::JSON_MALFORMED, "json malformed: {0}",
                                              R"(the reply's "resource_total_size" cannot be read: not exact)"))
            << total;
    }
}
