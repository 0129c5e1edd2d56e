#include "answer_wait.hpp"

#include <algorithm>

AnswerWait::AnswerWait(Clock::duration timeout)
    : timeout(timeout), period(std::min<Clock::duration>(lookPeriod, timeout))
{
}

std::optional<AnswerWait::Clock::time_point> AnswerWait::look(Clock::time_point now,
                                                              const std::optional<LineReading>& line,
                                                              std::optional<Clock::time_point> answerBytesAt)
{
    const bool first = !looked;
    if (first) {
        looked = true;
        sentAt = now - timeout;
    }
    Clock::time_point deadline = sentAt + timeout;
    if (line) {
        if (!deliveredAt) {
            if (!line->delivered) {
                return awaitDelivery(now, *line, first);
            }
            // Found there at the first look, the message reached the workstation
            // a round trip after it left, as far as the line tells; found at a
            // later look, since the look before.
            deliveredAt = first ? std::min(now, sentAt + line->roundTrip) : now;
        }
        deadline = *deliveredAt + timeout;
    }
    if (answerBytesAt) {
        deadline = std::max(deadline, *answerBytesAt + timeout);
    }
    if (now < deadline) {
        return deadline;
    }
    if (!line) {
        return std::nullopt;
    }
    // A message arriving may be the answer, and one that has just come may
    // have the answer right behind it: the wait goes on while the bytes keep
    // coming. A look that finds nothing arriving after one that did not either
    // ends it, so that messages that come one by one (live data) hold no wait.
    const bool justCame = line->sinceReceived < period;
    const bool comingIn = line->arriving || (wasArriving && justCame);
    wasArriving = line->arriving;
    if (comingIn && line->sinceReceived < timeout) {
        return now + period;
    }
    return std::nullopt;
}

std::optional<AnswerWait::Clock::time_point> AnswerWait::awaitDelivery(Clock::time_point now, const LineReading& line,
                                                                       bool first)
{
    if (first) {
        acknowledged = line.acknowledged;
        // Nothing of the connection's on the line: the message still waits in
        // the library, which no slowness of the line holds up. On the line, it
        // moved last when the workstation's TCP last acknowledged anything, and
        // not before it could have: a round trip after the sending.
        lastMoved = line.unacknowledged > 0 ? std::max(now - line.sinceAcknowledged, sentAt + line.roundTrip) : sentAt;
    } else if (line.acknowledged != acknowledged) {
        acknowledged = line.acknowledged;
        lastMoved = now;
    }
    if (now - lastMoved >= timeout) {
        return std::nullopt;
    }
    return now + period;
}
