"""Every call that waits, as Ctrl-C meets it on the main thread; run as a subprocess.

python interrupted_calls.py ID ARGUMENTS

The table `CALLS` holds one row per call: what the test workstation is told
before the script starts (`setup`, whose result goes into ARGUMENTS, in JSON,
beside the port) and once the script is ready (`stall`, which makes the call
wait for good), what the script prepares on its connection (`prepare`), the
call itself (`call`), what the workstation is told once the call has ended
(`release`), and what the script then finds besides a working connection
(`after`, which must give `found`). A row that waits where its call has come
(`reached`, given the prepared state) has the signal sent that much later.

The script connects to the workstation at PORT with a request time-out of
15 s, prepares (on a busy workstation, with "busy": true among ARGUMENTS, an
event handler takes the workstation's flood of messages), prints
{"ready": ...} and waits for a line on standard input.
It then makes the call on the main thread and has SIGINT sent to itself 0.3 s
later by another thread, while a third thread ticks every 10 ms. It prints
{"outcome", "delay", "delay_wall", "ticks"}: "KeyboardInterrupt" and how
long after the signal it came (net of the processor waits meanwhile,
`processor_waits`, and as the wall clock saw it), or "returned", and how often the ticking thread ran from the
call's start to the signal (it runs only while the call lets the interpreter
lock go); waits for a line again; prints {"found", "status"} (the type of a
status query's result) and ends.
"""

import datetime
import fcntl
import json
import os
import signal
import sys
import tempfile
import termios
import threading
import time
from dataclasses import dataclass, field
from typing import Callable

import _ostrel_link as o
from processor_waits import Span

HOST = "127.0.0.1"
SIGNAL_AFTER = 0.3
REQUEST_TIMEOUT = 15.0
WAVE = o.ResourceTypeEnum.WAVE
HELD = [{"status": "RUNNING", "status_detail": "NOT_FINISHED"}, {"hold": True}]


def nothing(*_):
    return None


@dataclass
class Call:
    name: str
    call: Callable
    stall: Callable = nothing
    setup: Callable = nothing
    prepare: Callable = nothing
    release: Callable = nothing
    after: Callable = nothing
    found: dict = field(default_factory=dict)
    # Whether a job that the call left runs on: the workstation's latest job.
    job_runs: bool = False
    link_class: str = "OstrelLink"
    reached: Callable = nothing
    # In place of `stall` on a busy workstation (see the "busy" control command): the call is then
    # busy rather than waiting, if what it moves is large (`prepare` is given "busy": true).
    busy_stall: Callable = None

    @property
    def id(self):
        return f"{self.link_class}.{self.name}"


def plan(**arguments):
    """Plans the next job the workstation starts."""
    def setup(workstation):
        workstation.call("job_plan", **arguments)
    return setup


def no_reply(path):
    return lambda workstation, ready: workstation.call("script", do=path, no_reply=True)


def clear_scripts(workstation, ready):
    workstation.call("clear_scripts")


def started(job):
    deadline = time.monotonic() + 5
    while job.get_last_job_info().get_job_id() == "":
        assert time.monotonic() < deadline, "the job did not start"
        time.sleep(0.005)


def job_status(link, job):
    return str(link.get_job_info(job).get_status())


# The rows' script sides.

def held_job(link, arguments):
    return {"job": o.control.ReenumerateHardwareJob()}


def job_running_elsewhere(link, arguments):
    """A held job that another connection of the script started."""
    starter = o.OstrelLink(HOST, arguments["port"])
    assert not starter.connect()
    job = o.control.ReenumerateHardwareJob()
    run = threading.Thread(target=lambda: starter.do_job(job), daemon=True)
    run.start()
    started(job)
    return {"job": job, "starter": starter, "run": run}


def end_job_running_elsewhere(state):
    state["starter"].cancel_pending_operations()
    state["run"].join(5)
    state["starter"].disconnect()


def finished_job(link, arguments):
    job = o.control.ReenumerateHardwareJob()
    assert not link.do_job(job)
    return {"job": job}


