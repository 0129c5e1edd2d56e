#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "socket_descriptors.hpp"

// How a connection tries the addresses of a name, as plain clients do
// (RFC 8305): in the resolver's order with the two families taking turns, the
// first at once, each next one as soon as those before have failed, or while
// they still try after ATTEMPT_DELAY; the first to connect wins and the others
// are called off. A path that drops every packet (an IPv6 line that carries
// nothing) thus costs that delay, not the connection's time-out.
//
// This class decides and touches nothing: its owner tells it what happened and
// does what each Step says, so that its tests fire the delay rather than wait.
class ConnectionRace {
public:
    // RFC 8305's recommended Connection Attempt Delay.
    static constexpr std::chrono::milliseconds ATTEMPT_DELAY{250};

    enum class Outcome { RACING, WON, LOST };

    // What the owner does next.
    struct Step {
        // Begin the attempt on the address of this index.
        std::optional<std::size_t> start;
        // (Re)start the delay from now; a delay started before is void.
        bool armDelay = false;
        // WON by `winner` (call the others off), or LOST (every attempt failed).
        Outcome outcome = Outcome::RACING;
        std::size_t winner = 0;

        bool operator==(const Step&) const = default;
    };

    explicit ConnectionRace(std::size_t addresses);

    Step begin();
    // The delay armed last has passed.
    Step delayElapsed();
    // The attempt `attempt` failed (its socket could not even be opened, too).
    Step failed(std::size_t attempt);
    Step connected(std::size_t attempt);

    Outcome outcome() const { return result; }

private:
    enum class Attempt : std::uint8_t { WAITING, TRYING, FAILED };

    Step startNext();
    Step end(Outcome outcome, std::size_t winner = 0);

    std::vector<Attempt> attempts;
    std::size_t started = 0;
    std::size_t trying = 0;
    Outcome result = Outcome::RACING;
};

// The endpoints in the order a race tries them: the resolver's, with the
// families taking turns from the first one's on (RFC 8305, 4).
std::vector<boost::asio::ip::tcp::endpoint> alternateFamilies(std::vector<boost::asio::ip::tcp::endpoint> endpoints);

namespace connection_race_detail {

// One race on sockets of the socket's executor, which runs one handler at a
// time (an event loop run by one thread): the attempts' completions, the
// delay's and the cancellation all come there. Shared by what waits for it;
// the attempts that it still holds as it goes are ended for every copy of
// their sockets.
template <class Socket, class Handler>
class Race : public std::enable_shared_from_this<Race<Socket, Handler>> {
public:
    using Endpoint = boost::asio::ip::tcp::endpoint;
    using Executor = typename Socket::executor_type;
    using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                    boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

    Race(Socket& socket, std::vector<Endpoint> endpoints, std::chrono::milliseconds attemptDelay, Handler handler)
        : socket(socket), endpoints(alternateFamilies(std::move(endpoints))), race(this->endpoints.size()),
          delay(socket.get_executor()), attemptDelay(attemptDelay), handler(std::move(handler))
    {
        attempts.reserve(this->endpoints.size());
        for (std::size_t i = 0; i < this->endpoints.size(); ++i) {
            attempts.emplace_back(socket.get_executor());
        }
    }

    ~Race()
    {
        for (auto& attempt : attempts) {
            endConnection(attempt);
        }
    }

    Race(const Race&) = delete;
    Race& operator=(const Race&) = delete;

    void begin()
    {
        slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([weak = this->weak_from_this()](boost::asio::cancellation_type) {
                if (const auto race = weak.lock()) {
                    race->completeLater = true;
                    race->end(boost::asio::error::operation_aborted);
                }
            });
        }
        follow(race.begin());
        completeLater = false;
    }

private:
    void follow(ConnectionRace::Step step)
    {
        for (;;) {
            if (step.outcome == ConnectionRace::Outcome::WON) {
                win(step.winner);
                return;
            }
            if (step.outcome == ConnectionRace::Outcome::LOST) {
                end(lastError);
                return;
            }
            if (!step.start) {
                return;
            }
            const std::size_t index = *step.start;
            if (step.armDelay) {
                armDelay();
            }
            boost::system::error_code error;
            openCloseOnExec(attempts[index], endpoints[index].protocol(), error);
            if (error) {
                lastError = error;
                step = race.failed(index);
                continue;
            }
            attempts[index].async_connect(endpoints[index],
                                          [race = this->shared_from_this(), index](boost::system::error_code error) {
                                              race->attemptEnded(index, error);
                                          });
            return;
        }
    }

