#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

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

// `text` `times` over.
inline std::string repeated(std::string_view text, std::size_t times)
{
    std::string result;
    result.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        result.append(text);
    }
    return result;
}

} // namespace DatasetTest
