"""A connection and the library's other state in a child of os.fork(): a connection
the child inherited is its parent's, fails every call at once and goes without
harm; what the child makes itself works; the parent's connection sees nothing of
the child."""

import concurrent.futures
import gc
import json
import multiprocessing
import os
import pathlib
import select
import signal
import subprocess
import sys
import threading
import time
import traceback
import weakref

import pytest

import _ostrel_link as o
import _ostrel_link_testing as testing
from background_call import ended_with, on_thread
from client import SimulatorError
from forked_child_script import let_the_other_threads_sleep

pytestmark = pytest.mark.timeout(90)

HOST = "127.0.0.1"
E = o.ErrorCodeEnum
SCRIPT = pathlib.Path(__file__).resolve().parent / "forked_child_script.py"
# What a child may take at most, on a loaded machine; it is killed after that.
CHILD_BOUND = 20
# What one refused call may take at most: it waits for nothing.
REFUSAL_BOUND = 1.0

RETURNED, RAISED, NOTHING = "returned", "raised", "nothing"


def run_in_child(body):
    """Runs body() in a forked child, which reports what it returns (JSON) through a pipe
    and ends with os._exit. Returns the child's exit code (None when it had to be killed
    after CHILD_BOUND) and its report (None when it gave none)."""
    read_end, write_end = os.pipe()
    let_the_other_threads_sleep()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read_end)
            with os.fdopen(write_end, "w") as report:
                json.dump(body(), report)
            status = 0
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(status)
    os.close(write_end)
    return wait_for_child(pid, read_end)


def wait_for_child(pid, read_end):
    """The child's exit code and its report read from read_end, as run_in_child returns them."""
    deadline = time.monotonic() + CHILD_BOUND
    report = b""
    with os.fdopen(read_end, "rb") as reader:
        while time.monotonic() < deadline:
            if select.select([reader], [], [], 0.05)[0]:
                data = os.read(reader.fileno(), 65536)
                if not data:
                    break
                report += data
        while time.monotonic() < deadline:
            ended, status = os.waitpid(pid, os.WNOHANG)
            if ended:
                return os.waitstatus_to_exitcode(status), json.loads(report) if report else None
            time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None, json.loads(report) if report else None


def messages_of_first_connection(workstation):
    return workstation.call("received", connection=0)["messages"]


def assert_parent_connection_untouched(workstation, link, before):
    """The parent's connection, the workstation's first, got nothing from the child, is
    still open and still answers: one more status query reaches the workstation alone."""
    assert isinstance(link.get_workstation_status(), o.WorkstationStatus)
    messages = messages_of_first_connection(workstation)
    assert len(messages) == before + 1, messages[before:]
    assert json.loads(messages[-1]["data"])["do"] == "/status"
    with pytest.raises(SimulatorError, match="timed out waiting for the connection to close"):
        workstation.call("closed", timeout=0.2, connection=0)


def other_process_text(pid):
    return f"the connection belongs to process {pid}, which made it; a forked process makes its own"


def resource():
    return o.Resource.from_id(o.ResourceTypeEnum.WAVE, "r-1")


def quiet(*arguments):
    pass


