#pragma once

#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_port.hpp"

// A loopback port on which nothing listens (bound once, then released).
inline std::string closedPort()
{
    // Close-on-exec: a program the test starts meanwhile holds only what the library leaks.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string port = bindToFreeLoopbackPort(fd);
    close(fd);
    return port;
}
