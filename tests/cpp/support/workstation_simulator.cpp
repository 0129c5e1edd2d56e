/*
 * Runs the workstation simulator script as a child process and exchanges one JSON object per line
 * over its stdin and stdout. The constructor spawns it and waits up to 20 s for a ready line with
 * the port and, for TLS, a certificate manifest. call writes a command line and reads its reply
 * through readReply, which keeps bytes past the newline in pendingOutput for the next reply.
 * shutDown closes both pipes, kills and reaps the child and removes the TLS directory, resetting
 * each handle so that a second run does nothing.
 */
#include "workstation_simulator.hpp"

#include <array>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

// Passed to posix_spawn so that the child inherits this process's environment.
extern char** environ;

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error("workstation simulator: " + what);
}

std::filesystem::path makeTemporaryDirectory()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-pki-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        fail("cannot create a temporary directory");
    }
    return pattern;
}

} // namespace

WorkstationSimulator::WorkstationSimulator(Options options)
{
    // A simulator that died must fail the test, not kill it with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> arguments{OSTREL_TEST_PYTHON, std::string(OSTREL_TESTS_DIR) + "/simulator/workstation.py",
                                       "--host", options.host};
    if (options.tls) {
        tlsDirectory = makeTemporaryDirectory();
        arguments.insert(arguments.end(), {"--tls-dir", tlsDirectory.string()});
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    std::array<int, 2> input{};
    std::array<int, 2> output{};
    // O_CLOEXEC keeps every pipe end out of the child except the two that dup2 installs as its
    // stdin and stdout.
    if (pipe2(input.data(), O_CLOEXEC) != 0 || pipe2(output.data(), O_CLOEXEC) != 0) {
        fail("cannot create pipes");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    const int spawnError = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop the child's ends, or read would never see end-of-file after the child
    // exits.
    close(input[0]);
    close(output[1]);
    toSimulator = input[1];
    fromSimulator = output[0];
    if (spawnError != 0) {
        pid = -1;
        shutDown();
        fail("cannot start " + arguments[0]);
    }

    try {
        const auto ready = readReply(std::chrono::seconds(20));
        listeningPort = static_cast<std::uint16_t>(ready.at("port").to_number<int>());
        if (const auto* pkiValue = ready.if_contains("pki"); pkiValue && pkiValue->is_object()) {
            manifest = pkiValue->as_object();
        }
    } catch (...) {
        // A throwing constructor never reaches the destructor, so the child and pipes are cleaned
        // up here.
        shutDown();
        throw;
    }
}

WorkstationSimulator::~WorkstationSimulator()
{
    shutDown();
}

void WorkstationSimulator::shutDown()
{
    if (toSimulator >= 0) {
        close(toSimulator);
        toSimulator = -1;
    }
    if (fromSimulator >= 0) {
        close(fromSimulator);
        fromSimulator = -1;
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    if (!tlsDirectory.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(tlsDirectory, ignored);
        tlsDirectory.clear();
    }
}

boost::json::object WorkstationSimulator::call(std::string_view name, boost::json::object arguments,
                                               std::chrono::milliseconds replyTimeout)
{
    // Set last, so a "cmd" key in arguments is overwritten.
    arguments["cmd"] = name;
    const std::string line = boost::json::serialize(arguments) + "\n";
    // A write may be partial; with SIGPIPE ignored, a dead child makes write fail here instead of
    // ending the process.
    for (std::size_t written = 0; written < line.size();) {
        const ssize_t n = write(toSimulator, line.data() + written, line.size() - written);
        if (n <= 0) {
            fail("cannot send command " + std::string(name));
        }
        written += static_cast<std::size_t>(n);
    }
    auto reply = readReply(replyTimeout);
    // A reply missing "ok", or with a non-boolean "ok", throws from at or as_bool.
    if (!reply.at("ok").as_bool()) {
        fail(std::string(name) + " failed: " + std::string(reply.at("error").as_string()));
    }
    reply.erase("ok");
    return reply;
}

boost::json::object WorkstationSimulator::readReply(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end;
    // Loops until a whole line is buffered, so one read may complete several replies.
    while ((end = pendingOutput.find('\n')) == std::string::npos) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fromSimulator, POLLIN, 0};
        // The wait is recomputed from the deadline on each pass, so several short reads together
        // still stop at timeout.
        if (remaining.count() <= 0 || poll(&readable, 1, static_cast<int>(remaining.count())) <= 0) {
            fail("no reply within " + std::to_string(timeout.count()) + " ms");
        }
        std::array<char, 65536> chunk;
        const ssize_t n = read(fromSimulator, chunk.data(), chunk.size());
        // Zero bytes means end-of-file: the child closed stdout.
        if (n <= 0) {
            fail("the process exited");
        }
        pendingOutput.append(chunk.data(), static_cast<std::size_t>(n));
    }
    const std::string line = pendingOutput.substr(0, end);
    pendingOutput.erase(0, end + 1);
    return boost::json::parse(line).as_object();
}
