#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_port.hpp"

// A port on 127.0.0.1 that accepts TCP connections (the kernel completes them
// into the backlog) but never reads or answers: a peer that has gone silent.
class SilentListener {
public:
    SilentListener() : fd(socket(AF_INET, SOCK_STREAM, 0)), port(bindToFreeLoopbackPort(fd)) { listen(fd, 16); }
    ~SilentListener()
    {
        for (const int connection : accepted) {
            close(connection);
        }
        close(fd);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    const std::string& portText() const { return port; }

    // Takes the next connection off the backlog (and keeps it open, unanswered);
    // false when none arrives within `bound`.
    bool accept(std::chrono::milliseconds bound)
    {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(bound.count())) != 1) {
            return false;
        }
        const int connection = ::accept(fd, nullptr, nullptr);
        if (connection < 0) {
            return false;
        }
        accepted.push_back(connection);
        return true;
    }

private:
    int fd;
    std::string port;
    std::vector<int> accepted;
};
