#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include "simulated_session.hpp"

namespace json = boost::json;

namespace {

using ::PrintTo;

std::vector<std::uint64_t> numbersOf(const json::array& requests, std::string_view key)
{
    std::vector<std::uint64_t> numbers;
    for (const auto& request : requests) {
        numbers.push_back(request.at(key).to_number<std::uint64_t>());
    }
    return numbers;
}

std::vector<std::uint8_t> bytesOf(std::string_view text)
{
    return {text.begin(), text.end()};
}

} // namespace

struct AppendCase {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> pieceTextSizes;
    std::size_t lastPadding;
};

class AppendChunking : public SimulatedSession, public testing::WithParamInterface<AppendCase> {};

TEST_P(AppendChunking, SendsPiecesOfAtMostTheLimitEachEncodedAndPadded)
{
    const auto& c = GetParam();
    const Resource resource = session.createResource(ResourceTypeEnum::WAVE, "appended");
    ASSERT_TRUE(resource.isValid());

    EXPECT_EQ(session.appendToResource(resource, patternBytes(c.size)), ErrorObject{});

    std::vector<std::size_t> textSizes;
    std::string lastText;
    for (const auto& request : requests("/WAVE/append")) {
        lastText = request.at("data").as_string();
        textSizes.push_back(lastText.size());
        EXPECT_EQ(request.at("resource_id").as_string(), resource.getId());
    }
    EXPECT_EQ(textSizes, c.pieceTextSizes);
    const auto unpadded = lastText.find_last_not_of('=');
    EXPECT_EQ(lastText.size() - (unpadded == std::string::npos ? 0 : unpadded + 1), c.lastPadding) << lastText;
    const auto stored = simulator.call("resource_contents", {{"type", "WAVE"}, {"resource_id", resource.getId()}});
    EXPECT_EQ(stored.at("length"), c.size);
    EXPECT_EQ(stored.at("is_pattern"), true);
}

INSTANTIATE_TEST_SUITE_P(Cases, AppendChunking,
                         testing::Values(AppendCase{"empty_sends_nothing", 0, {}, 0},
                                         AppendCase{"two_bytes", 2, {4}, 1},
                                         AppendCase{"exactly_the_limit", 393216, {524288}, 0},
                                         AppendCase{"one_byte_more", 393217, {524288, 4}, 2}),
                         CaseName());

struct RetrieveCase {
    const char* name;
    std::size_t stored;
    std::uint64_t limit;
    std::uint64_t offset;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> limits;
    std::size_t retrieved;
};

class Retrieve : public SimulatedSession, public testing::WithParamInterface<RetrieveCase> {};

TEST_P(Retrieve, AsksPieceByPieceForWhatIsStillMissing)
{
    const auto& c = GetParam();
    const Resource resource = putResource("WAVE", c.stored);
    std::vector<std::uint8_t> output{0xEE};

    EXPECT_EQ(session.retrieveResource(resource, output, c.limit, c.offset), ErrorObject{});

    const auto gets = requests("/WAVE/get");
    EXPECT_EQ(numbersOf(gets, "offset"), c.offsets);
    EXPECT_EQ(numbersOf(gets, "limit"), c.limits);
    auto expected = patternBytes(c.retrieved, c.offset);
    expected.insert(expected.begin(), 0xEE);
    EXPECT_TRUE(output == expected) << "retrieved " << output.size() - 1 << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Retrieve,
    testing::Values(RetrieveCase{"megabyte_in_three", 1000000, 0, 0, {0, 393216, 786432}, {393216, 393216, 213568},
                                 1000000},
                    RetrieveCase{"window_past_the_end", 50, 100, 10, {10}, {100}, 40},
                    RetrieveCase{"offset_at_the_end", 50, 0, 50, {50}, {393216}, 0}),
    CaseName());

struct RetrieveReplyCase {
    const char* name;
    const char* reply;
    ErrorObject expected;
    const char* output;
};

