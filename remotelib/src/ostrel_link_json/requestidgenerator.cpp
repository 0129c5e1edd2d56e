/*
 * Hands out request ids from one shared generator held behind a pointer, locking its mutex only
 * for the draw and turning the UUID into text after the lock is released.
 */
#include "requestidgenerator.hpp"

#include <mutex>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

struct RequestIdGenerator::State {
    std::mutex mutex;
    boost::uuids::random_generator_mt19937 generator;
};

RequestIdGenerator::RequestIdGenerator() : state(std::make_unique<State>()) {}

RequestIdGenerator::~RequestIdGenerator() = default;

std::string RequestIdGenerator::next()
{
    boost::uuids::uuid id;
    {
        std::lock_guard lock(state->mutex);
        id = state->generator();
    }
    return boost::uuids::to_string(id);
}
