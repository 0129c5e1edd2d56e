#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <fcntl.h>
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

// A port on 127.0.0.1 whose backlog is full, so that the kernel drops every
// further SYN: a connection attempt to it waits on TCP's retries (minutes).
class FullListener {
public:
    FullListener() : fd(socket(AF_INET, SOCK_STREAM, 0)), port(bindToFreeLoopbackPort(fd))
    {
        listen(fd, 0);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        for (int& filler : fillers) {
            filler = socket(AF_INET, SOCK_STREAM, 0);
            fcntl(filler, F_SETFL, O_NONBLOCK);
            connect(filler, reinterpret_cast<const sockaddr*>(&address), length);
        }
        // The first filler's connection in the queue fills it.
        pollfd waiting{fd, POLLIN, 0};
        poll(&waiting, 1, 5000);
    }
    ~FullListener()
    {
        for (const int filler : fillers) {
            close(filler);
        }
        close(fd);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    const std::string& portText() const { return port; }

private:
    int fd;
    std::string port;
    int fillers[2]{};
};