# Every method of both connection classes, called on a connection the child
# inherited, with the form its failure takes in OstrelLink and in OstrelLinkExc:
# an ErrorObject returned, an OstrelLinkException raised, or nothing at all.
# `given` holds what the parent made for the calls before it forked.
INHERITED_CALLS = [
    ("connect", lambda link, given: link.connect(), RETURNED, RAISED),
    ("disconnect", lambda link, given: link.disconnect(), NOTHING, NOTHING),
    ("do_job", lambda link, given: link.do_job(given["job"]), RETURNED, RAISED),
    ("wait_for_job_to_finish", lambda link, given: link.wait_for_job_to_finish(given["job"]), RETURNED, RAISED),
    ("get_job_result_data", lambda link, given: link.get_job_result_data(given["job"]), RETURNED, RAISED),
    ("check_job_parameters", lambda link, given: link.check_job_parameters(given["job"]), RETURNED, RAISED),
    ("get_job_info_list", lambda link, given: link.get_job_info_list(), RETURNED, RAISED),
    ("get_job_info", lambda link, given: link.get_job_info(given["job"]), RETURNED, RAISED),
    ("send_stop", lambda link, given: link.send_stop(o.QueueStopModeEnum.QUEUE_STOP_MODE_FLUSH), RETURNED, RAISED),
    ("cancel_pending_operations", lambda link, given: link.cancel_pending_operations(), RAISED, RAISED),
    ("get_settings", lambda link, given: link.get_settings(), RETURNED, RAISED),
    ("update_settings", lambda link, given: link.update_settings(o.SettingsSet([("beep_enabled", False)])),
     RAISED, RAISED),
    ("get_workstation_info", lambda link, given: link.get_workstation_info(), RETURNED, RAISED),
    ("get_workstation_status", lambda link, given: link.get_workstation_status(), RETURNED, RAISED),
    ("get_own_connection_info", lambda link, given: link.get_own_connection_info(), RETURNED, RAISED),
    ("get_ecw_connection_list", lambda link, given: link.get_ecw_connection_list(), RETURNED, RAISED),
    ("drop_ecw_connection", lambda link, given: link.drop_ecw_connection(given["connection"]), RETURNED, RAISED),
    ("create_resource", lambda link, given: link.create_resource(o.ResourceTypeEnum.WAVE, "w"), RETURNED, RAISED),
    ("create_resource_from_file",
     lambda link, given: link.create_resource_from_file(o.ResourceTypeEnum.WAVE, given["file"]), RETURNED, RAISED),
    ("append_to_resource", lambda link, given: link.append_to_resource(resource(), b"x"), RETURNED, RAISED),
    ("retrieve_resource", lambda link, given: link.retrieve_resource(resource()), RETURNED, RAISED),
    ("download_resource_to_file", lambda link, given: link.download_resource_to_file(resource(), given["target"]),
     RETURNED, RAISED),
    ("delete_resource", lambda link, given: link.delete_resource(resource()), RETURNED, RAISED),
    ("get_available_resources", lambda link, given: link.get_available_resources(o.ResourceTypeEnum.WAVE),
     RETURNED, RAISED),
    ("get_updated_resource_info", lambda link, given: link.get_updated_resource_info(resource()), RETURNED, RAISED),
    ("id", lambda link, given: link.id(1.0), RETURNED, RETURNED),
    ("get_connection_status", lambda link, given: link.get_connection_status(), RAISED, RAISED),
    ("is_connected", lambda link, given: link.is_connected(), RAISED, RAISED),
    ("set_request_timeout", lambda link, given: link.set_request_timeout(1.0), RAISED, RAISED),
    ("set_connection_status_callback", lambda link, given: link.set_connection_status_callback(quiet),
     RAISED, RAISED),
    ("set_event_handler", lambda link, given: link.set_event_handler(given["handler"]), RAISED, RAISED),
    ("clear_event_handler", lambda link, given: link.clear_event_handler(given["handler"]), RAISED, RAISED),
    ("set_destination_host", lambda link, given: link.set_destination_host(HOST, "1"), RAISED, RAISED),
    ("set_http_authentication_info", lambda link, given: link.set_http_authentication_info("u", "p"),
     RAISED, RAISED),
    ("set_flag", lambda link, given: link.set_flag(1), RAISED, RAISED),
    ("clear_flag", lambda link, given: link.clear_flag(1), RAISED, RAISED),
    ("test_flag", lambda link, given: link.test_flag(1), RAISED, RAISED),
    ("ssl_set_tls_configuration", lambda link, given: link.ssl_set_tls_configuration(o.TlsConfiguration()),
     RAISED, RAISED),
    ("ssl_get_last_verification_result", lambda link, given: link.ssl_get_last_verification_result(),
     RAISED, RAISED),
    ("suppress_do_job_exception", lambda link, given: link.suppress_do_job_exception(E.QUEUE_FULL), None, RAISED),
    ("enable_do_job_exception", lambda link, given: link.enable_do_job_exception(E.QUEUE_FULL), None, RAISED),
    ("is_do_job_exception_suppressed", lambda link, given: link.is_do_job_exception_suppressed(E.QUEUE_FULL),
     None, RAISED),
]
CLASSES = {"OstrelLink": (o.OstrelLink, 2), "OstrelLinkExc": (o.OstrelLinkExc, 3)}


