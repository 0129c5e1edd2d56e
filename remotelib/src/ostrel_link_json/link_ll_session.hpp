#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tls_types.hpp"

// Connection flags, handed to the transport as a plain int.
enum class OstrelLinkConnectionFlags : int {
    NONE = 0,
    USE_SSL = 1,
    SKIP_SSL_CERT_VALIDATION = 2,
    SKIP_SSL_HOSTNAME_MATCHING = 4,
    SSL_DO_NOT_USE_SYSTEM_CAS = 8,
    IGNORE_PROTOCOL_MISMATCH = 16,
    SSL_VERIFY_CUSTOM_HOSTNAME = 32,
};

// Outcome of one connection attempt of a transport.
enum class OstrelLinkServiceStatusEnum : int {
    SERVICE_RUNNING = 0,
    SERVICE_ALREADY_STARTED = 1,
    SERVICE_RESOLVE_FAILED = 2,
    SERVICE_CONNECT_FAILED = 3,
    SERVICE_TLS_SETUP_FAILED = 5,
    SERVICE_TLS_HANDSHAKE_FAILED = 6,
    SERVICE_UPGRADE_FAILED = 7,
    SERVICE_UNAUTHORIZED = 8,
    SERVICE_PROTOCOL_MISMATCH = 9,
};

enum class OstrelLinkConnectionStatusEnum : int {
    DISCONNECTED = 0,
    CONNECTED = 1,
};

// The number a transport gives each message it takes to send, counted from 1;
// 0 for a message refused.
using SendTicket = std::uint64_t;

// What a transport shows, at one look, of how one message has reached the
// workstation and of what comes back. Only the workstation's answer to a ping
// sent behind the message tells that it has the message: the library's own
// TCP tells only of its peer, which may be a relay (an SSH tunnel, a port
// forward) that takes everything at once and carries it on later.
struct LineReading {
    using Duration = std::chrono::steady_clock::duration;

    // How long ago the workstation answered a ping sent behind the message
    // (its first such answer), if it has.
    std::optional<Duration> sinceAnswered;
    // Once that ping has been handed to the socket: how long ago the slowest
    // line awaited would have carried it on to the workstation behind the
    // bytes before it that the workstation had not been heard to read
    // (negative: how long it would still take).
    std::optional<Duration> sincePingCarried;
    // The library's TCP peer has acknowledged the ping's last byte; without a
    // ping written, false.
    bool pingTaken = false;
    // Bytes the library's TCP peer has acknowledged so far, and bytes sent that
    // it has not (whether on the line or still waiting to go).
    std::uint64_t acknowledged = 0;
    std::uint64_t unacknowledged = 0;
    // Segments that peer has taken, acknowledged or selectively acknowledged
    // (SACK), where the kernel counts them, or else each segment more that it
    // was seen to acknowledge selectively, where the kernel tells TCP_INFO at
    // all: they move while TCP recovers from a loss, when the bytes
    // acknowledged in order stay put.
    std::uint64_t delivered = 0;
    // How long ago that peer last acknowledged anything, where the kernel
    // tells (bytes it brings acknowledge too).
    std::optional<Duration> sinceAcknowledged;
    // TCP's smoothed round trip, where the kernel tells.
    Duration roundTrip{};
    // A message from the workstation has begun and not been handed on, as far
    // as the library has read it: partly read, or read whole and not yet
    // handed on.
    bool arriving = false;
    // How long ago the library last read bytes of a message from the
    // workstation (its answers to pings are none); none ago while one read
    // whole waits to be handed on.
    Duration sinceMessageBytes = Duration::max();
    // Bytes from the workstation that the library has read so far, and those
    // the kernel has received in order beyond them, not yet read: of any kind,
    // a message's or control frames'. None wait while the library holds its
    // reader back, which is its own doing and no sign of anything coming.
    std::uint64_t read = 0;
    std::uint64_t unread = 0;
    // How long ago the kernel last received data, where it tells.
    std::optional<Duration> sinceReceived;
    // While TCP holds data from the workstation beyond a hole it has yet to
    // fill (a segment lost on the way): how long ago it was last seen to
    // receive more of it (data out of order), where the kernel tells, by its
    // count of such packets or by the socket's receive memory. The data in
    // order wait behind the hole meanwhile, coming all the same.
    std::optional<Duration> sinceOutOfOrderData;
};

