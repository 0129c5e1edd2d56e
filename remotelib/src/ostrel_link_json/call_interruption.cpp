#include "call_interruption.hpp"

#include <cerrno>
#include <utility>

namespace {

// The innermost interruption of this thread, or null.
thread_local CallInterruption* innermostInterruption = nullptr;

// How many checks run on this thread.
thread_local unsigned runningChecks = 0;

} // namespace

CallInterruption::CallInterruption(Check check, Due due)
    : check(std::move(check)), due(due), checkedAt(Clock::now()), outer(innermostInterruption)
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
    CallInterruption* current = innermostInterruption;
    if (current == nullptr) {
        return false;
    }
    if (!current->stopped && !current->checking) {
        current->checking = true;
        ++runningChecks;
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
    }
    return current->stopped;
}

bool CallInterruption::checkDue() noexcept
{
    const CallInterruption* current = innermostInterruption;
    return current != nullptr && !current->stopped && !current->checking &&
           (current->due == nullptr || current->due() || Clock::now() - current->checkedAt >= POLL_INTERVAL);
}

bool CallInterruption::stopDue()
{
    return checkDue() ? stopRequested() : innermostInterruption != nullptr && innermostInterruption->stopped;
}

bool CallInterruption::goOnAfterSignal()
{
    const int interrupted = errno;
    const bool stop = stopRequested();
    errno = interrupted;
    return !stop;
}

unsigned CallInterruption::checksRunning() noexcept
{
    return runningChecks;
}
