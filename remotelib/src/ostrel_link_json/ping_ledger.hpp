#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

// When a ping written at `writtenAt` reaches the workstation at the latest on
// a line that carries at least `bytesPerSecond`, headers included, with
// `unproven` bytes ahead of it that the workstation had not yet been heard to
// read.
std::chrono::steady_clock::time_point latestArrival(std::chrono::steady_clock::time_point writtenAt,
                                                    std::uint64_t unproven, std::uint64_t bytesPerSecond);

// What the workstation itself tells of the messages sent to it: the pings a
// transport sends behind them, and the answers (pongs) to those pings, which a
// workstation gives only once it has read everything sent before each. The
// keep-alive's pings carry "oping"; every other ping "oping" and its number,
// so that its answer names it; an answer also answers every ping sent before
// its own.
//
// Thread safety: none; its owner guards it.
class PingLedger {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::string_view keepAlivePayload = "oping";

    // The ping behind a message: what is known of it at a look.
    struct Behind {
        // When the workstation answered it (or a ping after it), if it has.
        std::optional<Clock::time_point> answeredAt;
        // When it was handed to the socket, if it has been.
        std::optional<Clock::time_point> writtenAt;
        // The bytes written through it, and those written before it was asked
        // for that no answer had covered when it was written.
        std::uint64_t end = 0;
        std::uint64_t unproven = 0;
    };

    // What was written before the first ping: the messages and bytes that the
    // workstation's acceptance of the connection covers.
    explicit PingLedger(std::uint64_t provenBytes = 0);

    // A ping is asked for once `messages` messages have been written whole,
    // `bytes` bytes all told: its payload.
    std::string ask(std::uint64_t messages, std::uint64_t bytes, bool keepAlive);
    // The ping asked for last has been handed to the socket at `at`, `bytes`
    // bytes written all told by then.
    void written(Clock::time_point at, std::uint64_t bytes);
    // An answer with `payload` came at `at`; one that names no ping asked for
    // (an unasked pong) answers nothing.
    void answered(std::string_view payload, Clock::time_point at);

    // The first ping asked for once the `message`-th message (counted from 1)
    // had been written whole, if any.
    std::optional<Behind> behind(std::uint64_t message) const;
    // Bytes that the workstation is known to have read.
    std::uint64_t provenBytes() const { return proven; }
    // Bytes written when the last ping was asked for.
    std::uint64_t bytesAtLastAsk() const { return lastAskBytes; }
    // Whether every ping asked for has been answered.
    bool allAnswered() const;

private:
    struct Ping {
        std::uint64_t number;
        bool keepAlive;
        std::uint64_t messages;
        std::uint64_t bytes;
        Behind behind;
    };
    // Pings beyond these are forgotten, the oldest first: a message behind a
    // forgotten ping is judged by a later one.
    static constexpr std::size_t rememberedPings = 64;

    // The ping answered and every one before it.
    void answer(std::deque<Ping>::iterator ping, Clock::time_point at);

    std::deque<Ping> pings;
    std::uint64_t nextNumber = 1;
    std::uint64_t proven;
    std::uint64_t lastAskBytes;
    // The keep-alive's pings forgotten unanswered: the next answers of the
    // keep-alive's payload are theirs, not a later ping's.
    std::uint64_t forgottenKeepAliveAnswers = 0;
};