// Where the bytes of one binary message go while it arrives, in place of a
// text of its own: a download puts them straight into the memory they end in.
// Called on the transport's I/O thread.
class BinaryMessageSink {
public:
    virtual ~BinaryMessageSink() = default;
    // Memory for the next bytes of the message: at least one byte, at most `limit`.
    virtual std::span<std::byte> prepare(std::size_t limit) = 0;
    // The first `size` bytes of the memory prepare gave now hold the next bytes.
    virtual void commit(std::size_t size) = 0;
    // The message is complete. Not called when the connection ends before.
    virtual void finish() = 0;
};

// The WebSocket transport as the link session sees it: plain or TLS, built by
// a factory from the connection flags.
class AbstractLinkLlSession {
public:
    using MessageCallback = std::function<void(std::string&&)>;
    using ConnectionStatusCallback = std::function<void(OstrelLinkConnectionStatusEnum)>;
    // Asked as each binary message begins: a sink takes that message, and the
    // binary message callback does not; null leaves the message to the callback.
    using BinarySinkProvider = std::function<std::shared_ptr<BinaryMessageSink>()>;

    AbstractLinkLlSession(std::string_view hostname, std::string_view port, int flags, std::string_view httpUser,
                          std::string_view httpPassword);
    virtual ~AbstractLinkLlSession() = default;

    AbstractLinkLlSession(const AbstractLinkLlSession&) = delete;
    AbstractLinkLlSession& operator=(const AbstractLinkLlSession&) = delete;

    // Begins one connection attempt on a new I/O thread and returns at once.
    virtual std::future<OstrelLinkServiceStatusEnum> start() = 0;
    // start(), then waits for its outcome.
    virtual OstrelLinkServiceStatusEnum connect() = 0;
    // Flushes the queue, closes with 1000, joins the I/O thread and releases the
    // run; a connected run ends within the close time-out, whatever the peer does.
    virtual void stop() = 0;
    // Queues a copy for the writer; its ticket, or 0 when the queue is full or closed.
    virtual SendTicket send(const std::string& message) = 0;
    // Takes the message of `ticket` back while it waits in the queue: true
    // then, and nothing of it is sent; false once it has begun to leave. Any
    // thread. A transport without a queue of its own takes nothing back.
    virtual bool withdraw(SendTicket ticket);
    virtual void setTextMessageCallback(MessageCallback callback) = 0;
    virtual void setBinaryMessageCallback(MessageCallback callback) = 0;
    // Set before the start. A transport without it hands every binary message
    // to the binary message callback.
    virtual void setBinarySinkProvider(BinarySinkProvider provider);
    // Set before the start: asked after each message, true while the reader
    // is to read nothing more (the messages read wait for their takers); the
    // writes and pings go on meanwhile. A transport without it reads on.
    using ReadHold = std::function<bool()>;
    virtual void setReadHold(ReadHold hold);
    virtual OstrelLinkConnectionStatusEnum getConnectionStatus() = 0;
    virtual void setConnectionStatusCallback(const ConnectionStatusCallback& callback) = 0;
    // The TLS component, or null for a plain transport.
    virtual AbstractLinkLlSslImpl* getSslImpl() = 0;
    // What the line shows now of the message of `ticket`; any thread. None
    // where the transport cannot tell: no connection, or none of its own. A
    // message written whole with no ping asked for behind it since gets one.
    virtual std::optional<LineReading> readLine(SendTicket ticket);
    // Whether readLine can tell anything while connected.
    virtual bool tellsLine() const;

    // "Basic " + Base64(user:password), or empty when both are empty.
    static std::string makeBasicAuthorization(std::string_view user, std::string_view password);
    std::string getHostAndPort() const;

    const int flags;
    const std::string hostname;
    const std::string port;
    const std::string authorization;
    // A `timeout` that sets no bound of the transport's own: the system's own
    // bounds apply (the resolver's time-outs, TCP's retries of its SYN).
    static constexpr std::chrono::milliseconds noTimeLimit{0};
    // Bounds name resolution and the TCP connect, each on its own. Set by the
    // owner thread before start; read on the I/O thread.
    std::chrono::milliseconds timeout{1500};
};

class LinkLlSessionAbstractFactory {
public:
    virtual ~LinkLlSessionAbstractFactory() = default;
    // The caller owns the result until it hands it to destroySession.
    virtual AbstractLinkLlSession* createSession() = 0;
    // Accepts null.
    virtual void destroySession(AbstractLinkLlSession* session) = 0;
};

// The TLS variant's factory when flags has USE_SSL, else the plain one.
LinkLlSessionAbstractFactory* makeLinkLlSessionFactory(std::string_view hostname, std::string_view port, int flags,
                                                      std::string_view httpUser, std::string_view httpPassword);
