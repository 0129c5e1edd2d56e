/*
 * Reads the workstation's resource descriptions from JSON leniently: each member that is missing
 * or of another kind keeps its ResourceInfo default. The value_to hook and takeResourceInfo share
 * readWithoutHeader and differ only in whether the header is copied or moved. The vector hook runs
 * the value_to hook on each element and stops at the first conversion error. resourceTypeName
 * gives an enumerator's name.
 */
#include "resource.hpp"

#include <boost/describe/enumerators.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>
#include <boost/mp11/algorithm.hpp>

#include "json_common/protocol/jsonfields.hpp"

std::optional<std::string_view> resourceTypeName(ResourceTypeEnum type) noexcept
{
    std::optional<std::string_view> name;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<ResourceTypeEnum>>([&](auto enumerator) {
        // Every enumerator is visited with no early exit; a value that matches none leaves the
        // optional empty.
        if (enumerator.value == type) {
            name = enumerator.name;
        }
    });
    return name;
}

namespace {

// The text of a string member up to its first NUL; empty when missing or not a string.
std::string_view textUpToNul(const boost::json::object& object, std::string_view key)
{
    const auto* text = JsonFields::findString(object, key);
    if (text == nullptr) {
        return {};
    }
    const auto view = JsonFields::view(*text);
    // With no NUL, find gives npos and substr(0, npos) keeps the whole text; "ab\0cd" gives "ab".
    return view.substr(0, view.find('\0'));
}

// Every member but the header.
ResourceInfo readWithoutHeader(const boost::json::object& object)
{
    ResourceInfo info;
    // An unknown name reads the same as a missing one: UNDEFINED, DEFAULT or CLIENT.
    info.type = JsonFields::enumMember<ResourceTypeEnum>(object, "type").value_or(ResourceTypeEnum::UNDEFINED);
    info.sub_type =
        JsonFields::enumMember<ResourceSubTypeEnum>(object, "sub_type").value_or(ResourceSubTypeEnum::DEFAULT);
    info.created_by =
        JsonFields::enumMember<ResourceCreatedByEnum>(object, "created_by").value_or(ResourceCreatedByEnum::CLIENT);
    if (const auto* size = JsonFields::findNumber(object, "size")) {
        // value_to throws when the number is not an exact uint64, for example -1 or 1.5; a size
        // that is not a number is skipped and stays 0.
        info.size = boost::json::value_to<std::uint64_t>(*size);
    }
    // The view is copied into the std::string member, so these fields do not depend on the JSON's
    // storage.
    info.resource_id = textUpToNul(object, "resource_id");
    info.job_id = describedJobId(object);
    info.name = textUpToNul(object, "name");
    info.created = textUpToNul(object, "created");
    info.updated = textUpToNul(object, "updated");
    return info;
}

} // namespace

std::string_view describedJobId(const boost::json::object& description)
{
    return textUpToNul(description, "job_id");
}

ResourceInfo tag_invoke(const boost::json::value_to_tag<ResourceInfo>&, const boost::json::value& jv)
{
    const auto* object = jv.if_object();
    if (object == nullptr) {
        return {};
    }
    ResourceInfo info = readWithoutHeader(*object);
    // A JSON null header is treated like a missing one and leaves header empty.
    if (const auto* header = object->if_contains("header"); header != nullptr && !header->is_null()) {
        // A copy on the default memory resource, independent of the message's storage.
        info.header = std::make_shared<const boost::json::value>(*header, boost::json::storage_ptr());
    }
    return info;
}

ResourceInfo takeResourceInfo(boost::json::value&& jv)
{
    auto* object = jv.if_object();
    if (object == nullptr) {
        return {};
    }
    ResourceInfo info = readWithoutHeader(*object);
    if (auto* header = object->if_contains("header"); header != nullptr && !header->is_null()) {
        // Moved when the message lives on the default memory resource, else copied onto it.
        info.header = std::make_shared<const boost::json::value>(std::move(*header), boost::json::storage_ptr());
    }
    return info;
}

boost::system::result<std::vector<ResourceInfo>> tag_invoke(
    const boost::json::try_value_to_tag<std::vector<ResourceInfo>>&, const boost::json::value& jv)
{
    const auto* array = jv.if_array();
    if (array == nullptr) {
        // The location is static so that the pointer the error_code keeps stays valid after
        // return.
        static constexpr auto location = BOOST_CURRENT_LOCATION;
        boost::system::error_code ec;
        ec.assign(boost::json::error::not_array, &location);
        return ec;
    }
    std::vector<ResourceInfo> infos;
    infos.reserve(array->size());
    for (const auto& element : *array) {
        // Turns a raised conversion error into its code; memory exhaustion propagates.
        auto info = boost::json::try_value_to<ResourceInfo>(element);
        if (!info) {
            return info.error();
        }
        infos.push_back(std::move(*info));
    }
    return infos;
}

Resource Resource::fromId(ResourceTypeEnum type, std::string_view resourceId)
{
    Resource resource;
    resource.type = type;
    resource.resource_id = std::string(resourceId);
    return resource;
}
