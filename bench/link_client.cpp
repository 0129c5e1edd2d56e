// The library's end-to-end client, the figures a C++ user sees:
//
//   link-rtt       getWorkstationStatus round trips
//   link-rows      a job's live-data rows delivered to a C++ handler
//   link-download  a job's result downloaded and decoded into a DcDataset
//   link-wait      waits for a finished job, each reading the peer's job list
//   link-latency   how long a paced job's rows events take from the peer to a C++ handler
//
// It talks to the benchmark peer on 127.0.0.1 and prints its figures as one
// JSON object.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/ostrellink.hpp"

namespace {

// Connects to the peer on loopback at the port given by --port. Any error code but NONE becomes an
// exception, which main reports with exit status 1.
std::unique_ptr<OstrelLink> connectTo(const Bench::Arguments& arguments)
{
    auto link = std::make_unique<OstrelLink>("127.0.0.1", arguments.text("port", ""), 0, "", "");
    const ErrorObject error = link->connect();
    if (error.code != ErrorCodeEnum::NONE) {
        throw std::runtime_error("connect: " + error.getMessageFormatted());
    }
    return link;
}

// Runs a job to its end through the link and turns a failed doJob into an exception, so each mode
// only has to handle success.
void runJob(OstrelLink& link, AbstractMeasurementJob& job)
{
    const ErrorObject error = link.doJob(job);
    if (error.code != ErrorCodeEnum::NONE) {
        throw std::runtime_error("job: " + error.getMessageFormatted());
    }
}

// Times each getWorkstationStatus call on its own. The first --warm-up calls (500 by default)
// count in neither the latencies nor the processor time, and then --count calls (10,000 by
// default) are measured.
int runRoundTrips(const Bench::Arguments& arguments)
{
    const auto link = connectTo(arguments);
    const std::uint64_t warmUp = arguments.number("warm-up", 500);
    const std::uint64_t count = arguments.number("count", 10'000);
    std::vector<double> micros;
    micros.reserve(count);
    Bench::CpuTime cpu;
    for (std::uint64_t n = 0; n < warmUp + count; ++n) {
        // The processor clock starts again at the first measured call, so the connection's set-up
        // and the warm-up do not count. With 500 and 10,000 it runs over calls 500 to 10,499.
        if (n == warmUp) {
            cpu = Bench::CpuTime();
        }
        const auto start = Bench::Clock::now();
        const auto status = link->getWorkstationStatus();
        // The time is taken before the check, so building an error message never falls inside a
        // measured call.
        const double elapsed = Bench::secondsSince(start);
        if (!status) {
            throw std::runtime_error("status: " + status.error().getMessageFormatted());
        }
        if (n >= warmUp) {
            micros.push_back(elapsed * 1e6);
        }
    }
    // cpu_us_per_call divides the processor time of the whole process by count, so it includes
    // every thread of the process, not only this loop's.
    Bench::printFigures({{"median_us", Bench::median(micros)},
                         {"p99_us", Bench::percentile(micros, 0.99)},
                         {"cpu_us_per_call", cpu.seconds() * 1e6 / static_cast<double>(count)},
                         {"count", count}});
    return 0;
}

// Measures rows per second over --jobs jobs (3 by default), each a ReenumerateHardwareJob. It
// prints the medians over the jobs and the row count of the last job.
int runRows(const Bench::Arguments& arguments)
{
    const auto link = connectTo(arguments);
    // The handler adds each event's row count here. The count is atomic so that it can be read
    // after runJob, whatever thread called the handler.
    std::atomic<std::uint64_t> rows{0};
    link->setEventHandler(OstrelLinkEventHandler::makeLiveDataRowsEventHandler(
        [&rows](const std::vector<std::vector<double>>& data) { rows.fetch_add(data.size()); }));
    std::vector<double> rates;
    std::vector<double> cpuPerRow;
    for (std::uint64_t n = 0; n < arguments.number("jobs", 3); ++n) {
        ReenumerateHardwareJob job;
        // The count is reset before each job, so each rate and each per-row time are of that job
        // alone.
        rows = 0;
        const Bench::CpuTime cpu;
        const auto start = Bench::Clock::now();
        runJob(*link, job);
        rates.push_back(static_cast<double>(rows) / Bench::secondsSince(start));
        // Nanoseconds of processor time per row: 0.5 s over 1,000,000 rows gives 500.
        cpuPerRow.push_back(cpu.seconds() * 1e9 / static_cast<double>(rows));
    }
    Bench::printFigures(
        {{"rows_per_s", Bench::median(rates)}, {"cpu_ns_per_row", Bench::median(cpuPerRow)}, {"rows", rows.load()}});
    return 0;
}

// The peer stamps each event's first value with its sending time on the steady clock.
int runLatency(const Bench::Arguments& arguments)
{
    // Each event's latency is now minus the first value of its first row, both in steady-clock
    // nanoseconds, divided by 1e3. An event sent at 1,000,000 ns and handled at 1,025,000 ns gives
    // 25 µs. This compares only because the peer runs on this machine.
    const auto link = connectTo(arguments);
    std::vector<double> micros;
    link->setEventHandler(OstrelLinkEventHandler::makeLiveDataRowsEventHandler(
        [&micros](const std::vector<std::vector<double>>& data) {
            const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                Bench::Clock::now().time_since_epoch());
            micros.push_back((static_cast<double>(now.count()) - data.at(0).at(0)) / 1e3);
        }));
    ReenumerateHardwareJob job;
    const Bench::CpuTime cpu;
    runJob(*link, job);
    // The processor time is read before the figures are computed, so sorting the sample for the
    // percentiles is not counted.
    const double cpuSeconds = cpu.seconds();
    Bench::printLatencyFigures(micros, cpuSeconds);
    return 0;
}

// The job runs before any measuring starts, so the figures cover only fetching and decoding its
// result. peak_bytes is how far resident memory rose above its level just before the fetch.
int runDownload(const Bench::Arguments& arguments)
{
    const auto link = connectTo(arguments);
    ReenumerateHardwareJob job;
    runJob(*link, job);
    const Bench::PeakGrowth growth;
    const auto start = Bench::Clock::now();
    const auto result = link->getJobResultData(job);
    const double seconds = Bench::secondsSince(start);
    if (!result) {
        throw std::runtime_error("result: " + result.error().getMessageFormatted());
    }
    // The result must be a DcDataset with --result-rows rows (1,000,000 by default, as on the
    // peer). Otherwise the figures would describe some other payload.
    const auto* dataset = dynamic_cast<const DcDataset*>(result->get());
    if (dataset == nullptr || dataset->getRowCount() != arguments.number("result-rows", 1'000'000)) {
        throw std::runtime_error("result: not the DC dataset of the expected size");
    }
    // Only the decoded doubles are counted: rows times tracks times sizeof(double). With 1,000,000
    // rows of three tracks that is 24,000,000 bytes, so a 0.1 s fetch gives 240 MB/s.
    const std::uint64_t bytes = dataset->getRowCount() * dataset->getTracks().size() * sizeof(double);
    Bench::printFigures({{"bytes", bytes},
                         {"mb_per_s", static_cast<double>(bytes) / 1e6 / seconds},
                         {"peak_bytes", growth.bytes()}});
    return 0;
}

// The job has finished before the first wait, so each wait only has to learn that from the peer.
// The median is that cost, and peak_bytes shows the memory that learning takes as the peer's list
// grows.
int runWaits(const Bench::Arguments& arguments)
{
    const auto link = connectTo(arguments);
    ReenumerateHardwareJob job;
    runJob(*link, job);
    std::vector<double> seconds;
    const Bench::PeakGrowth growth;
    for (std::uint64_t n = 0; n < arguments.number("count", 20); ++n) {
        const auto start = Bench::Clock::now();
        const ErrorObject error = link->waitForJobToFinish(job);
        seconds.push_back(Bench::secondsSince(start));
        if (error.code != ErrorCodeEnum::NONE) {
            throw std::runtime_error("wait: " + error.getMessageFormatted());
        }
    }
    Bench::printFigures({{"median_s", Bench::median(seconds)}, {"peak_bytes", growth.bytes()}});
    return 0;
}

} // namespace

// The first argument picks the mode. It exits with 1 on any exception, bad arguments included, and
// with 2 and a usage line for an unknown or missing mode.
int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        // Name-value pairs start after the program name and the mode. A trailing name without a
        // value throws here.
        const Bench::Arguments arguments(argc, argv, 2);
        if (mode == "link-rtt") {
            return runRoundTrips(arguments);
        }
        if (mode == "link-rows") {
            return runRows(arguments);
        }
        if (mode == "link-download") {
            return runDownload(arguments);
        }
        if (mode == "link-wait") {
            return runWaits(arguments);
        }
        if (mode == "link-latency") {
            return runLatency(arguments);
        }
    } catch (const std::exception& e) {
        std::cerr << mode << ": " << e.what() << std::endl;
        return 1;
    }
    std::cerr << "usage: ostrel_bench_link link-rtt|link-rows|link-download|link-wait|link-latency [--name value ...]\n";
    return 2;
}
