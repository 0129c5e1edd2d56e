#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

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

// Whether the thread `task` (a name under /proc/self/task) has ended: its
// function has returned and it is on its way out of the kernel (PF_EXITING,
// set before a join returns), though /proc may list it a while longer,
// longer still on a loaded machine. A thread gone already has ended too.
inline bool threadHasEnded(const std::string& task)
{
    std::ifstream stat("/proc/self/task/" + task + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    // The flags are the seventh field after the name, which ends with the last ')'.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string field;
    for (int i = 0; i < 6; ++i) {
        fields >> field;
    }
    unsigned long flags = 0;
    fields >> flags;
    constexpr unsigned long exiting = 0x4;
    return (flags & exiting) != 0;
}

// The number of threads of this process that have not ended.
inline std::size_t threadCount()
{
    // ThreadSanitizer starts a thread of its own with the first thread the
    // process starts: that one is there from now on.
    std::thread([] {}).join();
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator task("/proc/self/task", error), end; !error && task != end;
         task.increment(error)) {
        count += threadHasEnded(task->path().filename().string()) ? 0 : 1;
    }
    return count;
}

// Whether the process is back to at most `count` threads within `bound`.
inline bool threadsEndWithin(std::size_t count, std::chrono::milliseconds bound)
{
    const auto until = std::chrono::steady_clock::now() + bound;
    while (threadCount() > count) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
