"""Calls made while the connection's callables are busy (an event handler that runs long, a slow
sys.unraisablehook reporting what a handler raised, the status callback): their requests leave and their
replies come as on an idle connection, at the default request time-out, and a call that ends says what the
workstation did. Each busy callable holds until the test has seen the call through, so that nothing here
waits for a handler to end."""
import json
import os
import signal
import sys
import threading
import time

import pytest

import _ostrel_link as o
from background_call import ended_with, on_thread
from test_one_job_run import cv_job
from test_interrupted_arrivals import SERVER_MESSAGE as LOG, SIGNAL_AFTER, Interrupted, raising_handler

pytestmark = pytest.mark.timeout(60)

HOST = "127.0.0.1"
# The longest a busy callable holds; every row releases it long before.
HOLD_LIMIT = 20
# Well past a request's round trip on loopback, well short of the default request time-out (1 s).
PROMPTLY = 0.5


class Busy:
    """A callable that holds the thread that calls it, from its first call until released."""

    def __init__(self):
        self.holding = threading.Event()
        self.released = threading.Event()

    def hold(self, *arguments):
        self.holding.set()
        self.released.wait(HOLD_LIMIT)


def raises(*arguments):
    raise ValueError("raised by the handler")


# What keeps the connection's callables busy: made ready before the connection (link, busy, monkeypatch),
# then set going (workstation).

def slow_handler(link, busy, monkeypatch):
    link.set_event_handler(o.OstrelLinkEventHandler.make_log_message_event_handler(busy.hold))


def slow_unraisable_hook(link, busy, monkeypatch):
    link.set_event_handler(o.OstrelLinkEventHandler.make_log_message_event_handler(raises))
    monkeypatch.setattr(sys, "unraisablehook", busy.hold)


def slow_status_callback(link, busy, monkeypatch):
    link.set_connection_status_callback(busy.hold)


def send_log(workstation):
    workstation.call("send", text=LOG)


BUSY = [
    ("event handler", slow_handler, send_log),
    ("unraisable hook", slow_unraisable_hook, send_log),
    # Its call of CONNECTED comes as the connection opens.
    ("status callback", slow_status_callback, lambda workstation: None),
]


@pytest.fixture(params=BUSY, ids=[b[0] for b in BUSY])
def busy_link(request, workstation, monkeypatch):
    """A connection whose callables are busy, and what holds them; released and disconnected afterwards."""
    _, prepare, start = request.param
    busy = Busy()
    link = o.OstrelLink(HOST, str(workstation.port))
    prepare(link, busy, monkeypatch)
    assert not link.connect()
    start(workstation)
    assert busy.holding.wait(5)
    yield link, busy
    busy.released.set()
    link.disconnect()


# Each call runs on the main thread while the callable holds, and checks what it can see then; the row then
# releases the callable and checks what the workstation did.

def status_query(link, workstation, busy):
    started = time.monotonic()
    status = link.get_workstation_status()
    assert isinstance(status, o.WorkstationStatus), status
    assert time.monotonic() - started < PROMPTLY


def settings_update(link, workstation, busy):
    settings = o.SettingsSet([("display_brightness", 60)])
    link.update_settings(settings)
    assert settings.all_successfully_updated(), settings["display_brightness"].get_update_failure_reason()
    assert workstation.call("settings")["settings"]["display_brightness"] == 60


def job_run(link, workstation, busy, job=None):
    job = job or o.control.ReenumerateHardwareJob()
    thread, outcome = on_thread(lambda: link.do_job(job))
    # The start leaves and its reply gives the job its id while the callable holds.
    (start,) = workstation.call("requests", do="/job/start", count=1, timeout=PROMPTLY)["requests"]
    deadline = time.monotonic() + PROMPTLY
    while not job.get_last_job_info().get_job_id() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert job.get_last_job_info().get_job_id() == workstation.call("jobs")["jobs"][0]["job_id"]
    # Its end comes after the events that came before it, the held one among them.
    busy.released.set()
    assert not ended_with(thread, outcome)


def interrupted_job_run(link, workstation, busy, job=None):
    workstation.call("job_plan", steps=[{"hold": True}])
    job = job or o.control.ReenumerateHardwareJob()
    signaller = threading.Timer(SIGNAL_AFTER, os.kill, (os.getpid(), signal.SIGINT))
    signaller.start()
    with pytest.raises(Interrupted):
        link.do_job(job)
    info = job.get_last_job_info()
    told = info.get_job_id()
    signaller.join()
    busy.released.set()
    # Read by the workstation after anything that the interrupted call left behind.
    assert isinstance(link.get_workstation_status(), o.WorkstationStatus)
    assert str(info.get_status_detail()) == "JobStatusDetailEnum.STOPPED_BY_USER"
    # What the call told as it returned holds: the job it names runs (a wait or a stop finds it), or none runs.
    assert [run["job_id"] for run in workstation.call("jobs")["jobs"]] == ([told] if told else [])


