#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe/enum.hpp>
#include <boost/json/fwd.hpp>
#include <boost/system/result.hpp>

// The JSON name of every value is its enumerator name.
enum class ResourceTypeEnum : std::int32_t {
    UNDEFINED = 0,
    FIRMWARE_UPDATE = 1,
    WAVE = 2,
    CALIB_MESH = 3,
    OSTREL_BINARY = 4,
    DEBUG_INFO = 5,
    JOB_RESULT = 6,
};
BOOST_DESCRIBE_ENUM(ResourceTypeEnum, UNDEFINED, FIRMWARE_UPDATE, WAVE, CALIB_MESH, OSTREL_BINARY, DEBUG_INFO,
                    JOB_RESULT)

enum class ResourceSubTypeEnum : std::int32_t {
    DEFAULT = 0,
    OSTREL_ISC = 1,
    OSTREL_ISF = 2,
    DATASET_DC = 3,
    DATASET_AC = 4,
};
BOOST_DESCRIBE_ENUM(ResourceSubTypeEnum, DEFAULT, OSTREL_ISC, OSTREL_ISF, DATASET_DC, DATASET_AC)

enum class ResourceCreatedByEnum : std::int32_t {
    CLIENT = 0,
    JOB = 1,
};
BOOST_DESCRIBE_ENUM(ResourceCreatedByEnum, CLIENT, JOB)

// The name of one of the seven types, the text of its endpoint paths; nothing
// for a value outside them, so that no path is ever built for it.
std::optional<std::string_view> resourceTypeName(ResourceTypeEnum type) noexcept;

// A resource stored on the workstation, as the workstation describes it. An
// empty resource_id means no resource. Copies share the header.
struct ResourceInfo {
    std::string resource_id;
    ResourceTypeEnum type = ResourceTypeEnum::UNDEFINED;
    ResourceSubTypeEnum sub_type = ResourceSubTypeEnum::DEFAULT;
    ResourceCreatedByEnum created_by = ResourceCreatedByEnum::CLIENT;
    std::string job_id;
    std::string name;
    std::string created;
    std::string updated;
    std::uint64_t size = 0;
    std::shared_ptr<const boost::json::value> header;

    // Empty when the resource has no header.
    std::shared_ptr<const boost::json::value> getHeader() const { return header; }
};

// Lenient: every member missing or of another kind keeps its default. Raises the
// JSON library's conversion error only for a "size" number that is not an exact
// unsigned 64-bit integer.
ResourceInfo tag_invoke(const boost::json::value_to_tag<ResourceInfo>&, const boost::json::value& jv);

// The same from a description that is no longer needed: its header is taken
// instead of copied (moved when it lives on the default memory resource).
ResourceInfo takeResourceInfo(boost::json::value&& jv);

// The "job_id" of a description as the readers above read it: its text up to
// its first NUL, empty when it has none.
std::string_view describedJobId(const boost::json::object& description);

// An array of resource descriptions; the error of the first element that raises,
// not_array for a value that is not an array. value_to throws that error.
boost::system::result<std::vector<ResourceInfo>> tag_invoke(
    const boost::json::try_value_to_tag<std::vector<ResourceInfo>>&, const boost::json::value& jv);

// The handle of one resource that the resource operations take and return.
struct Resource : ResourceInfo {
    // The largest number of bytes that one append or one partial read carries.
    static constexpr std::uint64_t DATA_CHUNK_SIZE_LIMIT = 0x60000;

    // Invalid: no resource id.
    Resource() = default;
    explicit Resource(ResourceInfo info) : ResourceInfo(std::move(info)) {}

    // Enough to address an existing resource; every other member is default.
    static Resource fromId(ResourceTypeEnum type, std::string_view resourceId);

    bool isValid() const noexcept { return !resource_id.empty(); }
    const std::string& getId() const noexcept { return resource_id; }
    ResourceTypeEnum getType() const noexcept { return type; }
    const std::string& getName() const noexcept { return name; }
    const std::string& getCreationDate() const noexcept { return created; }
    const std::string& getLastUpdatedDate() const noexcept { return updated; }
    std::uint64_t getSize() const noexcept { return size; }
};
