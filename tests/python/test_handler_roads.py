"""Handlers beside the calls that a job's end or the connection's close ends: a JOB_DONE handler may wait for
the `do_job` of another thread, which ends as the handler hears it, and a `disconnect` takes its time from the
handler that runs, not from what the handlers had yet to take of the connection, which it does not deliver."""
import concurrent.futures
import threading
import time

import pytest

import _ostrel_link as o
from processor_waits import Span
from test_interrupted_arrivals import SERVER_MESSAGE as LOG
from test_one_job_run import cv_job

pytestmark = pytest.mark.timeout(60)

HOST = "127.0.0.1"
# How long the JOB_DONE handler waits for the run; the run ends long before.
RUN_WAIT = 3


@pytest.mark.parametrize("make_job", [cv_job, o.control.GetHardwareInfoJob], ids=["measurement job", "control job"])
def test_a_job_done_handler_may_wait_for_the_run_of_another_thread(workstation, make_job):
    link = o.OstrelLink(HOST, str(workstation.port))
    runs = []
    submitted = threading.Event()
    seen = []

    def job_done(job_info):
        try:
            # The run may end before submit's future is in the list.
            assert submitted.wait(RUN_WAIT)
            seen.append(runs[0].result(timeout=RUN_WAIT))
        except concurrent.futures.TimeoutError:
            seen.append("the run did not end")

    link.set_event_handler(o.OstrelLinkEventHandler.make_job_done_event_handler(job_done))
    assert not link.connect()
    try:
        with concurrent.futures.ThreadPoolExecutor(1) as executor:
            job = make_job()
            runs.append(executor.submit(link.do_job, job))
            submitted.set()
            error = runs[0].result(timeout=20)
            assert not error
            deadline = time.monotonic() + 10
            while not seen and time.monotonic() < deadline:
                time.sleep(0.01)
        assert seen == [error]
    finally:
        link.disconnect()


# A handler call of 50 ms for each of 100 log messages: 5 s of what the handlers owe.
HANDLER_PAUSE = 0.05
MESSAGES = 100


@pytest.mark.parametrize("kind", [o.OstrelLink, o.OstrelLinkExc], ids=lambda kind: kind.__name__)
def test_a_disconnect_ends_as_the_running_handler_ends_and_delivers_no_more(workstation, kind):
    link = kind(HOST, str(workstation.port))
    heard = []
    first = threading.Event()
    disconnecting = threading.Event()

    def log(*arguments):
        heard.append(time.monotonic())
        if not first.is_set():
            first.set()
            # The call that runs as the disconnect begins runs on until the
            # workstation has seen the connection close, which comes after the
            # handlers were closed: any later call began after the close, and
            # none begins between the disconnect's start and the close.
            assert disconnecting.wait(10)
            workstation.call("closed", timeout=10)
        time.sleep(HANDLER_PAUSE)

    link.set_event_handler(o.OstrelLinkEventHandler.make_log_message_event_handler(log))
    link.connect()
    for _ in range(MESSAGES):
        workstation.call("send", text=LOG)
    assert first.wait(10)
    # The messages come at once, and wait for the handler.
    time.sleep(0.3)
    disconnecting.set()
    began = Span()
    link.disconnect()
    took = began.figures()[0]
    assert took < 1.5, f"the disconnect took {took:.2f} s"
    assert len(heard) == 1, f"{len(heard) - 1} handler calls after the close"