@pytest.mark.parametrize("name", CLASSES)
def test_the_calls_cover_every_method(name):
    cls, column = CLASSES[name]
    methods = {m for m in dir(cls) if not m.startswith("_")} - {"get_library_revision",
                                                                "get_supported_protocol_version"}
    assert methods == {call[0] for call in INHERITED_CALLS if call[column] is not None}


def outcome(call, link, given):
    """How one call ended: its form, the error's code and text, and the seconds it took."""
    started = time.monotonic()
    try:
        result = call(link, given)
    except o.OstrelLinkException as raised:
        form, error = RAISED, raised.error
    except Exception as raised:
        return [f"{type(raised).__name__}: {raised}", None, None, time.monotonic() - started]
    else:
        form, error = (RETURNED, result) if isinstance(result, o.ErrorObject) else (NOTHING, None)
        if form is NOTHING and result is not None:
            form = f"value {result!r}"
    seconds = time.monotonic() - started
    return [form, error and str(error.get_error_code_enum()), error and str(error), seconds]


@pytest.mark.parametrize("name", CLASSES)
def test_every_call_of_an_inherited_connection_fails_at_once(workstation, tmp_path, name):
    cls, column = CLASSES[name]
    link = cls(HOST, str(workstation.port))
    link.connect()
    source = tmp_path / "source.bin"
    source.write_bytes(b"data")
    given = {"job": o.control.ReenumerateHardwareJob(), "connection": link.get_own_connection_info(),
             "handler": o.OstrelLinkEventHandler.make_log_message_event_handler(quiet),
             "file": str(source), "target": str(tmp_path / "target.bin")}
    link.set_event_handler(given["handler"])
    before = len(messages_of_first_connection(workstation))

    def in_child():
        outcomes = {call[0]: outcome(call[1], link, given) for call in INHERITED_CALLS if call[column] is not None}
        outcomes["job status detail"] = str(given["job"].get_last_job_info().get_status_detail())
        return outcomes

    code, outcomes = run_in_child(in_child)

    assert code == 0
    error = [str(E.CONNECTION_OF_ANOTHER_PROCESS), other_process_text(os.getpid())]
    expected = {call[0]: [call[column]] + (error if call[column] != NOTHING else [None, None])
                for call in INHERITED_CALLS if call[column] is not None}
    assert {name: result[:3] for name, result in outcomes.items() if name in expected} == expected
    assert max(result[3] for name, result in outcomes.items() if name in expected) < REFUSAL_BOUND
    assert outcomes["job status detail"] == str(o.JobStatusDetailEnum.NOT_CONNECTED)
    assert not (tmp_path / "target.bin").exists()
    assert_parent_connection_untouched(workstation, link, before)
    link.disconnect()


