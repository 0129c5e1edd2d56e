#pragma once

#include <memory>
#include <string>

// Request ids: random version-4 UUIDs as 36 lower-case characters. One
// generator, seeded from the system's random device, shared by all threads.
class RequestIdGenerator {
public:
    RequestIdGenerator();
    ~RequestIdGenerator();
    RequestIdGenerator(const RequestIdGenerator&) = delete;
    RequestIdGenerator& operator=(const RequestIdGenerator&) = delete;

    std::string next();

private:
    struct State;
    std::unique_ptr<State> state;
};