class RetrieveReply : public SimulatedSession, public testing::WithParamInterface<RetrieveReplyCase> {};

TEST_P(RetrieveReply, EndsAfterOneRequest)
{
    const auto& c = GetParam();
    // Every request gets the same answer, so that a loop asking again would never end.
    script("/WAVE/get", c.reply, {{"times", -1}});
    std::vector<std::uint8_t> output;

    EXPECT_EQ(session.retrieveResource(Resource::fromId(ResourceTypeEnum::WAVE, "r1"), output, 0, 0), c.expected);

    EXPECT_EQ(requests("/WAVE/get").size(), 1u);
    EXPECT_EQ(output, bytesOf(c.output));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetrieveReply,
    testing::Values(
        RetrieveReplyCase{"empty_data_while_bytes_are_missing", R"({"data": "", "resource_total_size": 100})",
                          ErrorObject(ErrorCodeEnum::RESOURCE_CONTENT_INVALID, "resource content invalid: {0}",
                                      "no data received for missing bytes"),
                          ""},
        RetrieveReplyCase{"invalid_character_ends_the_data", R"({"data": "QUJD*RUZH", "resource_total_size": 3})",
                          ErrorObject{}, "ABC"},
        RetrieveReplyCase{"unpadded_last_group", R"({"data": "QUJDRA", "resource_total_size": 4})", ErrorObject{},
                          "ABCD"},
        RetrieveReplyCase{"more_than_asked", R"({"data": "QUJDRA==", "resource_total_size": 2})", ErrorObject{},
                          "ABCD"},
        RetrieveReplyCase{"without_total", R"({"data": "QUJD"})",
                          ErrorObject(ErrorCodeEnum::JSON_MALFORMED, "json malformed: {0}",
                                      "incomplete json object received"),
                          ""},
        RetrieveReplyCase{"failed", R"({"status": "FAILED"})",
                          ErrorObject(ErrorCodeEnum::UNKNOWN_ERR, "an unknown error occured"), ""}),
    CaseName());

TEST_F(SimulatedSession, RetrieveFromBeyondTheEndIsAnError)
{
    script("/WAVE/get", R"({"data": "QUJD", "resource_total_size": 5})");
    std::vector<std::uint8_t> output;

    EXPECT_EQ(session.retrieveResource(Resource::fromId(ResourceTypeEnum::WAVE, "r1"), output, 0, 6),
              ErrorObject(ErrorCodeEnum::UNEXPECTED_EXCEPTION, "an unexpected exception occured: {0}",
                          "offset beyond resource size"));
    EXPECT_TRUE(output.empty());
}

TEST_F(SimulatedSession, ResourcesAreCreatedListedRefreshedAndDeleted)
{
    const Resource first = session.createResource(ResourceTypeEnum::WAVE, "first");
    const Resource second = session.createResource(ResourceTypeEnum::WAVE, "second");
    const Resource other = session.createResource(ResourceTypeEnum::JOB_RESULT, "other");
    ASSERT_TRUE(first.isValid() && second.isValid() && other.isValid());
    EXPECT_EQ(first.getName(), "first");
    EXPECT_EQ(first.getType(), ResourceTypeEnum::WAVE);
    EXPECT_EQ(requests("/WAVE/create").at(0).at("name"), "first");

    ASSERT_EQ(session.appendToResource(first, patternBytes(10)), ErrorObject{});
    Resource handle = Resource::fromId(ResourceTypeEnum::WAVE, first.getId());
    EXPECT_EQ(session.getUpdatedResourceInfo(handle), ErrorObject{});
    EXPECT_EQ(handle.getName(), "first");
    EXPECT_EQ(handle.getSize(), 10u);
    EXPECT_EQ(handle.getCreationDate(), first.getCreationDate());

    const auto listed = session.getAvailableResources(ResourceTypeEnum::WAVE);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].getId(), first.getId());
    EXPECT_EQ((*listed)[1].getName(), "second");

    EXPECT_EQ(session.deleteResource(first), ErrorObject{});
    EXPECT_EQ(session.deleteResource(first).code, ErrorCodeEnum::ID_NOT_FOUND);
    EXPECT_EQ(session.getUpdatedResourceInfo(handle).code, ErrorCodeEnum::ID_NOT_FOUND);
    EXPECT_EQ(handle.getSize(), 10u) << "a failed refresh changed the handle";
    EXPECT_EQ(session.getAvailableResources(ResourceTypeEnum::WAVE)->size(), 1u);
}

