/*
 * Converts WorkstationInfo to and from JSON. Writing goes through the described-record writer.
 * Reading takes each member on its own and keeps the empty record's value where a member is absent
 * or of the wrong kind; jv must be an object.
 */
#include "workstationinfo.hpp"

#include "json_common/job_parameters/describedrecord.hpp"
#include "json_common/protocol/jsonfields.hpp"

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const WorkstationInfo& info)
{
    DescribedRecord::write(jv, info);
}

WorkstationInfo tag_invoke(const boost::json::value_to_tag<WorkstationInfo>&, const boost::json::value& jv)
{
    const auto& object = jv.as_object();
    WorkstationInfo info;
    // Example: 3, and 3.0 since it converts exactly, give 3. For 2.5 the exact conversion fails,
    // and 0 and -1 fail the test, so protocol_version stays 0.
    if (const auto* version = JsonFields::findNumber(object, "protocol_version")) {
        boost::system::error_code ec;
        const auto exact = version->to_number<std::int64_t>(ec);
        if (!ec && exact > 0) {
            info.protocol_version = exact;
        }
    }
    // An absent or unrecognised mode reads as NORMAL rather than failing.
    info.mode = JsonFields::enumMember<WorkstationModeEnum>(object, "mode").value_or(WorkstationModeEnum::NORMAL);
    info.serial_number = JsonFields::textOrEmpty(object, "serial_number");
    info.model_name = JsonFields::textOrEmpty(object, "model_name");
    info.firmware_version = JsonFields::textOrEmpty(object, "firmware_version");
    info.firmware_build_id = JsonFields::textOrEmpty(object, "firmware_build_id");
    info.cpu_card_uuid = JsonFields::textOrEmpty(object, "cpu_card_uuid");
    info.system_mac = JsonFields::textOrEmpty(object, "system_mac");
    info.system_name = JsonFields::textOrEmpty(object, "system_name");
    return info;
}
