#pragma once

#include <cxxabi.h>

// In a catch (...): whether what unwinds the thread is its ending (pthread_exit,
// or an ending interpreter ending it), which must unwind to the thread's end.
// That unwinding is no C++ exception and has no type, so that no handler may
// bind a reference to it (a handler of abi::__forced_unwind would bind one to
// no object).
inline bool isThreadBeingEnded() noexcept
{
    return abi::__cxa_current_exception_type() == nullptr;
}
