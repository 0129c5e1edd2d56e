"""Calls that wait behind what another thread, a handler or the status callback holds, and the drop of a connected
object, as Ctrl-C meets them on the main thread; run as a subprocess.

python waits_behind_others.py ID ARGUMENTS

The table `ROWS` holds one row per wait: what the script prepares on its connection (`prepare`, given ARGUMENTS),
what the test workstation is told once the script is ready (`stall`, which the test runs), what the script waits for
before the call (`reached`: the other thread, handler or callback holds what the call will wait for), the call
itself on the main thread, what the script then finds (`after`, which must give `found`), and what it lets go before
it ends (`release`), so that nothing of the row outlives the script.

The script connects to the workstation at ARGUMENTS' port (with TLS when "tls" is true) with a request time-out of
15 s, prepares, prints {"ready": true} and waits for a line on standard input. It then waits for the row's `reached`,
makes the call, and has SIGINT sent to itself 0.3 s after the call began. It prints {"outcome", "delay", "delay_wall"}:
"KeyboardInterrupt" and how long after the signal it came (net of the processor waits meanwhile, `processor_waits`,
and as the wall clock saw it), or "returned"; waits for a line again; prints
{"found", "status"} (the type of a status query's result) and ends.
"""

import json
import os
import signal
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from typing import Callable

import _ostrel_link as o
from processor_waits import Span

from interrupted_calls import HELD, nothing

HOST = "127.0.0.1"
SIGNAL_AFTER = 0.3
REQUEST_TIMEOUT = 15.0
# How long a handler or the status callback runs; far longer than the interruption may take.
SLOW = 3.0
# How long the script waits for what it waits for.
BOUND = 10
WAVE = o.ResourceTypeEnum.WAVE
SLOW_LOG = "slow"
TLS_FLAGS = (o.OstrelLinkConnectionFlags.USE_SSL | o.OstrelLinkConnectionFlags.SSL_DO_NOT_USE_SYSTEM_CAS
             | o.OstrelLinkConnectionFlags.SKIP_SSL_CERT_VALIDATION)


@dataclass
class Row:
    name: str
    call: Callable
    prepare: Callable
    stall: Callable = nothing
    reached: Callable = nothing
    after: Callable = nothing
    release: Callable = nothing
    found: dict = None


def new_link(arguments):
    link = o.OstrelLink(HOST, arguments["port"], TLS_FLAGS if arguments.get("tls") else 0)
    assert not link.connect()
    link.set_request_timeout(REQUEST_TIMEOUT)
    return link


def waited(event, what):
    assert event.wait(BOUND), f"{what} did not come"


# The calls of another thread that wait for a FIFO.

def on_thread(call):
    state = {"done": threading.Event()}

    def run():
        try:
            state["result"] = call()
        finally:
            state["done"].set()

    threading.Thread(target=run, daemon=True).start()
    return state


def upload_from_a_fifo_without_writer(link, arguments):
    fifo = os.path.join(tempfile.mkdtemp(), "pipe")
    os.mkfifo(fifo)
    other = on_thread(lambda: link.create_resource_from_file(WAVE, fifo))
    return {"fifo": fifo, "other": other}


def upload_opened(state):
    # It waits in the open for a writer, which nothing tells from outside: long enough to get there.
    time.sleep(0.2)
    assert not state["other"]["done"].is_set()


def writer_comes(state):
    os.close(os.open(state["fifo"], os.O_WRONLY))
    waited(state["other"]["done"], "the end of the upload")


# A handler and the status callback that run for a while.

def slow_log_handler(link, arguments):
    state = {"started": threading.Event(), "ended": threading.Event()}

    def handler(severity, date_time, message):
        if message == SLOW_LOG:
            state["started"].set()
            time.sleep(SLOW)
            state["ended"].set()

    state["handler"] = o.OstrelLinkEventHandler.make_log_message_event_handler(handler)
    link.set_event_handler(state["handler"])
    return state


def slow_log(workstation):
    workstation.call("send", text=json.dumps({"type": "EVENT", "event": {"type": "MESSAGE_FROM_SERVER", "message": {
        "severity": "MESSAGE", "date_time": "2026-01-01T00:00:00+00:00", "message": SLOW_LOG}}}))


def slow_status_callback(link, arguments):
    state = {"started": threading.Event(), "ended": threading.Event()}

    def callback(status):
        if status == o.OstrelLinkConnectionStatusEnum.DISCONNECTED:
            state["started"].set()
            time.sleep(SLOW)
            state["ended"].set()

    link.set_connection_status_callback(callback)
    return state


def slow_one_started(state):
    waited(state["started"], "the slow handler or callback")


def slow_one_ends(state):
    waited(state["ended"], "the end of the slow handler or callback")


