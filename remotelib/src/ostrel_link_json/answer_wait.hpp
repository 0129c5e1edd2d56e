#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "link_ll_session.hpp"

// How long a wait for the workstation's answer to one message may last, by the
// time-out of the wait, decided on the clock from what the line shows at each
// look (LineReading). The time-out counts the workstation's silence, not the
// line's slowness, as a plain socket's does: it counts from when the message
// has reached the workstation to the answer's first bytes, and only the
// workstation tells that: its answer to a ping sent behind the message. The
// first look comes soon after the sending, so that its ping dates the arrival
// closely. Until that answer comes nothing counts while the library's own TCP
// peer (perhaps a relay) moves the message (acknowledges bytes); once that
// peer has taken the ping, the time-out counts from when the slowest line
// awaited can have carried both on (LineReading::sincePingCarried). The line
// moves as TCP itself reads it: while that peer takes segments, in order or
// selectively acknowledged behind one TCP recovers. Once the time-out has
// passed, the wait goes on while a message from the workstation keeps
// arriving (or data TCP holds beyond a hole it recovers), since the answer
// may be among it or right behind it; bytes that wait unread count so only
// where they had come by the time-out, so that control frames that come
// faster than the library reads them hold no wait. An
// answer whose own bytes are seen as they come (a download's) counts from its
// last byte.
//
// Where the line tells nothing (no connection), the time-out counts from the
// sending. A wait begun later than the sending (what a call ended before its
// answer keeps for it) counts from the later of its beginning and the
// message's arrival, and, as any, not while the line still carries the message.
//
// Thread safety: none; a value, handed on from one look to the next.
class AnswerWait {
public:
    using Clock = std::chrono::steady_clock;

    // How often the line is looked at while it moves the message or what comes back.
    static constexpr std::chrono::milliseconds lookPeriod{50};

    // How long after the sending the first look comes, where the line tells.
    static Clock::duration firstLook(Clock::duration timeout);

    // The first look comes `firstLookAfter` the sending (or the wait's beginning).
    AnswerWait(Clock::duration timeout, Clock::duration firstLookAfter);

    // A look at `now`, the first one `firstLookAfter` the sending: when to
    // look again, or none once the wait is over.
    // `answerBytesAt`: when the answer's own bytes last came, if any came.
    std::optional<Clock::time_point> look(Clock::time_point now, const std::optional<LineReading>& line,
                                          std::optional<Clock::time_point> answerBytesAt = std::nullopt);

private:
    // When the message reached the workstation at the latest, as far as the
    // line tells; none while the library's TCP peer still moves it or the ping
    // behind it.
    std::optional<Clock::time_point> arrival(Clock::time_point now, const LineReading& line);
    // The message or its ping is still on its way: when to look again, or none
    // when the library's TCP peer has moved nothing for the time-out and
    // brings no message back to back (the acknowledgements wait behind one),
    // or has moved nothing for two.
    std::optional<Clock::time_point> awaitDelivery(Clock::time_point now, const LineReading& line);
    // Whether a message from the workstation keeps arriving, back to back.
    bool messageComingIn(const LineReading& line);

    Clock::duration timeout;
    Clock::duration period;
    Clock::duration firstLookAfter;
    bool looked = false;
    Clock::time_point sentAt;
    bool lookedOnItsWay = false;
    // When the workstation answered the ping behind the message, once seen.
    std::optional<Clock::time_point> answeredAt;
    // When a look first found the ping taken by the library's TCP peer.
    std::optional<Clock::time_point> takenAt;
    std::uint64_t acknowledged = 0;
    std::uint64_t delivered = 0;
    Clock::time_point lastMoved;
    // Whether the last look that asked found a message arriving, or was the first such look.
    bool wasArriving = true;
    // The bytes the kernel had received from the workstation, as the library
    // counts those it reads, at the first look past the time-out (of the wait,
    // or of the line's standing still): the unread bytes among them may hold
    // the answer. None while the wait is within it.
    std::optional<std::uint64_t> receivedByTheTimeOut;
};
