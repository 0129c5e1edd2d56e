#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

// Makes the system's resolver of this process ask only a name server that
// never answers: a UDP socket on a loopback address of its own (127.53.x.y,
// port 53) that reads nothing, named by a resolv.conf that a mount namespace
// of the process's own puts in place, with one try of `trySeconds`. It changes
// the whole process for good, so it is for a child process only (a death
// test's), and it takes root. Empty when in place, else why not.
inline std::string useSilentNameServer(int trySeconds)
{
    const auto failed = [](const std::string& step) {
        return step + ": " + std::error_code(errno, std::generic_category()).message();
    };
    const int server = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    const auto pid = static_cast<unsigned>(::getpid());
    const std::string serverAddress =
        "127.53." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string(1 + pid % 254);
    ::inet_pton(AF_INET, serverAddress.c_str(), &address.sin_addr);
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return failed("no name server on " + serverAddress);
    }
    const auto configuration =
        std::filesystem::temp_directory_path() / ("ostrel-resolv-" + std::to_string(pid) + ".conf");
    std::ofstream(configuration) << "nameserver " << serverAddress << "\noptions timeout:" << trySeconds
                                 << " attempts:1\n";
    const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount(configuration.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    const std::string why = mounted ? "" : failed("no resolv.conf of its own");
    std::error_code ignored;
    std::filesystem::remove(configuration, ignored);
    return why;
}
