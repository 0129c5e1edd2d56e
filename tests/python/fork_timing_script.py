"""Forks while the library's threads hold each of their locks and make each of their statics, for one use
of the library made for the first time since it was loaded; run as a subprocess, with fork_pauses.so
preloaded (LD_PRELOAD).

python fork_timing_script.py USE DIRECTORY

USE names one of USES. The script starts a test workstation of its own, makes the use on a thread of its
own and, each time fork_pauses.so stops a thread of the library (where it has just taken a lock, or begun
to make a static; each lock and each static once), forks. The child, which holds a copy of that thread's
locks and statics as they were, makes the use's check: its own connection and the same use, bounded by
CHILD_BOUND; the stopped thread goes on once the child has been forked. DIRECTORY takes the files the uses
write. The script prints one JSON object: the use's outcome, how many objects were watched, whether the
library's mutex locks were seen, the statics the library began to make during the use (made on a first use
rather than at load) and, for each fork, where the thread stood, the child's exit code (None when it had to
be killed) and what it reported.
"""

import ctypes
import json
import os
import pathlib
import select
import signal
import sys
import threading
import time
import traceback

import _ostrel_link as o
import _ostrel_link_testing as testing
from client import Simulator
from forked_child_script import let_the_other_threads_sleep

HOST = "127.0.0.1"
Handler = o.OstrelLinkEventHandler
# What one child may take at most, on a loaded machine; it is killed after that.
CHILD_BOUND = 20
# Children checking at once.
CHILDREN_AT_ONCE = 3

CV_HEADER = {"measurement_type": "Cyclic Voltammetry", "measurement_type_short": "CV",
             "columns": {"dimensions": ["time", "voltage"], "units": ["s", "V"]}}
LIVE_DATA = [{"status": "RUNNING"}, {"header": CV_HEADER}, {"rows": [[0.0, 0.1], [0.5, 0.2]]},
             {"log": {"message": "running"}}, {"live_data_finished": True}]


def cv_job():
    return o.meas.CvJob(start_value=0.0, first_vertex=0.5, second_vertex=-0.5, end_value=0.0, scan_rate=0.1,
                        output_data_rate=10.0, num_cycles=1.0, autorange=True, current_range=0.01,
                        turn_limit_check=False, upper_turn_boundary=0.0, lower_turn_boundary=0.0, step_height=0.001,
                        ir_drop=0.0)


def quiet(*arguments):
    pass


def connected(port):
    link = o.OstrelLink(HOST, str(port))
    # Each stop holds the use up a while: no request may time out meanwhile.
    link.set_request_timeout(60.0)
    error = link.connect()
    assert not error, str(error)
    return link


def query(link):
    assert isinstance(link.get_workstation_status(), o.WorkstationStatus)
    assert isinstance(link.get_settings(), o.SettingsSet)
    assert isinstance(link.get_own_connection_info(), o.WebsocketConnectionInfo)


class ConnectAndQuery:
    """Connecting, status and settings queries, disconnecting."""

    def __init__(self, workstation, directory):
        self.port = workstation.port

    def use(self):
        link = connected(self.port)
        query(link)
        link.disconnect()

    check = use


class JobRun:
    """A job with live data and its handlers, its result downloaded. The child runs the very job object that
    its parent may be running, on its own connection."""

    def __init__(self, workstation, directory):
        self.port = workstation.port
        self.workstation = workstation
        self.job = cv_job()

    def use(self):
        link = connected(self.port)
        for make in (Handler.make_live_data_header_event_handler, Handler.make_live_data_finished_event_handler,
                     Handler.make_job_done_event_handler):
            link.set_event_handler(make(quiet))
        link.set_event_handler(Handler.make_live_data_rows_event_handler(quiet))
        link.set_event_handler(Handler.make_job_status_update_event_handler(quiet))
        link.set_event_handler(Handler.make_job_log_message_event_handler(quiet))
        # Every start takes the plan, the children's too, which may come first.
        self.workstation.call("job_plan", times=1000, result_rows=5, steps=LIVE_DATA)
        error = link.do_job(self.job)
        assert not error, str(error)
        assert isinstance(link.get_job_result_data(self.job), o.DcDataset)
        assert isinstance(link.get_job_info(self.job), o.JobInfo)
        link.disconnect()

    def check(self):
        link = connected(self.port)
        error = link.do_job(self.job)
        assert not error, str(error)
        assert self.job.get_last_job_status() == o.JobStatusEnum.FINISHED
        link.disconnect()


class Resources:
    """A resource created, appended to, listed, downloaded into a file and deleted."""

    def __init__(self, workstation, directory):
        self.port = workstation.port
        self.directory = pathlib.Path(directory)

    def use(self, name="parent"):
        link = connected(self.port)
        resource = link.create_resource(o.ResourceTypeEnum.WAVE, name)
        assert isinstance(resource, o.Resource) and resource.is_valid(), str(resource)
        assert not link.append_to_resource(resource, b"0123456789" * 100)
        assert resource.get_id() in [r.get_id() for r in link.get_available_resources(o.ResourceTypeEnum.WAVE)]
        assert link.retrieve_resource(resource, 10, 5) == b"5678901234"
        target = self.directory / f"{name}.bin"
        assert not link.download_resource_to_file(resource, str(target))
        assert target.read_bytes() == b"0123456789" * 100
        assert not link.delete_resource(resource)
        link.disconnect()

    def check(self):
        self.use(f"child-{os.getpid()}")


