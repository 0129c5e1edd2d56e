/*
 * Decides the order and timing of connection attempts across a list of addresses without doing any
 * I/O. Each attempt moves from WAITING to TRYING to FAILED, and `started` and `trying` count the
 * attempts begun and those still running. Once `result` leaves RACING, every later report is
 * ignored. alternateFamilies reorders endpoints so the two address families take turns.
 */
#include "connection_race.hpp"

ConnectionRace::ConnectionRace(std::size_t addresses) : attempts(addresses, Attempt::WAITING) {}

ConnectionRace::Step ConnectionRace::begin()
{
    // With no address, the race is lost at once and nothing is started.
    if (attempts.empty()) {
        return end(Outcome::LOST);
    }
    return startNext();
}

ConnectionRace::Step ConnectionRace::startNext()
{
    const std::size_t index = started++;
    attempts[index] = Attempt::TRYING;
    ++trying;
    // The last address needs no delay: nothing is left to start when it ends.
    return {.start = index, .armDelay = started < attempts.size()};
}

ConnectionRace::Step ConnectionRace::end(Outcome outcome, std::size_t winner)
{
    result = outcome;
    return {std::nullopt, false, outcome, winner};
}

ConnectionRace::Step ConnectionRace::delayElapsed()
{
    // After the race has ended, or once every address has been started, a late delay starts
    // nothing.
    if (result != Outcome::RACING || started == attempts.size()) {
        return {};
    }
    return startNext();
}

ConnectionRace::Step ConnectionRace::failed(std::size_t attempt)
{
    // Reports for an unknown index, or for an attempt that is not trying (for example a second
    // failure of the same attempt), change nothing.
    if (result != Outcome::RACING || attempt >= attempts.size() || attempts[attempt] != Attempt::TRYING) {
        return {};
    }
    attempts[attempt] = Attempt::FAILED;
    --trying;
    // A failure starts the next address at once rather than waiting for the delay.
    if (started < attempts.size()) {
        return startNext();
    }
    // The race is lost only when every address has been started and none is still trying.
    if (trying == 0) {
        return end(Outcome::LOST);
    }
    return {};
}

ConnectionRace::Step ConnectionRace::connected(std::size_t attempt)
{
    if (result != Outcome::RACING || attempt >= attempts.size() || attempts[attempt] != Attempt::TRYING) {
        return {};
    }
    return end(Outcome::WON, attempt);
}

std::vector<boost::asio::ip::tcp::endpoint> alternateFamilies(std::vector<boost::asio::ip::tcp::endpoint> endpoints)
{
    if (endpoints.empty()) {
        return endpoints;
    }
    const auto firstFamily = endpoints.front().protocol();
    std::vector<boost::asio::ip::tcp::endpoint> first;
    std::vector<boost::asio::ip::tcp::endpoint> other;
    // Each endpoint is moved into its bucket, so `endpoints` is read afterwards only for its size.
    for (auto& endpoint : endpoints) {
        (endpoint.protocol() == firstFamily ? first : other).push_back(std::move(endpoint));
    }
    std::vector<boost::asio::ip::tcp::endpoint> alternating;
    alternating.reserve(endpoints.size());
    // For example, [a6, b6, c4], where the first endpoint is IPv6, gives first=[a6, b6] and
    // other=[c4], and the result is a6, c4, b6.
    for (std::size_t i = 0; i < first.size() || i < other.size(); ++i) {
        if (i < first.size()) {
            alternating.push_back(first[i]);
        }
        if (i < other.size()) {
            alternating.push_back(other[i]);
        }
    }
    return alternating;
}
