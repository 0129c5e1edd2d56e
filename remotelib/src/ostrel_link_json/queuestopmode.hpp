#pragma once

#include <cstdint>

#include <boost/describe/enum.hpp>

// What the workstation's queue does after "/stop" ended the running job.
enum class QueueStopModeEnum : std::int32_t {
    // Drop all the following jobs.
    QUEUE_STOP_MODE_FLUSH = 0,
    // Go on with the following job.
    QUEUE_STOP_MODE_CONTINUE = 1,
};
BOOST_DESCRIBE_ENUM(QueueStopModeEnum, QUEUE_STOP_MODE_FLUSH, QUEUE_STOP_MODE_CONTINUE)
