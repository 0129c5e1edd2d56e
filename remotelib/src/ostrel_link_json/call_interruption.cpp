#include "call_interruption.hpp"

#include <utility>

namespace {

// The innermost interruption of this thread, or null.
thread_local CallInterruption* innermostInterruption = nullptr;

} // namespace

CallInterruption::CallInterruption(Check check) : check(std::move(check)), outer(innermostInterruption)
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
        struct Checked {
            bool& checking;
            ~Checked() { checking = false; }
        } const checked{current->checking};
        current->stopped = current->check();
    }
    return current->stopped;
}
