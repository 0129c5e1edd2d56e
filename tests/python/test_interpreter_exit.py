import json
import pathlib
import subprocess
import sys
import time

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parent / "interpreter_exit_script.py"
RUNS = 5
LOG_EVENT = json.dumps({"type": "EVENT", "event": {"type": "MESSAGE_FROM_SERVER", "message": {
    "severity": "MESSAGE", "message": "hot", "date_time": "2026-05-09 07:35:25"}}})

# How the interpreter ends while the library still works for it (see the script).
MODES = ["main", "daemon_job", "daemon_waits_in_exit_function", "daemon_connect"]


# How long one run may take from "ready" to its end: a guard against a hang, not a measure. The interpreter's end
# waits 5 s at most for the library's threads; a machine whose every core runs three busy processes stretched the rest
# (the messages, the finalising) past 25 s while 200,000 log messages streamed in.
RUN_BOUND = 60


# The outcome depends on which thread gets where first, so each form runs several times.
@pytest.mark.timeout(RUNS * RUN_BOUND)
@pytest.mark.parametrize("mode", MODES)
def test_interpreter_ends_cleanly_while_the_library_works(workstation, mode):
    for run in range(RUNS):
        if mode == "daemon_job":
            workstation.call("job_plan", steps=[{"hold": True}])
        if mode == "daemon_waits_in_exit_function":
            workstation.call("script", do="/status", no_reply=True)
        process = subprocess.Popen([sys.executable, str(SCRIPT), mode, str(workstation.port)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            ready = process.stdout.readline()
            if ready == "ready\n" and mode != "daemon_connect":
                workstation.call("stream", text=LOG_EVENT, count=200_000)
            _, errors = process.communicate(timeout=RUN_BOUND)
        finally:
            process.kill()
            process.wait()
        assert (ready, process.returncode, errors) == ("ready\n", 0, ""), f"run {run}"


ROWS_EVENT = json.dumps({"type": "EVENT", "event": {"type": "LIVE_DATA_ROWS", "data": [[1.0, 2.0]]}})
# The interpreter's end waits 5 s for the library's threads; the handler computes for far longer.
EXIT_BOUND = 10


@pytest.mark.timeout(60)
@pytest.mark.parametrize("mode", ["handler_computes", "handler_computes_calling_library"])
def test_interpreter_ends_cleanly_while_a_handler_computes(workstation, mode):
    process = subprocess.Popen([sys.executable, str(SCRIPT), mode, str(workstation.port)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready = process.stdout.readline()
        workstation.call("stream", text=ROWS_EVENT, count=1)
        started = time.monotonic()
        _, errors = process.communicate(timeout=30)
        elapsed = time.monotonic() - started
    finally:
        process.kill()
        process.wait()
    assert (ready, process.returncode, errors) == ("ready\n", 0, "")
    assert elapsed < EXIT_BOUND


# A live-data handler raises while the interpreter ends, and the report of it (sys.unraisablehook) waits until
# the finalising interpreter collects the connection: the thread reporting is ended there.
RAISING_HANDLER = [
    ("main thread ends", "handler_raises", None, lambda station: station.call("stream", text=ROWS_EVENT, count=1)),
    ("in an exit function's wait", "handler_raises_in_exit_function",
     lambda station: station.call("script", do="/status", before=[{"text": ROWS_EVENT}]), None),
]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("mode, before_start, once_ready", [c[1:] for c in RAISING_HANDLER],
                         ids=[c[0] for c in RAISING_HANDLER])
def test_interpreter_ends_cleanly_while_a_handlers_exception_is_reported(workstation, mode, before_start, once_ready):
    if before_start:
        before_start(workstation)
    process = subprocess.Popen([sys.executable, str(SCRIPT), mode, str(workstation.port)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready = process.stdout.readline()
        if once_ready:
            once_ready(workstation)
        _, errors = process.communicate(timeout=30)
    finally:
        process.kill()
        process.wait()
    assert (ready, process.returncode, errors) == ("ready\n", 0, "")


# Calls of threads other than the one that ends the interpreter, in an exit function registered before the
# library's own: a daemon thread's call that began before the exit and whose reply comes after the library's exit
# function, and the calls of a thread that the exit function starts. What came during their waits is delivered
# also once they have ended: the handler of a log message that came before a reply but whose turn comes after
# both waits (dropped in 5 of 5 runs), the status callback of the loss that ended a wait, and that of a connect's
# success (at times dropped, as the wait had ended before each was marked).
@pytest.mark.timeout(60)
def test_calls_of_other_threads_in_an_exit_function_return_as_anywhere(workstation):
    workstation.call("script", do="/status", delay=1.0, act=True)
    workstation.call("script", do="/status", before=[{"text": LOG_EVENT}] * 2, act=True)
    workstation.call("script", do="/status", delay=0.5, act=True)
    workstation.call("script", do="/status", drop=True)
    process = subprocess.Popen([sys.executable, str(SCRIPT), "other_threads_in_exit_function", str(workstation.port)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        output, errors = process.communicate(timeout=30)
    finally:
        process.kill()
        process.wait()
    assert (output.splitlines()[:1], process.returncode, errors) == (["ready"], 0, "")
    assert json.loads(output.splitlines()[1]) == {
        "daemon_call": "WorkstationStatus",
        "other_thread": {"connected": True, "statuses": ["WorkstationStatus"] * 2, "logged_meanwhile": True,
                         "lost": "CONNECTION_WAS_CLOSED", "loss_told": True, "connected_after_disconnect": False,
                         "connect_told": True}}


# An enumerator that a handler gets is the member looked up, not one made by calling its class: that call runs
# Python code, which lets the interpreter lock go, and a finalising interpreter then ends the library's thread
# inside pybind11's frames, whose temporaries abort the process on the way out (a handler of log messages while a
# daemon thread's call in an exit function holds the gate open: 15 of 465 runs at a load of 30).
@pytest.mark.timeout(30)
def test_an_enumerator_for_a_handler_is_made_by_no_python_code(workstation, monkeypatch):
    import enum
    import threading

    import _ostrel_link as o

    made_on = []
    make = enum.EnumType.__call__

    def recording(cls, *arguments, **keywords):
        made_on.append(threading.get_ident())
        return make(cls, *arguments, **keywords)

    link = o.OstrelLink("127.0.0.1", str(workstation.port))
    assert not link.connect()
    received = []
    logged = threading.Event()

    def handler(severity, date_time, text):
        received.append((threading.get_ident(), severity))
        logged.set()

    link.set_event_handler(o.OstrelLinkEventHandler.make_log_message_event_handler(handler))
    monkeypatch.setattr(enum.EnumType, "__call__", recording)
    workstation.call("stream", text=LOG_EVENT, count=1)
    assert logged.wait(10)
    monkeypatch.undo()
    link.disconnect()

    (library_thread, severity), = received
    assert severity is o.LogSeverityEnum.MESSAGE
    assert library_thread not in made_on
