"""One connection object shared by threads: every call from another thread while one thread waits for the
workstation, many callers at once, calls while connect runs, and what a library callback may call."""
import socket
import threading
import time
from dataclasses import dataclass
from typing import Callable

import pytest

import _ostrel_link as o
from processor_waits import Span

pytestmark = pytest.mark.timeout(60)

HOST = "127.0.0.1"
E = o.ErrorCodeEnum
S = o.OstrelLinkConnectionStatusEnum
WAVE = o.ResourceTypeEnum.WAVE
TLS_FLAGS = o.OstrelLinkConnectionFlags.USE_SSL | o.OstrelLinkConnectionFlags.SSL_DO_NOT_USE_SYSTEM_CAS
# A call made while another thread waits must end within this (net of the processor waits meanwhile:
# `processor_waits`); the wait itself lasts until the test ends it.
BOUND = 1.5
# How long a thread's call is waited for before it is taken for hung: a guard, not a measure, far beyond BOUND, which
# judges the time net of the load's share.
HANG_GUARD = 10
KINDS = [o.OstrelLink, o.OstrelLinkExc]


def answer(call):
    """What a call gives: its result, or the error of the OstrelLinkException it raised."""
    try:
        return call()
    except o.OstrelLinkException as exception:
        return exception.error


def code(value):
    assert isinstance(value, o.ErrorObject), value
    return value.get_error_code_enum()


def on_thread(call, bound):
    """Runs the call on a thread of its own; its answer, or the thread still running after `bound` seconds."""
    results = []
    thread = threading.Thread(target=lambda: results.append(answer(call)), daemon=True)
    thread.start()
    thread.join(bound)
    return thread, results


def connected(kind, workstation):
    link = kind(HOST, str(workstation.port))
    assert not answer(link.connect)
    return link


class HeldJob:
    """A job run by do_job on a thread of its own, which the workstation holds until released or stopped."""

    def __init__(self, link, workstation):
        self.workstation = workstation
        running = threading.Event()
        self.handler = o.OstrelLinkEventHandler.make_job_status_update_event_handler(
            lambda status, info: running.set() if status == o.JobStatusEnum.RUNNING else None)
        link.set_event_handler(self.handler)
        workstation.call("job_plan", steps=[{"status": "RUNNING"}, {"hold": True}])
        self.job = o.control.ReenumerateHardwareJob()
        self.results = []
        self.thread = threading.Thread(target=lambda: self.results.append(answer(lambda: link.do_job(self.job))),
                                       daemon=True)
        self.thread.start()
        # The start reply comes before the status event: the job knows its id from now on.
        assert running.wait(5)

    def end(self, release=True):
        """The job's outcome; released by the workstation unless something else ends it."""
        if release and self.thread.is_alive():
            self.workstation.call("job_release", job_id=self.job.get_last_job_info().get_job_id())
        self.thread.join(10)
        assert not self.thread.is_alive()
        return code(self.results[0])


# What a case prepares before the job is held: a finished job with a result, a stored resource, a file.

@dataclass
class Prepared:
    link: object
    workstation: object
    directory: object
    finished: object = None
    resource: object = None
    others: tuple = ()


def with_finished_job(prepared):
    prepared.workstation.call("job_plan", result_rows=7)
    prepared.finished = o.control.ReenumerateHardwareJob()
    assert not answer(lambda: prepared.link.do_job(prepared.finished))


def with_resource(prepared):
    prepared.resource = prepared.link.create_resource(WAVE, "stored")
    assert not answer(lambda: prepared.link.append_to_resource(prepared.resource, b"stored bytes"))


def with_another_connection(prepared):
    other = connected(o.OstrelLink, prepared.workstation)
    prepared.others = (other, other.get_own_connection_info())


def is_a(kind):
    return lambda value: isinstance(value, kind)


def is_none(value):
    return value is None


def succeeded(value):
    return isinstance(value, o.ErrorObject) and not value


def held_job_listed(p, jobs):
    return any(info.get_job_id() == p.held.get_last_job_info().get_job_id()
               and info.get_status() == o.JobStatusEnum.RUNNING for info in jobs)


def settings_update(p):
    settings = o.SettingsSet([("display_brightness", 70)])
    p.link.update_settings(settings)
    return settings["display_brightness"].successfully_updated()


