#include "link_ll_session_impl.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <random>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "json_common/protocol/utf8text.hpp"
#include "ostrel_link_json/call_interruption.hpp"
#include "ostrel_link_json/connection_race.hpp"
#include "ostrel_link_json/http_get.hpp"
#include "ostrel_link_json/thread_ending.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::as_tuple;
// Completes an operation in a transport's coroutine.
constexpr asio::use_awaitable_t<LinkLlExecutor> use_awaitable;
using Status = OstrelLinkServiceStatusEnum;
using ConnectionStatus = OstrelLinkConnectionStatusEnum;

namespace {

// What Beast makes on the first use of a WebSocket connection, made as the
// library is loaded instead: made on the transport thread as another thread
// forks, it would be left half made in the child, whose own first connection
// would then wait for it for good. The seed of the masks is made from the
// system's random device, as Beast makes it by itself.
[[maybe_unused]] const bool beastMadeAtLoad = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    websocket::seed_prng(seed);
    // The upgrade is an HTTP request.
    makeBeastHttpStatics();
    static_cast<void>(websocket::make_error_code(websocket::error::closed));
    static_cast<void>(websocket::make_error_condition(websocket::condition::handshake_failed));
    return true;
}();

bool hasFlag(int flags, OstrelLinkConnectionFlags flag)
{
    return (flags & static_cast<int>(flag)) != 0;
}

// A throwing callback costs its one message, not the connection.
void deliver(const AbstractLinkLlSession::MessageCallback& callback, std::string&& message)
{
    if (!callback) {
        return;
    }
    try {
        callback(std::move(message));
    } catch (const std::exception& e) {
        std::cerr << "dropped an incoming message, its callback failed: " << e.what() << std::endl;
    } catch (...) {
        if (isThreadBeingEnded()) {
            throw;
        }
        std::cerr << "dropped an incoming message, its callback failed" << std::endl;
    }
}

// Whether a field of the upgrade's answer names anything: a value holding more
// than list separators and blanks (a malformed value counts, too).
bool namesAny(const websocket::response_type& response, beast::http::field field)
{
    const auto [first, last] = response.equal_range(field);
    return std::any_of(first, last, [](const auto& line) {
        return line.value().find_first_not_of(" \t,") != std::string_view::npos;
    });
}

websocket::stream_base::timeout websocketTimeout(websocket::stream_base::duration handshakeTimeout)
{
    return {handshakeTimeout, websocket::stream_base::none(), false};
}

// What the kernel's TCP tells the keep-alive, where it tells: the segments
// sent that the peer has not acknowledged, and how long ago the peer last sent
// anything.
struct TcpLineState {
    std::optional<std::uint32_t> inFlight;
    std::optional<std::chrono::steady_clock::duration> sinceHeard;
};

template <class Socket>
TcpLineState tcpLineState(Socket& socket) noexcept
{
    const auto info = socket.is_open() ? kernelTcpInfo(socket.native_handle()) : std::nullopt;
    if (!info) {
        return {};
    }
    // Segments behind a window the peer has closed are its to take (a peer
    // short of memory drops them and answers each try with a closed window),
    // not the line's to carry. A kernel that does not tell the window is taken
    // at its count.
    const bool windowClosed = info->tellsWindow && info->peersWindow == 0;
    return {windowClosed ? 0 : info->base.tcpi_unacked,
            std::chrono::milliseconds(std::min(info->base.tcpi_last_data_recv, info->base.tcpi_last_ack_recv))};
}

} // namespace

template <class Stream>
LinkLlSession<Stream>::LinkLlSession(std::string_view hostname, std::string_view port, int flags,
                                     std::string_view httpUser, std::string_view httpPassword)
    : AbstractLinkLlSession(hostname, port, flags, httpUser, httpPassword)
{
    if constexpr (isTls) {
        sslImpl = std::make_unique<LinkLlSslImpl>(&this->flags);
    }
}

template <class Stream>
LinkLlSession<Stream>::~LinkLlSession()
{
    stop();
}