# Of a resource read on a busy workstation: many pieces, each answered at once, for a few seconds.
BUSY_BYTES = 12_000_000


def resource_with_bytes(link, arguments):
    resource = link.create_resource(WAVE, "interrupted")
    content = bytes(range(256)) * (BUSY_BYTES // 256) if arguments.get("busy") else b"0123456789"
    assert not link.append_to_resource(resource, content)
    return {"resource": link.get_available_resources(WAVE)[0]}


def second_link(link, arguments):
    return {"other": o.OstrelLink(HOST, arguments["port"])}


def other_link_connects(link, state):
    other = state["other"]
    found = {"before": str(other.get_connection_status()), "connects": not other.connect()}
    other.disconnect()
    return found


def connects_again(link, state):
    return {"connected": link.is_connected(), "connects": not link.connect()}


def identity_answers(link, state):
    return {"identity": type(link.id(5.0)).__name__}


def aimed_discovery(link, arguments):
    import _ostrel_link_testing as testing

    scanner = o.AutoDiscovery(datetime.timedelta(seconds=30))
    testing.aim_discovery(scanner, ["127.0.0.1"], "127.0.0.1", arguments["discovery_port"])
    return {"scanner": scanner}


def in_temporary_folder(name):
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, name)
    with open(path, "wb") as file:
        file.write(b"0123456789")
    return path


# More than a pipe holds (64 KiB), so that the save waits for its reader.
STALLED_BYTES = 200_000


def stalled_fifo():
    """A FIFO whose reader holds it open and never reads."""
    path = os.path.join(tempfile.mkdtemp(), "pipe")
    os.mkfifo(path)
    return {"fifo": path, "reader": os.open(path, os.O_RDONLY | os.O_NONBLOCK)}


def stalled_export(link, arguments):
    import _ostrel_link_testing as testing
    from test_datasets import dc_header

    rows = range(5000)
    dataset = testing.dc_dataset(dc_header(["voltage", "current"], ["V", "A"]),
                                 [[i / 7 for i in rows], [i / 11 for i in rows]], "job-0001")
    return {**stalled_fifo(), "dataset": dataset, "start": b"<?xml"}


