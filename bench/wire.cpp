// The benchmarks' wire tools, in one program so that Beast is compiled once:
//
//   peer           a fast local workstation for the end-to-end figures
//   bare-rtt       request round trips with nothing but Beast
//   bare-rows      a job's live-data frames received with nothing but Beast;
//                  with --parse 1 every rows frame's numbers are also read to
//                  full precision with simdjson (the fair limit of a client
//                  that must read the protocol's numbers)
//   bare-download  a job result received with nothing but Beast
//   bare-latency   how long a paced job's rows events take from the peer to
//                  a handler, each event's numbers read with simdjson; with
//                  --handoff 1 the reading thread hands each event's rows to a
//                  handler thread of its own (a plain thread with a queue)
//
// The bare client sends and receives the same frames as the library, parses
// none of them (but for --parse) and so shows what the transport alone costs.
// Everything runs on 127.0.0.1. The clients print their figures as one JSON
// object.

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <simdjson.h>

#include "bench_support.hpp"
#include "handler_thread.hpp"
#include "json_common/protocol/errorobject.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using WebSocket = websocket::stream<tcp::socket>;

namespace {

constexpr std::string_view LOOPBACK = "127.0.0.1";
// The prefixes by which the bare client tells the peer's messages apart
// without parsing them; the peer writes "type" first.
constexpr std::string_view ROWS_EVENT_PREFIX = R"({"type":"EVENT","event":{"type":"LIVE_DATA_ROWS")";
constexpr std::string_view JOB_DONE_PREFIX = R"({"type":"JOB_DONE")";
constexpr std::string_view START_REQUEST_PREFIX =
    R"({"do":"/job/start","job":{"type":"reenumerate_hardware","parameters":{},"stop_conditions":[],"job_meta":{}},"request_id":")";
constexpr std::string_view NO_ERROR =
    R"({"number":0,"code":"NONE","message":"no error occoured","message_parameters":[]})";
constexpr std::string_view DC_HEADER =
    R"({"measurement_type":"Cyclic Voltammetry","measurement_type_short":"CV",)"
    R"("columns":{"dimensions":["time","potential","current"],"units":["s","V","A"],"urns":["","",""]}})";
constexpr std::size_t DISTINCT_ROWS_EVENTS = 64;

std::string numberText(double value)
{
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

std::string quoted(std::string_view text)
{
    return json::serialize(json::string(text));
}

// A request id of the usual 36 characters, different for every n.
std::string requestId(std::uint64_t n)
{
    char text[48];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llu", static_cast<unsigned long long>(n));
    return text;
}

// The bytes of one unmasked, unfragmented text frame, as a server sends it.
std::string textFrame(std::string_view payload)
{
    std::string frame(1, static_cast<char>(0x81));
    const std::uint64_t size = payload.size();
    if (size < 126) {
        frame.push_back(static_cast<char>(size));
    } else if (size < 65536) {
        frame.push_back(static_cast<char>(126));
        frame.push_back(static_cast<char>(size >> 8));
        frame.push_back(static_cast<char>(size & 0xFF));
    } else {
        frame.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<char>((size >> shift) & 0xFF));
        }
    }
    frame.append(payload);
    return frame;
}

// ---------------------------------------------------------------- the peer

struct PeerConfig {
    std::uint64_t rowsPerJob = 1'000'000;
    std::uint64_t rowsPerEvent = 10;
    std::uint64_t resultRows = 1'000'000;
    // Jobs whose live data stream into the connection at once, each from a
    // thread of its own and each with rowsPerJob rows.
    std::uint64_t streams = 1;
    // The jobs the job list names: finished CV jobs, then the connection's last job, finished.
    std::uint64_t listedJobs = 1;
    // Not 0: a job's rows events go one at a time this far apart, each with
    // its sending time (steady clock, nanoseconds) as its first value.
    std::uint64_t eventIntervalMicros = 0;
};

