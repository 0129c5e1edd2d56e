#pragma once

#include <cstddef>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
inline std::size_t processMemory(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string name;
    std::size_t kibibytes = 0;
    while (status >> name) {
        if (name == field + ":") {
            status >> kibibytes;
            return kibibytes * 1024;
        }
        status.ignore(1 << 10, '\n');
    }
    ADD_FAILURE() << field << " not found in /proc/self/status";
    return 0;
}

// Starts the peak resident size (VmHWM) afresh from the current one.
inline void resetPeakMemory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}