def slow_status_callback_on_connect(link, arguments):
    state = {"started": threading.Event(), "ended": threading.Event()}

    def callback(status):
        if status == o.OstrelLinkConnectionStatusEnum.CONNECTED:
            state["started"].set()
            time.sleep(SLOW)
            state["ended"].set()

    link.disconnect()
    link.set_connection_status_callback(callback)
    assert not link.connect()
    return state


def registration_waits(state):
    slow_one_started(state)
    state["other"] = on_thread(lambda: state["link"].set_event_handler(
        o.OstrelLinkEventHandler.make_job_done_event_handler(nothing)))
    # It waits for the running handler, which nothing tells from outside: long enough to get there.
    time.sleep(0.2)
    assert not state["other"]["done"].is_set()


def registration_ends(state):
    slow_one_ends(state)
    waited(state["other"]["done"], "the end of the registration")


def slow_log_handler_and_a_job(link, arguments):
    return {**slow_log_handler(link, arguments), "job": eis_job()}


def eis_job():
    return o.meas.EisGenerateJob(bias=0.0, min_frequency=1.0, max_frequency=1e5, start_frequency=1e3,
                                 points_per_decade_upper=5, points_per_decade_lower=5, pre_duration=0.0,
                                 pre_waves=1, meas_duration=0.0, meas_waves=2, amplitude=0.01)


def job_with_a_slow_log(workstation):
    workstation.call("job_plan", steps=[{"status": "RUNNING", "status_detail": "NOT_FINISHED"},
                                        {"server_log": {"message": SLOW_LOG}}, {"hold": True}])


def slow_log_and_a_held_job(workstation):
    """The job's end never comes, so the interruption is the first end its run meets."""
    workstation.call("job_plan", steps=HELD)
    slow_log(workstation)


def job_state(link, state):
    return {"job": str(state["job"].get_last_job_status())}


# What holds after an interrupted disconnect.

def unconnected_and_connects_again(link, state):
    found = {"connected": link.is_connected(), "connects": not link.connect()}
    return found


AGAIN = {"connected": False, "connects": True}


# A connected object dropped while the workstation answers no close frame.

def second_connection(link, arguments):
    return {"other": new_link(arguments)}


def dropped(link, state):
    del state["other"]


def second_connection_and_an_urgent_handler(link, arguments):
    """A handler of SIGURG of the script's own, which the library gives back, unheard of meanwhile."""
    state = {**second_connection(link, arguments), "urgent": []}

    def urgent(number, frame):
        state["urgent"].append(number)

    state["handler"] = urgent
    signal.signal(signal.SIGURG, urgent)
    return state


def own_urgent_handler(link, state):
    return {"given_back": signal.getsignal(signal.SIGURG) is state["handler"], "heard": len(state["urgent"])}


def dropped_then_slept(link, state):
    dropped(link, state)
    time.sleep(SLOW)


def dropped_then_a_job_run(link, state):
    dropped(link, state)
    link.do_job(state["job"])


def held_job_and_a_dropped_close(workstation):
    workstation.call("job_plan", steps=HELD)
    workstation.call("pause_reading")


def dropped_then_forked(link, state):
    """The child tells through a pipe what it met as it slept: "calm", or the name of what it raised."""
    state["reader"], writer = os.pipe()
    dropped(link, state)
    if os.fork() == 0:
        try:
            time.sleep(0.3)
            os.write(writer, b"calm")
        except BaseException as raised:
            os.write(writer, type(raised).__name__.encode())
        os._exit(0)
    time.sleep(SLOW)


def what_the_child_met(link, state):
    os.wait()
    return {"child": os.read(state["reader"], 100).decode(), **urgent_handler(link, state)}


def urgent_handler(link, state):
    """The library takes SIGURG over until the exception left is raised, and gives it back then."""
    return {"urgent": str(signal.getsignal(signal.SIGURG))}


GIVEN_BACK = {"urgent": str(signal.SIG_DFL)}


