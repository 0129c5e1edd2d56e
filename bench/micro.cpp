// Micro-benchmarks of the main road: what one incoming event, one JOB_DONE,
// one job start, one result payload and one error text cost, without a
// network. With --smoke the payloads are small, for the test build's smoke run.

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "json_common/jobs/livedataheader.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/errorformatter.hpp"
#include "json_common/protocol/jsoncodec.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "ostrel_link_json/jobs/common/jobinfo.hpp"
#include "ostrel_link_json/jobs/common/jobrequest_json.hpp"
#include "ostrel_link_json/jobs/common/stopcondition.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "ostrel_link_json/link_json_session.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/datasets/eisdataset.hpp"
#include "ostrel_link_json/requestidgenerator.hpp"

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// Sizes of the generated payloads. The defaults are the full run's; --smoke replaces all three
// with 10,000 DC rows, 20 EIS rows and 64 samples per wave.
struct Sizes {
    std::uint64_t dcRows = 1'000'000;
    std::uint64_t eisRows = 500;
    std::uint64_t waveSamples = 1024;
};

// Rows in each generated rows event. The dispatch benchmark checks its handler's count against
// iterations times this.
constexpr std::uint64_t ROWS_PER_EVENT = 10;

// Each number in the generated texts is written by Boost.JSON's own serialiser.
std::string shortest(double value)
{
    return json::serialize(json::value(value));
}

// A LIVE_DATA_ROWS event as the workstation sends it: time, potential, current.
std::string rowsEventText()
{
    std::string text = R"({"type":"EVENT","event":{"type":"LIVE_DATA_ROWS","data":[)";
    for (std::uint64_t row = 0; row < ROWS_PER_EVENT; ++row) {
        // The 1e-7 sine term keeps the potentials from being short decimals, so parsing meets
        // numbers with many digits. Row 1 gives -0.4999 plus about 8.4e-8.
        const double potential = -0.5 + 1e-4 * static_cast<double>(row) + 1e-7 * std::sin(static_cast<double>(row));
        // Each row is [time, potential, current]: time rises 1 ms per row, and the current is the
        // potential over 1000 plus 1e-6. Every row after the first starts with a comma.
        text += (row == 0 ? "[" : ",[") + shortest(1e-3 * static_cast<double>(row)) + "," + shortest(potential) +
                "," + shortest(potential / 1000.0 + 1e-6) + "]";
    }
    return text + "]}}";
}

// A CV job with two metadata entries and one max-limit stop condition on "current" at 0.01. Both
// the JOB_DONE text and the job-start benchmark use it, so they carry the same parameters.
CvJob sampleCvJob()
{
    CvParameters parameters;
    parameters.start_value = 0.0;
    parameters.first_vertex = 0.5;
    parameters.second_vertex = -0.5;
    parameters.end_value = 0.0;
    parameters.scan_rate = 0.1;
    parameters.output_data_rate = 100.0;
    parameters.num_cycles = 3;
    parameters.autorange = true;
    parameters.current_range = 0.01;
    using MaxLimit = StopCondition<MaxLimitStopConditionParameters, &StopConditionTypes::max>;
    return CvJob(parameters, {{"sample", "A1"}, {"operator", "bench"}},
                 {std::make_shared<MaxLimit>(MaxLimitStopConditionParameters{"current", 0.01})});
}

// A JOB_DONE of a finished CV job, its job information complete.
std::string jobDoneText()
{
    // The job information is filled from the job's own parameter, stop-condition and metadata
    // objects, so dispatching it must rebuild real parameters.
    const CvJob job = sampleCvJob();
    // The same serialised default ErrorObject serves as both the message's error and the job's.
    const json::value noError = json::value_from(ErrorObject());
    const json::object jobInfo{{"job_id", "job-000042"},
                               {"status", "FINISHED"},
                               {"status_detail", "RUN_TO_COMPLETION"},
                               {"created", "2026-01-01T00:00:00Z"},
                               {"started", "2026-01-01T00:00:01Z"},
                               {"ended", "2026-01-01T00:05:00Z"},
                               {"job_meta", job.getMetaDataObject()},
                               {"error", noError},
                               {"type", job.getJobName()},
                               {"parameters", job.getParameterObject()},
                               {"stop_conditions", job.getStopConditionArray()}};
    return json::serialize(json::object{{"type", "JOB_DONE"},
                                        {"request_id", "3f1c2a9e-8d4b-4c7a-9e2f-0a1b2c3d4e5f"},
                                        {"error", noError},
                                        {"job_info", jobInfo}});
}

// Three columns, one for each of the three column blocks that dcPayload writes.
LiveDataHeader dcHeader()
{
    return LiveDataHeader("Cyclic Voltammetry", "CV", {{"time", "s", ""}, {"potential", "V", ""}, {"current", "A", ""}});
}