def file_resource(p):
    path = p.directory / "upload.bin"
    path.write_bytes(b"from a file")
    return p.link.create_resource_from_file(WAVE, path, "uploaded")


def downloaded(p):
    target = p.directory / "download.bin"
    result = p.link.download_resource_to_file(p.resource, target)
    return (code(result), target.read_bytes())


def flags(p):
    p.link.set_flag(4)
    was_set = p.link.test_flag(4)
    p.link.clear_flag(4)
    return (was_set, p.link.test_flag(4))


def handler_set_and_cleared(p):
    handler = o.OstrelLinkEventHandler.make_log_message_event_handler(print)
    p.link.set_event_handler(handler)
    p.link.clear_event_handler(handler)


@dataclass
class Case:
    name: str
    call: Callable
    check: Callable
    prepare: Callable = None
    # How the held job ends.
    held: object = E.NONE


SECOND_THREAD = [
    # Calls that wait for the workstation.
    Case("workstation status", lambda p: p.link.get_workstation_status(), is_a(o.WorkstationStatus)),
    Case("workstation info", lambda p: p.link.get_workstation_info(), is_a(o.WorkstationInfo)),
    Case("settings", lambda p: p.link.get_settings()["display_brightness"].get_int_value(), lambda v: v == 80),
    Case("settings update", settings_update, lambda v: v is True),
    Case("job list", lambda p: p.link.get_job_info_list(True), None),
    Case("job info of the held job", lambda p: p.link.get_job_info(p.held).get_status(),
         lambda v: v == o.JobStatusEnum.RUNNING),
    Case("another job", lambda p: p.link.do_job(o.control.ReenumerateHardwareJob()), succeeded),
    Case("wait for a finished job", lambda p: p.link.wait_for_job_to_finish(p.finished), succeeded,
         with_finished_job),
    Case("result data", lambda p: p.link.get_job_result_data(p.finished).get_row_count(), lambda v: v == 7,
         with_finished_job),
    Case("job parameters", lambda p: p.link.check_job_parameters(o.control.ReenumerateHardwareJob()), succeeded),
    Case("identity", lambda p: p.link.id(2.0), is_a(o.WorkstationInfo)),
    Case("own connection", lambda p: p.link.get_own_connection_info(), is_a(o.WebsocketConnectionInfo)),
    Case("connection list", lambda p: len(p.link.get_ecw_connection_list()), lambda v: v >= 2,
         with_another_connection),
    Case("drop connection", lambda p: p.link.drop_ecw_connection(p.others[1]), succeeded, with_another_connection),
    Case("create resource", lambda p: p.link.create_resource(WAVE, "made").get_name(), lambda v: v == "made"),
    Case("create resource from file", lambda p: p.link.retrieve_resource(file_resource(p)),
         lambda v: v == b"from a file"),
    Case("append to resource", lambda p: p.link.append_to_resource(p.resource, b"more"), succeeded, with_resource),
    Case("retrieve resource", lambda p: p.link.retrieve_resource(p.resource), lambda v: v == b"stored bytes",
         with_resource),
    Case("download resource", downloaded, lambda v: v == (E.NONE, b"stored bytes"), with_resource),
    Case("delete resource", lambda p: p.link.delete_resource(p.resource), succeeded, with_resource),
    Case("available resources", lambda p: [r.get_name() for r in p.link.get_available_resources(WAVE)],
         lambda v: "stored" in v, with_resource),
    Case("updated resource info", lambda p: p.link.get_updated_resource_info(p.resource), succeeded, with_resource),
    # Calls that do not wait.
    Case("flags", flags, lambda v: v == (True, False)),
    Case("request time-out", lambda p: p.link.set_request_timeout(2.0), is_none),
    Case("destination host", lambda p: p.link.set_destination_host(HOST, str(p.workstation.port)), is_none),
    Case("credentials", lambda p: p.link.set_http_authentication_info("user", "secret"), is_none),
    Case("TLS configuration", lambda p: p.link.ssl_set_tls_configuration(o.TlsConfiguration()), is_none),
    Case("last verification result", lambda p: p.link.ssl_get_last_verification_result(),
         is_a(o.TlsVerificationResult)),
    Case("event handler", handler_set_and_cleared, is_none),
    Case("status callback", lambda p: p.link.set_connection_status_callback(lambda status: None), is_none),
    Case("connection status", lambda p: (p.link.get_connection_status(), p.link.is_connected()),
         lambda v: v == (S.CONNECTED, True)),
    Case("connect", lambda p: p.link.connect(), lambda v: code(v) == E.ALREADY_CONNECTED),
    Case("stop", lambda p: p.link.send_stop(o.QueueStopModeEnum.QUEUE_STOP_MODE_FLUSH), succeeded,
         held=E.STOPPED_MANUALLY),
    Case("cancel", lambda p: p.link.cancel_pending_operations(), is_none, held=E.STOPPED_MANUALLY),
    # Ended by the caller's own disconnect, not closed by the workstation.
    Case("disconnect", lambda p: p.link.disconnect(), is_none, held=E.STOPPED_MANUALLY),
]