class Identity:
    """The identity query over plain HTTP."""

    def __init__(self, workstation, directory):
        self.port = workstation.port

    def use(self):
        assert isinstance(o.OstrelLink(HOST, str(self.port)).id(10.0), o.WorkstationInfo)

    check = use


class ConnectionLost:
    """A connection the workstation drops: the status callback hears of it and a call fails. The connection
    is made before, and so is the workstation's first."""

    def __init__(self, workstation, directory):
        self.port = workstation.port
        self.workstation = workstation
        self.link = connected(self.port)

    def use(self):
        lost = threading.Event()
        self.link.set_connection_status_callback(
            lambda status: lost.set() if status == o.OstrelLinkConnectionStatusEnum.DISCONNECTED else None)
        self.workstation.call("drop", connection=0)
        assert lost.wait(30)
        assert isinstance(self.link.get_workstation_status(), o.ErrorObject)
        self.link.disconnect()

    def check(self):
        link = connected(self.port)
        query(link)
        link.disconnect()


class Discovery:
    """A discovery scan answered on loopback."""

    def __init__(self, workstation, directory):
        self.port = workstation.call("discovery_listen", replies=[{"hex": "9407"}])["port"]

    def use(self):
        scanner = o.AutoDiscovery(0.5)
        testing.aim_discovery(scanner, ["127.0.0.1"], "127.0.0.1", self.port)
        assert [device.url for device in scanner.discover()] == ["127.0.0.1:1940"]

    check = use


USES = {"connect_and_query": ConnectAndQuery, "job_run": JobRun, "resources": Resources, "identity": Identity,
        "connection_lost": ConnectionLost, "discovery": Discovery}


class Pauses:
    """fork_pauses.so, which LD_PRELOAD has loaded already."""

    def __init__(self):
        path = next(p for p in os.environ["LD_PRELOAD"].split() if p.endswith("fork_pauses.so"))
        self.library = ctypes.CDLL(path)
        self.text = ctypes.create_string_buffer(4096)

    def arm(self):
        # The module and the libraries of its own that it loads.
        return self.library.fork_pauses_arm(b"_ostrel_link.,libsimdjson,libfmt,libtinyxml2")

    def disarm(self):
        self.library.fork_pauses_disarm()

    def locks_seen(self):
        return bool(self.library.fork_pauses_locks_seen())

    def wait(self, milliseconds):
        """Where a thread stopped, or None."""
        if self.library.fork_pauses_wait(milliseconds, self.text, len(self.text)):
            return self.text.value.decode()
        return None

    def release(self):
        self.library.fork_pauses_release()

    def statics_made(self):
        count = self.library.fork_pauses_statics_made(self.text, len(self.text))
        return count, self.text.value.decode()


def in_child(check, write_end):
    """The child's part: the check, its outcome written to write_end; never returns."""
    code = 1
    try:
        check()
        report = "passed"
        code = 0
    except BaseException:
        report = traceback.format_exc()
    try:
        os.write(write_end, report.encode()[-2000:])
    finally:
        os._exit(code)


class Child:
    def __init__(self, where, check):
        read_end, write_end = os.pipe()
        let_the_other_threads_sleep(0.5)
        self.pid = os.fork()
        if self.pid == 0:
            os.close(read_end)
            in_child(check, write_end)
        os.close(write_end)
        self.where = where
        self.read_end = read_end
        self.deadline = time.monotonic() + CHILD_BOUND
        self.started = time.monotonic()
        self.report = b""
        self.code = None
        self.ended = False

    def poll(self, block):
        """Reads what the child reported; True once it has ended (or was killed at its deadline)."""
        while not self.ended:
            timeout = max(0.0, self.deadline - time.monotonic()) if block else 0.0
            if select.select([self.read_end], [], [], min(timeout, 0.05))[0]:
                data = os.read(self.read_end, 4096)
                self.report += data
                if data:
                    continue
            ended, status = os.waitpid(self.pid, os.WNOHANG)
            if ended:
                self.code = os.waitstatus_to_exitcode(status)
                self.ended = True
            elif time.monotonic() >= self.deadline:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                self.ended = True
            elif not block:
                return False
        return True

    def outcome(self):
        os.close(self.read_end)
        return {"where": self.where, "code": self.code, "seconds": round(time.monotonic() - self.started, 3),
                "report": self.report.decode(errors="replace")}


def main(name, directory):
    workstation = Simulator()
    try:
        use = USES[name](workstation, directory)
        pauses = Pauses()
        outcome = {}

        def run():
            try:
                use.use()
                outcome["use"] = "ok"
            except BaseException:
                outcome["use"] = traceback.format_exc()

        watched = pauses.arm()
        worker = threading.Thread(target=run)
        worker.start()
        children, forks = [], []
        while worker.is_alive():
            where = pauses.wait(20)
            if where is None:
                continue
            children.append(Child(where, use.check))
            pauses.release()
            while len(children) >= CHILDREN_AT_ONCE:
                children[0].poll(block=True)
                for child in [child for child in children if child.poll(block=False)]:
                    children.remove(child)
                    forks.append(child.outcome())
        worker.join()
        pauses.disarm()
        for child in children:
            child.poll(block=True)
            forks.append(child.outcome())
        made, places = pauses.statics_made()
        print(json.dumps({"use": outcome.get("use"), "watched": watched, "locks_seen": pauses.locks_seen(),
                          "statics_made": made, "static_places": places, "forks": forks}), flush=True)
    finally:
        workstation.close()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