// Copies the doubles' bytes as they lie in memory, so the payload is in this machine's byte order.
std::vector<std::byte> bytesOf(const std::vector<double>& values)
{
    std::vector<std::byte> bytes(values.size() * sizeof(double));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Column after column: all times, then all potentials, then all currents. For two rows the values
// are t0, t1, p0, p1, c0, c1.
std::vector<std::byte> dcPayload(std::uint64_t rows)
{
    std::vector<double> values(3 * rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
        values[r] = 1e-3 * static_cast<double>(r);
        values[rows + r] = -0.5 + 1e-6 * static_cast<double>(r);
        values[2 * rows + r] = values[rows + r] / 1000.0;
    }
    return bytesOf(values);
}

LiveDataHeaderEis eisHeader()
{
    const std::string voltage = "MAIN:1:POT:VOLTAGE";
    const std::string current = "MAIN:1:POT:CURRENT";
    return LiveDataHeaderEis(
        "Electrochemical Impedance Spectroscopy", "EIS",
        {{"frequency", "Hz", ""}, {"periods", "", ""}, {"time", "s", ""}, {"wave_id", "", ""}, {"wave_size", "", ""}},
        {ImpedanceDataHeader(voltage, current, {{"|impedance|", "Ohm", ""}, {"phase", "rad", ""}}, "")},
        {PathDataHeader(voltage, "voltage", {{"gain", "", voltage}, {"dc", "V", voltage}}, {}),
         PathDataHeader(current, "current", {{"gain", "", current}, {"dc", "A", current}}, {})},
        {PathDataHeader("MAIN:1:TEMPERATURE", "temperature", {{"dc", "K", "MAIN:1:TEMPERATURE"}}, {})},
        {PotentiostatDataHeader("MAIN:1:POT", {{"dc", "V", "MAIN:1:POT"}, {"shunt", "Ohm", "MAIN:1:POT"}}, {})});
}

// Columns column after column, then per synchronous path one wave per row
// (wave id = row), in the layout of the current protocol version.
std::vector<std::byte> eisPayload(const Sizes& sizes)
{
    const std::uint64_t rows = sizes.eisRows;
    // Fourteen value columns: the header's 5 columns, 2 impedance values, 2 values for each of the
    // 2 voltage and current paths, 1 for the temperature and 2 for the potentiostat.
    const std::uint64_t columns = 5 + 2 + 4 + 1 + 2;
    // Every value starts at 1.0; below, only frequency, wave id and wave size are set.
    std::vector<double> values(columns * rows, 1.0);
    for (std::uint64_t r = 0; r < rows; ++r) {
        // Frequency falls evenly on a log scale from 1e5 Hz over 4.5 decades. With 500 rows, row 0
        // is 1e5 and row 250 is 1e5 times 10^-2.25, about 562.
        values[r] = 1e5 * std::pow(10.0, -4.5 * static_cast<double>(r) / static_cast<double>(rows));
        values[3 * rows + r] = static_cast<double>(r);
        // wave_size equals waveSamples, the number of samples appended below for each row and
        // path.
        values[4 * rows + r] = static_cast<double>(sizes.waveSamples);
    }
    // Appends 2 × rows × waveSamples samples after the columns. With the defaults that is 2 × 500
    // × 1024 = 1,024,000 doubles, beside 7,000 column values.
    for (std::uint64_t path = 0; path < 2; ++path) {
        for (std::uint64_t r = 0; r < rows; ++r) {
            for (std::uint64_t s = 0; s < sizes.waveSamples; ++s) {
                values.push_back(std::sin(static_cast<double>(s) * 0.01 + static_cast<double>(path)));
            }
        }
    }
    return bytesOf(values);
}

// Called after main has chosen the sizes. The lambdas that need sizes capture them by value.
void registerBenchmarks(const Sizes& sizes)
{
    benchmark::RegisterBenchmark("dispatch/live_data_rows_event", [](benchmark::State& state) {
        // The session is never connected: each iteration feeds the text straight to
        // dispatchIncommingJson, so only parsing and dispatch to the handler are timed.
        LinkJsonSession session("127.0.0.1", "1", 0, "", "");
        std::uint64_t rows = 0;
        session.setEventHandler(OstrelLinkEventHandler::makeLiveDataRowsEventHandler(
            [&rows](const std::vector<std::vector<double>>& data) { rows += data.size(); }));
        const std::string text = rowsEventText();
        for (auto _ : state) {
            session.dispatchIncommingJson(text);
        }
        // If any row fails to reach the handler, the run is marked as an error instead of
        // reporting a rate. For example, 1,000 iterations must yield 10,000 rows.
        if (rows != state.iterations() * ROWS_PER_EVENT) {
            state.SkipWithError("rows lost");
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(rows));
        state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
        // This counter is the rows per event, not the total.
        state.counters["rows"] = static_cast<double>(ROWS_PER_EVENT);
    });

    benchmark::RegisterBenchmark("dispatch/job_done", [](benchmark::State& state) {
        LinkJsonSession session("127.0.0.1", "1", 0, "", "");
        std::uint64_t done = 0;
        session.setEventHandler(OstrelLinkEventHandler::makeJobDoneEventHandler(
            [&done](const JobInfo& jobInfo) { done += jobInfo.parameters != nullptr ? 1 : 0; }));
        const std::string text = jobDoneText();
        for (auto _ : state) {
            session.dispatchIncommingJson(text);
        }
        if (done != static_cast<std::uint64_t>(state.iterations())) {
            state.SkipWithError("job information not read");
        }
        state.SetItemsProcessed(state.iterations());
    });

    benchmark::RegisterBenchmark("serialise/job_start", [](benchmark::State& state) {
        CvJob job = sampleCvJob();
        RequestIdGenerator requestIds;
        std::size_t bytes = 0;
        for (auto _ : state) {
            json::object request =
                makeJobRequestObject("/job/start", job.getJobName(), job.getParameterObject(),
                                     job.getStopConditionArray(), job.getMetaDataObject(), job.getJobOptions());
            // A fresh request id each iteration, counted as part of what one job start costs.
            request["request_id"] = requestIds.next();
            const std::string text = serializeOutgoingJson(request);
            bytes += text.size();
            benchmark::DoNotOptimize(text.data());
        }
        state.SetItemsProcessed(state.iterations());
        state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    });

    // Each decode is timed beside a memcpy of the same bytes into memory already
    // in use, its bound; interleaving them keeps the ratio steady on a busy
    // machine. The payload is built through a temporary of its own size, after
    // which the allocator serves the tracks from memory it keeps, as in a
    // process that has fetched results before: the loop measures the decode,
    // not the first touch of fresh pages (the end-to-end download includes that).
    benchmark::RegisterBenchmark("decode/dc_payload", [rows = sizes.dcRows](benchmark::State& state) {
        const std::vector<std::byte> payload = dcPayload(rows);
        const LiveDataHeader header = dcHeader();
        const JobInfo jobInfo;
        // The target buffer is allocated before the loop.
        std::vector<std::byte> copy(payload.size());
        double memcpySeconds = 0.0;
        for (auto _ : state) {
            const auto copyStart = Clock::now();
            std::memcpy(copy.data(), payload.data(), payload.size());
            // ClobberMemory makes the compiler treat the copy as used, so it is neither dropped
            // nor moved into the decode's interval.
            benchmark::ClobberMemory();
            const auto decodeStart = Clock::now();
            {
                const DcDataset dataset(payload, header, jobInfo);
                benchmark::DoNotOptimize(dataset.getTracks().data());
            }
            const auto decodeEnd = Clock::now();
            memcpySeconds += std::chrono::duration<double>(decodeStart - copyStart).count();
            // With UseManualTime this interval alone is the iteration's time; the memcpy times are
            // summed apart.
            state.SetIterationTime(std::chrono::duration<double>(decodeEnd - decodeStart).count());
        }
        const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(payload.size());
        state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
        // The bound to compare with the reported bytes per second: the same total bytes over the
        // summed memcpy time.
        state.counters["memcpy_bytes_per_second"] = bytes / memcpySeconds;
        state.counters["rows"] = static_cast<double>(rows);
    })->UseManualTime();

    benchmark::RegisterBenchmark("decode/eis_payload", [sizes](benchmark::State& state) {
        const std::vector<std::byte> payload = eisPayload(sizes);
        const LiveDataHeaderEis header = eisHeader();
        const JobInfo jobInfo;
        for (auto _ : state) {
            // Timed over the whole iteration by the framework's clock, both building and
            // destroying the dataset.
            const EisDataset dataset(payload, header, sizes.eisRows, jobInfo, 12);
            benchmark::DoNotOptimize(&dataset);
        }
        state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
        state.counters["rows"] = static_cast<double>(sizes.eisRows);
    });

    benchmark::RegisterBenchmark("format/error_object", [](benchmark::State& state) {
        // The error is built once, so only turning it into text is timed.
        const ErrorObject error = ErrorFactory::makeError<ErrorCodeEnum::PARAMETER_VALUE_TOO_HIGH>(
            "limit", 1001.0, ">", 1000.0);
        for (auto _ : state) {
            const std::string text = ErrorFormatters::defaultErrorFormatter.format(error);
            benchmark::DoNotOptimize(text.data());
        }
        state.SetItemsProcessed(state.iterations());
    });
}

} // namespace

// --smoke is taken out before the framework sees the arguments. Otherwise
// ReportUnrecognizedArguments would flag it and main would exit with 1.
int main(int argc, char** argv)
{
    Sizes sizes;
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--smoke") {
            sizes = Sizes{10'000, 20, 64};
        } else {
            arguments.push_back(argv[i]);
        }
    }
    // Initialize lowers count to the arguments it leaves; only the program name should remain.
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
        return 1;
    }
    // Registration comes after the sizes are final, since each benchmark copies them.
    registerBenchmarks(sizes);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