@pytest.mark.parametrize("kind", KINDS, ids=lambda kind: kind.__name__)
@pytest.mark.parametrize("case", SECOND_THREAD, ids=[case.name for case in SECOND_THREAD])
def test_a_call_from_another_thread_is_answered_while_a_job_waits(module_workstation, tmp_path, kind, case):
    link = connected(kind, module_workstation)
    prepared = Prepared(link, module_workstation, tmp_path)
    if case.prepare:
        case.prepare(prepared)
    held = HeldJob(link, module_workstation)
    prepared.held = held.job
    started = Span()
    thread, results = on_thread(lambda: case.call(prepared), HANG_GUARD)
    took, took_wall = started.figures()
    waited = thread.is_alive()
    outcome = held.end(release=waited or case.held == E.NONE)
    thread.join(10)
    link.disconnect()
    for other in prepared.others[:1]:
        other.disconnect()
    assert took < BOUND, f"the call waited for the held job: {took:.2f} s net ({took_wall:.2f} s on the wall clock)"
    assert not waited, f"the call waited for the held job (still running after {HANG_GUARD} s)"
    if case.check is None:
        assert held_job_listed(prepared, results[0])
    else:
        assert case.check(results[0]), results[0]
    assert outcome == case.held


# The same calls made inside an event handler, while a job of the connection waits on another thread: as from a
# plain thread, inside a handler of another connection and inside one of the call's own connection (a wait for a
# job whose end has come too), but for these of the own connection, and the connects, disconnects and
# registrations of any connection, which wait for a callback's thread.
def behind_the_handler(value):
    """A job's end comes through the handler's own thread, behind the handler: refused at once, saying so."""
    return code(value) == E.INVALID_PARAMETER and "behind the event handler" in value.get_message_formatted()


def refused(value):
    """Waits for the handler's own thread."""
    return value == "RuntimeError"


IN_OWN_HANDLER = {
    "another job": Case("", None, behind_the_handler),
    "event handler": Case("", None, refused),
    "status callback": Case("", None, refused),
    "connect": Case("", None, refused),
    "disconnect": Case("", None, refused),
}


IN_ANOTHER_HANDLER = {name: IN_OWN_HANDLER[name] for name in ("event handler", "status callback", "connect",
                                                                 "disconnect")}


@pytest.fixture(scope="module")
def other_workstation():
    """A second workstation, to whose connection the handler of another connection belongs."""
    from client import Simulator

    simulator = Simulator()
    yield simulator
    simulator.close()


def made_in_a_handler(handler_link, handler_workstation, connection, call):
    """What `call()` gave inside the handler of one log message of that connection, and how long it took there."""
    seen = []
    called = threading.Event()

    def handler(*arguments):
        started = Span()
        try:
            seen.append(answer(call))
        except Exception as exception:  # noqa: BLE001 - the handler reports what it saw
            seen.append(type(exception).__name__)
        seen.append(started.figures()[0])
        called.set()

    event_handler = o.OstrelLinkEventHandler.make_log_message_event_handler(handler)
    handler_link.set_event_handler(event_handler)
    handler_workstation.call("send", text=LOG_EVENT, connection=connection)
    assert called.wait(10)
    return seen


