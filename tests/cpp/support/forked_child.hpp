#pragma once

#include <chrono>
#include <csignal>
#include <exception>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

// Runs `body` in a child of fork(), which then ends with _exit(what body
// returned; 100 for an exception) and runs nothing else: no destructor, no exit
// handler. Returns the child's exit code, or -1 when it ended otherwise or had
// not ended within `bound`, when it is killed.
template <class Body>
int exitCodeOfChild(std::chrono::milliseconds bound, Body&& body)
{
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
