#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "link_ll_session.hpp"
#include "keep_alive.hpp"
#include "line_meter.hpp"
#include "link_ll_session_timings.hpp"
#include "name_resolution.hpp"
#include "link_ll_ssl_impl.hpp"
#include "socket_descriptors.hpp"

// Everything of a transport runs on its own event loop's executor, named as it
// is rather than type-erased: every operation of the stream, every timer and
// every coroutine step would otherwise copy and call through a polymorphic one.
using LinkLlExecutor = boost::asio::io_context::executor_type;

// Beast's unlimited rate policy, which also counts the reads and writes that
// have ended, and the bytes written and read.
class LinkLlIoCount {
public:
    // I/O thread only.
    std::uint64_t readsEnded = 0;
    std::uint64_t writesEnded = 0;
    std::uint64_t bytesRead = 0;
    // Counted on the I/O thread; the line meter reads it from any thread.
    std::atomic<std::uint64_t> bytesWritten{0};

private:
    friend class boost::beast::rate_policy_access;
    static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

    std::size_t available_read_bytes() const noexcept { return unlimited; }
    std::size_t available_write_bytes() const noexcept { return unlimited; }
    void transfer_read_bytes(std::size_t bytes) noexcept
    {
        ++readsEnded;
        bytesRead += bytes;
    }
    void transfer_write_bytes(std::size_t bytes) noexcept
    {
        ++writesEnded;
        bytesWritten.fetch_add(bytes, std::memory_order_relaxed);
    }
    void on_timer() const noexcept {}
};

// The TCP stream under a transport's WebSocket: a type of its own, so that the
// WebSocket ends it with the teardown below, and counts the reads and writes it
// begins and ends, so that the keep-alive sees whether a write waits for a peer
// that reads nothing, and the close whether its frame is out and whether
// anything on the socket still moves.
class LinkLlTcpStream
    : public boost::beast::basic_stream<boost::asio::ip::tcp, LinkLlExecutor, LinkLlIoCount> {
public:
    using basic_stream::basic_stream;
    // Whatever ended the run, the connection ends for the peer too.
    ~LinkLlTcpStream() { endConnection(socket()); }

    // Each write begins once the one before it has ended, so that a count that
    // stays put while a write is out is a write that does not move.
    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler)
    {
        ++writesBegun;
        return basic_stream::async_write_some(buffers, std::forward<WriteHandler>(handler));
    }

    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler)
    {
        ++readsBegun;
        return basic_stream::async_read_some(buffers, std::forward<ReadHandler>(handler));
    }

    // Whether a write, or a read, has begun and not ended.
    bool writeOut() const { return writesBegun != rate_policy().writesEnded; }
    bool readOut() const { return readsBegun != rate_policy().readsEnded; }

    // I/O thread only.
    std::uint64_t writesBegun = 0;
    std::uint64_t readsBegun = 0;
};

// How the WebSocket closes the socket when it gives a connection up (a
// handshake that timed out, a cancelled close): shut down first, like every
// other end of a connection.
inline void beast_close_socket(LinkLlTcpStream& stream)
{
    endConnection(stream.socket());
}
using LinkLlPlainStream = LinkLlTcpStream;
using LinkLlTlsStream = boost::beast::ssl_stream<LinkLlTcpStream>;

// How the WebSocket ends TCP once the close frames have passed, or once it has
// failed the connection on a frame it refuses: the client closes at once, as
// RFC 6455 (7.1.1) allows, rather than wait for the peer to close first. A peer
// that keeps TCP open would otherwise hold the reader, and with it the report
// of the loss, for as long as it likes.
template <class Handler>
void async_teardown(boost::beast::role_type, LinkLlTcpStream& stream, Handler&& handler)
{
    endConnection(stream.socket());
    stream.close();
    boost::asio::post(stream.get_executor(),
                      boost::beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code{}));
}

