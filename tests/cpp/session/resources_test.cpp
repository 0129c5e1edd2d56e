// Resource operations over the fake transport: what a reply makes the session do.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "json_common/protocol/base64.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "scripted_session.hpp"
#include "support/allocation_probe.hpp"
#include "support/error_object_print.hpp"

namespace json = boost::json;

namespace {

// Copies the text's characters into a byte vector, so the expected outputs below can be written as
// plain strings and compared with what a retrieve fills in.
std::vector<std::uint8_t> bytesOf(std::string_view text)
{
    return {text.begin(), text.end()};
}

} // namespace

// One reply to a single /WAVE/get request, paired with the error retrieveResource must return for
// it and the bytes it must leave in the output.
struct RetrieveReplyCase {
    const char* name;
    // The whole reply text, with "$ID" where the request's id belongs.
    const char* reply;
    // ErrorObject{} is the success value here, the same value a successful connect is compared
    // with elsewhere.
    ErrorObject expected;
    // The bytes the output must hold afterwards, written as text; empty wherever the reply is
    // refused.
    const char* output;
};

class RetrieveReply : public testing::TestWithParam<RetrieveReplyCase> {};

// The request count is checked on failures as well as successes. For example, empty data against a
// declared total of 100 must end with one request and an error, and must not ask again for the
// missing bytes.
TEST_P(RetrieveReply, EndsAfterOneRequest)
{
    const auto& c = GetParam();
    // Every request gets the same answer, so that a loop asking again would never end.
    ScriptedSession scripted("/WAVE/get", c.reply);
    std::vector<std::uint8_t> output;

    // The last two arguments are the limit and the offset, both 0 here: no limit, from the start,
    // so the output gets whatever the single reply carries.
    EXPECT_EQ(scripted.session->retrieveResource(Resource::fromId(ResourceTypeEnum::WAVE, "r1"), output, 0, 0),
              c.expected);

    EXPECT_EQ(scripted.replies.requestsTo("/WAVE/get").size(), 1u);
    // On a failure the output must stay empty, so a refused reply writes no part of its data.
    EXPECT_EQ(output, bytesOf(c.output));
}

// Data that is empty while 100 bytes are declared is invalid content. An invalid character ends
// the data, and the bytes before it are still kept. An unpadded last group still decodes. More
// data than the declared total is kept whole when no limit is given. A reply without
// resource_total_size is malformed JSON. A FAILED status with no error member becomes UNKNOWN_ERR.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetrieveReply,
    testing::Values(
        RetrieveReplyCase{"empty_data_while_bytes_are_missing",
                          R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS", "data": "", "resource_total_size": 100})",
                          ErrorObject(ErrorCodeEnum::RESOURCE_CONTENT_INVALID, "resource content invalid: {0}",
                                      "no data received for missing bytes"),
                          ""},
        RetrieveReplyCase{"invalid_character_ends_the_data",
                          R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS", "data": "QUJD*RUZH", "resource_total_size": 3})",
                          ErrorObject{}, "ABC"},
        RetrieveReplyCase{"unpadded_last_group",
                          R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS", "data": "QUJDRA", "resource_total_size": 4})",
                          ErrorObject{}, "ABCD"},
        RetrieveReplyCase{"more_than_asked",
                          R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS", "data": "QUJDRA==", "resource_total_size": 2})",
                          ErrorObject{}, "ABCD"},
        RetrieveReplyCase{"without_total", R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS", "data": "QUJD"})",
                          ErrorObject(ErrorCodeEnum::JSON_MALFORMED, "json malformed: {0}",
                                      "incomplete json object received"),
                          ""},
        RetrieveReplyCase{"failed", R"({"type": "REPLY", "request_id": "$ID", "status": "FAILED"})",
                          ErrorObject(ErrorCodeEnum::UNKNOWN_ERR, "an unknown error occured"), ""}),
    CaseName());

// An offset past the end is the caller's argument, too high.
TEST(Retrieve, FromBeyondTheEndIsAnError)
{
    // The reply declares 5 bytes in all. An offset of 6 is past the end, and the error names 6 >
    // 5, numbers the session takes from this reply.
    ScriptedSession scripted("/WAVE/get",
                             R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS", "data": "QUJD", "resource_total_size": 5})");
    std::vector<std::uint8_t> output;

    EXPECT_EQ(scripted.session->retrieveResource(Resource::fromId(ResourceTypeEnum::WAVE, "r1"), output, 0, 6),
              ErrorObject(ErrorCodeEnum::PARAMETER_VALUE_TOO_HIGH,
                          "parameter '{0}' is too high: '{1}' {2} '{3}' must be false", "offset", 6.0, ">", 5.0));
    // Refusing the offset writes none of the reply's data into the output.
    EXPECT_TRUE(output.empty());
}

