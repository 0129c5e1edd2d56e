// Whether a signal came that the interpreter has not handled yet, read without
// the interpreter lock: the interpreter's own flag, which its C-level handler
// sets as a signal comes and which it clears only once its main thread runs
// the handlers. Only this file sees the interpreter's inner headers.
#define Py_BUILD_CORE 1
#include <Python.h>

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
// The flag as plain int with the compiler's atomics: <stdatomic.h> does not build within extern "C".
#undef HAVE_STD_ATOMIC
#include <internal/pycore_runtime.h>
#endif

bool signalsMayBePending() noexcept
{
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
    return _Py_atomic_load_relaxed(&_PyRuntime.ceval.signals_pending) != 0;
#else
    // Read where its place is known (3.11); elsewhere the check runs every
    // CallInterruption::POLL_INTERVAL of a busy call.
    return false;
#endif
}