@pytest.mark.parametrize("place", ["own connection's handler", "another connection's handler"])
@pytest.mark.parametrize("kind", KINDS, ids=lambda kind: kind.__name__)
@pytest.mark.parametrize("case", SECOND_THREAD, ids=[case.name for case in SECOND_THREAD])
def test_a_call_inside_an_event_handler_is_answered_as_from_a_plain_thread(module_workstation, other_workstation,
                                                                           tmp_path, kind, case, place):
    link = connected(kind, module_workstation)
    own_connection = module_workstation.call("connections")["count"] - 1
    other = connected(o.OstrelLink, other_workstation)
    other_connection = other_workstation.call("connections")["count"] - 1
    # As the workstation started: an update of another test may have changed it.
    link.update_settings(o.SettingsSet([("display_brightness", 80)]))
    prepared = Prepared(link, module_workstation, tmp_path)
    if case.prepare:
        case.prepare(prepared)
    held = HeldJob(link, module_workstation)
    prepared.held = held.job
    expected = case
    if place == "own connection's handler":
        expected = IN_OWN_HANDLER.get(case.name, case)
        result, took = made_in_a_handler(link, module_workstation, own_connection, lambda: case.call(prepared))
    else:
        expected = IN_ANOTHER_HANDLER.get(case.name, case)
        result, took = made_in_a_handler(other, other_workstation, other_connection, lambda: case.call(prepared))
    ended_by_the_call = expected.check is case.check and case.held != E.NONE
    outcome = held.end(release=not ended_by_the_call)
    link.disconnect()
    other.disconnect()
    for another in prepared.others[:1]:
        another.disconnect()
    assert took < BOUND, f"{took:.2f} s"
    if expected.check is None:
        assert held_job_listed(prepared, result)
    else:
        assert expected.check(result), result
    assert outcome == (case.held if ended_by_the_call else E.NONE)


# A wait for a job of the handler's own connection: refused at once while the job's end would come behind the
# handler (a log handler while the job runs), answered as from a plain thread once that end has come (the JOB_DONE
# handler of the job's own run).
@pytest.mark.parametrize("kind", KINDS, ids=lambda kind: kind.__name__)
def test_a_wait_for_the_own_connections_job_inside_a_handler_gets_the_end_that_has_come(module_workstation, kind):
    link = connected(kind, module_workstation)
    own_connection = module_workstation.call("connections")["count"] - 1
    held = HeldJob(link, module_workstation)
    while_it_runs, took_while_it_runs = made_in_a_handler(link, module_workstation, own_connection,
                                                          lambda: link.wait_for_job_to_finish(held.job))
    in_job_done = []
    heard = threading.Event()

    def on_job_done(*arguments):
        started = time.monotonic()
        in_job_done.append(answer(lambda: link.wait_for_job_to_finish(held.job)))
        in_job_done.append(time.monotonic() - started)
        heard.set()

    link.set_event_handler(o.OstrelLinkEventHandler.make_job_done_event_handler(on_job_done))
    outcome = held.end()
    assert heard.wait(10)
    link.disconnect()
    assert behind_the_handler(while_it_runs), while_it_runs
    assert took_while_it_runs < BOUND
    assert succeeded(in_job_done[0]), code(in_job_done[0])
    assert in_job_done[1] < BOUND, f"{in_job_done[1]:.2f} s"
    assert outcome == E.NONE


# Inside the status callback of a connection that the workstation closed, no job's end can come behind the callback:
# a job run and a wait for a job of that connection get what a plain thread gets there, the connection's error.
@pytest.mark.parametrize("kind", KINDS, ids=lambda kind: kind.__name__)
def test_job_calls_inside_the_status_callback_of_a_closed_connection_get_what_a_plain_thread_gets(workstation, kind):
    link = connected(kind, workstation)
    held = HeldJob(link, workstation)
    calls = {
        "job run": lambda: code(answer(lambda: link.do_job(o.control.ReenumerateHardwareJob()))),
        "wait for the job that ran": lambda: code(answer(lambda: link.wait_for_job_to_finish(held.job))),
    }
    inside = {}
    from_a_thread = {}
    heard = threading.Event()

    def callback(status):
        if status != S.DISCONNECTED:
            return
        for name, call in calls.items():
            inside[name] = call()
            _, results = on_thread(call, HANG_GUARD)
            from_a_thread[name] = results[0] if results else "still waiting"
        heard.set()

    link.set_connection_status_callback(callback)
    workstation.call("close", code=1000, reason="bye")
    assert heard.wait(len(calls) * HANG_GUARD + 10)
    outcome = held.end(release=False)
    link.disconnect()
    assert outcome == E.CONNECTION_WAS_CLOSED
    assert inside == from_a_thread
    assert E.INVALID_PARAMETER not in inside.values(), inside


