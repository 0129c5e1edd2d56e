#pragma once

#include <cstdint>
#include <string>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/fwd.hpp>

enum class WorkstationModeEnum : std::int32_t {
    NORMAL = 0,
    RECOVERY = 1,
    FAILSAFE = 2,
    EMULATION = 1000,
};
BOOST_DESCRIBE_ENUM(WorkstationModeEnum, NORMAL, RECOVERY, FAILSAFE, EMULATION)

// The identity of a workstation, as its queries and the hardware description
// report it. The empty record has protocol version 0 and mode NORMAL.
struct WorkstationInfo {
    std::int64_t protocol_version = 0;
    std::string serial_number;
    std::string model_name;
    std::string firmware_version;
    std::string firmware_build_id;
    std::string cpu_card_uuid;
    std::string system_mac;
    std::string system_name;
    WorkstationModeEnum mode = WorkstationModeEnum::NORMAL;

    bool operator==(const WorkstationInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(WorkstationInfo, (),
                      (protocol_version, serial_number, model_name, firmware_version, firmware_build_id,
                       cpu_card_uuid, system_mac, system_name, mode))

// Writes every member in field order, the mode as its name.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const WorkstationInfo& info);

// Lenient about its members: a protocol version that is not an exact integer
// above 0, an unknown mode name and texts that are not strings read as 0,
// NORMAL and empty. A value that is not an object raises not_object: no
// identity at all (the hardware description's "workstation" of another kind).
WorkstationInfo tag_invoke(const boost::json::value_to_tag<WorkstationInfo>&, const boost::json::value& jv);
