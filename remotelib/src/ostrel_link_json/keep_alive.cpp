#include "keep_alive.hpp"

#include <algorithm>

#include "ping_ledger.hpp"

using Clock = std::chrono::steady_clock;

KeepAlive::KeepAlive(Clock::duration pingAfter, Clock::duration answerWait, Clock::duration stallLimit,
                     Clock::duration lossBound, std::uint64_t slowestLine)
    : pingAfter(pingAfter), answerWait(answerWait), stallLimit(stallLimit), lossBound(lossBound),
      slowestLine(slowestLine)
{
}

void KeepAlive::start(const KeepAliveView& view)
{
    lastMessage = lastPing = lastProgress = lastSign = lastWake = view.now;
    lineAwaitedUntil.reset();
    heard = view.heard;
    acknowledged = view.written - view.unacknowledged;
    ping = PingState::none;
    pingSending = false;
}

void KeepAlive::messageRead(Clock::time_point now)
{
    lastMessage = now;
}

void KeepAlive::pingWritten(std::uint64_t writtenThrough, std::uint64_t unproven)
{
    pingSending = false;
    if (ping == PingState::sending) {
        ping = PingState::written;
        pingEnd = writtenThrough;
        // Behind those bytes from when it was asked for.
        pingCarried = latestArrival(lastPing, unproven, slowestLine);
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
    // Bytes taken or heard are a sign of life; an acknowledgement that takes
    // nothing (a peer short of memory answering TCP's tries) is none.
    if (spoke || nowAcknowledged != acknowledged) {
        // Dated by the kernel where it tells: a message read late, behind a
        // handler, is no later sign than its arrival. Else the sign came after
        // the wake-up before this one, or with the last message: a wake-up that
        // a handler held back comes long after it.
        lastSign = view.sinceHeard ? std::max(lastSign, view.now - *view.sinceHeard) : std::max(lastWake, lastMessage);
    }
    if (spoke || nowAcknowledged != acknowledged || view.unacknowledged == 0) {
        lastProgress = view.now;
        lineAwaitedUntil.reset();
    }
    heard = view.heard;
    acknowledged = nowAcknowledged;
    if (ping != PingState::none && (spoke || heard != heardAtPing)) {
        ping = PingState::none;
    }
    // Taken by the library's TCP peer at the latest now, and no earlier than the
    // last look that did not find it so: the wait counts from that look, or
    // from when the line can have carried it on to the workstation.
    if (ping == PingState::written && acknowledged >= pingEnd) {
        ping = PingState::arrived;
        pingArrived = std::max({lastWake, lastPing, pingCarried});
    }
    lastWake = view.now;
    if (view.unacknowledged > 0 && stalled(view)) {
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

bool KeepAlive::stalled(const KeepAliveView& view)
{
    if (view.inFlight == 0u) {
        // Held back by the peer's window.
        lineAwaitedUntil.reset();
        return view.now - lastProgress >= stallLimit;
    }
    // On their way, or the kernel does not tell: the line may hold them, and
    // TCP tries them again until it carries them; the peer is lost once nothing
    // has come from it for the bound.
    const Clock::time_point bound = lastSign + lossBound;
    if (view.now >= bound) {
        return true;
    }
    lineAwaitedUntil = bound;
    return false;
}

Clock::time_point KeepAlive::lookBy() const
{
    return lineAwaitedUntil.value_or(Clock::time_point::max());
}