CALLS = [
    ("status query", status_query),
    ("settings update", settings_update),
    ("job run", job_run),
    # Its live-data listeners are added before its start leaves.
    ("measurement job run", lambda link, workstation, busy: job_run(link, workstation, busy, cv_job())),
    ("job run interrupted", interrupted_job_run),
    ("measurement job run interrupted",
     lambda link, workstation, busy: interrupted_job_run(link, workstation, busy, cv_job())),
]


@pytest.mark.parametrize("call", [c[1] for c in CALLS], ids=[c[0] for c in CALLS])
def test_a_call_beside_a_busy_callable_is_answered_as_on_an_idle_connection(busy_link, workstation, call,
                                                                           raising_handler):
    link, busy = busy_link
    call(link, workstation, busy)


@pytest.mark.parametrize("prepare", [slow_handler, slow_unraisable_hook], ids=["event handler", "unraisable hook"])
def test_a_reply_right_behind_an_event_comes_while_that_event_is_handled(workstation, monkeypatch, prepare):
    busy = Busy()
    link = o.OstrelLink(HOST, str(workstation.port))
    prepare(link, busy, monkeypatch)
    assert not link.connect()
    workstation.call("script", do="/status", delay=0.2, before=[{"text": LOG}], act=True)
    try:
        started = time.monotonic()
        status = link.get_workstation_status()
        taken = time.monotonic() - started
        assert isinstance(status, o.WorkstationStatus), status.get_error_code_enum()
        assert busy.holding.wait(5)
        assert taken < 0.2 + PROMPTLY
    finally:
        busy.released.set()
        link.disconnect()


def held_at_the_bound(workstation, busy, heard):
    """A connection whose event handler holds (busy) with 64 MiB of messages waiting for it behind, so that
    the connection reads nothing more; `heard` gets the length of each message handled."""
    link = o.OstrelLink(HOST, str(workstation.port))
    link.set_event_handler(o.OstrelLinkEventHandler.make_log_message_event_handler(
        lambda severity, date_time, text: (heard.append(len(text)), busy.hold())))
    assert not link.connect()
    send_log(workstation)
    assert busy.holding.wait(5)
    # Beyond the bound by itself: read whole, it holds up the reading behind it.
    beyond = json.dumps({"type": "EVENT", "event": {"type": "MESSAGE_FROM_SERVER", "message": {
        "severity": "MESSAGE", "message": "x" * (64 << 20), "date_time": "2026-05-09 07:35:25"}}})
    workstation.call("send", text=beyond)
    # Read on loopback long before.
    time.sleep(PROMPTLY)
    return link


def test_requests_leave_while_the_handlers_are_at_their_bound(workstation):
    """Once the messages waiting for the handlers hold 64 MiB, the connection reads nothing more; a request
    made then leaves all the same, and once the handler returns the messages waiting reach it."""
    busy = Busy()
    heard = []
    link = held_at_the_bound(workstation, busy, heard)
    try:
        settings = o.SettingsSet([("display_brightness", 60)])
        thread, outcome = on_thread(lambda: link.update_settings(settings))
        assert workstation.call("requests", do="/settings/set", count=1, timeout=PROMPTLY)["requests"]
        busy.released.set()
        ended_with(thread, outcome)
        deadline = time.monotonic() + 5
        while len(heard) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert heard[1:] == [64 << 20]
    finally:
        busy.released.set()
        link.disconnect()


def test_a_request_at_the_bound_ends_at_its_time_out_while_messages_keep_coming(workstation):
    """At the bound the reply waits unread behind the messages the connection leaves unread, and those
    bytes tell nothing of it: the request ends at its time-out, however fresh what keeps arriving is."""
    busy = Busy()
    heard = []
    link = held_at_the_bound(workstation, busy, heard)
    try:
        # Well within a request time-out of each other, as live data come.
        workstation.call("busy", interval=0.05)
        link.set_request_timeout(0.5)
        started = time.monotonic()
        thread, outcome = on_thread(link.get_workstation_status)
        thread.join(5)
        assert not thread.is_alive(), "still waiting 5 s after a request time-out of 0.5 s"
        assert outcome[0].get_error_code_enum() is o.ErrorCodeEnum.OPERATION_TIMED_OUT
        assert time.monotonic() - started < 0.5 + 2 * PROMPTLY
    finally:
        busy.released.set()
        link.disconnect()
