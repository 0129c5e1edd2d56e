"""Ends the interpreter while the library still works for it; run as a subprocess.

python interpreter_exit_script.py MODE PORT

- main: the main thread ends while log messages stream to a handler;
- daemon_job: the same, with a daemon thread inside do_job;
- daemon_waits_in_exit_function: an exit function registered before the
  library's own starts a daemon thread whose call the workstation never
  answers, waits for the log messages that stream to a handler meanwhile, and
  returns, so that the interpreter finalises while the call waits;
- daemon_connect: a daemon thread is inside connect to a peer (PORT unused) that
  takes the connection and never answers; the peer goes away while the
  interpreter finalises, so that connect returns then;
- handler_computes: the main thread ends while a live-data handler computes for
  longer than the interpreter's end waits for the library's threads, with the
  connection held by a module that the finalising interpreter clears;
- handler_computes_calling_library: the same, with a handler that calls the
  connection as it computes;
- handler_raises: the main thread ends while the report of what a live-data
  handler raised (sys.unraisablehook) waits, until the finalising interpreter
  collects the connection's module;
- handler_raises_in_exit_function: the same, with the handler raising while an
  exit function registered before the library's own waits in the library, and
  the report going on once that function has returned;
- other_threads_in_exit_function: an exit function registered before the
  library's own waits for a daemon thread's call that began before the exit and
  whose reply comes after the library's exit function, then has a thread of its
  own call the connection, whose first status reply comes behind two log
  messages and whose third is a lost connection, and connect another; it prints
  what each got as one JSON object ("daemon_call", "other_thread"; null for a
  call still running after BOUND seconds).

It prints "ready" once the workstation may start streaming, and ends, without
disconnecting, once some messages have arrived (in the handler modes: once the
handler runs). Whatever the library does meanwhile, the exit code must be 0.
"""

import atexit
import sys

# Registered before the library's own, as IPython registers its shell's: run after it.
exit_functions = []
atexit.register(lambda: [function() for function in exit_functions])

import gc  # noqa: E402
import json  # noqa: E402
import socket  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import types  # noqa: E402

import _ostrel_link as o  # noqa: E402

HOST = "127.0.0.1"
MESSAGES_BEFORE_EXIT = 1_000
# Far beyond the 5 s for which the interpreter's end waits.
HANDLER_SECONDS = 20
# How long an exit function waits for another thread's calls.
BOUND = 5


def stream_until_exit(port, start_daemon=None):
    link = o.OstrelLink(HOST, port)
    assert not link.connect()
    received = threading.Semaphore(0)
    link.set_event_handler(
        o.OstrelLinkEventHandler.make_log_message_event_handler(lambda severity, date_time, text: received.release()))
    if start_daemon:
        start_daemon(link)
    print("ready", flush=True)
    for _ in range(MESSAGES_BEFORE_EXIT):
        assert received.acquire(timeout=10)


def wait_on_daemon_in_exit_function(port):
    link = o.OstrelLink(HOST, port)
    assert not link.connect()
    link.set_request_timeout(0)
    received = threading.Semaphore(0)
    link.set_event_handler(
        o.OstrelLinkEventHandler.make_log_message_event_handler(lambda severity, date_time, text: received.release()))

    def in_exit_function():
        threading.Thread(target=link.get_workstation_status, daemon=True).start()
        for _ in range(MESSAGES_BEFORE_EXIT):
            assert received.acquire(timeout=10)

    exit_functions.append(in_exit_function)
    print("ready", flush=True)


def run_job(link):
    link.do_job(o.control.ReenumerateHardwareJob())


class PeerGoingAwayAtFinalisation:
    """A peer that takes the connection and never answers. It goes away when the
    finalising interpreter collects it (a cycle, found only by the collection
    at the end, with the collector disabled), and the finalising thread then
    waits a little, so that connect returns meanwhile."""

    def __init__(self):
        self.listener = socket.create_server((HOST, 0))
        self.port = str(self.listener.getsockname()[1])
        self.sleep = time.sleep
        self.cycle = self

    def __del__(self):
        self.listener.close()
        self.sleep(0.3)


def connect_while_exiting():
    gc.disable()
    link = o.OstrelLink(HOST, PeerGoingAwayAtFinalisation().port)
    started = threading.Event()

    def connect():
        started.set()
        link.connect()

    threading.Thread(target=connect, daemon=True).start()
    started.wait()
    time.sleep(0.05)
    print("ready", flush=True)


def compute_in_handler(port, call_library):
    holder = types.ModuleType("connection_holder")
    sys.modules[holder.__name__] = holder
    holder.link = o.OstrelLink(HOST, port)
    assert not holder.link.connect()
    started = threading.Event()

    def rows(data):
        started.set()
        end = time.monotonic() + HANDLER_SECONDS
        while time.monotonic() < end:
            if call_library:
                holder.link.is_connected()

    holder.link.set_event_handler(o.OstrelLinkEventHandler.make_live_data_rows_event_handler(rows))
    print("ready", flush=True)
    assert started.wait(10)


