#include "keep_alive.hpp"

#include <algorithm>

using Clock = std::chrono::steady_clock;

namespace {

// Beyond the try and the round trip of its acknowledgement, what the kernel's
// timers and the line's jitter may add.
constexpr Clock::duration trySlack = std::chrono::seconds(1);

} // namespace

KeepAlive::KeepAlive(Clock::duration pingAfter, Clock::duration answerWait, Clock::duration stallLimit,
                     Clock::duration lossBound)
    : pingAfter(pingAfter), answerWait(answerWait), stallLimit(stallLimit), lossBound(lossBound)
{
}

void KeepAlive::start(const KeepAliveView& view)
{
    lastMessage = lastPing = lastProgress = lastSign = lastWake = view.now;
    tryAnswerDue.reset();
    heard = view.heard;
    acknowledged = view.written - view.unacknowledged;
    ping = PingState::none;
    pingSending = false;
}

void KeepAlive::messageRead(Clock::time_point now)
{
    lastMessage = now;
}

void KeepAlive::pingWritten(std::uint64_t writtenThrough)
{
    pingSending = false;
    if (ping == PingState::sending) {
        ping = PingState::written;
        pingEnd = writtenThrough;
    }
}

void KeepAlive::pingFailed()
{
    pingSending = false;
    ping = PingState::none;
}

KeepAlive::Action KeepAlive::wake(const KeepAliveView& view)
{
    const std::uint64_t nowAcknowledged = view.written - view.unacknowledged;
    // Bytes that wait to be read have come from the peer as much as those read.
    const bool spoke = view.heard != heard || view.unread > 0;
    // The sign came after the wake-up before this one, or with the last message:
    // a wake-up that a handler held back comes long after it.
    if (spoke || nowAcknowledged != acknowledged) {
        lastSign = std::max(lastWake, lastMessage);
    }
    if (spoke || nowAcknowledged != acknowledged || view.unacknowledged == 0) {
        lastProgress = view.now;
        tryAnswerDue.reset();
    }
    heard = view.heard;
    acknowledged = nowAcknowledged;
    if (ping != PingState::none && (spoke || heard != heardAtPing)) {
        ping = PingState::none;
    }
    // The ping arrived at the latest now, and no earlier than the last look that
    // did not find it there: the wait counts from that look, never longer.
    if (ping == PingState::written && acknowledged >= pingEnd) {
        ping = PingState::arrived;
        pingArrived = std::max(lastWake, lastPing);
    }
    lastWake = view.now;
    if (view.unacknowledged > 0 && view.now - lastProgress >= stallLimit && !awaitsTry(view)) {
        return Action::lost;
    }
    if (ping == PingState::arrived && view.now - pingArrived >= answerWait) {
        return Action::lost;
    }
    if (ping == PingState::none && !pingSending && view.now - lastMessage >= pingAfter &&
        view.now - lastPing >= answerWait) {
        ping = PingState::sending;
        pingSending = true;
        lastPing = view.now;
        heardAtPing = heard;
        return Action::ping;
    }
    return Action::none;
}

bool KeepAlive::awaitsTry(const KeepAliveView& view)
{
    if (tryAnswerDue && view.now < *tryAnswerDue) {
        return true;
    }
    const TcpRetransmissions& tries = view.retransmissions;
    // The awaited try went out and its answer is late: a line slow to carry
    // again (a loaded machine, a radio waking) rather than a cut one.
    const bool tryMade = tryAnswerDue && tries.unanswered > triesAwaited;
    tryAnswerDue.reset();
    if (tries.unanswered == 0) {
        return false;
    }
    const Clock::time_point bound = lastSign + lossBound;
    if (tryMade && view.now < bound) {
        tryAnswerDue = bound;
        triesAwaited = tries.unanswered;
        return true;
    }
    const Clock::time_point due = view.now + tries.nextIn + 2 * tries.roundTrip + trySlack;
    if (due > bound) {
        return false;
    }
    tryAnswerDue = due;
    triesAwaited = tries.unanswered;
    return true;
}

Clock::time_point KeepAlive::lookBy() const
{
    return tryAnswerDue.value_or(Clock::time_point::max());
}
