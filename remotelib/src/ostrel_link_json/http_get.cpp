// The plain HTTP request of the identity query; the only HTTP client use of Beast.
#include "http_get.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/systemtext.hpp"
#include "json_common/protocol/utf8text.hpp"
#include "ostrel_link_json/call_interruption.hpp"
#include "ostrel_link_json/connection_race.hpp"
#include "ostrel_link_json/name_resolution.hpp"
#include "ostrel_link_json/socket_descriptors.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

[[maybe_unused]] const bool beastMadeAtLoad = [] {
    makeBeastHttpStatics();
    return true;
}();

using HttpResult = std::expected<std::string, ErrorObject>;
using Clock = std::chrono::steady_clock;

// The text of a failed step as an error parameter. System texts follow the
// locale, in its encoding; every parameter must read as text.
std::string errorText(const boost::system::error_code& error)
{
    return localeText(error.message());
}

// The most the read buffer holds: the HTTP library's header limit. A header, a
// chunk's size line or the trailer must be in it whole; body bytes leave it as
// they arrive. So a line that never ends costs no more than a header.
constexpr std::size_t READ_BUFFER_LIMIT = 8 * 1024;

// The text of a step that the time-out ended: what the caller set, not what
// the cancelled operation says; a negative time-out ends the request at once.
std::string timedOutText(std::int64_t timeoutMs)
{
    return "timed out after " + std::to_string(std::max<std::int64_t>(timeoutMs, 0)) + " ms";
}

// What the watchdog and the request share on the request's thread.
struct RequestEnd {
    std::int64_t timeoutMs;
    // Set by the watchdog as it fires.
    bool timedOut = false;
    // Set as the request stores its result.
    bool stored = false;

    // The text of a failed step: the time-out's when it ended the step.
    std::string stepText(const boost::system::error_code& error) const
    {
        return timedOut ? timedOutText(timeoutMs) : errorText(error);
    }
};

// A step that ends after the watchdog fired counts as aborted, however it
// ended: one on the closed socket may fail otherwise; nothing goes on past the
// time-out.
asio::awaitable<boost::system::error_code> abortedIfCancelled(boost::system::error_code error)
{
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        error = asio::error::operation_aborted;
    }
    co_return error;
}

// The final answer, after the interim (1xx) answers that come before it, which
// a client skips (RFC 9110, 15.2). Those count against the header limit
// together, so that no run of them holds the query.
asio::awaitable<boost::system::error_code> readFinalResponse(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                           http::response<http::string_body>& response)
{
    std::size_t interimBytes = 0;
    for (;;) {
        http::response_parser<http::string_body> parser;
        auto [headerError, headerBytes] =
            co_await http::async_read_header(stream, buffer, parser, as_tuple(use_awaitable));
        if (headerError) {
            co_return headerError;
        }
        const unsigned status = parser.get().result_int();
        // 101 answers a request for another protocol, which this one is not.
        if (status / 100 != 1 || status == 101) {
            auto [readError, read] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
            response = parser.release();
            co_return readError;
        }
        interimBytes += headerBytes;
        if (interimBytes > READ_BUFFER_LIMIT) {
            co_return http::error::header_limit;
        }
    }
}

asio::awaitable<void> httpGetCoroutine(std::string target, std::string host, NameResolution::Results endpoints,
                                       std::promise<HttpResult>& result, asio::steady_timer& watchdog,
                                       beast::tcp_stream& stream, RequestEnd& end)
{
    // Failures are reported as results, also after a cancellation.
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto finish = [&](HttpResult value) {
        end.stored = true;
        result.set_value(std::move(value));
        watchdog.cancel();
    };

    auto [connectError, endpoint] =
        co_await asyncConnectFirst(stream.socket(), std::move(endpoints), ConnectionRace::ATTEMPT_DELAY,
                                   as_tuple(use_awaitable));
    connectError = co_await abortedIfCancelled(connectError);
    if (connectError) {
        endConnection(stream.socket());
        stream.close();
        // "failed to connect" has no room for why: a time-out says it is one.
        finish(std::unexpected(end.timedOut ? ErrorFactory::makeError<ErrorCodeEnum::OPERATION_TIMED_OUT>()
                                            : ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_FAILED>()));
        co_return;
    }

    // Headers go out in the order they are set: Connection, Host, User-Agent.
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.keep_alive(false);
    request.set(http::field::host, httpHostField(host, endpoint.port()));
    request.set(http::field::user_agent, "ostrel_link_lib");
    auto [writeError, written] = co_await http::async_write(stream, request, as_tuple(use_awaitable));
    writeError = co_await abortedIfCancelled(writeError);
    if (writeError) {
        finish(
            std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::FAILED_TO_WRITE_TO_SOCKET>(end.stepText(writeError))));
        co_return;
    }

    beast::flat_buffer buffer(READ_BUFFER_LIMIT);
    http::response<http::string_body> response;
    auto readError = co_await readFinalResponse(stream, buffer, response);
    readError = co_await abortedIfCancelled(readError);
    if (readError) {
        finish(
            std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::FAILED_TO_READ_FROM_SOCKET>(end.stepText(readError))));
        co_return;
    }

    if (response.result_int() != 200) {
        const auto reason = response.reason().empty() ? http::obsolete_reason(response.result()) : response.reason();
        finish(std::unexpected(httpStatusError(response.result_int(), std::string_view(reason.data(), reason.size()))));
        co_return;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    finish(std::move(response.body()));
}