class SetAtFinalisation:
    """Sets an event once the finalising interpreter collects it, then gives the lock up for a while, so that a
    thread that waits for the event wakes meanwhile."""

    def __init__(self, event):
        self.set = event.set
        self.sleep = time.sleep

    def __del__(self):
        self.set()
        self.sleep(0.3)


def raise_in_handler(port, in_exit_function):
    holder = types.ModuleType("connection_holder")
    sys.modules[holder.__name__] = holder
    reported, finalising = threading.Event(), threading.Event()
    holder.finalisation = SetAtFinalisation(finalising)

    def report(unraisable):
        reported.set()
        finalising.wait()

    # Not referring to this module, which the finalising interpreter then clears.
    holder.report = report
    sys.unraisablehook = holder.report
    holder.link = o.OstrelLink(HOST, port)
    assert not holder.link.connect()

    def rows(data):
        raise ValueError("raised by the handler")

    holder.link.set_event_handler(o.OstrelLinkEventHandler.make_live_data_rows_event_handler(rows))
    if in_exit_function:
        # The workstation sends the rows before its answer.
        exit_functions.append(lambda: holder.link.get_workstation_status())
        print("ready", flush=True)
        return
    print("ready", flush=True)
    assert reported.wait(10)


def on_thread(call, daemon=False):
    """Runs `call` on a thread of its own; returns a function giving its result, or None while it still runs
    after BOUND seconds."""
    done, result = threading.Event(), {}

    def run():
        result["value"] = call()
        done.set()

    threading.Thread(target=run, daemon=daemon).start()
    return lambda: result["value"] if done.wait(BOUND) else None


def call_from_other_threads_in_exit_function(port):
    link = o.OstrelLink(HOST, port)
    assert not link.connect()
    # Far longer than the workstation takes to answer.
    link.set_request_timeout(15)
    handled, all_logged = [], threading.Event()

    def logged(severity, date_time, text):
        handled.append(text)
        if len(handled) == 1:
            # Outlasts both statuses' waits: the second message's handler comes once no wait holds the gate open.
            time.sleep(0.8)
        else:
            all_logged.set()

    link.set_event_handler(o.OstrelLinkEventHandler.make_log_message_event_handler(logged))
    lost = threading.Event()
    link.set_connection_status_callback(
        lambda status: status == o.OstrelLinkConnectionStatusEnum.DISCONNECTED and lost.set())
    # The workstation answers it after the library's exit function has run.
    daemon_call = on_thread(lambda: type(link.get_workstation_status()).__name__, daemon=True)

    def calls():
        # The second status waits while the handler of the first log message, which came before the first status,
        # still runs. What is waited for between the calls is waited for outside the library.
        found = {"connected": link.is_connected(),
                 "statuses": [type(link.get_workstation_status()).__name__ for _ in range(2)],
                 "logged_meanwhile": all_logged.wait(BOUND / 2)}
        # The workstation drops the connection in place of the third status's reply.
        found["lost"] = link.get_workstation_status().get_error_code_enum().name
        found["loss_told"] = lost.wait(BOUND / 2)
        link.disconnect()
        # A connection made here tells its status callback it is connected.
        other, connected = o.OstrelLink(HOST, port), threading.Event()
        other.set_connection_status_callback(
            lambda status: status == o.OstrelLinkConnectionStatusEnum.CONNECTED and connected.set())
        found["connect_told"] = not other.connect() and connected.wait(BOUND / 2)
        other.disconnect()
        return {**found, "connected_after_disconnect": link.is_connected()}

    exit_functions.append(
        lambda: print(json.dumps({"daemon_call": daemon_call(), "other_thread": on_thread(calls)()}), flush=True))
    print("ready", flush=True)


def main(mode, port):
    if mode == "main":
        stream_until_exit(port)
    elif mode == "daemon_job":
        stream_until_exit(port, lambda link: threading.Thread(target=run_job, args=(link,), daemon=True).start())
    elif mode == "daemon_waits_in_exit_function":
        wait_on_daemon_in_exit_function(port)
    elif mode == "daemon_connect":
        connect_while_exiting()
    elif mode == "handler_computes":
        compute_in_handler(port, call_library=False)
    elif mode == "handler_computes_calling_library":
        compute_in_handler(port, call_library=True)
    elif mode == "handler_raises":
        raise_in_handler(port, in_exit_function=False)
    elif mode == "handler_raises_in_exit_function":
        raise_in_handler(port, in_exit_function=True)
    elif mode == "other_threads_in_exit_function":
        call_from_other_threads_in_exit_function(port)
    else:
        raise SystemExit(f"unknown mode {mode}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