def run_script(workstation, mode, message=None):
    """Runs the script (a parent that forks a child), sending it the message when it is
    ready for it; returns its report once the child ended and the parent queried its
    connection, the parent's connection having got nothing else."""
    process = subprocess.Popen([sys.executable, str(SCRIPT), mode, str(workstation.port)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if message:
            assert process.stdout.readline() == "ready\n"
            workstation.call("send", text=message)
        line = process.stdout.readline()
        assert line, process.communicate(timeout=CHILD_BOUND)[1]
        report = json.loads(line)
        assert_no_message_but_the_parents_status_query(workstation)
        _, errors = process.communicate("", timeout=CHILD_BOUND)
    finally:
        process.kill()
        process.wait()
    return report, process.returncode, errors


def assert_no_message_but_the_parents_status_query(workstation):
    messages = messages_of_first_connection(workstation)
    assert [json.loads(m["data"])["do"] for m in messages] == ["/status"]
    with pytest.raises(SimulatorError, match="timed out waiting for the connection to close"):
        workstation.call("closed", timeout=0.2, connection=0)


# How the child ends with the connection it inherited, and what it reports.
CHILD_ENDS = [
    ("returns", 0, {}),
    ("drops", 0, {}),
    ("disconnects", 0, {}),
    ("exits", 3, {}),
    ("connects", 0, {"connect": str(E.NONE), "status": True, "job": str(E.NONE)}),
]


@pytest.mark.parametrize("mode, child_code, child_report", CHILD_ENDS, ids=[c[0] for c in CHILD_ENDS])
def test_child_ends_cleanly_with_an_inherited_connection(workstation, mode, child_code, child_report):
    report, code, errors = run_script(workstation, mode)

    assert (report["child"], report["report"], report["parent_query"]) == (child_code, child_report, True)
    assert (code, errors) == (0, "")
    if mode == "connects":
        # The child's own connection closes as its interpreter ends.
        assert workstation.call("closed", connection=1)["code"] == 1000


LOG_EVENT = json.dumps({"type": "EVENT", "event": {"type": "MESSAGE_FROM_SERVER", "message": {
    "severity": "MESSAGE", "message": "hot", "date_time": "2026-05-09 07:35:25"}}})


def test_child_ends_at_once_while_a_handler_of_the_parent_runs(workstation):
    # The parent's transport thread is inside a call of Python at the fork: the
    # child, which has no such thread, must not wait for it as its interpreter ends.
    report, code, errors = run_script(workstation, "under_handler", LOG_EVENT)

    assert (report["child"], report["report"], report["parent_query"]) == (0, {}, True)
    assert report["seconds"] < 4
    assert (code, errors) == (0, "")


def inherited_link_and_own_connection(port, link, results):
    """The target of a multiprocessing child: the inherited connection's status query, then its own's."""
    inherited = link.get_workstation_status()
    own = o.OstrelLink(HOST, str(port))
    own.connect()
    results.send([str(inherited.get_error_code_enum()), isinstance(own.get_workstation_status(), o.WorkstationStatus)])
    own.disconnect()


def test_multiprocessing_child_of_the_fork_start_method(workstation):
    link = o.OstrelLink(HOST, str(workstation.port))
    assert not link.connect()
    before = len(messages_of_first_connection(workstation))
    context = multiprocessing.get_context("fork")
    receiving, sending = context.Pipe(duplex=False)
    child = context.Process(target=inherited_link_and_own_connection, args=(workstation.port, link, sending))

    let_the_other_threads_sleep()
    child.start()
    try:
        assert receiving.poll(CHILD_BOUND)
        assert receiving.recv() == [str(E.CONNECTION_OF_ANOTHER_PROCESS), True]
        child.join(CHILD_BOUND)
        assert child.exitcode == 0
    finally:
        child.kill()
        child.join()
    assert_parent_connection_untouched(workstation, link, before)
    link.disconnect()


def test_fork_inside_a_handler_ends_the_child_when_the_handler_returns(workstation):
    # The child's one thread is a copy of the parent's transport thread: once the
    # handler returns, it must not go on with the parent's connection.
    link = o.OstrelLink(HOST, str(workstation.port))
    assert not link.connect()
    before = len(messages_of_first_connection(workstation))
    read_end, write_end = os.pipe()
    forked = []

    def fork(severity, date_time, text):
        let_the_other_threads_sleep()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            status = link.get_workstation_status()
            os.write(write_end, json.dumps(str(status.get_error_code_enum())).encode())
            os.close(write_end)
            return
        forked.append(pid)

    link.set_event_handler(o.OstrelLinkEventHandler.make_log_message_event_handler(fork))
    workstation.call("send", text=LOG_EVENT)
    deadline = time.monotonic() + CHILD_BOUND
    while not forked and time.monotonic() < deadline:
        time.sleep(0.01)
    assert forked
    os.close(write_end)

    assert wait_for_child(forked[0], read_end) == (0, str(E.CONNECTION_OF_ANOTHER_PROCESS))
    assert_parent_connection_untouched(workstation, link, before)
    link.disconnect()


def test_discovery_in_a_child_forked_during_a_scan(workstation):
    port = workstation.call("discovery_listen", replies=[{"hex": "9407"}])["port"]
    scanner = o.AutoDiscovery(0.5)
    testing.aim_discovery(scanner, ["127.0.0.1"], "127.0.0.1", port)
    scanning = threading.Thread(target=scanner.discover)
    scanning.start()
    try:
        code, urls = run_in_child(lambda: [device.url for device in scanner.discover()])
    finally:
        scanning.join()

    assert (code, urls) == (0, ["127.0.0.1:1940"])


def test_connection_made_before_the_fork_without_connecting_is_the_parents_too(workstation):
    link = o.OstrelLinkExc(HOST, str(workstation.port))

    def in_child():
        try:
            link.connect()
        except o.OstrelLinkException as raised:
            return str(raised.error.get_error_code_enum())
        return "connected"

    assert run_in_child(in_child) == (0, str(E.CONNECTION_OF_ANOTHER_PROCESS))
    link.connect()
    assert link.is_connected()
    link.disconnect()


def test_inherited_connection_dropped_in_the_child_lets_go_of_its_status_callback(workstation):
    class Callback:
        def __call__(self, status):
            pass

    callback = Callback()
    watched = weakref.ref(callback)
    held = [o.OstrelLink(HOST, str(workstation.port))]
    held[0].set_connection_status_callback(callback)
    assert not held[0].connect()
    del callback

    def in_child():
        held.clear()
        gc.collect()
        return watched() is None

    assert run_in_child(in_child) == (0, True)
    assert watched() is not None
    held[0].disconnect()


def test_a_job_in_a_run_of_the_parent_at_the_fork_runs_on_the_childs_own_connection(workstation):
    # The parent's run goes on in the parent alone: in the child the job is in no run.
    running = threading.Event()
    link = o.OstrelLink(HOST, str(workstation.port))
    link.set_event_handler(o.OstrelLinkEventHandler.make_job_status_update_event_handler(
        lambda status, info: running.set() if status == o.JobStatusEnum.RUNNING else None))
    assert not link.connect()
    job = o.control.ReenumerateHardwareJob()
    workstation.call("job_plan", job_id="job-held", steps=[{"status": "RUNNING"}, {"hold": True}])
    parent_run = on_thread(lambda: link.do_job(job))
    assert running.wait(CHILD_BOUND)

    def in_child():
        own = o.OstrelLink(HOST, str(workstation.port))
        assert not own.connect()
        error = own.do_job(job)
        return [str(error.get_error_code_enum()), str(job.get_last_job_status()),
                job.get_last_job_info().get_job_id() != "job-held"]

    code, report = run_in_child(in_child)
    workstation.call("job_release", job_id="job-held")

    assert (code, report) == (0, [str(E.NONE), str(o.JobStatusEnum.FINISHED), True])
    assert not ended_with(*parent_run)
    assert job.was_successful() and job.get_last_job_info().get_job_id() == "job-held"
    link.disconnect()


def own_connection_report(port, job):
    """What a child's own connection does: connect, status, identity and a job run."""
    own = o.OstrelLink(HOST, str(port))
    report = {"connect": str(own.connect().get_error_code_enum()),
              "status": isinstance(own.get_workstation_status(), o.WorkstationStatus),
              "id": isinstance(own.id(5.0), o.WorkstationInfo),
              "job": str(own.do_job(job).get_error_code_enum())}
    own.disconnect()
    return report


OWN_CONNECTION_WORKS = {"connect": str(E.NONE), "status": True, "id": True, "job": str(E.NONE)}


def on_log_event(link, workstation, callable_):
    link.set_event_handler(o.OstrelLinkEventHandler.make_log_message_event_handler(
        lambda severity, date_time, text: callable_()))
    workstation.call("send", text=LOG_EVENT)


def on_lost_connection(link, workstation, callable_):
    link.set_connection_status_callback(
        lambda status: callable_() if status == o.OstrelLinkConnectionStatusEnum.DISCONNECTED else None)
    workstation.call("drop")


# The callables of the library that a child may be forked in: how the test makes
# the library call one, which then calls `callable_`, on the connection's thread.
CALLABLES = [("event handler", on_log_event), ("status callback", on_lost_connection)]


@pytest.mark.parametrize("call_in_callable", [c[1] for c in CALLABLES], ids=[c[0] for c in CALLABLES])
def test_child_forked_inside_a_callable_makes_connections_of_its_own(workstation, call_in_callable):
    # The child is a process of its own: nothing of the parent's callable is its.
    link = o.OstrelLink(HOST, str(workstation.port))
    assert not link.connect()
    job = o.control.ReenumerateHardwareJob()
    read_end, write_end = os.pipe()
    forked = []

    def fork():
        let_the_other_threads_sleep()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            os.write(write_end, json.dumps(own_connection_report(workstation.port, job)).encode())
            os.close(write_end)
            return
        forked.append(pid)

    call_in_callable(link, workstation, fork)
    deadline = time.monotonic() + CHILD_BOUND
    while not forked and time.monotonic() < deadline:
        time.sleep(0.01)
    assert forked
    os.close(write_end)

    assert wait_for_child(forked[0], read_end) == (0, OWN_CONNECTION_WORKS)
    link.disconnect()


class Forked(Exception):
    pass


def signalled_while_a_status_query_waits(link, workstation, on_signal):
    """SIGUSR1, handled by `on_signal`, once a status query that the workstation leaves unanswered waits; the
    handler ends the query in the parent by raising Forked."""
    workstation.call("script", do="/status", no_reply=True)

    def signal_once_waiting():
        workstation.call("requests", do="/status", count=1)
        os.kill(os.getpid(), signal.SIGUSR1)

    previous = signal.signal(signal.SIGUSR1, on_signal)
    try:
        signalling = threading.Thread(target=signal_once_waiting)
        signalling.start()
        with pytest.raises(Forked):
            link.get_workstation_status()
        signalling.join()
    finally:
        signal.signal(signal.SIGUSR1, previous)


def on_signal_while_a_call_waits(link, workstation, callable_):
    """The handler of SIGUSR1, sent while a status query waits; in the parent it ends the query."""
    def on_signal(number, frame):
        callable_()
        raise Forked()

    signalled_while_a_status_query_waits(link, workstation, on_signal)


@pytest.mark.parametrize("call_in_callable", [c[1] for c in CALLABLES] + [on_signal_while_a_call_waits],
                         ids=[c[0] for c in CALLABLES] + ["signal handler while a call waits"])
def test_what_a_child_forked_inside_a_callable_raises_is_shown(workstation, capfd, monkeypatch, call_in_callable):
    # The child ends with status 0 as the callable returns; what it raised there, sys.exit() too, is
    # shown as an exception that Python cannot raise (by Python's own hook, not the test runner's).
    monkeypatch.setattr(sys, "unraisablehook", sys.__unraisablehook__)
    link = o.OstrelLink(HOST, str(workstation.port))
    assert not link.connect()
    forked = []

    def fork():
        let_the_other_threads_sleep()
        pid = os.fork()
        if pid == 0:
            sys.exit(5)
        forked.append(pid)

    call_in_callable(link, workstation, fork)
    deadline = time.monotonic() + CHILD_BOUND
    while not forked and time.monotonic() < deadline:
        time.sleep(0.01)
    assert forked
    read_end, write_end = os.pipe()
    os.close(write_end)

    assert wait_for_child(forked[0], read_end) == (0, None)
    shown = capfd.readouterr().err
    assert (shown.count("Traceback (most recent call last)"), shown.count("SystemExit: 5")) == (1, 1), shown
    link.disconnect()


def connect_and_query(port):
    """A worker's task: its own connection's outcome."""
    own = o.OstrelLink(HOST, str(port))
    error = own.connect()
    status = own.get_workstation_status()
    own.disconnect()
    return [str(error.get_error_code_enum()), isinstance(status, o.WorkstationStatus)]


def send_connect_and_query(port, sending):
    sending.send(connect_and_query(port))


def start_process(port):
    """Starts a worker process (fork method); returns a function that waits for its outcome."""
    context = multiprocessing.get_context("fork")
    receiving, sending = context.Pipe(duplex=False)
    process = context.Process(target=send_connect_and_query, args=(port, sending))
    process.start()

    def outcome():
        try:
            received = receiving.recv() if receiving.poll(CHILD_BOUND) else None
            process.join(CHILD_BOUND)
            return received, process.exitcode
        finally:
            process.kill()
            process.join()
    return outcome


def start_pool_task(port):
    """Submits the task to a new process pool (fork method); returns a function that waits for its outcome."""
    pool = concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=multiprocessing.get_context("fork"))
    future = pool.submit(connect_and_query, port)

    def outcome():
        try:
            return future.result(CHILD_BOUND), 0
        finally:
            pool.shutdown(cancel_futures=True)
    return outcome


WORKERS = [("multiprocessing process", start_process), ("process pool task", start_pool_task)]


@pytest.mark.parametrize("start", [w[1] for w in WORKERS], ids=[w[0] for w in WORKERS])
@pytest.mark.parametrize("call_in_callable", [c[1] for c in CALLABLES], ids=[c[0] for c in CALLABLES])
def test_worker_started_inside_a_callable_works(workstation, call_in_callable, start):
    link = o.OstrelLink(HOST, str(workstation.port))
    assert not link.connect()
    started = []

    def start_worker():
        # Known to the threading module from here on, as logging makes it known.
        threading.current_thread()
        let_the_other_threads_sleep()
        started.append(start(workstation.port))

    call_in_callable(link, workstation, start_worker)
    deadline = time.monotonic() + CHILD_BOUND
    while not started and time.monotonic() < deadline:
        time.sleep(0.01)
    assert started

    assert started[0]() == ([str(E.NONE), True], 0)
    link.disconnect()


def test_child_forked_by_a_signal_handler_while_a_call_waits_ends_as_the_handler_returns(workstation):
    # The child's copy of the waiting call waits for the parent's connection,
    # whose threads it does not have: it never goes on with it.
    link = o.OstrelLink(HOST, str(workstation.port))
    assert not link.connect()
    read_end, write_end = os.pipe()
    forked = []

    def on_signal(number, frame):
        let_the_other_threads_sleep()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            os.write(write_end, json.dumps(connect_and_query(workstation.port)).encode())
            os.close(write_end)
            return
        forked.append(pid)
        raise Forked()

    signalled_while_a_status_query_waits(link, workstation, on_signal)
    os.close(write_end)

    assert wait_for_child(forked[0], read_end) == (0, [str(E.NONE), True])
    assert isinstance(link.get_workstation_status(), o.WorkstationStatus)
    link.disconnect()