template <class Stream>
std::future<Status> LinkLlSession<Stream>::start()
{
    std::promise<Status> statusPromise;
    auto statusFuture = statusPromise.get_future();
    if (ioThread.joinable()) {
        statusPromise.set_value(Status::SERVICE_ALREADY_STARTED);
        return statusFuture;
    }
    try {
        ioContext = std::make_unique<asio::io_context>(1);
        keepAliveTimer = std::make_unique<Timer>(*ioContext);
        stopDeadline = std::make_unique<Timer>(*ioContext);
        closeWatch = std::make_unique<Timer>(*ioContext);
        runCancellation = std::make_unique<asio::cancellation_signal>();
        pingCancellation = std::make_unique<asio::cancellation_signal>();
        sendChannel = std::make_unique<SendChannel>(*ioContext, sendQueueCapacity);
        {
            // What a run before queued and took back is gone with its queue.
            const std::lock_guard lock(queueMutex);
            lastTicketTaken = lastTicketQueued;
            withdrawnTickets.clear();
        }
        std::promise<void> ended;
        ioThreadEnded = ended.get_future();
        ioThread = std::thread([this, statusPromise = std::move(statusPromise), ended = std::move(ended)]() mutable {
            ioThreadMain(std::move(statusPromise), this);
            ended.set_value();
        });
    } catch (...) {
        // A run that could not be made (for want of memory or of a thread)
        // leaves nothing of it: its objects go before their event loop.
        releaseRunObjects();
        throw;
    }
    return statusFuture;
}

template <class Stream>
Status LinkLlSession<Stream>::connect()
{
    return start().get();
}

template <class Stream>
void LinkLlSession<Stream>::ioThreadMain(std::promise<Status> statusPromise, LinkLlSession* session)
{
    // An attempt that ended with an exception has that as its outcome, unless it had one already.
    const auto ended = [&statusPromise](std::exception_ptr failure) {
        if (failure) {
            try {
                statusPromise.set_exception(failure);
            } catch (const std::future_error&) {
            }
        }
    };
    asio::co_spawn(*session->ioContext, session->connectAndRun(statusPromise), ended);
    session->ioContext->run();
}

