"""Forks while a connection is live and lets the child end as a script ends; run as a subprocess.

python forked_child_script.py MODE PORT

The parent connects to the workstation at PORT and forks once its other threads
sleep (let_the_other_threads_sleep, which the fork tests use too). The child, which
inherited the connection, does what MODE says, reports it through a pipe and
ends its interpreter the normal way:

- returns: nothing more; the inherited connection goes as the interpreter ends;
- drops: drops the connection and collects it;
- disconnects: calls disconnect();
- exits: sys.exit(3);
- connects: makes a connection of its own, reads the status on it and runs a
  job, and ends without disconnecting it;
- under_handler: nothing more, forked while the parent's transport thread runs a
  handler, which returns once the child has ended. The parent prints "ready"
  once the workstation may send the message that the handler gets.

The parent waits for the child, at most CHILD_BOUND seconds (then it kills it),
reads the workstation's status on its own connection and prints one JSON
object: the child's exit code (None when it had to be killed), the seconds
from the fork to the child's end, the child's report and whether the parent's
query succeeded. It keeps its connection until its standard input closes, so
that the test can ask the workstation about it, and then disconnects.
"""

import gc
import json
import os
import signal
import sys
import threading
import time

import _ostrel_link as o

HOST = "127.0.0.1"
CHILD_BOUND = 15


# The connections of the process, which go as its interpreter ends unless dropped before.
connections = []


def child(mode, port):
    """Does what the mode says in the child; returns the child's report."""
    report = {}
    if mode == "drops":
        connections.clear()
        gc.collect()
    elif mode == "disconnects":
        connections[0].disconnect()
    elif mode == "connects":
        own = o.OstrelLink(HOST, port)
        connections.append(own)
        report["connect"] = str(own.connect().get_error_code_enum())
        report["status"] = isinstance(own.get_workstation_status(), o.WorkstationStatus)
        report["job"] = str(own.do_job(o.control.ReenumerateHardwareJob()).get_error_code_enum())
    return report


def let_the_other_threads_sleep(bound=5.0):
    """Waits, at most `bound` seconds, until every other thread of the process sleeps on two
    looks in a row, so that none is inside the allocator as the process forks: the address
    sanitizer's runtime that the tests also run under leaves its allocator's locks in the
    child as a thread of the parent held them."""
    own = str(threading.get_native_id())
    deadline = time.monotonic() + bound
    calm = 0
    while calm < 2 and time.monotonic() < deadline:
        states = []
        for task in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{task}/stat") as stat:
                    states.append(task == own or stat.read().rpartition(")")[2].split()[0] == "S")
            except (FileNotFoundError, ProcessLookupError):  # a thread that has ended
                pass
        calm = calm + 1 if all(states) else 0
        time.sleep(0.005)


def wait_for(pid):
    """The child's exit code, or None once CHILD_BOUND has passed (the child is then killed)."""
    deadline = time.monotonic() + CHILD_BOUND
    while time.monotonic() < deadline:
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def main(mode, port):
    link = o.OstrelLink(HOST, port)
    connections.append(link)
    assert not link.connect()
    entered = threading.Event()
    release = threading.Event()
    if mode == "under_handler":

        def handle(severity, date_time, text):
            entered.set()
            release.wait(CHILD_BOUND)

        link.set_event_handler(o.OstrelLinkEventHandler.make_log_message_event_handler(handle))
        print("ready", flush=True)
        assert entered.wait(10)
    del link
    read_end, write_end = os.pipe()
    let_the_other_threads_sleep()
    forked = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.write(write_end, json.dumps(child(mode, port)).encode())
        os.close(write_end)
        if mode == "exits":
            sys.exit(3)
        return
    os.close(write_end)
    code = wait_for(pid)
    seconds = time.monotonic() - forked
    release.set()
    with os.fdopen(read_end) as reported:
        report = reported.read()
    status = connections[0].get_workstation_status()
    print(json.dumps({"child": code, "seconds": seconds, "report": json.loads(report) if report else None,
                      "parent_query": isinstance(status, o.WorkstationStatus)}), flush=True)
    sys.stdin.read()
    connections[0].disconnect()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
