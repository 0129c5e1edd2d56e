#pragma once

#include <cstdint>
#include <string>

#include <boost/describe/class.hpp>

#include "json_common/job_parameters/jsonrecord.hpp"

// One WebSocket connection the workstation holds. Every member is required when
// read; remote_port must be an exact 32-bit integer.
struct WebsocketConnectionInfo {
    std::string connection_id;
    std::string connected_since;
    std::string remote_addr;
    std::int32_t remote_port = 0;
    std::string target;
    std::string user_agent;
    bool using_tls = false;

    bool operator==(const WebsocketConnectionInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(WebsocketConnectionInfo, (),
                      (connection_id, connected_since, remote_addr, remote_port, target, user_agent, using_tls))
OSTREL_DECLARE_RECORD_JSON(WebsocketConnectionInfo)

// The workstation's current status, its texts and numbers as the workstation
// sends them. Read (and written) in the order busy, uptime, last_dc_calibration,
// so a record failing in several members reports "busy".
struct WorkstationStatus {
    std::int64_t uptime = 0;
    bool busy = false;
    std::string last_dc_calibration;

    bool operator==(const WorkstationStatus&) const = default;
};
BOOST_DESCRIBE_STRUCT(WorkstationStatus, (), (busy, uptime, last_dc_calibration))
OSTREL_DECLARE_RECORD_JSON(WorkstationStatus)
