#include "work_checkpoints.hpp"

#include "ostrel_link_json/call_interruption.hpp"

namespace {

// The short steps since the interruption was last asked on this thread.
thread_local unsigned stepsSinceCheck = 0;

} // namespace

void workStep()
{
    if (!CallInterruption::active() || ++stepsSinceCheck < STEPS_PER_CHECK) {
        return;
    }
    workCheckpoint();
}

void workCheckpoint()
{
    stepsSinceCheck = 0;
    if (CallInterruption::stopDue()) {
        throw WorkStopped{};
    }
}