ROWS = [
    Row("disconnect_behind_an_upload_from_a_fifo_without_writer", lambda link, s: link.disconnect(),
        prepare=upload_from_a_fifo_without_writer, reached=upload_opened, after=unconnected_and_connects_again,
        release=writer_comes, found=AGAIN),
    Row("disconnect_behind_an_event_handler", lambda link, s: link.disconnect(), prepare=slow_log_handler,
        stall=slow_log, reached=slow_one_started, after=unconnected_and_connects_again, release=slow_one_ends,
        found=AGAIN),
    Row("disconnect_behind_the_status_callback_after_a_drop", lambda link, s: link.disconnect(),
        prepare=slow_status_callback, stall=lambda workstation: workstation.call("drop"),
        reached=slow_one_started, after=unconnected_and_connects_again, release=slow_one_ends, found=AGAIN),
    Row("disconnect_behind_the_status_callback_on_connect", lambda link, s: link.disconnect(),
        prepare=slow_status_callback_on_connect, reached=slow_one_started, after=unconnected_and_connects_again,
        release=slow_one_ends, found=AGAIN),
    Row("disconnect_behind_a_registration_behind_an_event_handler", lambda link, s: link.disconnect(),
        prepare=lambda link, arguments: {**slow_log_handler(link, arguments), "link": link}, stall=slow_log,
        reached=registration_waits, after=unconnected_and_connects_again, release=registration_ends, found=AGAIN),
    Row("do_job_behind_an_event_handler_before_the_run", lambda link, s: link.do_job(s["job"]),
        prepare=slow_log_handler_and_a_job, stall=slow_log_and_a_held_job, reached=slow_one_started, after=job_state,
        release=slow_one_ends, found={"job": "JobStatusEnum.FAILED"}),
    Row("do_job_behind_an_event_handler_during_the_run", lambda link, s: link.do_job(s["job"]),
        prepare=slow_log_handler_and_a_job, stall=job_with_a_slow_log, after=job_state, release=slow_one_ends,
        found={"job": "JobStatusEnum.FAILED"}),
    Row("set_event_handler_behind_an_event_handler",
        lambda link, s: link.set_event_handler(o.OstrelLinkEventHandler.make_job_done_event_handler(nothing)),
        prepare=slow_log_handler, stall=slow_log, reached=slow_one_started, release=slow_one_ends, found={}),
    Row("clear_event_handler_behind_an_event_handler", lambda link, s: link.clear_event_handler(s["handler"]),
        prepare=slow_log_handler, stall=slow_log, reached=slow_one_started, release=slow_one_ends, found={}),
    Row("set_connection_status_callback_behind_the_status_callback_after_a_drop",
        lambda link, s: link.set_connection_status_callback(nothing), prepare=slow_status_callback,
        stall=lambda workstation: workstation.call("drop"), reached=slow_one_started,
        after=unconnected_and_connects_again, release=slow_one_ends, found=AGAIN),
    Row("drop_of_a_connected_object_whose_close_goes_unanswered", dropped, prepare=second_connection,
        stall=lambda workstation: workstation.call("pause_reading"), found={}),
    Row("drop_then_a_sleep", dropped_then_slept, prepare=second_connection,
        stall=lambda workstation: workstation.call("pause_reading"), after=urgent_handler, found=GIVEN_BACK),
    Row("drop_then_a_sleep_with_a_handler_of_sigurg", dropped_then_slept,
        prepare=second_connection_and_an_urgent_handler, stall=lambda workstation: workstation.call("pause_reading"),
        after=own_urgent_handler, found={"given_back": True, "heard": 0}),
    Row("drop_then_a_job_run", dropped_then_a_job_run,
        prepare=lambda link, arguments: {**second_connection(link, arguments), "job": eis_job()},
        stall=held_job_and_a_dropped_close, after=urgent_handler, found=GIVEN_BACK),
    Row("drop_then_a_fork", dropped_then_forked, prepare=second_connection,
        stall=lambda workstation: workstation.call("pause_reading"), after=what_the_child_met,
        found={"child": "calm", **GIVEN_BACK}),
]


def find(name):
    return next(row for row in ROWS if row.name == name)


def send_signal_later(sent):
    time.sleep(SIGNAL_AFTER)
    sent.append(Span())
    os.kill(os.getpid(), signal.SIGINT)


def report(line):
    print(json.dumps(line), flush=True)


def prepare(name, arguments):
    """Connects and prepares the row; reports that the script is ready. Returns what run() takes."""
    row = find(name)
    link = new_link(arguments)
    state = row.prepare(link, arguments)
    report({"ready": True})
    return row, link, state


def run(row, link, state):
    """Makes the row's call once told to, interrupts it and reports what follows."""
    sys.stdin.readline()
    row.reached(state)
    sent = []
    threading.Thread(target=send_signal_later, args=(sent,), daemon=True).start()
    try:
        result = row.call(link, state)
        report({"outcome": "returned", "result": repr(result)})
    except KeyboardInterrupt:
        delay, delay_wall = sent[0].figures()
        report({"outcome": "KeyboardInterrupt", "delay": delay, "delay_wall": delay_wall})
    sys.stdin.readline()

    found = row.after(link, state) or {}
    row.release(state)
    report({"found": found, "status": type(link.get_workstation_status()).__name__})
    link.disconnect()


if __name__ == "__main__":
    run(*prepare(sys.argv[1], json.loads(sys.argv[2])))
