"""What a round trip from Python costs in work that does not depend on the machine's speed: how often
the library's threads other than the caller are woken, counted over a few thousand calls. The transport's
thread wakes up to twice a call (to write the request, to read the reply); the others sleep through them.
On a machine as busy as it has cores, a thread preempted while it holds a lock adds a sleep to the thread
that waits for it in most calls: the process's threads run at a real-time priority while they are counted."""
import contextlib
import ctypes
import os
import threading

import pytest

pytestmark = pytest.mark.timeout(120)

WARM_UP_CALLS = 200
# Counted in blocks, of which the quietest is judged: a fault wakes a thread in every block, a busy
# machine only in some.
BLOCKS = 3
COUNTED_CALLS = 1000
# Under a sanitizer's runtime the caller and the transport's thread, each far slower, meet more often on the
# locks they share, and the transport's thread sleeps on them now and then; the other threads' bound holds.
UNDER_A_SANITIZER = hasattr(ctypes.CDLL(None), "__sanitizer_get_current_allocated_bytes")
TRANSPORT_WAKES = 4.0 if UNDER_A_SANITIZER else 2.5


def other_threads_sleeps():
    """The voluntary context switches of each thread of the process but the calling one, by thread id."""
    own = str(threading.get_native_id())
    sleeps = {}
    for task in os.listdir("/proc/self/task"):
        if task == own:
            continue
        try:
            with open(f"/proc/self/task/{task}/status") as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches:"):
                        sleeps[task] = int(line.split()[1])
        except FileNotFoundError:
            pass
    return sleeps


@contextlib.contextmanager
def real_time_threads():
    """Every thread of the process at the lowest real-time priority, then back at its own; where the process
    may not (no CAP_SYS_NICE) the threads keep theirs and the counts hold on a machine that is not busy."""
    raised = []
    try:
        for task in os.listdir("/proc/self/task"):
            tid = int(task)
            try:
                own = (os.sched_getscheduler(tid), os.sched_getparam(tid))
                os.sched_setscheduler(tid, os.SCHED_FIFO, os.sched_param(1))
            except OSError:
                continue
            raised.append((tid, own))
        yield
    finally:
        for tid, (policy, param) in raised:
            with contextlib.suppress(OSError):
                os.sched_setscheduler(tid, policy, param)


@pytest.mark.parametrize("call", [
    pytest.param(lambda link: link.get_workstation_status(), id="workstation_status"),
    pytest.param(lambda link: link.get_settings(), id="settings"),
])
def test_a_round_trip_wakes_no_thread_but_the_transports(link, call):
    import _ostrel_link

    for _ in range(WARM_UP_CALLS):
        assert not isinstance(call(link), _ostrel_link.ErrorObject)
    busiest = others = float("inf")
    with real_time_threads():
        for _ in range(BLOCKS):
            before = other_threads_sleeps()
            for _ in range(COUNTED_CALLS):
                call(link)
            after = other_threads_sleeps()
            wake_ups = sorted((count - before.get(task, 0) for task, count in after.items()), reverse=True)
            assert wake_ups
            busiest = min(busiest, wake_ups[0] / COUNTED_CALLS)
            others = min(others, sum(wake_ups[1:]) / COUNTED_CALLS)
    assert busiest <= TRANSPORT_WAKES, f"the transport's thread woke {busiest} times a call"
    assert others <= 0.1, f"the library's other threads woke {others} times a call"
