#pragma once

#include <algorithm>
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
    // Doubled rather than appended a piece at a time: the tables build files of
    // megabytes as each test program starts, once for every test it runs.
    const std::size_t size = text.size() * times;
    if (size == 0) {
        return {};
    }
    std::string result;
    result.reserve(size);
    result.append(text);
    while (result.size() < size) {
        result.append(result.data(), std::min(result.size(), size - result.size()));
    }
    return result;
}

} // namespace DatasetTest