template <class Stream>
LinkLlAwaitable<void> LinkLlSession<Stream>::connectAndRun(std::promise<Status>& statusPromise)
{
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;

    // The resolver and OpenSSL take a name only up to a NUL: it would reach, or
    // be verified as, another host than the one named.
    if (hostname.find('\0') != std::string::npos || port.find('\0') != std::string::npos) {
        statusPromise.set_value(Status::SERVICE_RESOLVE_FAILED);
        co_return;
    }
    std::string serverName;
    if constexpr (isTls) {
        // Sent as the server-name indication as it is: a name that is none
        // would carry what it holds (CR, LF, a NUL) to the peer.
        serverName = sslImpl->certificateHostname(hostname);
        if (const auto fault = certificateHostnameFault(serverName)) {
            // Written first, so that whoever has the outcome can read why.
            std::cerr << "SSL: the certificate host name '" << visibleText(serverName)
                      << "' is neither a DNS host name nor an IP address: " << *fault << std::endl;
            statusPromise.set_value(Status::SERVICE_TLS_SETUP_FAILED);
            co_return;
        }
    }

    auto endpoints = co_await resolveWithinTimeout();
    if (!endpoints) {
        statusPromise.set_value(Status::SERVICE_RESOLVE_FAILED);
        co_return;
    }

    createWebsocket();
    auto& tcpStream = beast::get_lowest_layer(*websocket);
    tcpStream.expires_never();
    Timer connectTimer = stepTimer();
    auto [connectOrder, connectError, endpoint, connectTimerError] =
        co_await make_parallel_group(asyncConnectFirst(tcpStream.socket(), std::move(*endpoints),
                                                       ConnectionRace::ATTEMPT_DELAY, asio::deferred),
                                     connectTimer.async_wait(asio::deferred))
            .async_wait(wait_for_one(), use_awaitable);
    // The race ends its attempts itself, lost or called off by the time-out; a
    // connection it made as the time-out fell due is ended here.
    if (connectOrder[0] != 0 || connectError) {
        endConnection(tcpStream.socket());
        statusPromise.set_value(Status::SERVICE_CONNECT_FAILED);
        co_return;
    }

    if constexpr (isTls) {
        sslImpl->resetVerificationState();
        boost::system::error_code notAnAddress;
        asio::ip::make_address(serverName, notAnAddress);
        if (notAnAddress &&
            SSL_set_tlsext_host_name(websocket->next_layer().native_handle(), serverName.c_str()) != 1) {
            statusPromise.set_value(Status::SERVICE_TLS_SETUP_FAILED);
            co_return;
        }
    }

    const std::string host = uriHost(hostname) + ":" + std::to_string(endpoint.port());
    websocket->set_option(websocket::stream_base::decorator(
        [this](websocket::request_type& request) { decorateRequest(request); }));

    if (const auto handshakeError = co_await tlsHandshake()) {
        statusPromise.set_value(Status::SERVICE_TLS_HANDSHAKE_FAILED);
        std::cerr << "SSL/TLS handshake failed: " << handshakeError.message() << std::endl;
        co_return;
    }

    tcpStream.expires_never();
    websocket->set_option(websocketTimeout(timings.upgradeTimeout));
    websocket::response_type response;
    boost::system::error_code upgradeError;
    try {
        std::tie(upgradeError) = co_await websocket->async_handshake(response, host, target, as_tuple(use_awaitable));
    } catch (const std::exception&) {
        // The request could not be built (the Authorization field longer than
        // a field may be): nothing of it was sent.
        statusPromise.set_value(Status::SERVICE_UPGRADE_FAILED);
        co_return;
    }
    // No extension and no subprotocol is offered, so an answer that chooses one
    // fails the connection (RFC 6455, 4.1); the stream would take its choice.
    if (upgradeError || namesAny(response, beast::http::field::sec_websocket_extensions) ||
        namesAny(response, beast::http::field::sec_websocket_protocol)) {
        switch (response.result_int()) {
        case 401: statusPromise.set_value(Status::SERVICE_UNAUTHORIZED); break;
        case 409: statusPromise.set_value(Status::SERVICE_PROTOCOL_MISMATCH); break;
        default: statusPromise.set_value(Status::SERVICE_UPGRADE_FAILED); break;
        }
        co_await websocket->async_close(websocket::close_code::protocol_error, as_tuple(use_awaitable));
        co_return;
    }

    websocket->set_option(websocketTimeout(timings.closeTimeout));
    websocket->read_message_max(0x7fffffff);
    peerClosed = false;
    websocket->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        ++heardFromPeer;
        // Read inside a read that goes on: a ping or pong is no message on its way.
        noteBytesRead(false, false);
        if (kind == websocket::frame_type::pong) {
            lineMeter.pongRead(payload);
        }
        if (kind == websocket::frame_type::close) {
            peerCloseFrameRead();
        }
    });
    pingOut = false;
    keepAlivePingWanted = false;
    keepAlive.emplace(ticksBeforePing * timings.keepAliveTick, ticksPerPing * timings.keepAliveTick,
                      timings.closeTimeout, ticksPerPing * timings.keepAliveTick + timings.closeTimeout,
                      timings.slowestLine);
    keepAlive->start(keepAliveView());
    lineMeter.attach(tcpStream.socket().native_handle(), tcpStream.rate_policy().bytesWritten,
                     tcpStream.rate_policy().bytesRead, timings.slowestLine);
    asio::co_spawn(*ioContext, run(), asio::bind_cancellation_slot(runCancellation->slot(), asio::detached));
    // Stored and reported before the outcome is delivered, so that a caller that
    // has just connected never reads DISCONNECTED, and the report comes while
    // the caller still waits for the outcome, as the messages of a wait do.
    setConnected(ConnectionStatus::CONNECTED);
    statusPromise.set_value(Status::SERVICE_RUNNING);
}

template <class Stream>
LinkLlAwaitable<std::optional<NameResolution::Results>> LinkLlSession<Stream>::resolveWithinTimeout()
{
    // The resolver cannot be cancelled: it runs on a thread of its own, which
    // ends the wait by cancelling the timer; one that outlasts the time-out is
    // left to end on its own.
    Timer resolveTimer = stepTimer();
    resolution = NameResolution::start(hostname, port);
    // Touched on the I/O thread only: by the wake-up, and by the wait's end.
    const auto waiting = std::make_shared<Timer*>(&resolveTimer);
    resolution->notifyOnEnd([executor = ioContext->get_executor(), waiting] {
        asio::post(executor, [waiting] {
            if (*waiting != nullptr) {
                (*waiting)->cancel();
            }
        });
    });
    co_await resolveTimer.async_wait(as_tuple(use_awaitable));
    *waiting = nullptr;
    const auto ended = std::exchange(resolution, nullptr);
    ended->detach();
    if (!ended->hasEnded() || ended->error()) {
        co_return std::nullopt;
    }
    co_return ended->results();
}

