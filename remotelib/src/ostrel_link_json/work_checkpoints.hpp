#pragma once

// Work that grows with its input (a file read, a document parsed, built or
// printed, a payload decoded) and the calling thread's CallInterruption: the
// work asks at its steps whether its call is to stop, as a call that waits asks
// at its wakes, so that a call that is busy with such work is stopped as soon.
// Once the check said stop, the step throws WorkStopped; the work's entry
// (inputWork, or a catch of its own) drops what the work had built and answers
// STOPPED_MANUALLY. On a thread without an interruption a step does nothing
// else. Each function acts on the calling thread alone.

#include <expected>
#include <type_traits>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/outofmemory.hpp"

struct WorkStopped {};

// A short step (a value parsed or formatted, an element looked at): every
// STEPS_PER_CHECK-th asks the interruption (CallInterruption::stopDue), so that
// the asking costs little beside the work and still comes well within
// CallInterruption::POLL_INTERVAL. Throws WorkStopped.
void workStep();
constexpr unsigned STEPS_PER_CHECK = 1024;

// A long step (a piece of a file read): asks at once. Throws WorkStopped.
void workCheckpoint();

// STOPPED_MANUALLY in the form of the operation's result (an ErrorObject or a
// std::expected<T, ErrorObject>).
template <class Result>
Result stoppedManually()
{
    if constexpr (std::is_same_v<Result, ErrorObject>) {
        return ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>();
    } else {
        return Result(std::unexpect, ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>());
    }
}

// Runs work whose memory and time grow with what it reads: its result,
// OUT_OF_MEMORY where that memory cannot be had (outOfMemoryAsError), or
// STOPPED_MANUALLY once a step was told to stop.
template <class Operation>
auto inputWork(Operation&& operation) -> std::invoke_result_t<Operation>
{
    using Result = std::invoke_result_t<Operation>;
    try {
        return outOfMemoryAsError(std::forward<Operation>(operation));
    } catch (const WorkStopped&) {
        return stoppedManually<Result>();
    }
}
