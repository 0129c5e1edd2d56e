/*
 * Tests resource handling by the session against a simulated workstation: appends split into
 * base64 pieces, retrieval asked for piece by piece, and resources created, listed, refreshed and
 * deleted. The data comes from patternBytes, so length and order can be checked. The tests then
 * read back the requests the simulator recorded under each path and the contents it stored.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include "simulated_session.hpp"

namespace json = boost::json;

namespace {

using ::PrintTo;

// Collects one number per recorded request under key, in request order; at() throws if a request
// lacks the key.
std::vector<std::uint64_t> numbersOf(const json::array& requests, std::string_view key)
{
    std::vector<std::uint64_t> numbers;
    for (const auto& request : requests) {
        numbers.push_back(request.at(key).to_number<std::uint64_t>());
    }
    return numbers;
}

} // namespace

// pieceTextSizes are the lengths of the encoded texts sent, in order, and lastPadding is the count
// of '=' ending the last one.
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
    const Resource resource = session.createResource(ResourceTypeEnum::WAVE, "appended").value();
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
    // npos means the text is empty or all '=', and then every character counts as padding.
    const auto unpadded = lastText.find_last_not_of('=');
    EXPECT_EQ(lastText.size() - (unpadded == std::string::npos ? 0 : unpadded + 1), c.lastPadding) << lastText;
    const auto stored = simulator.call("resource_contents", {{"type", "WAVE"}, {"resource_id", resource.getId()}});
    EXPECT_EQ(stored.at("length"), c.size);
    EXPECT_EQ(stored.at("is_pattern"), true);
}

// A piece carries at most 393,216 bytes, encoded as 524,288 characters. 393,217 bytes leave one
// byte for a second piece of 4 characters, 2 of them '='. Two bytes give 4 characters, 1 of them
// '='.
INSTANTIATE_TEST_SUITE_P(Cases, AppendChunking,
                         testing::Values(AppendCase{"empty_sends_nothing", 0, {}, 0},
                                         AppendCase{"two_bytes", 2, {4}, 1},
                                         AppendCase{"exactly_the_limit", 393216, {524288}, 0},
                                         AppendCase{"one_byte_more", 393217, {524288, 4}, 2}),
                         CaseName());

// A limit of 0 asks for everything from offset on. offsets and limits are what each get request
// carries, and retrieved is how many bytes end up after the leading byte.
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
    // The leading byte must survive, which shows that retrieval appends to the output.
    std::vector<std::uint8_t> output{0xEE};

    EXPECT_EQ(session.retrieveResource(resource, output, c.limit, c.offset), ErrorObject{});

    const auto gets = requests("/WAVE/get");
    EXPECT_EQ(numbersOf(gets, "offset"), c.offsets);
    EXPECT_EQ(numbersOf(gets, "limit"), c.limits);
    auto expected = patternBytes(c.retrieved, c.offset);
    expected.insert(expected.begin(), 0xEE);
    EXPECT_TRUE(output == expected) << "retrieved " << output.size() - 1 << " bytes";
}

// A million bytes take three gets: 393,216 twice, then the remaining 213,568. A limit of 100 from
// offset 10 over 50 bytes is asked for once and yields 40. An offset at the end still sends one
// get of 393,216 and yields nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, Retrieve,
    testing::Values(RetrieveCase{"megabyte_in_three", 1000000, 0, 0, {0, 393216, 786432}, {393216, 393216, 213568},
                                 1000000},
                    RetrieveCase{"window_past_the_end", 50, 100, 10, {10}, {100}, 40},
                    RetrieveCase{"offset_at_the_end", 50, 0, 50, {50}, {393216}, 0}),
    CaseName());

TEST_F(SimulatedSession, ResourcesAreCreatedListedRefreshedAndDeleted)
{
    const Resource first = session.createResource(ResourceTypeEnum::WAVE, "first").value();
    const Resource second = session.createResource(ResourceTypeEnum::WAVE, "second").value();
    const Resource other = session.createResource(ResourceTypeEnum::JOB_RESULT, "other").value();
    ASSERT_TRUE(first.isValid() && second.isValid() && other.isValid());
    EXPECT_EQ(first.getName(), "first");
    EXPECT_EQ(first.getType(), ResourceTypeEnum::WAVE);
    EXPECT_EQ(requests("/WAVE/create").at(0).at("name"), "first");

    ASSERT_EQ(session.appendToResource(first, patternBytes(10)), ErrorObject{});
    // A handle made from the id alone, which learns its name, size and date only from the refresh.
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
    // Deleting the same resource a second time fails with ID_NOT_FOUND.
    EXPECT_EQ(session.deleteResource(first).code, ErrorCodeEnum::ID_NOT_FOUND);
    EXPECT_EQ(session.getUpdatedResourceInfo(handle).code, ErrorCodeEnum::ID_NOT_FOUND);
    // A failed refresh leaves the handle as the last successful refresh set it.
    EXPECT_EQ(handle.getSize(), 10u) << "a failed refresh changed the handle";
    EXPECT_EQ(session.getAvailableResources(ResourceTypeEnum::WAVE)->size(), 1u);
}