template <class Stream>
typename LinkLlSession<Stream>::Timer LinkLlSession<Stream>::stepTimer()
{
    Timer timer(*ioContext);
    if (timeout == noTimeLimit) {
        timer.expires_at(Timer::time_point::max());
    } else {
        timer.expires_after(timeout);
    }
    return timer;
}

template <class Stream>
void LinkLlSession<Stream>::createWebsocket()
{
    if constexpr (isTls) {
        websocket = std::make_unique<Websocket>(*ioContext, sslImpl->context());
        auto& tlsStream = websocket->next_layer();
        if (hasFlag(flags, OstrelLinkConnectionFlags::SKIP_SSL_CERT_VALIDATION)) {
            tlsStream.set_verify_mode(asio::ssl::verify_none);
        } else {
            tlsStream.set_verify_mode(asio::ssl::verify_peer);
            tlsStream.set_verify_callback([this](bool preverified, asio::ssl::verify_context& verifyContext) {
                return sslImpl->verifyPeerCertificate(preverified, verifyContext, hostname);
            });
        }
    } else {
        websocket = std::make_unique<Websocket>(*ioContext);
    }
}

template <class Stream>
void LinkLlSession<Stream>::decorateRequest(websocket::request_type& request) const
{
    request.set(beast::http::field::user_agent, "ostrel_link_lib");
    if (!hasFlag(flags, OstrelLinkConnectionFlags::IGNORE_PROTOCOL_MISMATCH)) {
        request.insert("O-Supported-Protocol-Version", "12");
    }
    if (!authorization.empty()) {
        request.set(beast::http::field::authorization, authorization);
    }
}

template <class Stream>
LinkLlAwaitable<boost::system::error_code> LinkLlSession<Stream>::tlsHandshake()
{
    if constexpr (isTls) {
        // Bounded like the upgrade, so that a peer that never answers cannot
        // hold the attempt. At the bound the connection ends for the peer too,
        // which the TCP stream's own expiry, closing the socket alone, would
        // not do where a forked child holds a copy of it.
        struct Deadline {
            bool handshakeEnded = false;
            bool passed = false;
        };
        const auto deadline = std::make_shared<Deadline>();
        Timer timer(*ioContext, timings.upgradeTimeout);
        timer.async_wait([this, deadline](const boost::system::error_code& error) {
            if (!error && !deadline->handshakeEnded) {
                deadline->passed = true;
                closeSocket();
            }
        });
        auto [error] =
            co_await websocket->next_layer().async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
        deadline->handshakeEnded = true;
        timer.cancel();
        co_return deadline->passed ? boost::system::error_code(beast::error::timeout) : error;
    } else {
        co_return boost::system::error_code{};
    }
}

template <class Stream>
void LinkLlSession<Stream>::setConnected(ConnectionStatus status)
{
    connectionStatus = status;
    if (connectionStatusCallback) {
        connectionStatusCallback(status);
    }
}

template <class Stream>
LinkLlAwaitable<void> LinkLlSession<Stream>::run()
{
    using namespace asio::experimental::awaitable_operators;
    // Each loop ends on the errors that the run's cancellation (abandonRun) gives
    // its operations, not by an exception at its next wait (throw_if_cancelled).
    try {
        co_await (pingLoop() && readLoop() && writeLoop());
    } catch (const std::exception& e) {
        // The other loops are cancelled then; the run is over all the same.
        std::cerr << "connection loop failed: " << e.what() << std::endl;
    }
    pingCancellation->emit(asio::cancellation_type::terminal);
    stopDeadline->cancel();
    closeWatch->cancel();
    lineMeter.detach();
    // The stream's own close timer outlives a close that the end of the reader
    // cut short; switched off, so that the event loop ends now and not when it fires.
    websocket->set_option(websocketTimeout(websocket::stream_base::none()));
    setConnected(ConnectionStatus::DISCONNECTED);
}

