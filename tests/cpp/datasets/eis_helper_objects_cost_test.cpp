// What the helper objects of an impedance dataset cost: the rebuild's time in
// proportion to the header, whatever the header's shape (import_cost_test.cpp
// checks the imports of such headers).
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ostrel_link_json/mev/datasets/eisdataset.hpp"
#include "support/thread_cpu_clock.hpp"

namespace {

// `paths` synchronous paths, all named `pathName`, with the uris U0, U1, ...;
// `impedances` impedances of distinct denominators D0, D1, ... whose numerators
// go round the paths' uris.
struct Shape {
    std::size_t paths;
    std::string pathName;
    std::size_t impedances;

    std::string pathUri(std::size_t k) const { return "U" + std::to_string(k); }
    std::string numerator(std::size_t i) const { return pathUri(i % paths); }
    std::string denominator(std::size_t i) const { return "D" + std::to_string(i); }
};

using Clock = ThreadCpuClock;

LiveDataHeaderEis headerOf(const Shape& shape)
{
    LiveDataHeaderEis header("EIS", "EIS", {{"frequency", "Hz", ""}, {"periods", "", ""}, {"time", "s", ""}}, {}, {},
                             {}, {});
    for (std::size_t k = 0; k < shape.paths; ++k) {
        header.paths.emplace_back(shape.pathUri(k), shape.pathName, std::vector<ColumnHeader>(), UserPolynomial());
    }
    for (std::size_t i = 0; i < shape.impedances; ++i) {
        header.impedances.emplace_back(shape.numerator(i), shape.denominator(i), std::vector<ColumnHeader>(), "");
    }
    return header;
}

// The seconds one construction over the header takes, with the rebuild of the
// helper objects in it: one measurement repeats the construction for at least 20 ms.
double secondsPerBuild(const LiveDataHeaderEis& header)
{
    using namespace std::chrono_literals;
    std::size_t builds = 0;
    Clock::duration spent{};
    while (spent < 20ms) {
        LiveDataHeaderEis copy = header;
        const auto start = Clock::now();
        const EisDataset dataset(std::move(copy), {}, {}, {}, {}, {}, {}, JobInfo());
        spent += Clock::now() - start;
        ++builds;
    }
    return std::chrono::duration<double>(spent).count() / static_cast<double>(builds);
}

} // namespace

struct RebuildTimeCase {
    const char* name;
    // The header of size n.
    std::function<LiveDataHeaderEis(std::size_t n)> header;
    std::size_t n;
};

class RebuildTime : public testing::TestWithParam<RebuildTimeCase> {};

// Four times the header takes at most about four times as long to rebuild: a
// rebuild that does work per pair of entries, or copies a shared text per entry,
// takes sixteen times as long. The bound leaves room for the caches of a larger
// working set; processor time, the least of several alternating measurements
// of each size, keeps a busy machine out of the ratio.
TEST_P(RebuildTime, GrowsInProportionToTheHeader)
{
    const auto& c = GetParam();
    const LiveDataHeaderEis small = c.header(c.n);
    const LiveDataHeaderEis large = c.header(4 * c.n);
    double smallSeconds = std::numeric_limits<double>::infinity();
    double largeSeconds = std::numeric_limits<double>::infinity();
    for (int round = 0; round < 5; ++round) {
        smallSeconds = std::min(smallSeconds, secondsPerBuild(small));
        largeSeconds = std::min(largeSeconds, secondsPerBuild(large));
    }
    EXPECT_LE(largeSeconds / smallSeconds, 10.0)
        << "n = " << c.n << ": " << smallSeconds << " s, 4n: " << largeSeconds << " s";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RebuildTime,
    testing::Values(
        RebuildTimeCase{"sync_paths_sharing_one_name",
                        [](std::size_t n) { return headerOf(Shape{n, "voltage", n}); }, 2000},
        RebuildTimeCase{"impedances_on_one_long_path_name",
                        [](std::size_t n) { return headerOf(Shape{1, std::string(40 * n, 'p'), n}); }, 500},
        // The asynchronous paths' uri is the synchronous path's, so they all take its long name.
        RebuildTimeCase{"async_paths_on_one_long_path_name",
                        [](std::size_t n) {
                            LiveDataHeaderEis header = headerOf(Shape{1, std::string(40 * n, 'p'), 0});
                            header.async_paths.assign(n, PathDataHeader("U0", "async", {}, UserPolynomial()));
                            return header;
                        },
                        500},
        RebuildTimeCase{"one_impedance_with_many_columns",
                        [](std::size_t n) {
                            LiveDataHeaderEis header = headerOf(Shape{1, "voltage", 1});
                            for (std::size_t j = 0; j < n; ++j) {
                                header.impedances[0].columns.emplace_back("c" + std::to_string(j), "", "U0/D0");
                            }
                            return header;
                        },
                        1000}),
    CaseName());
