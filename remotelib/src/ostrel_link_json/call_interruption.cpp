/*
 * Keeps a per-thread chain of interruptions, linked innermost first through `outer`: the
 * constructor pushes one, the destructor pops it, so they must end in reverse order on the thread
 * that made them. stopRequested runs the innermost check and latches its answer in `stopped`,
 * while stopDue first asks checkDueOf so that cheap wakes skip the check.
 */
#include "call_interruption.hpp"

#include <cerrno>
#include <utility>

namespace {

// The innermost interruption of this thread, or null.
thread_local CallInterruption* innermostInterruption = nullptr;

// How many checks run on this thread.
thread_local unsigned runningChecks = 0;

} // namespace

CallInterruption::CallInterruption(Check check, Due due, Outer outerOne)
    : check(std::move(check)), due(due), asksOuter(outerOne == Outer::ASKED), checkedAt(Clock::now()),
      outer(innermostInterruption)
{
    innermostInterruption = this;
}

CallInterruption::~CallInterruption()
{
    innermostInterruption = outer;
}

bool CallInterruption::active() noexcept
{
    return innermostInterruption != nullptr;
}

bool CallInterruption::stopRequested()
{
    return stopRequested(innermostInterruption);
}

bool CallInterruption::stopRequested(CallInterruption* current)
{
    if (current == nullptr) {
        return false;
    }
    // While the check runs, a wait made inside it finds `checking` set and gets the current
    // answer, false, instead of running the check again.
    if (!current->stopped && !current->checking) {
        current->checking = true;
        ++runningChecks;
        // The guard clears `checking` and the count even when the check throws.
        struct Checked {
            bool& checking;
            ~Checked()
            {
                checking = false;
                --runningChecks;
            }
        } const checked{current->checking};
        current->checkedAt = Clock::now();
        current->stopped = current->check();
        if (!current->stopped && current->asksOuter && current->outer != nullptr) {
            CallInterruption* const outer = current->outer;
            // The outer check runs only when it is due; otherwise its latched answer is used.
            current->stopped = checkDueOf(outer) ? stopRequested(outer) : outer->stopped;
        }
    }
    return current->stopped;
}

bool CallInterruption::checkDue() noexcept
{
    return checkDueOf(innermostInterruption);
}

bool CallInterruption::checkDueOf(const CallInterruption* current) noexcept
{
    return current != nullptr && !current->stopped && !current->checking &&
           (current->due == nullptr || current->due() || Clock::now() - current->checkedAt >= POLL_INTERVAL);
}

bool CallInterruption::stopDue()
{
    const CallInterruption* current = innermostInterruption;
    return checkDueOf(current) ? stopRequested() : current != nullptr && current->stopped;
}

bool CallInterruption::goOnAfterSignal()
{
    // The check may make system calls that overwrite errno, which the caller of the interrupted
    // call still reads.
    const int interrupted = errno;
    const bool stop = stopRequested();
    errno = interrupted;
    return !stop;
}

unsigned CallInterruption::checksRunning() noexcept
{
    return runningChecks;
}
