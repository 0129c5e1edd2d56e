#pragma once

#include <cmath>

#include "ostrel_link_json/jobs/common/jobinfo.hpp"

namespace DatasetTest {

inline const double NaN = std::nan("");

// A job info that carries only the job id.
inline JobInfo jobNamed(const char* id)
{
    JobInfo info;
    info.job_id = id;
    return info;
}

} // namespace DatasetTest
