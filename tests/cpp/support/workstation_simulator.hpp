#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <sys/types.h>

#include <boost/json/object.hpp>

// The test workstation (tests/simulator/workstation.py) as a subprocess on
// 127.0.0.1. `call` runs one control command and returns its reply; a failed
// command or a missing reply throws. The process is killed on destruction.
class WorkstationSimulator {
public:
    struct Options {
        // Serve TLS with certificates made into a temporary directory (see pki()).
        bool tls = false;
        // The loopback address to serve on.
        std::string host = "127.0.0.1";
    };

    explicit WorkstationSimulator(Options options);
    WorkstationSimulator() : WorkstationSimulator(Options{}) {}
    ~WorkstationSimulator();

    WorkstationSimulator(const WorkstationSimulator&) = delete;
    WorkstationSimulator& operator=(const WorkstationSimulator&) = delete;

    std::uint16_t port() const { return listeningPort; }
    std::string portText() const { return std::to_string(listeningPort); }
    // The certificate manifest of a TLS simulator: files, PEM texts and the
    // expected description of every certificate.
    const boost::json::object& pki() const { return manifest; }

    // {"cmd": name, ...arguments}; the reply without its "ok".
    boost::json::object call(std::string_view name, boost::json::object arguments = {},
                             std::chrono::milliseconds replyTimeout = std::chrono::seconds(15));

private:
    void shutDown();
    boost::json::object readReply(std::chrono::milliseconds timeout);

    pid_t pid = -1;
    int toSimulator = -1;
    int fromSimulator = -1;
    std::string pendingOutput;
    std::filesystem::path tlsDirectory;
    std::uint16_t listeningPort = 0;
    boost::json::object manifest;
};