template <class Stream>
LinkLlAwaitable<void> LinkLlSession<Stream>::pingLoop()
{
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        // Sooner where the keep-alive awaits a line that holds what was sent, up to its bound.
        keepAliveTimer->expires_at(
            std::min(std::chrono::steady_clock::now() + timings.keepAliveTick, keepAlive->lookBy()));
        auto [waitError] = co_await keepAliveTimer->async_wait(as_tuple(use_awaitable));
        // A closed queue: the run is ending (by stop, or as the reader ended)
        // and its closing is under way.
        if (waitError || !sendChannel->is_open()) {
            co_return;
        }
        // The closing that the reader began on the peer's close frame has not
        // ended within a tick: the reader's close frame waits for a peer that
        // reads nothing, or behind a write. A frame the reader refused leaves
        // its close frame waiting there unseen, with the peer heard from no more.
        if (peerClosed || !websocket->is_open()) {
            abandonRun();
            co_return;
        }
        switch (keepAlive->wake(keepAliveView())) {
        case KeepAlive::Action::lost: abandonRun(); co_return;
        case KeepAlive::Action::ping: keepAlivePingWanted = true; break;
        case KeepAlive::Action::none: break;
        }
        // What was written since the last ping is followed by one, so that
        // the workstation tells what it has read.
        if (lineMeter.pingToFollowMessages()) {
            lineMeter.wantPing();
        }
        sendWantedPing();
    }
}

template <class Stream>
KeepAliveView LinkLlSession<Stream>::keepAliveView()
{
    auto& tcpStream = beast::get_lowest_layer(*websocket);
    const TcpLineState line = tcpLineState(tcpStream.socket());
    return {std::chrono::steady_clock::now(), heardFromPeer, tcpStream.rate_policy().bytesWritten,
            bytesUnacknowledged(tcpStream.socket()), bytesUnread(tcpStream.socket()), line.inFlight,
            line.sinceHeard};
}

template <class Stream>
void LinkLlSession<Stream>::sendWantedPing()
{
    if (pingOut || !websocket->is_open() || (!keepAlivePingWanted && !lineMeter.pingIsWanted())) {
        return;
    }
    const bool forKeepAlive = std::exchange(keepAlivePingWanted, false);
    const auto& counts = beast::get_lowest_layer(*websocket).rate_policy();
    const std::uint64_t written = counts.bytesWritten;
    const std::uint64_t unproven = written - std::min(written, lineMeter.provenBytes());
    const websocket::ping_data payload(lineMeter.pingAsked(written, forKeepAlive));
    pingOut = true;
    websocket->async_ping(
        payload, asio::bind_cancellation_slot(pingCancellation->slot(), [this, forKeepAlive, unproven,
                                                                         &counts](const boost::system::error_code& error) {
            pingOut = false;
            if (error) {
                if (forKeepAlive) {
                    keepAlive->pingFailed();
                }
                sendChannel->close();
                keepAliveTimer->cancel();
                return;
            }
            lineMeter.pingWritten(counts.bytesWritten);
            if (forKeepAlive) {
                keepAlive->pingWritten(counts.bytesWritten, unproven);
            }
            sendWantedPing();
        }));
}

template <class Stream>
void LinkLlSession<Stream>::peerCloseFrameRead()
{
    peerClosed = true;
    // A stream that is no longer open has begun its own close frame; once that
    // is out too, the closing handshake is over. The read may have taken the
    // peer's frame from bytes it already held, after a pause of its own that
    // holds the stream's read side: a close whose frame went out during that
    // pause then waits for the read side, and this read for the write side,
    // which that close holds. Neither would end before the close time-out.
    if (!websocket->is_open() && !beast::get_lowest_layer(*websocket).writeOut()) {
        asio::post(*ioContext, [this] { abandonRun(); });
    }
}

