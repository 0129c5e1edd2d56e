#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "link_ll_session.hpp"
#include "link_ll_session_timings.hpp"
#include "link_ll_ssl_impl.hpp"

using LinkLlPlainStream = boost::beast::tcp_stream;
using LinkLlTlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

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
    bool send(const std::string& message) override;
    void setTextMessageCallback(MessageCallback callback) override;
    void setBinaryMessageCallback(MessageCallback callback) override;
    OstrelLinkConnectionStatusEnum getConnectionStatus() override;
    void setConnectionStatusCallback(const ConnectionStatusCallback& callback) override;
    AbstractLinkLlSslImpl* getSslImpl() override;

    virtual boost::asio::awaitable<void> connectAndRun(std::promise<OstrelLinkServiceStatusEnum>& statusPromise);

    void setTimings(const LinkLlSessionTimings& newTimings);

protected:
    static constexpr bool isTls = std::is_same_v<Stream, LinkLlTlsStream>;
    static constexpr std::size_t sendQueueCapacity = 1024;
    // What one read may add to a message: its memory follows the bytes that
    // arrive, not the length a frame header declares.
    static constexpr std::size_t readStep = 1 << 20;

    using SendChannel =
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
    using Websocket = boost::beast::websocket::stream<Stream>;

    static void ioThreadMain(std::promise<OstrelLinkServiceStatusEnum> statusPromise, LinkLlSession* session);
    void createWebsocket();
    void decorateRequest(boost::beast::websocket::request_type& request) const;
    boost::asio::awaitable<boost::system::error_code> tlsHandshake();

    void setConnected(OstrelLinkConnectionStatusEnum status);
    boost::asio::awaitable<void> run();
    boost::asio::awaitable<void> pingLoop();
    boost::asio::awaitable<void> readLoop();
    boost::asio::awaitable<void> writeLoop();
    // Ends whatever the stream still does: a pending write or close fails at once.
    void closeSocket();

    // Owner thread only.
    std::thread ioThread;
    // The run's objects: made by start and released by stop after the join, on
    // the owner thread; used in between on the I/O thread only.
    std::unique_ptr<boost::asio::steady_timer> keepAliveTimer;
    // Armed by stop: the writes it waits for end within the close time-out.
    std::unique_ptr<boost::asio::steady_timer> flushDeadline;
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
    // Set by the owner thread before start; called on the I/O thread.
    MessageCallback textMessageCallback;
    MessageCallback binaryMessageCallback;
    ConnectionStatusCallback connectionStatusCallback;
    // Written on the I/O thread, read from any thread.
    std::atomic<OstrelLinkConnectionStatusEnum> connectionStatus{OstrelLinkConnectionStatusEnum::DISCONNECTED};
    const std::string target = "/default";
    // I/O thread only.
    int idleTicks = 0;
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