struct OddReplyCase {
    const char* name;
    const char* path;
    const char* reply;
    ErrorObject expected;
};

class ResourceOddReply : public SimulatedSession, public testing::WithParamInterface<OddReplyCase> {};

TEST_P(ResourceOddReply, IsHandled)
{
    const auto& c = GetParam();
    script(c.path, c.reply);
    Resource handle = Resource::fromId(ResourceTypeEnum::WAVE, "mine");

    const std::string_view path = c.path;
    if (path == "/WAVE/list") {
        const auto listed = session.getAvailableResources(ResourceTypeEnum::WAVE);
        ASSERT_TRUE(listed.has_value());
        EXPECT_TRUE(listed->empty());
    } else if (path == "/WAVE/info") {
        EXPECT_EQ(session.getUpdatedResourceInfo(handle), c.expected);
        EXPECT_EQ(handle.getId(), "mine");
        EXPECT_EQ(handle.getName(), "");
    } else {
        EXPECT_FALSE(session.createResource(ResourceTypeEnum::WAVE, "x").isValid());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResourceOddReply,
    testing::Values(
        OddReplyCase{"list_as_object", "/WAVE/list", R"({"resources": {"resource_id": "a"}})", ErrorObject{}},
        OddReplyCase{"list_missing", "/WAVE/list", "{}", ErrorObject{}},
        OddReplyCase{"info_of_another_resource", "/WAVE/info", R"({"resource": {"resource_id": "theirs", "name": "n"}})",
                     ErrorObject(ErrorCodeEnum::JSON_MALFORMED, "json malformed: {0}", "resource")},
        OddReplyCase{"info_missing", "/WAVE/info", "{}",
                     ErrorObject(ErrorCodeEnum::PROPERTY_OBJECT_MISSING, "property '{0}' missing or not an object",
                                 "resource")},
        OddReplyCase{"creation_failed", "/WAVE/create",
                     R"({"status": "FAILED", "resource": {"resource_id": "a"}, "error": {"number": 131072,
                         "code": "RESOURCE_CREATION_FAILED", "message": "full"}})",
                     ErrorObject{}},
        OddReplyCase{"creation_without_resource", "/WAVE/create", R"({"resource": "a"})", ErrorObject{}}),
    CaseName());

TEST_F(SimulatedSession, ATypeOutsideTheSevenSendsNothing)
{
    const auto unnamed = static_cast<ResourceTypeEnum>(7);
    const ErrorObject expected(ErrorCodeEnum::TYPE_NAME_UNKNOWN, "{0} of type name {1} unknown", "resource type", "7");
    Resource resource = Resource::fromId(unnamed, "r1");
    resource.size = 3;
    std::vector<std::uint8_t> bytes;
    std::string text;

    EXPECT_FALSE(session.createResource(unnamed, "x").isValid());
    EXPECT_EQ(session.appendToResource(resource, patternBytes(3)), expected);
    EXPECT_EQ(session.getAvailableResources(unnamed).error(), expected);
    EXPECT_EQ(session.getUpdatedResourceInfo(resource), expected);
    EXPECT_EQ(session.retrieveResource(resource, bytes, 0, 0), expected);
    EXPECT_EQ(session.deleteResource(resource), expected);
    EXPECT_EQ(session.retrieveFullResource(resource, text, 0), expected);

    EXPECT_TRUE(simulator.call("requests").at("requests").as_array().empty());
}