    // What a completion of the race's own makes it do. Nothing of it leaves the
    // event loop's run: a next attempt that cannot be begun for want of memory
    // ends the race.
    template <class Step>
    void advance(Step&& step) noexcept
    {
        try {
            follow(step());
        } catch (const std::bad_alloc&) {
            end(boost::asio::error::no_memory);
        }
    }

    void attemptEnded(std::size_t index, boost::system::error_code error) noexcept
    {
        if (ended) {
            return;
        }
        if (!error) {
            advance([&] { return race.connected(index); });
            return;
        }
        lastError = error;
        endConnection(attempts[index]);
        advance([&] { return race.failed(index); });
    }

    void armDelay()
    {
        delay.expires_after(attemptDelay);
        delay.async_wait([race = this->shared_from_this(), armed = ++delaysArmed](boost::system::error_code error) {
            // One that fired before it was armed anew is void as well.
            if (!error && !race->ended && armed == race->delaysArmed) {
                race->advance([&] { return race->race.delayElapsed(); });
            }
        });
    }

    void win(std::size_t index)
    {
        endConnection(socket);
        socket = std::move(attempts[index]);
        complete({}, endpoints[index]);
    }

    void end(boost::system::error_code error)
    {
        if (!ended) {
            complete(error, Endpoint());
        }
    }

    void complete(boost::system::error_code error, Endpoint reached)
    {
        ended = true;
        for (auto& attempt : attempts) {
            endConnection(attempt);
        }
        delay.cancel();
        if (slot.is_connected()) {
            slot.clear();
        }
        // Never inside the initiation, which may end the race at once, nor
        // inside the emission of a cancellation; else at once, on the socket's
        // executor, where every step of the race runs.
        auto completion = boost::asio::append(std::move(handler), error, reached);
        if (completeLater) {
            boost::asio::post(socket.get_executor(), std::move(completion));
        } else {
            boost::asio::dispatch(socket.get_executor(), std::move(completion));
        }
    }

    Socket& socket;
    const std::vector<Endpoint> endpoints;
    std::vector<Socket> attempts;
    ConnectionRace race;
    Timer delay;
    const std::chrono::milliseconds attemptDelay;
    std::uint64_t delaysArmed = 0;
    boost::system::error_code lastError = boost::asio::error::not_found;
    bool ended = false;
    // Set while the race begins, and as a cancellation ends it.
    bool completeLater = true;
    Handler handler;
    boost::asio::cancellation_slot slot;
};

} // namespace connection_race_detail

// Connects `socket` to one of `endpoints` by a ConnectionRace, each attempt on
// a socket of its own (openCloseOnExec); completes with void(error_code,
// endpoint reached), `socket` then holding the winner's connection. Lost: the
// last attempt's error (not_found for no endpoint). Cancelled (any type): at
// once with operation_aborted, every attempt ended.
template <class Socket, class Token>
auto asyncConnectFirst(Socket& socket, std::vector<boost::asio::ip::tcp::endpoint> endpoints,
                       std::chrono::milliseconds attemptDelay, Token&& token)
{
    return boost::asio::async_initiate<Token, void(boost::system::error_code, boost::asio::ip::tcp::endpoint)>(
        [](auto handler, Socket* socket, std::vector<boost::asio::ip::tcp::endpoint> endpoints,
           std::chrono::milliseconds attemptDelay) {
            using Race = connection_race_detail::Race<Socket, std::decay_t<decltype(handler)>>;
            std::make_shared<Race>(*socket, std::move(endpoints), attemptDelay, std::move(handler))->begin();
        },
        token, &socket, std::move(endpoints), attemptDelay);
}
