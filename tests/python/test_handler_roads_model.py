"""A seeded model of the connection's roads beside Python's handlers: each seed picks a road that tells a job's end
or the connection's change (the run's JOB_DONE, a job check after a message that cannot be read, the workstation's
loss, the caller's disconnect, a loss and the caller's reconnect, a cancel, and the workstation's loss before its
start reply, which comes late, with the start's time-out falling while held handlers hold the loss back), the state
of the handlers as it comes
(idle, a log handler that holds, a backlog of slow log handlers, a thread that holds the interpreter lock in one long
C call), and a call that waits on another thread (none, a wait for the job, a status query), with the pauses drawn
from the seed. Each seed checks what the run and the wait return, what the job holds, that the JOB_DONE handlers
heard the end at most once (once where it was the job's own and the connection stayed), that every handler ran on
one thread that is no caller's, that none ran after a disconnect or a reconnect returned, and, where nothing closed
the connection, that the rows handler had every row when `do_job` returned.

HANDLER_ROADS_MODEL_SEEDS=N runs N seeds instead of the fixed ones, for a longer hunt."""
import json
import os
import random
import threading
import time

import pytest

import _ostrel_link as o
from background_call import on_thread
from test_one_job_run import cv_job

pytestmark = pytest.mark.timeout(60)

HOST = "127.0.0.1"
E = o.ErrorCodeEnum
S = o.JobStatusEnum
D = o.JobStatusDetailEnum
Handler = o.OstrelLinkEventHandler

ROADS = ["job done", "job check", "loss", "disconnect", "loss and reconnect", "cancel", "loss before the start reply"]
# The roads that come before the run's start reply, which has no job id to wait for then.
BEFORE_THE_START = ("loss before the start reply",)
# The request time-out of those roads: the start reply comes 4 s late, and its time-out falls while held handlers
# hold the loss back; long enough that the loss comes first on a loaded machine.
START_TIMEOUT = 1.0
HANDLERS = ["idle", "held", "backlog", "interpreter lock held"]
CALLS = ["none", "job wait", "status query"]
COMBINATIONS = len(ROADS) * len(HANDLERS) * len(CALLS)
# How long a call may take beyond what the handlers still had to run, on a loaded machine.
SLACK = 2.0
ROWS = [[1.0, 2.0], [3.0, 4.0]]
# A message that cannot be read: it may have been a JOB_DONE, and has the awaited jobs checked.
UNREADABLE = '{"type":"EVENT","event":{"note":"\\ud800"}}'


def log_event(text):
    return json.dumps({"type": "EVENT", "event": {"type": "MESSAGE_FROM_SERVER", "message": {
        "severity": "MESSAGE", "message": text, "date_time": "2026-05-09 07:35:25"}}})


def seeds():
    hunt = int(os.environ.get("HANDLER_ROADS_MODEL_SEEDS", "0"))
    return range(1000, 1000 + hunt) if hunt else range(COMBINATIONS)