template <class Stream>
void LinkLlSession<Stream>::watchClose()
{
    // The read may also take from bytes it already held, after that pause, a
    // frame on which it fails the connection (a close frame it refuses, one the
    // protocol does not allow after a ping), with no control callback: it then
    // waits for the write side, which the close holds as it waits for the read
    // side. Nothing is on the socket then, and nothing but the close time-out
    // would move; the other steps of a close without the socket are posted
    // handlers, run long before the next look.
    closeWatch->expires_after(closeWatchPeriod);
    closeWatch->async_wait([this](const boost::system::error_code& error) {
        // A look that was due as the run ended arms no other.
        if (error || connectionStatus == ConnectionStatus::DISCONNECTED) {
            return;
        }
        const auto& tcpStream = beast::get_lowest_layer(*websocket);
        const bool still = !websocket->is_open() && !tcpStream.readOut() && !tcpStream.writeOut();
        const std::uint64_t begun = tcpStream.readsBegun + tcpStream.writesBegun;
        if (still && socketStillAtWatch && begun == begunAtWatch) {
            abandonRun();
            return;
        }
        socketStillAtWatch = still;
        begunAtWatch = begun;
        watchClose();
    });
}

template <class Stream>
LinkLlAwaitable<void> LinkLlSession<Stream>::readLoop()
{
    co_await asio::this_coro::throw_if_cancelled(false);
    // Kept from message to message while it stays small, so that the usual
    // message costs no allocation; a large one goes with its message. Each
    // message is handed over as it is, without a copy.
    std::string message;
    for (;;) {
        message.clear();
        if (message.capacity() > keptMessageCapacity) {
            std::string().swap(message);
        }
        auto buffer = asio::dynamic_buffer(message);
        std::shared_ptr<BinaryMessageSink> sink;
        boost::system::error_code readError;
        bool first = true;
        do {
            auto [error, size] = co_await websocket->async_read_some(buffer, readStep, as_tuple(use_awaitable));
            readError = error;
            ++heardFromPeer;
            noteBytesRead(true, size > 0);
            // A binary message is offered to a sink once, when its first bytes are in.
            if (std::exchange(first, false) && !readError && websocket->got_binary() && binarySinkProvider &&
                (sink = binarySinkProvider())) {
                readError = co_await readIntoSink(*sink, message);
                break;
            }
        } while (!readError && !websocket->is_message_done());
        if (readError) {
            break;
        }
        keepAlive->messageRead(std::chrono::steady_clock::now());
        if (sink) {
            sink->finish();
        } else {
            deliver(websocket->got_binary() ? binaryMessageCallback : textMessageCallback, std::move(message));
        }
        lineMeter.messageHandedOn();
        if (readHold && readHold()) {
            lineMeter.readerHeld(true);
            const bool room = co_await awaitReadRoom();
            lineMeter.readerHeld(false);
            if (!room) {
                break;
            }
        }
    }
    // Nothing more is read: the other loops end now rather than at their next
    // tick or write, so that the loss is reported at once.
    sendChannel->close();
    keepAliveTimer->cancel();
    closeSocket();
}

template <class Stream>
LinkLlAwaitable<bool> LinkLlSession<Stream>::awaitReadRoom()
{
    // Looked at on a short tick, so that no thread but this one touches the
    // transport: the hold is rare, and the writer and the pings go on meanwhile.
    asio::steady_timer tick(*ioContext);
    do {
        tick.expires_after(readHoldTick);
        co_await tick.async_wait(as_tuple(use_awaitable));
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            co_return false;
        }
    } while (readHold());
    co_return true;
}

template <class Stream>
LinkLlAwaitable<boost::system::error_code> LinkLlSession<Stream>::readIntoSink(BinaryMessageSink& sink,
                                                                              std::string& start)
{
    for (std::size_t given = 0; given < start.size();) {
        const auto memory = sink.prepare(start.size() - given);
        std::memcpy(memory.data(), start.data() + given, memory.size());
        sink.commit(memory.size());
        given += memory.size();
    }
    while (!websocket->is_message_done()) {
        const auto memory = sink.prepare(readStep);
        auto [error, size] =
            co_await websocket->async_read_some(asio::buffer(memory.data(), memory.size()), as_tuple(use_awaitable));
        if (error) {
            co_return error;
        }
        ++heardFromPeer;
        noteBytesRead(true, size > 0);
        sink.commit(size);
    }
    co_return boost::system::error_code{};
}

