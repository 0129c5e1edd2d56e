#include "answer_wait.hpp"

#include <algorithm>
#include <utility>

AnswerWait::Clock::duration AnswerWait::firstLook(Clock::duration timeout)
{
    return std::min<Clock::duration>(lookPeriod, timeout);
}

AnswerWait::AnswerWait(Clock::duration timeout, Clock::duration firstLookAfter)
    : timeout(timeout), period(std::min<Clock::duration>(lookPeriod, timeout)), firstLookAfter(firstLookAfter)
{
}

std::optional<AnswerWait::Clock::time_point> AnswerWait::look(Clock::time_point now,
                                                              const std::optional<LineReading>& line,
                                                              std::optional<Clock::time_point> answerBytesAt)
{
    if (!std::exchange(looked, true)) {
        sentAt = now - firstLookAfter;
    }
    Clock::time_point deadline = sentAt + timeout;
    if (line) {
        const auto arrived = arrival(now, *line);
        if (!arrived) {
            return awaitDelivery(now, *line);
        }
        // A wait begun after the message arrived (the keep of a call ended
        // before its answer) counts from its own beginning.
        deadline = std::max(*arrived, sentAt) + timeout;
    }
    if (answerBytesAt) {
        deadline = std::max(deadline, *answerBytesAt + timeout);
    }
    if (now < deadline) {
        receivedByTheTimeOut.reset();
        // Until the workstation has answered, looked at again soon: its answer dates the arrival.
        return line && !answeredAt ? std::min(deadline, now + period) : deadline;
    }
    if (line && messageComingIn(*line)) {
        return now + period;
    }
    return std::nullopt;
}

bool AnswerWait::messageComingIn(const LineReading& line)
{
    // A message arriving may be the answer, and one that has just come may
    // have the answer right behind it: the wait goes on while its bytes keep
    // coming. A look that finds nothing arriving after one that did not either
    // ends it, so that messages that come one by one (live data) hold no wait.
    // Data that TCP holds beyond a hole it recovers are bytes coming, though none can be read yet.
    // Bytes that wait to be read, of whatever kind, may be a message's, as old
    // as the kernel's last bytes or new, where they had come by the time-out:
    // the answer, sent in time, may be among them. Those that came later hold
    // nothing by themselves, so that a library that reads behind a flood of
    // control frames ends the wait once it has read what came by then, as one
    // that keeps up with the flood ends it at once.
    receivedByTheTimeOut = receivedByTheTimeOut.value_or(line.read + line.unread);
    const bool unread = line.unread > 0 && line.read < *receivedByTheTimeOut;
    const bool arriving = line.arriving || unread || line.sinceOutOfOrderData.has_value();
    auto sinceBytes = std::min(line.sinceMessageBytes, line.sinceOutOfOrderData.value_or(Clock::duration::max()));
    if (unread) {
        sinceBytes = std::min(sinceBytes, line.sinceReceived.value_or(Clock::duration::zero()));
    }
    const bool justCame = sinceBytes < period;
    const bool comingIn = arriving || (wasArriving && justCame);
    wasArriving = arriving;
    return comingIn && sinceBytes < timeout;
}

std::optional<AnswerWait::Clock::time_point> AnswerWait::arrival(Clock::time_point now, const LineReading& line)
{
    if (!answeredAt && line.sinceAnswered) {
        answeredAt = now - *line.sinceAnswered;
    }
    if (answeredAt) {
        return answeredAt;
    }
    if (!line.sincePingCarried || !line.pingTaken) {
        return std::nullopt;
    }
    // Taken by the library's TCP peer no later than this look, and carried on
    // from there no later than the slowest line awaited would carry it.
    takenAt = takenAt.value_or(now);
    return std::max(*takenAt, now - *line.sincePingCarried);
}

std::optional<AnswerWait::Clock::time_point> AnswerWait::awaitDelivery(Clock::time_point now, const LineReading& line)
{
    if (!std::exchange(lookedOnItsWay, true)) {
        acknowledged = line.acknowledged;
        delivered = line.delivered;
        // Nothing of the connection's on the line: the message still waits in
        // the library, which no slowness of the line holds up. On the line, it
        // moved last when the library's TCP peer last acknowledged anything,
        // and not before it could have: a round trip after the sending.
        lastMoved = line.unacknowledged > 0
                        ? std::max(now - line.sinceAcknowledged.value_or(Clock::duration::zero()),
                                   sentAt + line.roundTrip)
                        : sentAt;
    } else if (line.acknowledged != acknowledged || line.delivered != delivered) {
        // Segments taken out of order move the line as well: TCP recovers one lost before them.
        acknowledged = line.acknowledged;
        delivered = line.delivered;
        lastMoved = now;
    }
    // The acknowledgements of what goes out come behind what comes back: a
    // line that brings a message back to back moves while they can still
    // come behind it, one time-out more at most. Past that, nothing takes
    // the message (a workstation that reads nothing while it streams, a line
    // cut on the way there), however many messages come.
    const auto still = now - lastMoved;
    if (still < timeout) {
        receivedByTheTimeOut.reset();
    } else if (still >= 2 * timeout || !messageComingIn(line)) {
        return std::nullopt;
    }
    return now + period;
}
