"""The threads of this process as a test counts them, by the rule tests/cpp/support/thread_count.hpp gives the C++
tests: a thread on its way out of the kernel (PF_EXITING) no longer counts, though /proc lists it a while longer, so
that a count taken right after a thread's end is the library's, not the kernel's."""

import os
import time

EXITING = 0x4


def has_ended(task):
    """Whether the thread `task` (a thread id) is on its way out of the kernel, or gone."""
    try:
        with open(f"/proc/self/task/{task}/stat") as stat:
            # The flags are the seventh field after the name, which ends with the last ')'.
            return int(stat.read().rpartition(")")[2].split()[6]) & EXITING != 0
    except (OSError, IndexError, ValueError):
        return True


def thread_count():
    """The number of threads of this process that have not ended."""
    return sum(not has_ended(task) for task in os.listdir("/proc/self/task"))


def ended(thread, bound=10):
    """Whether a joined threading.Thread has ended in the kernel too within `bound` seconds: Python's join returns
    once the thread has let go of the interpreter, a moment before its native thread returns."""
    deadline = time.monotonic() + bound
    while not has_ended(thread.native_id):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.001)
    return True