template <class Stream>
LinkLlAwaitable<void> LinkLlSession<Stream>::writeLoop()
{
    co_await asio::this_coro::throw_if_cancelled(false);
    std::string message;
    while (websocket->is_open()) {
        auto [receiveError, queued, ticket] = co_await sendChannel->async_receive(as_tuple(use_awaitable));
        if (receiveError) {
            if (!websocket->is_open()) {
                // The reader is closing already, and its close frame may wait for a
                // peer that reads nothing; or the stream has failed. Either way
                // nothing is left of the run.
                abandonRun();
                co_return;
            }
            socketStillAtWatch = false;
            watchClose();
            co_await websocket->async_close(websocket::close_code::normal, as_tuple(use_awaitable));
            co_return;
        }
        if (!takeForWriting(ticket)) {
            continue;
        }
        message = std::move(queued);
        auto [writeError, written] = co_await websocket->async_write(asio::buffer(message), as_tuple(use_awaitable));
        if (writeError) {
            // The reader closes the queue when the stream fails.
            co_return;
        }
        lineMeter.messageWritten(ticket, beast::get_lowest_layer(*websocket).rate_policy().bytesWritten);
        if (message.size() >= largeMessage) {
            lineMeter.wantPing();
            sendWantedPing();
        }
    }
}

template <class Stream>
void LinkLlSession<Stream>::abandonRun()
{
    if (websocket) {
        closeSocket();
    }
    runCancellation->emit(asio::cancellation_type::terminal);
    pingCancellation->emit(asio::cancellation_type::terminal);
}

template <class Stream>
void LinkLlSession<Stream>::closeSocket()
{
    endConnection(beast::get_lowest_layer(*websocket).socket());
}

template <class Stream>
SendTicket LinkLlSession<Stream>::send(const std::string& message)
{
    if (!sendChannel) {
        return 0;
    }
    std::string queued = message;
    const std::lock_guard lock(queueMutex);
    const SendTicket ticket = lastTicketQueued + 1;
    if (!sendChannel->try_send(boost::system::error_code{}, std::move(queued), ticket)) {
        return 0;
    }
    lastTicketQueued = ticket;
    return ticket;
}

template <class Stream>
bool LinkLlSession<Stream>::withdraw(SendTicket ticket)
{
    const std::lock_guard lock(queueMutex);
    // Taken by the writer already, or never queued on this run.
    if (ticket <= lastTicketTaken || ticket > lastTicketQueued) {
        return false;
    }
    if (std::ranges::find(withdrawnTickets, ticket) == withdrawnTickets.end()) {
        withdrawnTickets.push_back(ticket);
    }
    return true;
}

template <class Stream>
bool LinkLlSession<Stream>::takeForWriting(SendTicket ticket)
{
    const std::lock_guard lock(queueMutex);
    lastTicketTaken = ticket;
    const auto withdrawn = std::ranges::find(withdrawnTickets, ticket);
    if (withdrawn == withdrawnTickets.end()) {
        return true;
    }
    withdrawnTickets.erase(withdrawn);
    return false;
}

template <class Stream>
std::optional<LineReading> LinkLlSession<Stream>::readLine(SendTicket ticket)
{
    bool pingWanted = false;
    auto reading = lineMeter.read(ticket, pingWanted);
    // Read only while the connection runs: the event loop is there.
    if (pingWanted) {
        asio::post(*ioContext, [this] { sendWantedPing(); });
    }
    return reading;
}

template <class Stream>
void LinkLlSession<Stream>::noteBytesRead(bool messageRead, bool messageBytes)
{
    using Progress = LineMeter::MessageProgress;
    const Progress progress = !websocket->is_message_done() ? Progress::inside
                              : messageRead                  ? Progress::toHandOn
                                                             : Progress::between;
    lineMeter.bytesRead(beast::get_lowest_layer(*websocket).rate_policy().bytesRead, progress, messageBytes);
}

template <class Stream>
void LinkLlSession<Stream>::stop()
{
    if (!ioThread.joinable()) {
        return;
    }
    sendChannel->close();
    // Decided on the I/O thread, so that it cannot interleave with the end of a
    // successful attempt: a connected run flushes the queue and closes with
    // 1000, anything else is abandoned.
    asio::post(*ioContext, [this] {
        keepAliveTimer->cancel();
        if (connectionStatus == ConnectionStatus::DISCONNECTED) {
            ioContext->stop();
            return;
        }
        // A peer that stops reading holds the writes; one that stalls inside a
        // frame leaves the stream's read and close waiting for each other, which
        // closing the socket alone does not end. The cancellation does.
        stopDeadline->expires_after(timings.closeTimeout);
        stopDeadline->async_wait([this](const boost::system::error_code& error) {
            if (!error) {
                abandonRun();
            }
        });
    });
    // A caller that stops waiting (CallInterruption) ends the run now, as the close time-out would.
    CallInterruption::awaitFuture(ioThreadEnded, [this] { asio::post(*ioContext, [this] { abandonRun(); }); });
    ioThread.join();
    // A run abandoned with its event loop did not detach it.
    lineMeter.detach();
    // A resolution that the attempt left waits no longer for the event loop,
    // which goes below.
    if (const auto left = std::exchange(resolution, nullptr)) {
        left->detach();
    }
    releaseRunObjects();
}

