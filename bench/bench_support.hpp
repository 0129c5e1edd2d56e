#pragma once

// What the benchmark programs share: their "--name value" arguments, the
// percentiles of a sample, the process's resident memory and the one line of
// JSON each client prints.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace Bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class Arguments {
public:
    Arguments(int argc, char** argv, int first)
    {
        for (int i = first; i < argc; i += 2) {
            const std::string_view name = argv[i];
            if (!name.starts_with("--") || i + 1 >= argc) {
                throw std::invalid_argument("expected --name value, got " + std::string(name));
            }
            values[std::string(name.substr(2))] = argv[i + 1];
        }
    }

    std::string text(const std::string& name, const std::string& fallback) const
    {
        const auto found = values.find(name);
        return found == values.end() ? fallback : found->second;
    }

    std::uint64_t number(const std::string& name, std::uint64_t fallback) const
    {
        const auto found = values.find(name);
        return found == values.end() ? fallback : std::stoull(found->second);
    }

private:
    std::map<std::string, std::string> values;
};

// Nearest rank: the smallest value with at least `fraction` of the sample at or below it.
inline double percentile(std::vector<double> sample, double fraction)
{
    if (sample.empty()) {
        return 0.0;
    }
    std::ranges::sort(sample);
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sample.size())));
    return sample[std::clamp<std::size_t>(rank, 1, sample.size()) - 1];
}

inline double median(std::vector<double> sample)
{
    return percentile(std::move(sample), 0.5);
}

// The processor time the whole process has used since construction, user and
// system, over all its threads.
class CpuTime {
public:
    CpuTime() : start(now()) {}

    double seconds() const { return now() - start; }

private:
    static double now()
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const auto toSeconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
        return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
    }

    double start;
};

// A line "Name:   123 kB" of /proc/self/status, in bytes.
inline std::uint64_t statusBytes(std::string_view name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
            return std::stoull(line.substr(name.size() + 1)) * 1024;
        }
    }
    return 0;
}

inline std::uint64_t residentBytes()
{
    return statusBytes("VmRSS");
}

inline std::uint64_t peakResidentBytes()
{
    return statusBytes("VmHWM");
}

// Lets the peak start again from the memory resident now.
inline void resetPeakResidentBytes()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Measures how far the resident memory rises above its level at construction.
class PeakGrowth {
public:
    PeakGrowth()
    {
        resetPeakResidentBytes();
        start = residentBytes();
    }

    std::uint64_t bytes() const
    {
        const std::uint64_t peak = peakResidentBytes();
        return peak > start ? peak - start : 0;
    }

private:
    std::uint64_t start = 0;
};

inline void printFigures(const boost::json::object& figures)
{
    std::cout << boost::json::serialize(figures) << std::endl;
}

// The figures of a paced job's events: each one's latency in microseconds, and
// the process's processor time over the job.
inline void printLatencyFigures(const std::vector<double>& micros, double cpuSeconds)
{
    printFigures({{"median_us", median(micros)},
                  {"p99_us", percentile(micros, 0.99)},
                  {"cpu_us_per_event", cpuSeconds * 1e6 / static_cast<double>(micros.size())},
                  {"events", micros.size()}});
}

} // namespace Bench
