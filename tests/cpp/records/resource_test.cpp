/*
 * Checks how a ResourceInfo is read from JSON. A missing or unusable member takes its default, and
 * unknown enum texts fall back to a default value; a size that cannot be held exactly as an
 * unsigned whole number is the only member that raises an error. The header stays JSON behind a
 * shared pointer, and it outlives both the record and the parsed message, whether the record is
 * converted from a value or taken from a moved message. Lists of records are read in order, and
 * the first error is reported. The last test covers the Resource handle and the names of the type
 * enum.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include "json_common/resources/resource.hpp"
#include "support/json_test_helpers.hpp"

namespace json = boost::json;
using JsonTest::parse;
using JsonTest::raisedReading;

TEST(ResourceInfo, OnlyTypeGivesDefaultsForTheRest)
{
    // Only type is given, so every other member must come out at its default; the lenient member
    // cases below are measured against this baseline.
    const auto info = json::value_to<ResourceInfo>(parse(R"({"type":"WAVE"})"));
    EXPECT_EQ(info.type, ResourceTypeEnum::WAVE);
    EXPECT_EQ(info.sub_type, ResourceSubTypeEnum::DEFAULT);
    EXPECT_EQ(info.created_by, ResourceCreatedByEnum::CLIENT);
    EXPECT_EQ(info.size, 0u);
    EXPECT_EQ(info.getHeader(), nullptr);
    EXPECT_TRUE(info.resource_id.empty() && info.job_id.empty() && info.name.empty() && info.created.empty() &&
                info.updated.empty());
    // A value that is not an object is not an error: it reads as a record with every member
    // defaulted and type UNDEFINED.
    EXPECT_EQ(json::value_to<ResourceInfo>(parse("[1]")).type, ResourceTypeEnum::UNDEFINED);
}

TEST(ResourceInfo, ReadsEveryMember)
{
    // Every member is set at once, header included, so no member's reading relies on another one
    // being absent.
    const auto info = json::value_to<ResourceInfo>(parse(R"({"resource_id":"r-1","type":"JOB_RESULT",
        "sub_type":"DATASET_AC","created_by":"JOB","job_id":"job-12","name":"result","created":"2024-01-02",
        "updated":"2024-01-03","size":1024,"header":{"number_of_rows":3}})"));
    EXPECT_EQ(info.resource_id, "r-1");
    EXPECT_EQ(info.type, ResourceTypeEnum::JOB_RESULT);
    EXPECT_EQ(info.sub_type, ResourceSubTypeEnum::DATASET_AC);
    EXPECT_EQ(info.created_by, ResourceCreatedByEnum::JOB);
    EXPECT_EQ(info.job_id, "job-12");
    EXPECT_EQ(info.name, "result");
    EXPECT_EQ(info.created, "2024-01-02");
    EXPECT_EQ(info.updated, "2024-01-03");
    EXPECT_EQ(info.size, 1024u);
    ASSERT_NE(info.getHeader(), nullptr);
    // The header keeps its JSON form and is reached through getHeader; it is not spread into typed
    // members.
    EXPECT_EQ(info.getHeader()->at("number_of_rows"), 3);
}

// One lenient reading: the JSON text, and a predicate the read record must satisfy; name labels
// the case.
struct MemberCase {
    const char* name;
    const char* json;
    std::function<bool(const ResourceInfo&)> check;
};

class ResourceInfoMember : public testing::TestWithParam<MemberCase> {};

TEST_P(ResourceInfoMember, LenientPerMember)
{
    // Each case must read without throwing, and only the member the case is about is checked.
    EXPECT_TRUE(GetParam().check(json::value_to<ResourceInfo>(parse(GetParam().json))));
}

// Wrong casing, or a number in place of an enum text, gives the enum's default rather than an
// error. UINT64_MAX shows that the full unsigned range is kept. The whole double 1024.0 converts,
// while the text "1024" is ignored and leaves 0. A null header means no header, yet any other
// value, even an array or false, is kept as the header. A name stops at an embedded NUL, and a
// numeric resource_id leaves it empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResourceInfoMember,
    testing::Values(
        MemberCase{"type_lower_case", R"({"type":"wave"})",
                   [](const ResourceInfo& i) { return i.type == ResourceTypeEnum::UNDEFINED; }},
        MemberCase{"type_number", R"({"type":2})",
                   [](const ResourceInfo& i) { return i.type == ResourceTypeEnum::UNDEFINED; }},
        MemberCase{"created_by_other_text", R"({"created_by":"USER"})",
                   [](const ResourceInfo& i) { return i.created_by == ResourceCreatedByEnum::CLIENT; }},
        MemberCase{"size_unsigned", R"({"size":18446744073709551615})",
                   [](const ResourceInfo& i) { return i.size == UINT64_MAX; }},
        MemberCase{"size_whole_double", R"({"size":1024.0})", [](const ResourceInfo& i) { return i.size == 1024; }},
        MemberCase{"size_text", R"({"size":"1024"})", [](const ResourceInfo& i) { return i.size == 0; }},
        MemberCase{"header_null", R"({"header":null})", [](const ResourceInfo& i) { return !i.getHeader(); }},
        MemberCase{"header_array", R"({"header":[1,2]})",
                   [](const ResourceInfo& i) { return i.getHeader() && *i.getHeader() == json::array{1, 2}; }},
        MemberCase{"header_false", R"({"header":false})",
                   [](const ResourceInfo& i) { return i.getHeader() && *i.getHeader() == false; }},
        MemberCase{"text_up_to_nul", R"({"name":"wave\u0000tail","resource_id":7})",
                   [](const ResourceInfo& i) { return i.name == "wave" && i.resource_id.empty(); }}),
    CaseName());

TEST(ResourceInfo, InexactSizeRaises)
{
    // Unlike the lenient members, a negative or fractional size raises not_exact, because neither
    // -1 nor 10.5 fits an unsigned integer exactly.
    EXPECT_EQ(raisedReading<ResourceInfo>(R"({"size":-1})"), json::error::not_exact);
    EXPECT_EQ(raisedReading<ResourceInfo>(R"({"size":10.5})"), json::error::not_exact);
}

TEST(ResourceInfo, HeaderIsSharedAndOutlivesTheRecordAndTheMessage)
{
    std::shared_ptr<const json::value> header;
    {
        // The message lives on a monotonic resource that is freed when this block ends, so the
        // checks after the block would fail if the header still pointed into that storage.
        json::monotonic_resource messageStorage;
        const auto message = json::parse(R"({"header":{"job_info":{"job_id":"job-1"}}})", &messageStorage);
        const auto info = json::value_to<ResourceInfo>(message);
        // Copying into a Resource shares the same header object rather than duplicating it, as the
        // pointer comparison shows.
        const Resource copy(info);
        EXPECT_EQ(copy.getHeader(), info.getHeader());
        header = info.getHeader();
    }
    // The surviving header sits on the default storage, so its memory no longer depends on
    // messageStorage.
    EXPECT_EQ(header->storage().get(), json::storage_ptr().get());
    EXPECT_EQ(header->at("job_info").at("job_id"), "job-1");
}

TEST(ResourceInfo, TakenFromAMessageOnItsOwnStorageHoldsACopyThatOutlivesIt)
{
    std::shared_ptr<const json::value> header;
    {
        json::monotonic_resource messageStorage;
        auto message = json::parse(R"({"resource_id":"r-1","header":{"job_info":{"job_id":"job-1"}}})",
                                   &messageStorage);
        // takeResourceInfo consumes the moved message. The plain members are still read, and the
        // header ends up on the default storage before the message's resource is destroyed.
        const auto info = takeResourceInfo(std::move(message));
        EXPECT_EQ(info.resource_id, "r-1");
        header = info.getHeader();
    }
    EXPECT_EQ(header->storage().get(), json::storage_ptr().get());
    EXPECT_EQ(header->at("job_info").at("job_id"), "job-1");
}

TEST(ResourceInfoList, ReadsInOrderOrGivesTheFirstError)
{
    // A non-object element such as 5 does not fail the list; it becomes a defaulted record, so
    // positions stay aligned with the array.
    const auto list = json::try_value_to<std::vector<ResourceInfo>>(parse(R"([{"name":"a"},5,{"name":"c"}])"));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].name, "a");
    EXPECT_EQ((*list)[1].name, "");
    EXPECT_EQ((*list)[2].name, "c");

    const auto notArray = json::try_value_to<std::vector<ResourceInfo>>(parse(R"({"name":"a"})"));
    ASSERT_FALSE(notArray);
    EXPECT_EQ(notArray.error(), json::error::not_array);
    // The first element reads fine, and the second one's not_exact is the error reported for the
    // whole list.
    const auto badSize = json::try_value_to<std::vector<ResourceInfo>>(parse(R"([{},{"size":-1}])"));
    ASSERT_FALSE(badSize);
    EXPECT_EQ(badSize.error(), json::error::not_exact);
    // The throwing conversion also reports not_array when an object stands where the list should
    // be.
    EXPECT_EQ(raisedReading<std::vector<ResourceInfo>>("{}"), json::error::not_array);
}

TEST(Resource, HandleValidityAndTypeNames)
{
    // A default-constructed Resource is invalid. fromId gives a valid handle that has only a type
    // and an id, so its size is 0 and it has no header.
    EXPECT_FALSE(Resource().isValid());
    const auto wave = Resource::fromId(ResourceTypeEnum::WAVE, "r-9");
    EXPECT_TRUE(wave.isValid());
    EXPECT_EQ(wave.getId(), "r-9");
    EXPECT_EQ(wave.getType(), ResourceTypeEnum::WAVE);
    EXPECT_EQ(wave.getSize(), 0u);
    EXPECT_EQ(wave.getHeader(), nullptr);
    EXPECT_EQ(Resource::DATA_CHUNK_SIZE_LIMIT, 393216u);

    EXPECT_EQ(resourceTypeName(ResourceTypeEnum::UNDEFINED), "UNDEFINED");
    EXPECT_EQ(resourceTypeName(ResourceTypeEnum::JOB_RESULT), "JOB_RESULT");
    // Values outside the enumerators, whether above or below, have no name and give nullopt
    // instead of a text.
    EXPECT_EQ(resourceTypeName(static_cast<ResourceTypeEnum>(7)), std::nullopt);
    EXPECT_EQ(resourceTypeName(static_cast<ResourceTypeEnum>(-1)), std::nullopt);
}