// Everything the peer sends that does not depend on a request, made once.
struct PeerTexts {
    // DISTINCT_ROWS_EVENTS frames of live-data rows back to back, written with
    // one system call per batch so that the peer outruns every client.
    std::string rowsBatch;
    std::vector<std::size_t> frameEnds;
    std::uint64_t eventsPerJob = 0;
    // The DC result: time, potential and current, column after column, as
    // little-endian doubles.
    std::string result;
    // The entries of the job list before the connection's last job, each followed by a comma.
    std::string listedBefore;
};

std::string jobInfo(std::string_view jobId, std::string_view type, std::string_view status,
                    std::string_view statusDetail)
{
    return std::string(R"({"job_id":")") + std::string(jobId) + R"(","status":")" + std::string(status) +
           R"(","status_detail":")" + std::string(statusDetail) +
           R"(","created":"2026-01-01T00:00:00Z","started":"2026-01-01T00:00:01Z","ended":"","type":)" +
           quoted(type) + R"(,"job_meta":{},"error":)" + std::string(NO_ERROR) + "}";
}

// A finished CV job as the job list names it: its job information with the
// parameters, stop conditions and options it was started with.
std::string listedCvJob(std::string_view jobId)
{
    std::string info = jobInfo(jobId, "cv", "FINISHED", "RUN_TO_COMPLETION");
    info.pop_back();
    return info + R"(,"parameters":{"start_value":0.0,"first_vertex":0.5,"second_vertex":-0.5,"end_value":0.0,)"
                  R"("scan_rate":0.1,"output_data_rate":100.0,"num_cycles":3.0,"autorange":true,)"
                  R"("current_range":0.0,"turn_limit_check":false,"upper_turn_boundary":0.0,)"
                  R"("lower_turn_boundary":0.0,"step_height":0.001,"ir_drop":0.0},"stop_conditions":[],)"
                  R"("options":{"bypass_queue":false,"discard_result_data":false}})";
}

// A potential sweep with a little noise, so that most values need all their digits.
double potentialAt(std::uint64_t row)
{
    const double position = std::fmod(static_cast<double>(row) * 1e-4, 2.0);
    return (position <= 1.0 ? -0.5 + position : 1.5 - position) + 1e-7 * std::sin(static_cast<double>(row));
}

PeerTexts makePeerTexts(const PeerConfig& config)
{
    PeerTexts texts;
    std::uint64_t row = 0;
    for (std::size_t event = 0; event < DISTINCT_ROWS_EVENTS; ++event) {
        std::string text = std::string(ROWS_EVENT_PREFIX) + R"(,"data":[)";
        for (std::uint64_t i = 0; i < config.rowsPerEvent; ++i, ++row) {
            const double potential = potentialAt(row);
            text += (i == 0 ? "[" : ",[") + numberText(static_cast<double>(row) * 1e-3) + "," +
                    numberText(potential) + "," + numberText(potential / 1000.0 + 1e-6) + "]";
        }
        text += "]}}";
        texts.rowsBatch += textFrame(text);
        texts.frameEnds.push_back(texts.rowsBatch.size());
    }
    texts.eventsPerJob = config.rowsPerEvent == 0 ? 0 : config.rowsPerJob / config.rowsPerEvent;

    const std::uint64_t rows = config.resultRows;
    std::vector<double> columns(3 * rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
        columns[r] = static_cast<double>(r) * 1e-3;
        columns[rows + r] = potentialAt(r);
        columns[2 * rows + r] = potentialAt(r) / 1000.0 + 1e-6;
    }
    texts.result.resize(columns.size() * sizeof(double));
    std::memcpy(texts.result.data(), columns.data(), texts.result.size());

    for (std::uint64_t n = 1; n < config.listedJobs; ++n) {
        char jobId[32];
        std::snprintf(jobId, sizeof jobId, "listed-%06llu", static_cast<unsigned long long>(n));
        texts.listedBefore += listedCvJob(jobId) + ",";
    }
    return texts;
}

std::atomic<std::uint64_t> jobCounter{0};

// One client: its requests are answered one after the other, on its own thread.
class PeerConnection {
public:
    PeerConnection(tcp::socket socket, const PeerTexts& texts, const PeerConfig& config)
        : ws(std::move(socket)), texts(texts), config(config)
    {
    }