asio::awaitable<void> watchdogCoroutine(asio::steady_timer& watchdog, Clock::time_point deadline,
                                        asio::cancellation_signal& cancellation, beast::tcp_stream& stream,
                                        RequestEnd& end)
{
    watchdog.expires_at(deadline);
    const auto [error] = co_await watchdog.async_wait(as_tuple(use_awaitable));
    if (!error) {
        end.timedOut = true;
        // The signal reaches only an operation in progress; between two reads
        // of the response none is, so the socket closes too, and every
        // operation on it fails from then on.
        cancellation.emit(asio::cancellation_type::all);
        endConnection(stream.socket());
        stream.close();
    }
}

// When a time-out of `timeoutMs` from now ends: the latest time point for 0
// (no limit) and for one beyond what the clock holds, now for a negative one.
Clock::time_point deadlineAfter(std::int64_t timeoutMs)
{
    const auto now = Clock::now();
    if (timeoutMs == 0 ||
        timeoutMs >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count()) {
        return Clock::time_point::max();
    }
    return now + std::chrono::milliseconds(std::max<std::int64_t>(timeoutMs, 0));
}

} // namespace

HttpResult runHttpGet(std::string_view target, std::string_view host, std::string_view port, std::int64_t timeoutMs,
                      std::stop_token cancelled)
{
    // The resolver takes host and port only up to a NUL: it would look up
    // another name than the one the Host header carries.
    if (host.find('\0') != std::string_view::npos) {
        return std::unexpected(
            ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_DNS_ERROR>("the host name holds a NUL character"));
    }
    if (port.find('\0') != std::string_view::npos) {
        return std::unexpected(
            ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_DNS_ERROR>("the port holds a NUL character"));
    }
    const Clock::time_point deadline = deadlineAfter(timeoutMs);
    // The resolver cannot be cancelled: one that outlasts the time-out, or
    // that the caller stops waiting for, is left to end on its own thread.
    const auto resolution = NameResolution::start(std::string(host), std::string(port));
    NameResolution::Wait resolved;
    {
        const std::stop_callback stopWaiting(cancelled, [&resolution]() noexcept { resolution->stopWaiting(); });
        resolved = resolution->awaitUntil(deadline);
    }
    if (resolved == NameResolution::Wait::INTERRUPTED || cancelled.stop_requested()) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>());
    }
    if (resolved == NameResolution::Wait::TIMED_OUT) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_DNS_ERROR>(timedOutText(timeoutMs)));
    }
    if (const auto resolveError = resolution->error()) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_DNS_ERROR>(errorText(resolveError)));
    }

    std::promise<HttpResult> result;
    auto future = result.get_future();
    asio::cancellation_signal cancellation;
    asio::io_context ioContext(1);
    asio::steady_timer watchdog(ioContext);
    beast::tcp_stream stream(ioContext);
    RequestEnd end{timeoutMs};
    // A stop ends the loop wherever the request is; stop() needs no memory and
    // may come from any thread. The loop's handlers left go with it.
    const std::stop_callback stopRequest(cancelled, [&ioContext]() noexcept { ioContext.stop(); });
    std::thread worker;
    try {
        worker = std::thread([&] {
            if (deadline != Clock::time_point::max()) {
                asio::co_spawn(ioContext, watchdogCoroutine(watchdog, deadline, cancellation, stream, end),
                               asio::detached);
            }
            asio::co_spawn(ioContext,
                           httpGetCoroutine(std::string(target), std::string(host), resolution->results(), result,
                                            watchdog, stream, end),
                           asio::bind_cancellation_slot(cancellation.slot(), [&](std::exception_ptr failure) {
                               // Only before a result was stored (memory exhaustion); the caller must not
                               // wait for ever.
                               if (failure) {
                                   end.stored = true;
                                   watchdog.cancel();
                                   result.set_exception(failure);
                               }
                           }));
            ioContext.run();
            // Stopped before the request had its result.
            if (!end.stored) {
                result.set_value(std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>()));
            }
        });
    } catch (const std::system_error&) {
        // No thread for the request: it cannot connect.
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_FAILED>());
    }
    // Interrupted, the request ends as at its time-out.
    const bool interrupted = CallInterruption::awaitFuture(future, [&] {
        asio::post(ioContext, [&] {
            watchdog.cancel();
            cancellation.emit(asio::cancellation_type::all);
            endConnection(stream.socket());
            stream.close();
        });
    });
    worker.join();
    // Whatever ended the request, its connection ends for the workstation too.
    endConnection(stream.socket());
    if (interrupted) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>());
    }
    return future.get();
}

void makeBeastHttpStatics()
{
    static_cast<void>(http::string_to_field("Host"));
    // The request writer's buffers of chunked bodies, made by every request written.
    static_cast<void>(http::chunk_crlf().begin());
    static_cast<void>(http::detail::chunk_last());
    static_cast<void>(beast::make_error_code(beast::error::timeout));
    static_cast<void>(beast::make_error_condition(beast::condition::timeout));
    static_cast<void>(http::make_error_code(http::error::end_of_stream));
}

std::string uriHost(std::string_view host)
{
    boost::system::error_code notIpv6;
    asio::ip::make_address_v6(host, notIpv6);
    if (notIpv6) {
        return std::string(host);
    }
    // A zone's "%" is written "%25" (RFC 6874, 2).
    std::string address(host);
    if (const auto zone = address.find('%'); zone != std::string::npos) {
        address.insert(zone + 1, "25");
    }
    return "[" + address + "]";
}

std::string httpHostField(std::string_view host, std::uint16_t port)
{
    std::string field = uriHost(host);
    if (port != 80) {
        field += ":" + std::to_string(port);
    }
    return field;
}

ErrorObject httpStatusError(std::int64_t statusCode, std::string_view reason)
{
    // The workstation's own words, which nothing has checked to be UTF-8.
    return ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_HTTP_ERROR>(statusCode, validUtf8Text(reason));
}
