#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

// Waits, at most `bound`, until every other thread of the process sleeps on two
// looks in a row, so that none is inside the allocator as the process forks:
// the address sanitizer's runtime leaves its allocator's locks in the child as
// a thread of the parent held them.
inline void letTheOtherThreadsSleep(std::chrono::milliseconds bound = std::chrono::seconds(5))
{
    const std::string own = std::to_string(gettid());
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (int calm = 0; calm < 2 && std::chrono::steady_clock::now() < deadline;) {
        bool sleeping = true;
        std::error_code ignored;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
            if (task.path().filename() == own) {
                continue;
            }
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const auto end = line.rfind(')');
            // A thread that has ended meanwhile leaves no line.
            sleeping = sleeping && (end == std::string::npos || line.compare(end + 1, 3, " S ") == 0);
        }
        calm = sleeping ? calm + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs `body` in a child of fork(), forked once the other threads sleep, which
// then ends with _exit(what body returned; 100 for an exception) and runs
// nothing else: no destructor, no exit handler. Returns the child's exit code,
// or -1 when it ended otherwise or had not ended within `bound`, when it is
// killed.
template <class Body>
int exitCodeOfChild(std::chrono::milliseconds bound, Body&& body)
{
    letTheOtherThreadsSleep();
    const pid_t child = fork();
    if (child == 0) {
        int code = 100;
        try {
            code = body();
        } catch (...) {
        }
        _exit(code);
    }
    if (child < 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