// A reply to /WAVE/info that must make the refresh fail.
struct FailedRefreshCase {
    const char* name;
    const char* reply;
};

class FailedRefresh : public testing::TestWithParam<FailedRefreshCase> {};

// Each case must return an error and leave the caller's handle exactly as it was: id "mine" and an
// empty name. The name "n" of the other resource must not be copied in.
TEST_P(FailedRefresh, LeavesTheHandleAsItIs)
{
    ScriptedSession scripted("/WAVE/info", GetParam().reply);
    Resource handle = Resource::fromId(ResourceTypeEnum::WAVE, "mine");

    EXPECT_NE(scripted.session->getUpdatedResourceInfo(handle), ErrorObject{});

    EXPECT_EQ(handle.getId(), "mine");
    EXPECT_EQ(handle.getName(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedRefresh,
    testing::Values(FailedRefreshCase{"info_of_another_resource",
                                      R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS",
                                          "resource": {"resource_id": "theirs", "name": "n"}})"},
                    FailedRefreshCase{"info_missing", R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS"})"}),
    CaseName());

// All seven operations that take a resource type are called with a type the session cannot name.
// Each must return the same TYPE_NAME_UNKNOWN error.
TEST(Resources, ATypeOutsideTheSevenSendsNothing)
{
    ScriptedSession scripted;
    // The session has no type name for the value 7, as the "7" in the expected error shows.
    const auto unnamed = static_cast<ResourceTypeEnum>(7);
    const ErrorObject expected(ErrorCodeEnum::TYPE_NAME_UNKNOWN, "{0} of type name {1} unknown", "resource type", "7");
    Resource resource = Resource::fromId(unnamed, "r1");
    resource.size = 3;
    std::vector<std::uint8_t> bytes;
    std::string text;
    auto& session = *scripted.session;

    // The calls that return std::expected are checked through error(), the others directly as an
    // ErrorObject.
    EXPECT_EQ(session.createResource(unnamed, "x").error(), expected);
    EXPECT_EQ(session.appendToResource(resource, std::vector<std::uint8_t>(3)), expected);
    EXPECT_EQ(session.getAvailableResources(unnamed).error(), expected);
    EXPECT_EQ(session.getUpdatedResourceInfo(resource), expected);
    EXPECT_EQ(session.retrieveResource(resource, bytes, 0, 0), expected);
    EXPECT_EQ(session.deleteResource(resource), expected);
    EXPECT_EQ(session.retrieveFullResource(resource, text, 0), expected);

    // The transport saw no message at all, so each refusal happens before any request is built and
    // sent.
    EXPECT_TRUE(scripted.transport().sentMessages().empty());
}

// The list is read from the reply the session was sent, which it needs no
// longer: each resource takes its header from it instead of a copy.
TEST(Resources, AListTakesItsHeadersFromTheReply)
{
    // Enough empty path objects that copying the header would far exceed the 64 KiB bound checked
    // at the end.
    constexpr std::size_t entries = 100'000;
    Recorder<json::object> sent;
    const auto world = std::make_shared<FakeWorld>();
    // The responder only records each request and never answers. The test delivers the reply
    // itself, once it can read the request's id.
    world->script.responder = [&](FakeTransport&, const json::object& request) { sent.add(request); };
    const auto session = makeFakeSession(world);
    ASSERT_EQ(session->connect(), ErrorObject{});
    auto& transport = world->transport();
    std::size_t allocated = 0;
    // getAvailableResources blocks until its reply arrives, so it runs on a thread of its own
    // while this one delivers the reply. The probe counts what is allocated during the call.
    auto listing = std::async(std::launch::async, [&] {
        const AllocationProbe probe;
        auto listed = session->getAvailableResources(ResourceTypeEnum::JOB_RESULT);
        allocated = probe.bytes();
        return listed;
    });
    // Waits for the list request, so its request_id can be echoed in the reply below.
    ASSERT_TRUE(sent.waitFor(1));
    const json::object header{{"job_data_header", {{"paths", json::array(entries, json::object())}}}};
    const json::object resource{{"resource_id", "result-1"}, {"type", "JOB_RESULT"}, {"sub_type", "EIS"},
                                {"job_id", "job-1"},         {"size", 16},           {"header", header}};
    transport.deliverText(json::serialize(json::object{{"type", "REPLY"},
                                                       {"request_id", sent.snapshot().at(0).at("request_id")},
                                                       {"status", "SUCCESS"},
                                                       {"resources", json::array{resource}}}));
    // The wait is bounded so that a reply the session never matches fails the test instead of
    // hanging it.
    ASSERT_EQ(listing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto listed = listing.get();
    ASSERT_TRUE(listed.has_value()) << testing::PrintToString(listed.error());
    ASSERT_EQ(listed->size(), 1u);
    // The listed header still holds all 100,000 paths, so the low count is not the result of a
    // header that was cut short.
    EXPECT_EQ(listed->front().header->at_pointer("/job_data_header/paths").as_array().size(), entries);
    // The request, the list and its one resource's texts; the header's 1.6 MB are not copied.
    EXPECT_LT(allocated, 64u << 10);
}

// One retrieve with a limit and an offset, answered by a piece longer than the limit unless the
// limit is 0.
struct LimitCase {
    const char* name;
    std::uint64_t limit;
    std::uint64_t offset;
    // The text of the piece the workstation sends, longer than asked for.
    std::string sent;
    // The resource_total_size the reply declares.
    std::uint64_t total;
    const char* output;
};

class RetrieveLimit : public testing::TestWithParam<LimitCase> {};

// Whatever piece the workstation sends, the caller gets no more than its limit.
TEST_P(RetrieveLimit, BoundsWhatALongerPieceGives)
{
    const auto& c = GetParam();
    ScriptedSession scripted("/WAVE/get", json::serialize(json::object{{"type", "REPLY"},
                                                                        {"request_id", "$ID"},
                                                                        {"status", "SUCCESS"},
                                                                        {"data", Base64::encode(c.sent)},
                                                                        {"resource_total_size", c.total}}));
    // The output starts with 'x' so the last check shows the retrieved bytes are appended after
    // what the caller already held, not written over it.
    std::vector<std::uint8_t> output{'x'};

    EXPECT_EQ(scripted.session->retrieveResource(Resource::fromId(ResourceTypeEnum::WAVE, "r1"), output, c.limit,
                                                 c.offset),
              ErrorObject{});

    // A piece longer than the limit must not make the session ask again for the rest.
    EXPECT_EQ(scripted.replies.requestsTo("/WAVE/get").size(), 1u);
    EXPECT_EQ(std::string(output.begin(), output.end()), std::string("x") + c.output);
}

// With offset 5 the piece counts as starting there, so the output is its first ten bytes,
// "0123456789". Base64 turns each 3 bytes into 4 characters, so a limit of 2 or 1 stops inside the
// first group and a limit of 3 stops at its end. A limit of 0 takes the whole 4-byte piece, even
// against a total of 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetrieveLimit,
    testing::Values(LimitCase{"ten_of_a_thousand", 10, 0, std::string(1'004, 'a'), 1'004, "aaaaaaaaaa"},
                    LimitCase{"ten_from_an_offset", 10, 5, "0123456789abcdef", 1'004, "0123456789"},
                    LimitCase{"within_a_group", 2, 0, "ABCD", 4, "AB"},
                    LimitCase{"one", 1, 0, "ABCD", 4, "A"},
                    LimitCase{"at_a_group_end", 3, 0, "ABCDEF", 6, "ABC"},
                    LimitCase{"the_piece_itself", 4, 0, "ABCD", 4, "ABCD"},
                    LimitCase{"none_given_takes_the_piece", 0, 0, "ABCD", 2, "ABCD"}),
    CaseName());

// What the library holds of a piece follows the limit, not the piece: a piece
// of 4 MiB read for 10 bytes is never decoded whole.
TEST(RetrieveLimit, KeepsNoMoreOfALongPieceThanTheLimit)
{
    Recorder<json::object> sent;
    const auto world = std::make_shared<FakeWorld>();
    world->script.responder = [&](FakeTransport&, const json::object& request) { sent.add(request); };
    const auto session = makeFakeSession(world);
    ASSERT_EQ(session->connect(), ErrorObject{});
    std::size_t peak = 0;
    std::vector<std::uint8_t> output;
    // The read blocks until the reply comes, so it runs on its own thread while this one delivers
    // the 4 MiB piece. peakBytes is the highest allocation the probe saw during the call.
    auto reading = std::async(std::launch::async, [&] {
        const AllocationProbe probe;
        auto error = session->retrieveResource(Resource::fromId(ResourceTypeEnum::WAVE, "r1"), output, 10, 0);
        peak = probe.peakBytes();
        return error;
    });
    ASSERT_TRUE(sent.waitFor(1));
    // 4 << 20 is 4 MiB. Its base64 text is a third longer still, so decoding the whole piece would
    // go past the 64 KiB bound many times over.
    const std::string piece(std::size_t{4} << 20, 'a');
    world->transport().deliverText(json::serialize(json::object{{"type", "REPLY"},
                                                                {"request_id", sent.snapshot().at(0).at("request_id")},
                                                                {"status", "SUCCESS"},
                                                                {"data", Base64::encode(piece)},
                                                                {"resource_total_size", piece.size()}}));
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reading.get(), ErrorObject{});
    // Exactly the limit of 10 bytes is kept, not the 4 MiB piece.
    EXPECT_EQ(output.size(), 10u);
    EXPECT_LT(peak, 64u << 10);
}

struct FullLimitCase {
    const char* name;
    // The size the resource handle declares before the download.
    std::size_t declared;
    // The number of bytes the download actually sends, which may differ from the declared size.
    std::size_t sent;
    std::uint64_t limit;
    // The bytes the caller gets, or none for the error naming what came.
    std::optional<std::size_t> output;
};

class RetrieveFullLimit : public testing::TestWithParam<FullLimitCase> {};

// A whole download never gives more than the caller's limit, whatever size
// the resource declares: one that proves larger is refused as one that
// declares it is, in pieces of every size.
TEST_P(RetrieveFullLimit, RefusesADownloadLargerThanTheLimit)
{
    const auto& c = GetParam();
    // Each piece size gets a fresh session, so nothing from one delivery carries into the next.
    for (const std::size_t piece : {std::size_t{0}, std::size_t{7}, std::size_t{4096}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        FakeScript script;
        script.binaryPiece = piece;
        ScriptedSession scripted(script);
        // The download is answered with a SUCCESS reply followed by c.sent bytes of 'b'.
        scripted.replies.answer("/WAVE/download", R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS"})",
                                {std::string(c.sent, 'b')});
        Resource resource = Resource::fromId(ResourceTypeEnum::WAVE, "r1");
        resource.size = c.declared;
        // "untouched" is 9 characters long, so a refused download must leave the caller's string
        // exactly as it was.
        std::string output = "untouched";

        const ErrorObject error = scripted.session->retrieveFullResource(resource, output, c.limit);

        if (c.output) {
            EXPECT_EQ(error, ErrorObject{});
            EXPECT_EQ(output.size(), *c.output);
            EXPECT_TRUE(output == std::string(*c.output, 'b'));
        } else {
            // The error names the bytes sent, not the declared size. For example,
            // "beyond_the_limit" declares 8 but sends 11, and the error reads 11 > 10.
            EXPECT_EQ(error, ErrorFactory::makeError<ErrorCodeEnum::PARAMETER_VALUE_TOO_HIGH>(
                                 "limit", static_cast<double>(c.sent), ">", static_cast<double>(c.limit)));
            EXPECT_EQ(output.size(), 9u);
            EXPECT_TRUE(output == "untouched");
        }
    }
}

// 8 bytes is within the limit of 10, and 10 bytes is exactly at the limit, which is allowed. 11 or
// 100,000 bytes are refused. A limit of 0 means none, so all 100,000 bytes come back even though
// only 8 are declared.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetrieveFullLimit,
    testing::Values(FullLimitCase{"within", 8, 8, 10, 8}, FullLimitCase{"at_the_limit", 8, 10, 10, 10},
                    FullLimitCase{"beyond_the_limit", 8, 11, 10, std::nullopt},
                    FullLimitCase{"far_beyond_the_limit", 8, 100'000, 10, std::nullopt},
                    FullLimitCase{"without_a_limit", 8, 100'000, 0, 100'000}),
    CaseName());

// What the library holds of a download larger than the limit follows the limit, not the download.
TEST(RetrieveFullLimit, HoldsNoMoreOfALargerDownloadThanTheLimit)
{
    // 8 MiB are sent in pieces of 64 KiB against a limit of 10 bytes, while the handle declares
    // only 8.
    constexpr std::size_t sent = std::size_t{8} << 20;
    FakeScript script;
    script.binaryPiece = 65'536;
    ScriptedSession scripted(script);
    scripted.replies.answer("/WAVE/download", R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS"})",
                            {std::string(sent, 'b')});
    Resource resource = Resource::fromId(ResourceTypeEnum::WAVE, "r1");
    resource.size = 8;
    std::string output;
    std::size_t rise = 0;
    ErrorObject error;
    {
        // The scope ends the measurement right after the call, so only what the download itself
        // left alive is counted.
        const LiveHeapPeak peak;
        error = scripted.session->retrieveFullResource(resource, output, 10);
        rise = peak.riseBytes();
    }
    // Only the code is checked. The size in the error's parameters is covered by the cases above.
    EXPECT_EQ(error.code, ErrorCodeEnum::PARAMETER_VALUE_TOO_HIGH);
    // The scripted peer's copy of the message it sends counts too.
    EXPECT_LT(rise, sent + (std::size_t{1} << 20));
}