    void run()
    {
        beast::error_code ec;
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.accept(ec);
        if (ec) {
            return;
        }
        ws.auto_fragment(false);
        ws.read_message_max(1 << 24);
        beast::flat_buffer buffer;
        for (;;) {
            ws.read(buffer, ec);
            if (ec) {
                return;
            }
            const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
            json::value request = json::parse(text, ec);
            buffer.consume(buffer.size());
            if (!ec && request.is_object()) {
                answer(request.get_object());
            }
        }
    }

private:
    void answer(const json::object& request)
    {
        const json::value* path = request.if_contains("do");
        const json::value* id = request.if_contains("request_id");
        // Messages without a request id (such as "/stop") get no answer.
        if (path == nullptr || !path->is_string() || id == nullptr) {
            return;
        }
        const std::string requestIdText = json::serialize(*id);
        const std::string_view doPath = path->get_string();
        if (doPath == "/status") {
            reply(requestIdText, R"("workstation_status":{"uptime":86400,"busy":false,)"
                                 R"("last_dc_calibration":"2026-01-01T00:00:00Z"})");
        } else if (doPath == "/settings/get") {
            reply(requestIdText, R"("settings":{"system_name":"bench peer","beep_enabled":true,)"
                                 R"("display_brightness":80,"line_frequency":50.0})");
        } else if (doPath == "/job/start") {
            startJob(request, requestIdText);
        } else if (doPath == "/JOB_RESULT/list") {
            listResults(requestIdText);
        } else if (doPath == "/job/list") {
            // The connection's last job, finished, after the others.
            send(R"({"type":"REPLY","request_id":)" + requestIdText + R"(,"status":"SUCCESS","jobs":[)" +
                 texts.listedBefore + jobInfo(lastJobId, lastJobType, "FINISHED", "RUN_TO_COMPLETION") + "]}");
        } else if (doPath == "/JOB_RESULT/download") {
            // The peer keeps one result, whatever the id asked for.
            reply(requestIdText, "");
            ws.binary(true);
            ws.write(asio::buffer(texts.result));
            ws.text(true);
        } else {
            const ErrorObject error(ErrorCodeEnum::ENDPOINT_NOT_FOUND, "endpoint not found: {0}",
                                    std::string(doPath));
            send(R"({"type":"REPLY","request_id":)" + requestIdText + R"(,"status":"FAILED","error":)" +
                 json::serialize(json::value_from(error)) + "}");
        }
    }

    void send(const std::string& text) { ws.write(asio::buffer(text)); }

    void reply(const std::string& requestIdText, std::string_view fields)
    {
        send(R"({"type":"REPLY","request_id":)" + requestIdText + R"(,"status":"SUCCESS")" +
             (fields.empty() ? "" : ",") + std::string(fields) + "}");
    }

    // Replies, then streams the job's live data at full speed and ends it.
    void startJob(const json::object& request, const std::string& requestIdText)
    {
        std::string type = "unknown";
        if (const auto* job = request.if_contains("job"); job != nullptr && job->is_object()) {
            if (const auto* jobType = job->get_object().if_contains("type"); jobType && jobType->is_string()) {
                type = jobType->get_string();
            }
        }
        char jobId[32];
        std::snprintf(jobId, sizeof jobId, "job-%06llu", static_cast<unsigned long long>(++jobCounter));
        lastJobId = jobId;
        lastJobType = type;

        reply(requestIdText, R"("job_info":)" + jobInfo(jobId, type, "PENDING", "NOT_FINISHED"));
        send(R"({"type":"EVENT","event":{"type":"LIVE_DATA_HEADER","header":)" + std::string(DC_HEADER) +
             R"(,"job_info":)" + jobInfo(jobId, type, "RUNNING", "NOT_FINISHED") + "}}");
        if (config.eventIntervalMicros != 0) {
            paceRows();
        } else {
            streamRows();
        }
        send(R"({"type":"EVENT","event":{"type":"LIVE_DATA_FINISHED","job_info":)" +
             jobInfo(jobId, type, "RUNNING", "NOT_FINISHED") + "}}");
        send(std::string(JOB_DONE_PREFIX) + R"(,"request_id":)" + requestIdText + R"(,"error":)" +
             std::string(NO_ERROR) + R"(,"job_info":)" + jobInfo(jobId, type, "FINISHED", "RUN_TO_COMPLETION") +
             "}");
    }