class Plan:
    def __init__(self, seed):
        pick = random.Random(seed)
        combination = seed % COMBINATIONS
        self.seed = seed
        self.road = ROADS[combination % len(ROADS)]
        self.handlers = HANDLERS[combination // len(ROADS) % len(HANDLERS)]
        self.call = CALLS[combination // len(ROADS) // len(HANDLERS)]
        self.hold = pick.uniform(0, 0.15)
        self.backlog = pick.randint(5, 20) if self.handlers == "backlog" else 0
        self.pause = pick.uniform(0.001, 0.006)
        self.row_events = pick.randint(0, 6)
        self.job_done_handler_waits_for_the_run = pick.random() < 0.5
        if self.road in BEFORE_THE_START:
            if self.call == "job wait":
                self.call = "none"
            if self.road == "loss before the start reply" and self.handlers == "held":
                self.hold = START_TIMEOUT + pick.uniform(0.05, 0.3)

    def own_end(self):
        return self.road in ("job done", "job check")

    def stayed(self):
        return self.road in ("job done", "job check", "cancel")

    def __str__(self):
        return (f"seed {self.seed}: road {self.road}, handlers {self.handlers}, waiting call {self.call}; "
                f"hold {self.hold * 1000:.0f} ms, backlog {self.backlog} x {self.pause * 1000:.1f} ms, "
                f"{self.row_events} row events"
                + (", JOB_DONE handler waits for the run" if self.job_done_handler_waits_for_the_run else ""))


class Model:
    def __init__(self, plan, workstation):
        self.plan = plan
        self.workstation = workstation
        self.link = o.OstrelLink(HOST, str(workstation.port))
        self.lock = threading.Lock()
        self.noted = []
        self.rows = 0
        self.holding = threading.Event()
        self.released = threading.Event()
        self.run_ended = threading.Event()
        self.run_seen_by_job_done_handler = None
        self.job_done_handler_returned = threading.Event()
        self.closed_at = None
        self.caller_threads = {threading.get_native_id()}
        self.link.set_event_handler(Handler.make_log_message_event_handler(self.log))
        self.link.set_event_handler(Handler.make_job_done_event_handler(self.job_done))
        self.link.set_event_handler(Handler.make_live_data_rows_event_handler(self.rows_heard))
        self.link.set_connection_status_callback(
            lambda status: self.note("CONNECTED" if status is o.OstrelLinkConnectionStatusEnum.CONNECTED
                                     else "DISCONNECTED"))

    def note(self, what):
        with self.lock:
            self.noted.append((what, threading.get_native_id(), time.monotonic()))

    def log(self, severity, date_time, message):
        if message == "hold":
            self.holding.set()
            self.released.wait(10)
        time.sleep(self.plan.pause)
        self.note(message)

    def job_done(self, job_info):
        self.note("JOB_DONE")
        if self.plan.job_done_handler_waits_for_the_run:
            self.run_seen_by_job_done_handler = self.run_ended.wait(3)
        self.job_done_handler_returned.set()

    def rows_heard(self, rows):
        with self.lock:
            self.rows += len(rows)
        self.note("rows")

    def noted_now(self):
        with self.lock:
            return list(self.noted)

    def timed(self, call):
        """Runs call() on a thread of its own: the thread, and the list that gets its result and its end."""
        outcome = []

        def run():
            self.caller_threads.add(threading.get_native_id())
            result = call()
            outcome.append((result, time.monotonic()))
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread, outcome

    def play(self):
        plan = self.plan
        assert not self.link.connect()
        steps = [{"status": "RUNNING", "status_detail": "NOT_FINISHED"}] + [{"rows": ROWS}] * plan.row_events
        # Before the start, the workstation reads the start late: the job exists, its reply comes 4 s later.
        late = {"start_delay": 4} if plan.road in BEFORE_THE_START else {}
        self.workstation.call("job_plan", steps=steps + [{"hold": True}], job_done=plan.road != "job check", **late)
        if plan.road in BEFORE_THE_START:
            self.link.set_request_timeout(START_TIMEOUT)
        job = cv_job()

        def run():
            error = self.link.do_job(job)
            with self.lock:
                rows = self.rows
            noted = self.noted_now()
            self.run_ended.set()
            return error, rows, noted
        running = self.timed(run)
        self.workstation.call("requests", do="/job/start", count=1)
        deadline = time.monotonic() + 5
        while job.get_last_job_info().get_job_id() == "" and plan.road not in BEFORE_THE_START:
            assert time.monotonic() < deadline, "the job got no id"
            time.sleep(0.002)
        # Idle handlers have taken the rows before the road comes: a loss may take what the connection has not read.
        deadline = time.monotonic() + 5
        while self.rows < plan.row_events * len(ROWS) and plan.handlers == "idle" and plan.road not in BEFORE_THE_START:
            assert time.monotonic() < deadline, "the rows did not come"
            time.sleep(0.002)
        waiting = None
        if plan.call == "job wait":
            asked = len(self.workstation.call("requests", do="/job/list")["requests"])
            waiting = self.timed(lambda: self.link.wait_for_job_to_finish(job))
            self.workstation.call("requests", do="/job/list", count=asked + 1)

        busy = None
        if plan.handlers == "held":
            self.workstation.call("send", text=log_event("hold"))
            assert self.holding.wait(5), "the handler did not hold"
        elif plan.handlers == "backlog":
            for _ in range(plan.backlog):
                self.workstation.call("send", text=log_event("row"))
        elif plan.handlers == "interpreter lock held":
            # One long C call: no other Python thread runs until it returns.
            busy = threading.Thread(target=lambda: sorted(range(3_000_000), key=None, reverse=True), daemon=True)

        if plan.call == "status query":
            status = self.timed(self.link.get_workstation_status)
            status[0].join(SLACK + plan.hold)
            assert not status[0].is_alive(), "the status query waited for the handlers"
            assert isinstance(status[1][0][0], o.WorkstationStatus)

        road_began = time.monotonic()
        releasing = threading.Timer(plan.hold, self.released.set)
        releasing.start()
        if busy is not None:
            busy.start()
        self.take_road()
        releasing.join()
        if busy is not None:
            busy.join(10)
        owed = plan.hold + plan.backlog * (plan.pause + 0.002) + SLACK
        callers_end = plan.road in ("disconnect", "cancel")
        running[0].join((SLACK if callers_end else owed) + (1.0 if busy is not None else 0))
        assert not running[0].is_alive(), f"the run did not end within its bound ({time.monotonic() - road_began:.2f} s)"
        if waiting is not None:
            waiting[0].join(owed)
            assert not waiting[0].is_alive(), "the wait did not end within its bound"
        self.released.set()
        self.check(job, running[1][0], waiting[1][0] if waiting else None, road_began)

    def take_road(self):
        road = self.plan.road
        if road == "job done":
            self.workstation.call("job_release")
        elif road == "job check":
            self.workstation.call("job_release")
            deadline = time.monotonic() + 5
            while self.workstation.call("jobs")["jobs"][-1]["status"] != "FINISHED":
                assert time.monotonic() < deadline
                time.sleep(0.002)
            self.workstation.call("send", text=UNREADABLE)
            self.workstation.call("requests", do="/job/info", count=1)
        elif road in ("loss", "loss before the start reply"):
            self.workstation.call("drop")
        elif road == "disconnect":
            self.close(self.link.disconnect)
        elif road == "loss and reconnect":
            self.workstation.call("drop")
            deadline = time.monotonic() + 5
            while self.link.is_connected():
                assert time.monotonic() < deadline, "the loss was not seen"
                time.sleep(0.002)
            self.close(lambda: self.link.connect())
        elif road == "cancel":
            began = time.monotonic()
            self.link.cancel_pending_operations()
            assert time.monotonic() - began < SLACK, "the cancel waited"

    def close(self, call):
        began = time.monotonic()
        assert not call()
        took = time.monotonic() - began
        assert took < self.plan.hold + SLACK, f"the close took {took:.2f} s"
        with self.lock:
            self.closed_at = len(self.noted)

    def check(self, job, run, wait, road_began):
        plan = self.plan
        (error, rows_at_return, noted_at_return), ended = run
        expected = {
            "job done": (E.NONE, S.FINISHED, D.RUN_TO_COMPLETION),
            "job check": (E.NONE, S.FINISHED, D.RUN_TO_COMPLETION),
            "loss": (E.CONNECTION_WAS_CLOSED, S.FAILED, D.CONNECTION_LOSS),
            "loss and reconnect": (E.CONNECTION_WAS_CLOSED, S.FAILED, D.CONNECTION_LOSS),
            "disconnect": (E.STOPPED_MANUALLY, S.FAILED, D.STOPPED_BY_USER),
            "cancel": (E.STOPPED_MANUALLY, S.FAILED, D.STOPPED_BY_USER),
            # The loss came first; the start's time-out after it carries it on.
            "loss before the start reply": (E.CONNECTION_WAS_CLOSED, S.FAILED, D.CONNECTION_LOSS),
        }[plan.road]
        info = job.get_last_job_info()
        assert (error.get_error_code_enum(), info.get_status(), info.get_status_detail()) == expected
        if wait is not None:
            assert wait[0].get_error_code_enum() is expected[0], "the wait's end"
        if self.link.is_connected():
            # Whatever the workstation sent so far has reached the handlers once a round trip has come back.
            self.link.get_workstation_status()
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and plan.own_end() and plan.stayed() and not any(
                    what == "JOB_DONE" for what, _, _ in self.noted_now()):
                time.sleep(0.005)
        noted = self.noted_now()
        job_dones = sum(1 for what, _, _ in noted if what == "JOB_DONE")
        assert job_dones <= 1, "the JOB_DONE handlers heard the end more than once"
        if plan.own_end() and plan.stayed():
            assert job_dones == 1, "the JOB_DONE handlers did not hear the end"
        if plan.job_done_handler_waits_for_the_run and job_dones:
            # Noted as it began: what it saw is known once it has returned.
            assert self.job_done_handler_returned.wait(5), "the JOB_DONE handler did not return"
            assert self.run_seen_by_job_done_handler, "the run waited for its JOB_DONE handler"
        threads = {thread for _, thread, _ in noted}
        assert not threads & self.caller_threads, "a handler ran on a caller's thread"
        assert len(threads) <= (2 if plan.road == "loss and reconnect" else 1), "the handlers ran on several threads"
        if self.closed_at is not None:
            after = [what for what, _, _ in noted[self.closed_at:]]
            assert set(after) <= {"CONNECTED"}, f"handlers ran after the close returned: {after}"
        # (Before the start reply, the start's time-out may end the run with the loss while the handlers hold it.)
        if plan.own_end() or plan.road == "loss":
            assert rows_at_return == plan.row_events * len(ROWS), "the rows handler had not every row"
            assert sum(1 for what, _, _ in noted_at_return if what == "row") == plan.backlog, \
                "the handlers had not every event"


@pytest.mark.parametrize("seed", seeds())
def test_every_road_beside_busy_handlers_and_a_waiting_call(workstation, seed):
    plan = Plan(seed)
    model = Model(plan, workstation)
    try:
        model.play()
    except AssertionError as failure:
        raise AssertionError(f"{plan}: {failure}; handlers: "
                             + " ".join(f"{what}" for what, _, _ in model.noted_now())) from failure
    finally:
        model.released.set()
        model.link.disconnect()


# The caller's follow-up that comes once the run's JOB_DONE has reached the connection, behind a held handler.
FOLLOW_UPS = [("disconnect", lambda link: link.disconnect()),
              ("cancel", lambda link: link.cancel_pending_operations())]


@pytest.mark.parametrize("follow_up", [f for _, f in FOLLOW_UPS], ids=[name for name, _ in FOLLOW_UPS])
def test_a_job_done_behind_a_held_handler_goes_before_a_later_follow_up(workstation, follow_up):
    link = o.OstrelLink(HOST, str(workstation.port))
    holding, released = threading.Event(), threading.Event()
    heard = []

    def log(severity, date_time, message):
        holding.set()
        released.wait(10)

    link.set_event_handler(Handler.make_log_message_event_handler(log))
    link.set_event_handler(Handler.make_job_done_event_handler(lambda info: heard.append(info.get_status())))
    assert not link.connect()
    try:
        workstation.call("job_plan", steps=[{"status": "RUNNING", "status_detail": "NOT_FINISHED"}, {"hold": True}])
        job = cv_job()
        running = on_thread(lambda: link.do_job(job))
        workstation.call("requests", do="/job/start", count=1)
        workstation.call("send", text=log_event("hold"))
        assert holding.wait(5)
        workstation.call("job_release")
        # A reply that comes after the JOB_DONE: the JOB_DONE has reached the connection.
        assert isinstance(link.get_workstation_status(), o.WorkstationStatus)
        threading.Timer(0.1, released.set).start()
        follow_up(link)
        running[0].join(5)
        assert not running[0].is_alive()
        assert (running[1][0].get_error_code_enum(), job.get_last_job_status()) == (E.NONE, S.FINISHED), \
            f"the JOB_DONE handlers heard {heard}"
    finally:
        released.set()
        link.disconnect()