def stalled_download(link, arguments):
    content = bytes(range(256)) * (STALLED_BYTES // 256)
    resource = link.create_resource(WAVE, "stalled")
    assert not link.append_to_resource(resource, content)
    return {**stalled_fifo(), "resource": link.get_available_resources(WAVE)[0], "start": content}


def fifo_written(state):
    """Once the save writes into the FIFO, after what it did before (the download's requests)."""
    deadline = time.monotonic() + 10
    held = bytearray(4)
    while True:
        fcntl.ioctl(state["reader"], termios.FIONREAD, held)
        if int.from_bytes(held, sys.byteorder):
            return
        assert time.monotonic() < deadline, "nothing came into the FIFO"
        time.sleep(0.005)


def received_from_the_fifo(link, state):
    """What the reader finds once the save has ended: the start of the content, not all of it."""
    received = b""
    while True:
        try:
            piece = os.read(state["reader"], 65536)
        except BlockingIOError:
            break
        if not piece:
            break
        received += piece
    start = state["start"]
    return {"start": received[:len(start)] == start[:len(received)] and len(received) > 0,
            "partly": len(received) < STALLED_BYTES}


RECEIVED_IN_PART = {"start": True, "partly": True}


def job_still_runs(link, state):
    status = job_status(link, state["job"])
    if "starter" in state:
        end_job_running_elsewhere(state)
    return {"job": status}


JOB_RUNS = {"job": "JobStatusEnum.RUNNING"}

# Rows that OstrelLinkExc has methods of its own for, and one that it inherits.
RAISING = {"do_job", "wait_for_job_to_finish", "get_job_result_data", "get_job_info_list", "get_job_info",
           "check_job_parameters", "get_own_connection_info", "get_ecw_connection_list", "drop_ecw_connection",
           "get_workstation_status"}

ROWS = [
    Call("do_job", lambda link, s: link.do_job(s["job"]),
         setup=plan(steps=HELD), prepare=held_job, after=job_still_runs, found=JOB_RUNS,
         job_runs=True),
    Call("wait_for_job_to_finish", lambda link, s: link.wait_for_job_to_finish(s["job"]),
         setup=plan(steps=HELD), prepare=job_running_elsewhere, after=job_still_runs,
         found=JOB_RUNS, job_runs=True),
    Call("get_job_result_data", lambda link, s: link.get_job_result_data(s["job"]),
         setup=plan(result_rows=5), prepare=finished_job,
         stall=lambda ws, ready: ws.call("resource_options", download_delay=30.0)),
    Call("get_job_info_list", lambda link, s: link.get_job_info_list(), stall=no_reply("/job/list"),
         release=clear_scripts),
    Call("get_job_info", lambda link, s: link.get_job_info(s["job"]), prepare=finished_job,
         stall=no_reply("/job/info"), release=clear_scripts),
    Call("check_job_parameters", lambda link, s: link.check_job_parameters(o.control.ReenumerateHardwareJob()),
         stall=no_reply("/job/check_parameters"), release=clear_scripts),
    Call("get_settings", lambda link, s: link.get_settings(), stall=no_reply("/settings/get"),
         release=clear_scripts),
    Call("update_settings", lambda link, s: link.update_settings(o.SettingsSet([("a", 1)])),
         stall=no_reply("/settings/set"), release=clear_scripts),
    Call("get_workstation_info", lambda link, s: link.get_workstation_info(), stall=no_reply("/id"),
         release=clear_scripts),
    Call("get_workstation_status", lambda link, s: link.get_workstation_status(), stall=no_reply("/status"),
         release=clear_scripts),
    Call("get_own_connection_info", lambda link, s: link.get_own_connection_info(),
         stall=no_reply("/connection/id"), release=clear_scripts),
    Call("get_ecw_connection_list", lambda link, s: link.get_ecw_connection_list(),
         stall=no_reply("/connection/list"), release=clear_scripts),
    Call("drop_ecw_connection", lambda link, s: link.drop_ecw_connection(s["own"]),
         prepare=lambda link, a: {"own": link.get_own_connection_info()}, stall=no_reply("/connection/drop"),
         release=clear_scripts),
    Call("create_resource", lambda link, s: link.create_resource(WAVE, "interrupted"),
         stall=no_reply("/WAVE/create"), release=clear_scripts),
    Call("create_resource_from_file", lambda link, s: link.create_resource_from_file(WAVE, s["file"]),
         prepare=lambda link, a: {"file": in_temporary_folder("source")}, stall=no_reply("/WAVE/create"),
         release=clear_scripts),
    Call("append_to_resource", lambda link, s: link.append_to_resource(s["resource"], b"abc"),
         prepare=resource_with_bytes, stall=no_reply("/WAVE/append"), release=clear_scripts),
    Call("retrieve_resource", lambda link, s: link.retrieve_resource(s["resource"]),
         prepare=resource_with_bytes, stall=no_reply("/WAVE/get"), release=clear_scripts, busy_stall=nothing),
    Call("download_resource_to_file",
         lambda link, s: link.download_resource_to_file(s["resource"], os.path.join(tempfile.mkdtemp(), "copy")),
         prepare=resource_with_bytes, stall=no_reply("/WAVE/get"), release=clear_scripts, busy_stall=nothing),
    Call("delete_resource", lambda link, s: link.delete_resource(s["resource"]),
         prepare=resource_with_bytes, stall=no_reply("/WAVE/delete"), release=clear_scripts),
    Call("get_available_resources", lambda link, s: link.get_available_resources(WAVE),
         stall=no_reply("/WAVE/list"), release=clear_scripts),
    Call("get_updated_resource_info", lambda link, s: link.get_updated_resource_info(s["resource"]),
         prepare=resource_with_bytes, stall=no_reply("/WAVE/info"), release=clear_scripts),
    Call("connect", lambda link, s: s["other"].connect(), prepare=second_link,
         stall=lambda ws, ready: ws.call("configure", withhold_upgrade=True),
         release=lambda ws, ready: ws.call("configure", withhold_upgrade=False),
         after=other_link_connects,
         found={"before": "OstrelLinkConnectionStatusEnum.DISCONNECTED", "connects": True}),
    Call("id", lambda link, s: link.id(),
         stall=lambda ws, ready: ws.call("http_identity", withhold=True),
         release=lambda ws, ready: ws.call("http_identity", withhold=False),
         after=identity_answers, found={"identity": "WorkstationInfo"}),
    Call("id_with_time_out", lambda link, s: link.id(REQUEST_TIMEOUT),
         stall=lambda ws, ready: ws.call("http_identity", withhold=True),
         release=lambda ws, ready: ws.call("http_identity", withhold=False),
         after=identity_answers, found={"identity": "WorkstationInfo"}),
    Call("disconnect", lambda link, s: link.disconnect(),
         stall=lambda ws, ready: ws.call("pause_reading"),
         release=lambda ws, ready: ws.call("resume_reading"),
         after=connects_again, found={"connected": False, "connects": True}),
    Call("save_as_file_standalone_to_a_stalled_fifo",
         lambda link, s: o.xml.OXmlExporter().save_as_file_standalone(s["dataset"], s["fifo"]),
         prepare=stalled_export, reached=fifo_written, after=received_from_the_fifo, found=RECEIVED_IN_PART),
    Call("download_resource_to_file_to_a_stalled_fifo",
         lambda link, s: link.download_resource_to_file(s["resource"], s["fifo"]),
         prepare=stalled_download, reached=fifo_written, after=received_from_the_fifo, found=RECEIVED_IN_PART),
    Call("discover", lambda link, s: s["scanner"].discover(),
         setup=lambda ws: {"discovery_port": ws.call("discovery_listen", replies=[])["port"]},
         prepare=aimed_discovery),
]

CALLS = ROWS + [Call(**{**row.__dict__, "link_class": "OstrelLinkExc"}) for row in ROWS if row.name in RAISING]


def find(call_id):
    return next(row for row in CALLS if row.id == call_id)


def send_signal_later(sent, row, state):
    row.reached(state)
    time.sleep(SIGNAL_AFTER)
    sent.append(Span())
    os.kill(os.getpid(), signal.SIGINT)


def tick(calling, ticks):
    while calling.is_set():
        time.sleep(0.01)
        ticks.append(time.monotonic())


def report(line):
    print(json.dumps(line), flush=True)


def main(call_id, arguments):
    row = find(call_id)
    link = getattr(o, row.link_class)(HOST, arguments["port"])
    assert not link.connect()
    link.set_request_timeout(REQUEST_TIMEOUT)
    if arguments.get("busy"):
        # The busy workstation's messages flood into a handler, which takes the interpreter lock for each.
        link.set_event_handler(o.OstrelLinkEventHandler.make_log_message_event_handler(nothing))
    state = row.prepare(link, arguments)
    report({"ready": True})
    sys.stdin.readline()

    sent = []
    ticks = []
    calling = threading.Event()
    calling.set()
    threading.Thread(target=tick, args=(calling, ticks), daemon=True).start()
    started = time.monotonic()
    threading.Thread(target=send_signal_later, args=(sent, row, state), daemon=True).start()
    try:
        result = row.call(link, state)
        report({"outcome": "returned", "result": repr(result)})
    except KeyboardInterrupt:
        delay, delay_wall = sent[0].figures()
        report({"outcome": "KeyboardInterrupt", "delay": delay, "delay_wall": delay_wall,
                "ticks": sum(started < tick_time < sent[0].began for tick_time in ticks)})
    calling.clear()
    sys.stdin.readline()

    found = row.after(link, state) or {}
    report({"found": found, "status": type(link.get_workstation_status()).__name__})
    link.disconnect()


if __name__ == "__main__":
    main(sys.argv[1], json.loads(sys.argv[2]))