    // Whole frames written straight to the socket, between two messages of the
    // WebSocket stream, so that nothing of the stream's state is disturbed.
    // Several streams interleave batch by batch.
    void streamRows()
    {
        std::mutex socketMutex;
        const auto stream = [&] {
            const std::uint64_t batches = texts.eventsPerJob / DISTINCT_ROWS_EVENTS;
            const std::uint64_t rest = texts.eventsPerJob % DISTINCT_ROWS_EVENTS;
            for (std::uint64_t b = 0; b < batches; ++b) {
                const std::lock_guard lock(socketMutex);
                asio::write(ws.next_layer(), asio::buffer(texts.rowsBatch));
            }
            if (rest != 0) {
                const std::lock_guard lock(socketMutex);
                asio::write(ws.next_layer(), asio::buffer(texts.rowsBatch.data(), texts.frameEnds[rest - 1]));
            }
        };
        std::vector<std::jthread> others;
        for (std::uint64_t s = 1; s < config.streams; ++s) {
            others.emplace_back(stream);
        }
        stream();
    }

    // One rows event at a time, each stamped as it is written, so that the
    // client can tell how long it took to reach its handler.
    void paceRows()
    {
        const std::chrono::microseconds interval(config.eventIntervalMicros);
        auto next = std::chrono::steady_clock::now();
        for (std::uint64_t event = 0; event < texts.eventsPerJob; ++event) {
            next += interval;
            std::this_thread::sleep_until(next);
            const auto sent = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch());
            std::string text = std::string(ROWS_EVENT_PREFIX) + R"(,"data":[)";
            for (std::uint64_t i = 0; i < config.rowsPerEvent; ++i) {
                const double potential = potentialAt(event * config.rowsPerEvent + i);
                text += (i == 0 ? "[" + numberText(static_cast<double>(sent.count())) : ",[0") + "," +
                        numberText(potential) + "," + numberText(potential / 1000.0 + 1e-6) + "]";
            }
            text += "]}}";
            asio::write(ws.next_layer(), asio::buffer(textFrame(text)));
        }
    }

    // The result of the connection's last job, if it ran one.
    void listResults(const std::string& requestIdText)
    {
        if (lastJobId.empty()) {
            reply(requestIdText, R"("resources":[])");
            return;
        }
        reply(requestIdText,
              R"("resources":[{"resource_id":"result-)" + lastJobId +
                  R"(","type":"JOB_RESULT","sub_type":"DATASET_DC","created_by":"JOB","job_id":")" + lastJobId +
                  R"(","name":")" + lastJobId + R"(.result","created":"2026-01-01T00:00:02Z",)" +
                  R"("updated":"2026-01-01T00:00:02Z","size":)" + std::to_string(texts.result.size()) +
                  R"(,"header":{"job_info":)" + jobInfo(lastJobId, lastJobType, "FINISHED", "RUN_TO_COMPLETION") +
                  R"(,"job_data_header":)" + std::string(DC_HEADER) + "}}]");
    }

    WebSocket ws;
    const PeerTexts& texts;
    const PeerConfig& config;
    std::string lastJobId;
    std::string lastJobType;
};

int runPeer(const Bench::Arguments& arguments)
{
    const PeerConfig config{arguments.number("rows-per-job", 1'000'000), arguments.number("rows-per-event", 10),
                            arguments.number("result-rows", 1'000'000), arguments.number("streams", 1),
                            arguments.number("listed-jobs", 1), arguments.number("event-interval-us", 0)};
    const PeerTexts texts = makePeerTexts(config);

    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address(LOOPBACK), 0));
    std::cout << R"({"ready":true,"port":)" << acceptor.local_endpoint().port() << "}" << std::endl;
    // The process ends when its standard input closes, like the test workstation's.
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        std::_Exit(0);
    }).detach();
    for (;;) {
        tcp::socket socket(context);
        acceptor.accept(socket);
        std::thread([socket = std::move(socket), &texts, &config]() mutable {
            try {
                PeerConnection(std::move(socket), texts, config).run();
            } catch (const std::exception&) {
                // The client went away in the middle of an answer.
            }
        }).detach();
    }
}