# Run after run, the JOB_DONE handler waits for the job of the run that has just ended, while the run's own thread
# takes that end in: each wait gets the end, within the bound, whichever thread is first.
def test_the_job_done_handler_of_each_run_gets_its_jobs_end(module_workstation):
    link = connected(o.OstrelLink, module_workstation)
    job = o.control.ReenumerateHardwareJob()
    heard = []
    one_heard = threading.Semaphore(0)

    def on_job_done(*arguments):
        started = time.monotonic()
        outcome = code(answer(lambda: link.wait_for_job_to_finish(job)))
        heard.append((outcome, time.monotonic() - started))
        one_heard.release()

    link.set_event_handler(o.OstrelLinkEventHandler.make_job_done_event_handler(on_job_done))
    runs = 60

    def run_all():
        for _ in range(runs):
            assert code(link.do_job(job)) == E.NONE
            # The next run gives the job another id: the handler waits for this one's.
            assert one_heard.acquire(timeout=5)
        return True

    _, results = on_thread(run_all, 40)
    link.disconnect()
    assert results == [True]
    assert [outcome for outcome, _ in heard] == [E.NONE] * runs
    assert max(took for _, took in heard) < BOUND


def test_many_threads_share_one_connection_and_each_gets_its_own_answers(module_workstation):
    link = connected(o.OstrelLink, module_workstation)
    threads, rounds = 16, 12
    finished = []
    failures = []

    def caller(index):
        try:
            for round_ in range(rounds):
                name = f"caller {index} round {round_}"
                resource = link.create_resource(WAVE, name)
                assert resource.get_name() == name
                data = name.encode() * (index + 1)
                assert not link.append_to_resource(resource, data)
                assert link.retrieve_resource(resource) == data
                job = o.control.ReenumerateHardwareJob()
                assert not link.do_job(job)
                job_id = job.get_last_job_info().get_job_id()
                assert link.get_job_info(job).get_job_id() == job_id
                assert isinstance(link.get_workstation_status(), o.WorkstationStatus)
                link.set_request_timeout(5.0)
                assert link.test_flag(0)
                assert not link.delete_resource(resource)
            finished.append(index)
        except BaseException as failure:  # noqa: BLE001 - reported by the main thread
            failures.append((index, failure))

    workers = [threading.Thread(target=caller, args=(index,), daemon=True) for index in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(40)
    link.disconnect()
    assert not failures, failures
    assert sorted(finished) == list(range(threads))
    assert link.get_available_resources(WAVE) is not None


def test_calls_made_while_connect_runs_answer_at_once(hard_time_limit):
    # A TLS peer that takes the connection and never answers the handshake: connect hangs until cancelled.
    with socket.create_server((HOST, 0)) as silent:
        link = o.OstrelLink(HOST, str(silent.getsockname()[1]), TLS_FLAGS)
        connecting, connect_results = on_thread(link.connect, 0)
        silent.settimeout(5)
        accepted, _ = silent.accept()
        with accepted:
            job = o.control.ReenumerateHardwareJob()
            calls = [lambda: code(link.get_workstation_status()), lambda: code(link.do_job(job)),
                     lambda: link.test_flag(o.OstrelLinkConnectionFlags.USE_SSL), lambda: link.set_request_timeout(1.0)]
            answers = []
            took = []
            for call in calls:
                started = Span()
                thread, results = on_thread(call, HANG_GUARD)
                took.append(started.figures())
                answers.append(results[0] if not thread.is_alive() else "still waiting")
            link.cancel_pending_operations()
            connecting.join(5)
        assert answers == [E.CONNECTION_NOT_ESTABLISHED, E.CONNECTION_NOT_ESTABLISHED, True, None]
        assert max(net for net, _ in took) < BOUND, f"seconds net and on the wall clock: {took}"
        assert job.get_last_job_info().get_status_detail() == o.JobStatusDetailEnum.NOT_CONNECTED
        assert code(connect_results[0]) is E.STOPPED_MANUALLY


def test_the_class_docstring_says_what_other_threads_may_do():
    for kind in KINDS:
        assert "CONNECTION_NOT_ESTABLISHED" in kind.__doc__ and "thread" in kind.__doc__


# What the calls that do not wait for the workstation give inside a library callback: what they give outside.

def non_waiting_exceptions(link):
    link.suppress_do_job_exception(E.OPERATION_TIMED_OUT)
    suppressed = link.is_do_job_exception_suppressed(E.OPERATION_TIMED_OUT)
    link.enable_do_job_exception(E.OPERATION_TIMED_OUT)
    return (suppressed, link.is_do_job_exception_suppressed(E.OPERATION_TIMED_OUT))


def flags_in(link):
    link.set_flag(4)
    was_set = link.test_flag(4)
    link.clear_flag(4)
    return (was_set, link.test_flag(4))


NON_WAITING = [
    ("flags", flags_in, (True, False)),
    ("request time-out", lambda link: link.set_request_timeout(3.0), None),
    ("destination host", lambda link: link.set_destination_host(HOST, "1994"), None),
    ("credentials", lambda link: link.set_http_authentication_info("user", "secret"), None),
    ("TLS configuration", lambda link: link.ssl_set_tls_configuration(o.TlsConfiguration()), None),
    ("last verification result", lambda link: type(link.ssl_get_last_verification_result()),
     o.TlsVerificationResult),
    # Sent from an event handler, refused once the connection has closed (the status callback).
    ("stop", lambda link: type(link.send_stop(o.QueueStopModeEnum.QUEUE_STOP_MODE_CONTINUE)), o.ErrorObject),
    ("cancel", lambda link: link.cancel_pending_operations(), None),
    ("library revision", lambda link: link.get_library_revision(), o.__version__),
]


def outcome(call):
    try:
        return call()
    except Exception as exception:  # noqa: BLE001 - the callback reports what it saw
        return type(exception).__name__


def outcomes_inside_a_log_handler(link, workstation, call):
    """What `call(link)` gave inside the handler of one log message."""
    seen = []
    called = threading.Event()

    def handler(*arguments):
        seen.append(outcome(lambda: call(link)))
        called.set()

    link.set_event_handler(o.OstrelLinkEventHandler.make_log_message_event_handler(handler))
    workstation.call("send", text=LOG_EVENT)
    assert called.wait(5)
    return seen


@pytest.mark.parametrize("call, expected", [c[1:] for c in NON_WAITING], ids=[c[0] for c in NON_WAITING])
def test_non_waiting_calls_inside_an_event_handler(workstation, call, expected):
    link = connected(o.OstrelLink, workstation)
    assert outcomes_inside_a_log_handler(link, workstation, call) == [expected]
    link.disconnect()


@pytest.mark.parametrize("call, expected", [c[1:] for c in NON_WAITING], ids=[c[0] for c in NON_WAITING])
def test_non_waiting_calls_inside_the_status_callback(workstation, call, expected):
    link = connected(o.OstrelLink, workstation)
    seen = []
    called = threading.Event()

    def callback(status):
        if status == S.DISCONNECTED:
            seen.append(outcome(lambda: call(link)))
            called.set()

    link.set_connection_status_callback(callback)
    workstation.call("close", code=1000, reason="bye")
    assert called.wait(10)
    assert seen == [expected]
    link.disconnect()


def test_exception_suppression_inside_a_callback(workstation):
    link = connected(o.OstrelLinkExc, workstation)
    assert outcomes_inside_a_log_handler(link, workstation, non_waiting_exceptions) == [(True, False)]
    link.disconnect()


LOG_EVENT = ('{"type": "EVENT", "event": {"type": "MESSAGE_FROM_SERVER", "message": {"severity": "MESSAGE", '
             '"message": "hot", "date_time": "2026-05-09 07:35:25"}}}')


@pytest.fixture
def hard_time_limit():
    import faulthandler

    faulthandler.dump_traceback_later(20, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()