template <class Stream>
void LinkLlSession<Stream>::releaseRunObjects() noexcept
{
    sendChannel.reset();
    stopDeadline.reset();
    closeWatch.reset();
    keepAliveTimer.reset();
    websocket.reset();
    ioContext.reset();
    // After the event loop: a run abandoned with it still holds its slot.
    runCancellation.reset();
    pingCancellation.reset();
}

template <class Stream>
void LinkLlSession<Stream>::setTextMessageCallback(MessageCallback callback)
{
    textMessageCallback = std::move(callback);
}

template <class Stream>
void LinkLlSession<Stream>::setBinaryMessageCallback(MessageCallback callback)
{
    binaryMessageCallback = std::move(callback);
}

template <class Stream>
void LinkLlSession<Stream>::setBinarySinkProvider(BinarySinkProvider provider)
{
    binarySinkProvider = std::move(provider);
}

template <class Stream>
void LinkLlSession<Stream>::setReadHold(ReadHold hold)
{
    readHold = std::move(hold);
}

template <class Stream>
ConnectionStatus LinkLlSession<Stream>::getConnectionStatus()
{
    return connectionStatus;
}

template <class Stream>
void LinkLlSession<Stream>::setConnectionStatusCallback(const ConnectionStatusCallback& callback)
{
    connectionStatusCallback = callback;
}

template <class Stream>
AbstractLinkLlSslImpl* LinkLlSession<Stream>::getSslImpl()
{
    return sslImpl.get();
}

template <class Stream>
void LinkLlSession<Stream>::setTimings(const LinkLlSessionTimings& newTimings)
{
    timings = newTimings;
}

template <class Session>
LinkLlSessionFactory<Session>::LinkLlSessionFactory(std::string_view hostname, std::string_view port, int flags,
                                                    std::string_view httpUser, std::string_view httpPassword)
    : hostname(hostname), port(port), flags(flags), http_user(httpUser), http_password(httpPassword)
{
}

template <class Session>
AbstractLinkLlSession* LinkLlSessionFactory<Session>::createSession()
{
    return new Session(hostname, port, flags, http_user, http_password);
}

template <class Session>
void LinkLlSessionFactory<Session>::destroySession(AbstractLinkLlSession* session)
{
    delete session;
}

template class LinkLlSession<LinkLlPlainStream>;
template class LinkLlSession<LinkLlTlsStream>;
template class LinkLlSessionFactory<LinkLlSession<LinkLlPlainStream>>;
template class LinkLlSessionFactory<LinkLlSession<LinkLlTlsStream>>;

LinkLlSessionAbstractFactory* makeLinkLlSessionFactory(std::string_view hostname, std::string_view port, int flags,
                                                      std::string_view httpUser, std::string_view httpPassword)
{
    if (hasFlag(flags, OstrelLinkConnectionFlags::USE_SSL)) {
        return new LinkLlSessionFactory<LinkLlSession<LinkLlTlsStream>>(hostname, port, flags, httpUser,
                                                                        httpPassword);
    }
    return new LinkLlSessionFactory<LinkLlSession<LinkLlPlainStream>>(hostname, port, flags, httpUser,
                                                                      httpPassword);
}

void setLinkLlSessionTimings(AbstractLinkLlSession& session, const LinkLlSessionTimings& timings)
{
    if (auto* plain = dynamic_cast<LinkLlSession<LinkLlPlainStream>*>(&session)) {
        plain->setTimings(timings);
    } else if (auto* tls = dynamic_cast<LinkLlSession<LinkLlTlsStream>*>(&session)) {
        tls->setTimings(timings);
    }
}
