#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "link_ll_session.hpp"

// How long a wait for the workstation's answer to one message may last, by the
// time-out of the wait, decided on the clock from what the line shows at each
// look (LineReading). The time-out counts the workstation's silence, not the
// line's slowness, as a plain socket's does: it counts from when the message
// has reached the workstation (its TCP has acknowledged the last byte) to the
// answer's first bytes. While the message is still on its way and the line
// moves it (acknowledges bytes), nothing counts; once the time-out has passed,
// the wait goes on while what the workstation sends keeps arriving, since the
// answer may be among it or right behind it. An answer whose own bytes are
// seen as they come (a download's) counts from its last byte.
//
// Where the line tells nothing, the time-out counts from the sending.
//
// Thread safety: none; a value, handed on from one look to the next.
class AnswerWait {
public:
    using Clock = std::chrono::steady_clock;

    // How often the line is looked at while it moves the message or what comes back.
    static constexpr std::chrono::milliseconds lookPeriod{50};

    explicit AnswerWait(Clock::duration timeout);

    // A look at `now`, the first one when the time-out has passed since the
    // sending: when to look again, or none once the wait is over.
    // `answerBytesAt`: when the answer's own bytes last came, if any came.
    std::optional<Clock::time_point> look(Clock::time_point now, const std::optional<LineReading>& line,
                                          std::optional<Clock::time_point> answerBytesAt = std::nullopt);

private:
    // The message is on its way: when to look again, or none when the line
    // has moved nothing of it for the time-out.
    std::optional<Clock::time_point> awaitDelivery(Clock::time_point now, const LineReading& line, bool first);

    Clock::duration timeout;
    Clock::duration period;
    bool looked = false;
    Clock::time_point sentAt;
    std::optional<Clock::time_point> deliveredAt;
    std::uint64_t acknowledged = 0;
    Clock::time_point lastMoved;
    // Whether the last look after the deadline found a message arriving, or was the first such look.
    bool wasArriving = true;
};
