#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// Open descriptors as number and target (what /proc/PID/fd/N names: a path,
// "socket:[inode]", "anon_inode:[eventpoll]" ...). A program started by exec
// keeps the numbers of the descriptors it inherits.
using Descriptors = std::set<std::pair<int, std::string>>;

// Those of the calling process, but the one that lists them.
inline Descriptors ownDescriptors()
{
    Descriptors found;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code gone;
        const auto target = std::filesystem::read_symlink(entry->path(), gone).string();
        if (!gone && !target.starts_with("/proc/")) {
            found.emplace(std::stoi(entry->path().filename().string()), target);
        }
    }
    return found;
}

// Those a program started now (posix_spawn, as system() and popen() start one)
// holds beside its standard streams and what it opens to list them; none when
// it could not be started or did not answer within 10 s.
inline std::optional<Descriptors> descriptorsOfAStartedProgram()
{
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    char ls[] = "ls";
    char longForm[] = "-l";
    char folder[] = "/proc/self/fd";
    char* arguments[] = {ls, longForm, folder, nullptr};
    pid_t child = -1;
    const int failed = posix_spawnp(&child, "ls", &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    std::string listing;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (failed == 0 && !ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{output[0], POLLIN, 0};
        const int ready = left.count() > 0 ? poll(&readable, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready != 1) {
            break;
        }
        char chunk[4096];
        const auto size = read(output[0], chunk, sizeof(chunk));
        ended = size == 0;
        if (size > 0) {
            listing.append(chunk, static_cast<std::size_t>(size));
        }
    }
    close(output[0]);
    if (failed == 0) {
        if (!ended) {
            kill(child, SIGKILL);
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!ended) {
        return std::nullopt;
    }
    // Lines such as "lrwx------ 1 root root 64 Mar  1 10:00 3 -> socket:[1234]".
    Descriptors held;
    for (std::size_t start = 0, end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = listing.substr(start, end - start);
        const auto arrow = line.find(" -> ");
        const auto number = arrow == std::string::npos || arrow == 0 ? std::string::npos : line.rfind(' ', arrow - 1);
        if (number == std::string::npos) {
            continue;
        }
        const int descriptor = std::stoi(line.substr(number + 1, arrow - number - 1));
        const std::string target = line.substr(arrow + 4);
        if (descriptor > STDERR_FILENO && !target.starts_with("/proc/")) {
            held.emplace(descriptor, target);
        }
    }
    return held;
}

// What `a` holds and `b` does not.
inline Descriptors descriptorsBeside(const Descriptors& a, const Descriptors& b)
{
    Descriptors beside;
    for (const auto& descriptor : a) {
        if (!b.contains(descriptor)) {
            beside.insert(descriptor);
        }
    }
    return beside;
}

// What both hold.
inline Descriptors descriptorsInBoth(const Descriptors& a, const Descriptors& b)
{
    return descriptorsBeside(a, descriptorsBeside(a, b));
}

// A child of fork() that holds a copy of every descriptor of the process, as
// a child of os.fork() does, until it goes: it does nothing but wait for that.
class DescriptorHoldingChild {
public:
    DescriptorHoldingChild()
    {
        int release[2];
        if (pipe2(release, O_CLOEXEC) != 0) {
            return;
        }
        child = fork();
        if (child == 0) {
            close(release[1]);
            char byte;
            while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(release[0]);
        releaseEnd = release[1];
    }
    ~DescriptorHoldingChild()
    {
        if (releaseEnd >= 0) {
            close(releaseEnd);
        }
        if (child > 0) {
            int status = 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    DescriptorHoldingChild(const DescriptorHoldingChild&) = delete;
    DescriptorHoldingChild& operator=(const DescriptorHoldingChild&) = delete;

    bool holds() const { return child > 0; }

private:
    pid_t child = -1;
    int releaseEnd = -1;
};