// Over TLS without waiting for the peer's close_notify either: the close frames,
// inside TLS, have ended the data already.
template <class Handler>
void async_teardown(boost::beast::role_type role, boost::beast::ssl_stream<LinkLlTcpStream>& stream,
                    Handler&& handler)
{
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class T>
using LinkLlAwaitable = boost::asio::awaitable<T, LinkLlExecutor>;

// The WebSocket transport over `Stream`: one connection attempt per start, then
// a reader, a writer and a keep-alive on the transport's own I/O thread.
//
// Thread safety: the owner thread configures, starts, stops and destroys the
// transport; any thread may send and read the connection status. Everything
// else runs on the I/O thread, which also calls the callbacks.
template <class Stream>
class LinkLlSession : public AbstractLinkLlSession {
public:
    LinkLlSession(std::string_view hostname, std::string_view port, int flags, std::string_view httpUser,
                  std::string_view httpPassword);
    // Stops a run that is still going, so that its thread is never left behind.
    ~LinkLlSession() override;

    std::future<OstrelLinkServiceStatusEnum> start() override;
    OstrelLinkServiceStatusEnum connect() override;
    void stop() override;
    SendTicket send(const std::string& message) override;
    bool withdraw(SendTicket ticket) override;
    void setTextMessageCallback(MessageCallback callback) override;
    void setBinaryMessageCallback(MessageCallback callback) override;
    void setBinarySinkProvider(BinarySinkProvider provider) override;
    void setReadHold(ReadHold hold) override;
    OstrelLinkConnectionStatusEnum getConnectionStatus() override;
    void setConnectionStatusCallback(const ConnectionStatusCallback& callback) override;
    AbstractLinkLlSslImpl* getSslImpl() override;
    std::optional<LineReading> readLine(SendTicket ticket) override;
    bool tellsLine() const override { return true; }

    virtual LinkLlAwaitable<void> connectAndRun(std::promise<OstrelLinkServiceStatusEnum>& statusPromise);

    void setTimings(const LinkLlSessionTimings& newTimings);

protected:
    static constexpr bool isTls = std::is_same_v<Stream, LinkLlTlsStream>;
    static constexpr std::size_t sendQueueCapacity = 1024;
    // A ping goes out on the first keep-alive tick this many ticks past the
    // peer's last message, whatever the transport writes meanwhile: its own
    // messages tell nothing of the peer.
    static constexpr int ticksBeforePing = 5;
    // Within as many ticks of the ping's arrival the peer must have been heard
    // from; pings are as many ticks apart at least.
    static constexpr int ticksPerPing = 6;
    // What one read may add to a message: its memory follows the bytes that
    // arrive, not the length a frame header declares.
    static constexpr std::size_t readStep = 1 << 20;
    // The reader keeps its message memory for the next message up to this
    // size; a larger message takes its memory with it.
    static constexpr std::size_t keptMessageCapacity = 1 << 16;
    // Far longer than a step of the close takes without the socket, far
    // shorter than the close time-out.
    static constexpr std::chrono::milliseconds closeWatchPeriod{20};
    // A message this long (a piece of an upload) is followed by a ping, so that
    // the workstation's answer tells that it has read it.
    static constexpr std::size_t largeMessage = 1 << 16;
    // How often a reader held (setReadHold) looks whether it may read again.
    static constexpr std::chrono::milliseconds readHoldTick{10};

    using SendChannel =
        boost::asio::experimental::basic_concurrent_channel<LinkLlExecutor, boost::asio::experimental::channel_traits<>,
                                                             void(boost::system::error_code, std::string, SendTicket)>;
    using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                    boost::asio::wait_traits<std::chrono::steady_clock>, LinkLlExecutor>;
    using Websocket = boost::beast::websocket::stream<Stream>;

    static void ioThreadMain(std::promise<OstrelLinkServiceStatusEnum> statusPromise, LinkLlSession* session);
    // A timer that expires `timeout` from now, or never with noTimeLimit.
    Timer stepTimer();
    // The endpoints of hostname and port, or none when the resolution failed
    // or did not end within the time-out.
    LinkLlAwaitable<std::optional<NameResolution::Results>> resolveWithinTimeout();
    void createWebsocket();
    void decorateRequest(boost::beast::websocket::request_type& request) const;
    LinkLlAwaitable<boost::system::error_code> tlsHandshake();

    void setConnected(OstrelLinkConnectionStatusEnum status);
    LinkLlAwaitable<void> run();
    LinkLlAwaitable<void> pingLoop();
    // What the keep-alive sees of the connection now.
    KeepAliveView keepAliveView();
    // Sends the ping wanted next, the keep-alive's first, without waiting for
    // it, so that the ticks go on while it waits behind a write; none while
    // one is being written (the stream takes one at a time): its end sends it.
    void sendWantedPing();
    // Called as the stream's read takes the peer's close frame.
    void peerCloseFrameRead();
    // Looks every closeWatchPeriod, while the stream's own close is under way,
    // whether the read and the close wait for each other; ends the run then.
    void watchClose();
    LinkLlAwaitable<void> readLoop();
    // Tells the line meter the bytes read so far, whether a message is partly
    // read or, at the end of a read of one (`messageRead`; not a control
    // frame's), left to hand on, and whether the last read brought bytes of one.
    void noteBytesRead(bool messageRead, bool messageBytes);
    // The rest of a binary message that a sink takes, whose first bytes are in `start`.
    LinkLlAwaitable<boost::system::error_code> readIntoSink(BinaryMessageSink& sink, std::string& start);
    LinkLlAwaitable<void> writeLoop();
    // Waits while the read hold holds: true, or false as the run is cancelled.
    LinkLlAwaitable<bool> awaitReadRoom();
    // The writer takes the message of `ticket` out of the queue to write it:
    // false when it was taken back meanwhile, and is not to be written.
    bool takeForWriting(SendTicket ticket);
    // Ends whatever the stream still does: a pending write or close fails at once.
    void closeSocket();
    // Ends the run at once, also a close that waits for the peer: the socket
    // closes and every operation of the run is cancelled.
    void abandonRun();

    // The run's objects, each before the event loop they use; owner thread, with
    // the I/O thread not running.
    void releaseRunObjects() noexcept;

    // Owner thread only.
    std::thread ioThread;
    // Ready once the I/O thread has ended; owner thread only.
    std::future<void> ioThreadEnded;
    // The run's objects: made by start and released by stop after the join, on
    // the owner thread; used in between on the I/O thread only.
    std::unique_ptr<Timer> keepAliveTimer;
    // Armed by stop: the queue's writes and the close handshake together end
    // within the close time-out, whatever the peer sends or does not send.
    std::unique_ptr<Timer> stopDeadline;
    // Armed as the writer begins the close, again at each look until the run ends.
    std::unique_ptr<Timer> closeWatch;
    // Emitted when the run is abandoned; reaches every operation of the run,
    // also those that the WebSocket stream holds back waiting for one another.
    std::unique_ptr<boost::asio::cancellation_signal> runCancellation;
    // The same for the ping, which is none of the run's loops.
    std::unique_ptr<boost::asio::cancellation_signal> pingCancellation;
    // Between start and stop the owner thread only posts to it.
    std::unique_ptr<boost::asio::io_context> ioContext;
    // Made and released with the run; between, any thread sends, the owner
    // thread and the reader close it and the writer receives.
    std::unique_ptr<SendChannel> sendChannel;
    // Configured by the owner thread before start; used on the I/O thread during
    // the attempt, whose verification result the owner reads after the outcome.
    std::unique_ptr<LinkLlSslImpl> sslImpl;
    // I/O thread only; released by stop after the join.
    std::unique_ptr<Websocket> websocket;
    // The name resolution the attempt waits for: set and cleared on the I/O
    // thread; one the attempt left (stop ended the event loop) is detached by
    // stop after the join, before the event loop goes.
    std::unique_ptr<NameResolution> resolution;
    // Set by the owner thread before start; called on the I/O thread.
    MessageCallback textMessageCallback;
    MessageCallback binaryMessageCallback;
    BinarySinkProvider binarySinkProvider;
    ReadHold readHold;
    ConnectionStatusCallback connectionStatusCallback;
    // Written on the I/O thread, read from any thread.
    std::atomic<OstrelLinkConnectionStatusEnum> connectionStatus{OstrelLinkConnectionStatusEnum::DISCONNECTED};
    const std::string target = "/default";
    // Made as each run begins, before its loops; I/O thread only.
    std::optional<KeepAlive> keepAlive;
    // The queue's order as tickets tell it: any thread numbers and queues a
    // message under this lock, which is never held while a message is copied
    // or written, so that tickets follow the queue's order.
    std::mutex queueMutex;
    // Guarded by queueMutex: the last ticket queued, the last one the writer
    // took out of the queue, and those taken back that it has not passed yet.
    SendTicket lastTicketQueued = 0;
    SendTicket lastTicketTaken = 0;
    std::vector<SendTicket> withdrawnTickets;
    // Attached to the connection while it runs; read by any thread.
    LineMeter lineMeter;
    // Counts the reads that brought bytes or a control frame; I/O thread only.
    std::uint64_t heardFromPeer = 0;
    // Whether a ping is being written, and whether the keep-alive wants one; I/O thread only.
    bool pingOut = false;
    bool keepAlivePingWanted = false;
    // Whether the peer's close frame came; I/O thread only.
    bool peerClosed = false;
    // What the close's last look found: nothing on the socket, and the reads
    // and writes begun until then; I/O thread only.
    bool socketStillAtWatch = false;
    std::uint64_t begunAtWatch = 0;
    // Set by the owner thread before start; read on the I/O thread.
    LinkLlSessionTimings timings;
};

// Builds transports of one variant from the stored connection parameters.
template <class Session>
class LinkLlSessionFactory final : public LinkLlSessionAbstractFactory {
public:
    LinkLlSessionFactory(std::string_view hostname, std::string_view port, int flags, std::string_view httpUser,
                         std::string_view httpPassword);

    AbstractLinkLlSession* createSession() override;
    void destroySession(AbstractLinkLlSession* session) override;

private:
    std::string hostname;
    std::string port;
    int flags;
    std::string http_user;
    std::string http_password;
};

extern template class LinkLlSession<LinkLlPlainStream>;
extern template class LinkLlSession<LinkLlTlsStream>;
extern template class LinkLlSessionFactory<LinkLlSession<LinkLlPlainStream>>;
extern template class LinkLlSessionFactory<LinkLlSession<LinkLlTlsStream>>;