// ---------------------------------------------------------- the bare client

using Rows = std::vector<std::vector<double>>;

class BareClient {
public:
    explicit BareClient(const std::string& port) : ws(context)
    {
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address(LOOPBACK),
                                              static_cast<unsigned short>(std::stoul(port))));
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(http::field::user_agent, "ostrel_bench_bare");
            request.set("O-Supported-Protocol-Version", "12");
        }));
        ws.handshake(std::string(LOOPBACK) + ":" + port, "/default");
        ws.read_message_max(0x7fffffff);
    }

    void send(std::string_view text) { ws.write(asio::buffer(text)); }

    // The next whole message; valid until the next call. The buffer holds at
    // least simdjson's padding after it.
    std::string_view receive()
    {
        buffer.consume(buffer.size());
        ws.read(buffer);
        buffer.prepare(simdjson::SIMDJSON_PADDING);
        return {static_cast<const char*>(buffer.data().data()), buffer.size()};
    }

    // Starts a job and receives its messages up to its JOB_DONE; returns the
    // number of live-data rows events among them, or with `parse` the number of
    // rows read from them.
    std::uint64_t runJob(std::uint64_t n, bool parse = false)
    {
        std::uint64_t counted = 0;
        runJobWith(n, [&](std::string_view message) { counted += parse ? parseRows(message) : 1; });
        return counted;
    }

    // Starts a job and receives its messages up to its JOB_DONE, each rows
    // event into onRows while it is valid.
    template <typename OnRows>
    void runJobWith(std::uint64_t n, OnRows onRows)
    {
        send(std::string(START_REQUEST_PREFIX) + requestId(n) + R"("})");
        for (;;) {
            const std::string_view message = receive();
            if (message.starts_with(ROWS_EVENT_PREFIX)) {
                onRows(message);
            } else if (message.starts_with(JOB_DONE_PREFIX)) {
                return;
            }
        }
    }

    // The rows of a rows event, every number read to a double.
    Rows readRows(std::string_view message)
    {
        simdjson::ondemand::document document =
            parser.iterate(message.data(), message.size(), message.size() + simdjson::SIMDJSON_PADDING);
        Rows rows;
        for (simdjson::ondemand::array row : document["event"]["data"].get_array()) {
            std::vector<double>& values = rows.emplace_back();
            for (const double value : row) {
                values.push_back(value);
            }
        }
        return rows;
    }

    // Reads every number of a rows event to a double; returns the rows.
    std::uint64_t parseRows(std::string_view message)
    {
        simdjson::ondemand::document document =
            parser.iterate(message.data(), message.size(), message.size() + simdjson::SIMDJSON_PADDING);
        std::uint64_t rows = 0;
        for (simdjson::ondemand::array row : document["event"]["data"].get_array()) {
            for (const double value : row) {
                checksum += value;
            }
            ++rows;
        }
        return rows;
    }

    // The sum of every number read, so that no read can be left out.
    double checksum = 0.0;

private:
    asio::io_context context;
    WebSocket ws;
    beast::flat_buffer buffer;
    simdjson::ondemand::parser parser;
};

