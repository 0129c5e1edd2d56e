#pragma once

#include <cerrno>
#include <cstddef>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

// How the library makes and ends its sockets. Each is close-on-exec from its
// creation, so that a program another thread starts at any moment never holds
// one; Asio's own open sets no such flag, and setting it afterwards leaves a
// window. A connection the library ends is shut down before its socket
// closes, so that it ends for the peer also where a forked child still holds a
// copy of the descriptor.

// Opens `socket` for `protocol`, close-on-exec from the start.
template <class Socket>
void openCloseOnExec(Socket& socket, const typename Socket::protocol_type& protocol, boost::system::error_code& error)
{
    const int descriptor = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (descriptor < 0) {
        error.assign(errno, boost::asio::error::get_system_category());
        return;
    }
    try {
        socket.assign(protocol, descriptor, error);
    } catch (...) {
        // No memory for the event loop's record of it: the socket did not take it.
        ::close(descriptor);
        throw;
    }
    if (error) {
        ::close(descriptor);
    }
}

// Ends the socket's connection, if any, for the peer too, and closes it.
template <class Socket>
void endConnection(Socket& socket) noexcept
{
    if (!socket.is_open()) {
        return;
    }
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
}

// The bytes written to the socket that its peer has not yet acknowledged (sent
// or not); 0 for a socket that is closed or holds no connection.
template <class Socket>
std::size_t bytesUnacknowledged(Socket& socket) noexcept
{
    int bytes = 0;
    if (!socket.is_open() || ::ioctl(socket.native_handle(), SIOCOUTQ, &bytes) != 0 || bytes < 0) {
        return 0;
    }
    return static_cast<std::size_t>(bytes);
}

// The bytes from the socket's peer that wait to be read; 0 for a socket that
// is closed or holds no connection.
template <class Socket>
std::size_t bytesUnread(Socket& socket) noexcept
{
    int bytes = 0;
    if (!socket.is_open() || ::ioctl(socket.native_handle(), SIOCINQ, &bytes) != 0 || bytes < 0) {
        return 0;
    }
    return static_cast<std::size_t>(bytes);
}
