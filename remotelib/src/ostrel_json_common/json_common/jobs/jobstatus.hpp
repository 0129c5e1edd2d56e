#pragma once

#include <cstdint>

#include <boost/describe/enum.hpp>

// A job's state on the workstation; the enumerator names are its wire texts.
enum class JobStatusEnum : std::int32_t {
    UNKNOWN = 0,
    PENDING = 1,
    RUNNING = 2,
    FINISHED = 3,
    FAILED = 4,
    DELETED = 5,
};
BOOST_DESCRIBE_ENUM(JobStatusEnum, UNKNOWN, PENDING, RUNNING, FINISHED, FAILED, DELETED)

// Why a job is in its state; the enumerator names are its wire texts.
enum class JobStatusDetailEnum : std::int32_t {
    NOT_FINISHED = 0,
    RUN_TO_COMPLETION = 1,
    NOT_CONNECTED = 2,
    FAILED_TO_CREATE = 3,
    CANCELLED_BEFORE_RUN = 4,
    STOPPED_BY_USER = 5,
    FUNCTIONAL_LIMIT_OCCURRED = 6,
    SAFETY_LIMIT_OCCURRED = 7,
    CONNECTION_LOSS = 8,
    RUNTIME_ERROR = 9,
};
BOOST_DESCRIBE_ENUM(JobStatusDetailEnum, NOT_FINISHED, RUN_TO_COMPLETION, NOT_CONNECTED, FAILED_TO_CREATE,
                    CANCELLED_BEFORE_RUN, STOPPED_BY_USER, FUNCTIONAL_LIMIT_OCCURRED, SAFETY_LIMIT_OCCURRED,
                    CONNECTION_LOSS, RUNTIME_ERROR)