int runBareRoundTrips(const Bench::Arguments& arguments)
{
    BareClient client(arguments.text("port", ""));
    const std::uint64_t warmUp = arguments.number("warm-up", 500);
    const std::uint64_t count = arguments.number("count", 10'000);
    std::vector<double> micros;
    micros.reserve(count);
    Bench::CpuTime cpu;
    for (std::uint64_t n = 0; n < warmUp + count; ++n) {
        const std::string request = R"({"do":"/status","request_id":")" + requestId(n) + R"("})";
        if (n == warmUp) {
            cpu = Bench::CpuTime();
        }
        const auto start = Bench::Clock::now();
        client.send(request);
        client.receive();
        if (n >= warmUp) {
            micros.push_back(Bench::secondsSince(start) * 1e6);
        }
    }
    Bench::printFigures({{"median_us", Bench::median(micros)},
                         {"p99_us", Bench::percentile(micros, 0.99)},
                         {"cpu_us_per_call", cpu.seconds() * 1e6 / static_cast<double>(count)},
                         {"count", count}});
    return 0;
}

int runBareRows(const Bench::Arguments& arguments)
{
    BareClient client(arguments.text("port", ""));
    const std::uint64_t jobs = arguments.number("jobs", 3);
    const std::uint64_t rowsPerEvent = arguments.number("rows-per-event", 10);
    const bool parse = arguments.number("parse", 0) != 0;
    std::vector<double> rates;
    std::uint64_t rows = 0;
    for (std::uint64_t n = 0; n < jobs; ++n) {
        const auto start = Bench::Clock::now();
        rows = parse ? client.runJob(n, true) : client.runJob(n) * rowsPerEvent;
        rates.push_back(static_cast<double>(rows) / Bench::secondsSince(start));
    }
    Bench::printFigures({{"rows_per_s", Bench::median(rates)}, {"rows", rows}, {"checksum", client.checksum}});
    return 0;
}

// The peer stamps each event's first value with its sending time on the
// steady clock. The reading thread reads each rows event's numbers and takes
// its latency itself, or with --handoff 1 posts the rows to a handler thread
// of its own, which takes it: what a plain program pays to keep its handlers
// off the thread that reads the socket.
int runBareLatency(const Bench::Arguments& arguments)
{
    BareClient client(arguments.text("port", ""));
    // The handler's only: the reading thread's, or with --handoff the handler thread's.
    std::vector<double> micros;
    const auto handle = [&micros](const Rows& rows) {
        const auto now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Bench::Clock::now().time_since_epoch());
        micros.push_back((static_cast<double>(now.count()) - rows.at(0).at(0)) / 1e3);
    };
    std::optional<Bench::HandlerThread<Rows>> handlerThread;
    if (arguments.number("handoff", 0) != 0) {
        handlerThread.emplace(handle);
    }
    const Bench::CpuTime cpu;
    client.runJobWith(0, [&](std::string_view message) {
        Rows rows = client.readRows(message);
        if (handlerThread) {
            handlerThread->post(std::move(rows));
        } else {
            handle(rows);
        }
    });
    if (handlerThread) {
        handlerThread->stop();
    }
    const double cpuSeconds = cpu.seconds();
    Bench::printLatencyFigures(micros, cpuSeconds);
    return 0;
}

int runBareDownload(const Bench::Arguments& arguments)
{
    BareClient client(arguments.text("port", ""));
    client.runJob(0);
    const Bench::PeakGrowth growth;
    const auto start = Bench::Clock::now();
    client.send(R"({"do":"/JOB_RESULT/list","request_id":")" + requestId(1) + R"("})");
    client.receive();
    client.send(R"({"do":"/JOB_RESULT/download","resource_id":"result-job-000000","request_id":")" +
                requestId(2) + R"("})");
    client.receive();
    const std::size_t bytes = client.receive().size();
    const double seconds = Bench::secondsSince(start);
    Bench::printFigures({{"bytes", bytes},
                         {"mb_per_s", static_cast<double>(bytes) / 1e6 / seconds},
                         {"peak_bytes", growth.bytes()}});
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        const Bench::Arguments arguments(argc, argv, 2);
        if (mode == "peer") {
            return runPeer(arguments);
        }
        if (mode == "bare-rtt") {
            return runBareRoundTrips(arguments);
        }
        if (mode == "bare-rows") {
            return runBareRows(arguments);
        }
        if (mode == "bare-download") {
            return runBareDownload(arguments);
        }
        if (mode == "bare-latency") {
            return runBareLatency(arguments);
        }
    } catch (const std::exception& e) {
        std::cerr << mode << ": " << e.what() << std::endl;
        return 1;
    }
    std::cerr << "usage: ostrel_bench_wire peer|bare-rtt|bare-rows|bare-download|bare-latency [--name value ...]\n";
    return 2;
}
