"""A stop, a settings update or an identity query that did not happen says so, on both connection classes."""
import os
import signal
import threading
import time

import pytest

import _ostrel_link as o
from background_call import ended_with, on_thread

pytestmark = pytest.mark.timeout(60)

HOST = "127.0.0.1"
E = o.ErrorCodeEnum
FLUSH = o.QueueStopModeEnum.QUEUE_STOP_MODE_FLUSH
CLASSES = [("OstrelLink", o.OstrelLink), ("OstrelLinkExc", o.OstrelLinkExc)]


def never_connected(workstation, cls):
    return cls(HOST, str(workstation.port))


def disconnected(workstation, cls):
    link = cls(HOST, str(workstation.port))
    assert not link.connect()
    link.disconnect()
    return link


def dropped(workstation, cls):
    link = cls(HOST, str(workstation.port))
    assert not link.connect()
    workstation.call("drop")
    deadline = time.monotonic() + 5
    while link.is_connected():
        assert time.monotonic() < deadline, "the drop was not noticed"
        time.sleep(0.01)
    return link


# How the connection was lost, and the error a call that cannot be sent gives.
WITHOUT_CONNECTION = [
    ("never_connected", never_connected, E.CONNECTION_NOT_ESTABLISHED),
    ("after_disconnect", disconnected, E.CONNECTION_NOT_ESTABLISHED),
    ("after_a_drop", dropped, E.CONNECTION_BROKEN),
]


STOP_TEXT = '{"do":"/stop","queue":"flush"}'


def stops_received(workstation):
    return [m["data"] for m in workstation.call("received")["messages"]].count(STOP_TEXT)


@pytest.mark.parametrize("cls", [c for _, c in CLASSES], ids=[n for n, _ in CLASSES])
@pytest.mark.parametrize("lose, expected", [(l, e) for _, l, e in WITHOUT_CONNECTION],
                         ids=[n for n, _, _ in WITHOUT_CONNECTION])
def test_a_stop_that_cannot_be_sent_reports_why(workstation, cls, lose, expected):
    link = lose(workstation, cls)
    if cls is o.OstrelLinkExc:
        with pytest.raises(o.OstrelLinkException) as raised:
            link.send_stop(FLUSH)
        error = raised.value.error
    else:
        error = link.send_stop(FLUSH)
    assert isinstance(error, o.ErrorObject) and error.get_error_code_enum() is expected
    if lose is not never_connected:
        assert stops_received(workstation) == 0


@pytest.mark.parametrize("cls", [c for _, c in CLASSES], ids=[n for n, _ in CLASSES])
def test_a_stop_handed_to_the_connection_reports_no_error(workstation, cls):
    link = cls(HOST, str(workstation.port))
    assert not link.connect()
    error = link.send_stop(FLUSH)
    assert isinstance(error, o.ErrorObject) and error.get_error_code_enum() is E.NONE
    deadline = time.monotonic() + 5
    while stops_received(workstation) == 0:
        assert time.monotonic() < deadline, "the stop did not arrive"
        time.sleep(0.01)
    link.disconnect()


@pytest.mark.parametrize("cls", [c for _, c in CLASSES], ids=[n for n, _ in CLASSES])
@pytest.mark.parametrize("lose, expected", [(l, e) for _, l, e in WITHOUT_CONNECTION[:2]],
                         ids=[n for n, _, _ in WITHOUT_CONNECTION[:2]])
def test_an_update_that_cannot_be_sent_keeps_no_earlier_outcome(workstation, cls, lose, expected):
    link = cls(HOST, str(workstation.port))
    assert not link.connect()
    settings = o.SettingsSet([("display_brightness", 55)])
    link.update_settings(settings)
    assert settings.all_successfully_updated()
    link.disconnect()
    settings["display_brightness"].assign_int(33)
    fresh = o.SettingsSet([("display_brightness", 44)])

    link = lose(workstation, cls)
    for sent in (settings, fresh):
        assert link.update_settings(sent) is None
        entry = sent["display_brightness"]
        assert not entry.successfully_updated() and not sent.all_successfully_updated()
        assert entry.get_update_failure_reason().get_error_code_enum() is expected
    assert workstation.call("settings")["settings"]["display_brightness"] == 55


def test_the_raising_class_says_which_methods_return_their_errors():
    text = o.OstrelLinkExc.__init__.__doc__
    assert "All methods raise" not in text
    for method in ("update_settings", "disconnect", "cancel_pending_operations", "id"):
        assert f":meth:`{method}`" in text, method
    assert ":raises OstrelLinkException:" in o.OstrelLinkExc.send_stop.__doc__
    assert ":returns: :class:`ostrel_link.ErrorObject`" in o.OstrelLink.send_stop.__doc__


# Time-outs of the identity query, none meaning the default of no time limit.
ID_TIMEOUTS = [("no_time_limit", None), ("five_seconds", 5.0)]


# What ends an identity query that waits, called from another thread on an object never connected or
# connected, and the error the query then gives: a disconnect ends it as the calls of the connection.
ID_ENDINGS = [
    ("cancel", "cancel_pending_operations", False, E.STOPPED_MANUALLY),
    ("disconnect", "disconnect", False, E.STOPPED_MANUALLY),
    ("disconnect_while_connected", "disconnect", True, E.STOPPED_MANUALLY),
]


@pytest.mark.parametrize("cls", [c for _, c in CLASSES], ids=[n for n, _ in CLASSES])
@pytest.mark.parametrize("timeout", [t for _, t in ID_TIMEOUTS], ids=[n for n, _ in ID_TIMEOUTS])
@pytest.mark.parametrize("method, connected, expected", [e[1:] for e in ID_ENDINGS], ids=[e[0] for e in ID_ENDINGS])
def test_a_cancel_or_a_disconnect_ends_a_waiting_identity_query(workstation, cls, timeout, method, connected,
                                                                 expected):
    workstation.call("http_identity", withhold=True)
    link = cls(HOST, str(workstation.port))
    if connected:
        assert not link.connect()
    thread, outcome = on_thread(lambda: link.id() if timeout is None else link.id(timeout))
    workstation.call("http_requests", count=1)
    getattr(link, method)()
    ended = time.monotonic()
    error = ended_with(thread, outcome)
    assert time.monotonic() - ended < 1.5
    assert isinstance(error, o.ErrorObject) and error.get_error_code_enum() is expected
    # The cancel ended only what waited: the next query is answered.
    workstation.call("http_identity", withhold=False)
    assert isinstance(link.id(5.0), o.WorkstationInfo)


def test_a_cancel_from_a_signal_handler_ends_the_query_it_interrupted(workstation):
    workstation.call("http_identity", withhold=True)
    link = o.OstrelLink(HOST, str(workstation.port))

    def signal_when_asked():
        workstation.call("http_requests", count=1)
        os.kill(os.getpid(), signal.SIGUSR1)

    previous = signal.signal(signal.SIGUSR1, lambda number, frame: link.cancel_pending_operations())
    try:
        threading.Thread(target=signal_when_asked, daemon=True).start()
        started = time.monotonic()
        error = link.id(5.0)
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert error.get_error_code_enum() is E.STOPPED_MANUALLY
    assert time.monotonic() - started < 4


def test_an_identity_query_that_times_out_says_so(workstation):
    workstation.call("http_identity", withhold=True)
    started = time.monotonic()
    error = o.OstrelLink(HOST, str(workstation.port)).id(0.4)
    assert 0.35 < time.monotonic() - started < 3
    assert error.get_error_code_enum() is E.FAILED_TO_READ_FROM_SOCKET
    assert str(error) == "failed to read from socket: timed out after 400 ms"


# A run that kept its result, or discarded it, and the options the job holds when its result is fetched.
RUN_OPTIONS = [
    ("kept_then_set_to_discard", False, True),
    ("discarded_then_set_to_keep", True, False),
]


@pytest.mark.parametrize("cls", [c for _, c in CLASSES], ids=[n for n, _ in CLASSES])
@pytest.mark.parametrize("discarded, set_after", [r[1:] for r in RUN_OPTIONS], ids=[r[0] for r in RUN_OPTIONS])
def test_a_result_is_fetched_by_the_options_its_run_was_started_with(workstation, cls, discarded, set_after):
    link = cls(HOST, str(workstation.port))
    assert not link.connect()
    workstation.call("job_plan", result_rows=4)
    job = o.control.ReenumerateHardwareJob()
    job.set_job_options(o.JobOptions(False, discarded))
    assert not link.do_job(job)
    # The options of the next run, set before this run's result is saved.
    job.set_job_options(o.JobOptions(False, set_after))
    try:
        fetched = link.get_job_result_data(job)
    except o.OstrelLinkException as raised:
        fetched = raised.error
    # The workstation names a job's result after the job.
    held = [r.get_name() for r in link.get_available_resources(o.ResourceTypeEnum.JOB_RESULT)]
    link.disconnect()
    job_id = job.get_last_job_info().get_job_id()
    assert held == ([] if discarded else [f"{job_id}.result"])
    if discarded:
        assert isinstance(fetched, o.ErrorObject) and fetched.get_error_code_enum() is E.RESULT_DATA_DISCARDED
    else:
        assert isinstance(fetched, o.DataSet) and fetched.get_job_info().get_job_id() == job_id, fetched


# Every way a call ends, each checked against what the workstation holds afterwards, the truth: a call
# says it did not happen only where the workstation holds nothing of it, and that it happened only where
# the workstation holds it. An ending that leaves it unknown whether the workstation acted (no reply, a
# cancel, Ctrl-C, a disconnect of another thread, a drop) says so: a job started is never "never
# created", and takes its id when the connection still brings its start reply; an entry of an update
# tells that ending, never an earlier outcome; an upload names the resource it left once its creation
# was answered. Each ending comes before the request reached the workstation (which reads nothing
# meanwhile) or after (the workstation acted, and holds its reply). The cells share one workstation,
# each on a connection of its own, and read what it made since the cell began.

# The request time-out of the rows that no time-out ends, and of those that one ends.
LONG = 15.0
SHORT = 0.3
# Before the request reached the workstation: time for it to leave, which the workstation cannot see.
LEAVING = 0.5


class JobRun:
    # The request whose reply the workstation holds, and the call's first request.
    path = first_path = "/job/start"
    refusal = E.QUEUE_FULL
    # How a run ended by what leaves its outcome unknown is marked.
    detail = {"no_reply": o.JobStatusDetailEnum.NOT_FINISHED, "cancel": o.JobStatusDetailEnum.STOPPED_BY_USER,
              "ctrl_c": o.JobStatusDetailEnum.STOPPED_BY_USER, "disconnect": o.JobStatusDetailEnum.STOPPED_BY_USER,
              "drop": o.JobStatusDetailEnum.CONNECTION_LOSS}

    def prepare(self, link, workstation, folder):
        self.job = o.control.ReenumerateHardwareJob()
        self.jobs_before = len(workstation.call("jobs")["jobs"])

    def hold_reply(self, workstation):
        workstation.call("job_plan", start_delay=1.0)

    def refuse(self, workstation):
        workstation.call("script", do=self.path, reply={"status": "FAILED", "error": {
            "number": 0x40001, "code": "QUEUE_FULL", "message": "queue full", "message_parameters": []}})

    def run(self, link):
        return link.do_job(self.job)

    def check(self, outcome, how, reached, workstation):
        if how in ("cancel", "ctrl_c"):
            # The workstation makes the job, and the connection stays: the start reply gives the job its id.
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                jobs = self.made(workstation)
                if jobs and self.job.get_last_job_info().get_job_id() == jobs[0]:
                    break
                time.sleep(0.01)
        info = self.job.get_last_job_info()
        # Read after the job: a job whose id the object holds was made before.
        jobs = self.made(workstation)
        assert len(jobs) <= 1
        never_created = (info.get_status_detail() is o.JobStatusDetailEnum.FAILED_TO_CREATE
                         or info.get_job_id() == "void")
        assert not never_created or jobs == [], "a job the workstation made is reported as never created"
        assert info.get_job_id() in ["", "void"] + jobs
        if how == "reply":
            assert code_of(outcome) is E.NONE and info.get_job_id() == jobs[0]
        elif how == "refusal":
            assert code_of(outcome) is self.refusal and never_created
        else:
            assert info.get_status_detail() is self.detail[how]
            if how in ("cancel", "ctrl_c"):
                assert jobs and info.get_job_id() == jobs[0], "the start reply did not give the job its id"

    def made(self, workstation):
        return [job["job_id"] for job in workstation.call("jobs")["jobs"][self.jobs_before:]]


class SettingsUpdate:
    path = first_path = "/settings/set"
    refusal = E.INVALID_PARAMETER

    def prepare(self, link, workstation, folder):
        workstation.call("settings", values={"display_brightness": 0}, refused={})
        self.settings = o.SettingsSet([("display_brightness", 55)])
        link.update_settings(self.settings)
        assert self.settings.all_successfully_updated()
        self.settings["display_brightness"].assign_int(66)

    def hold_reply(self, workstation):
        workstation.call("script", do=self.path, act=True, no_reply=True)

    def refuse(self, workstation):
        workstation.call("settings", refused={"display_brightness": "INVALID_PARAMETER"})

    def run(self, link):
        return link.update_settings(self.settings)

    def check(self, outcome, how, reached, workstation):
        held = workstation.call("settings")["settings"]["display_brightness"]
        entry = self.settings["display_brightness"]
        assert outcome is None or how == "ctrl_c"
        if how == "reply":
            assert entry.successfully_updated() and held == 66
            return
        # No entry keeps the outcome of the update before, whatever ended this one.
        assert not entry.successfully_updated() and not self.settings.all_successfully_updated()
        reason = entry.get_update_failure_reason().get_error_code_enum()
        if how == "refusal":
            assert reason is self.refusal and held == 55
        else:
            assert reason is (E.STOPPED_MANUALLY if how == "ctrl_c" else ENDING_CODES[how])


class Upload:
    path = "/WAVE/append"
    first_path = "/WAVE/create"
    refusal = E.RESOURCE_NOT_WRITABLE
    content = b"ten bytes!"

    def prepare(self, link, workstation, folder):
        self.source = folder / "upload.bin"
        self.source.write_bytes(self.content)
        self.before = {resource.get_id() for resource in link.get_available_resources(o.ResourceTypeEnum.WAVE)}

    def hold_reply(self, workstation):
        workstation.call("script", do=self.path, act=True, no_reply=True)

    def refuse(self, workstation):
        workstation.call("script", do=self.path, reply={"status": "FAILED", "error": {
            "number": 0x20003, "code": "RESOURCE_NOT_WRITABLE", "message": "no", "message_parameters": []}})

    def run(self, link):
        return link.create_resource_from_file(o.ResourceTypeEnum.WAVE, self.source)

    def check(self, outcome, how, reached, workstation):
        probe = o.OstrelLink(HOST, str(workstation.port))
        assert not probe.connect()
        held = [resource.get_id() for resource in probe.get_available_resources(o.ResourceTypeEnum.WAVE)
                if resource.get_id() not in self.before]
        probe.disconnect()
        assert len(held) <= 1
        if how == "reply":
            assert isinstance(outcome, o.Resource) and held == [outcome.get_id()]
            assert workstation.call("resource_contents", type="WAVE", resource_id=held[0])["length"] == 10
            return
        error = outcome.error if isinstance(outcome, KeyboardInterrupt) else outcome
        assert isinstance(error, o.ErrorObject), outcome
        left = str(error).endswith(" is left on the workstation")
        named = str(error.get_message_parameters()[-1]) if left else None
        assert named is None or named in held, "the error names a resource the workstation does not hold"
        if how == "refusal":
            assert error.get_error_code_enum() is self.refusal
        if reached:
            # Its creation was answered: what it left is named.
            assert held == [named], "the upload does not name the resource it left"


CALLS = [("do_job", JobRun), ("update_settings", SettingsUpdate), ("create_resource_from_file", Upload)]

# How the call ends, the error it ends with, and whether the request reached the workstation first.
ENDING_CODES = {"no_reply": E.OPERATION_TIMED_OUT, "cancel": E.STOPPED_MANUALLY, "ctrl_c": KeyboardInterrupt,
                "disconnect": E.STOPPED_MANUALLY, "drop": E.CONNECTION_WAS_CLOSED}
ENDINGS = [("its_reply", "reply", True), ("a_refusal", "refusal", True)] + [
    (f"{how}_{'after' if reached else 'before'}_it_reached", how, reached)
    for how in ENDING_CODES for reached in (False, True)]


def code_of(outcome):
    if isinstance(outcome, KeyboardInterrupt):
        return KeyboardInterrupt
    if isinstance(outcome, o.ErrorObject):
        return outcome.get_error_code_enum()
    return None if outcome is None else E.NONE


def ended(call):
    """What the call ended with: its value or error, the error it raised, or the KeyboardInterrupt."""
    try:
        return call()
    except o.OstrelLinkException as raised:
        return raised.error
    except KeyboardInterrupt as raised:
        return raised


def ender(how, reached, link, workstation, path):
    """Ends the call from another thread: once its request reached the workstation, or once it had
    time to leave (the workstation reading nothing)."""
    seen = len(workstation.call("requests", do=path)["requests"])
    act = {"cancel": link.cancel_pending_operations, "disconnect": link.disconnect,
           "drop": lambda: workstation.call("drop"), "ctrl_c": lambda: signal.raise_signal(signal.SIGINT)}[how]

    def end():
        if reached:
            workstation.call("requests", do=path, count=seen + 1)
        else:
            time.sleep(LEAVING)
        act()

    thread = threading.Thread(target=end, daemon=True)
    thread.start()
    return thread


@pytest.mark.parametrize("cls", [c for _, c in CLASSES], ids=[n for n, _ in CLASSES])
@pytest.mark.parametrize("how, reached", [e[1:] for e in ENDINGS], ids=[e[0] for e in ENDINGS])
@pytest.mark.parametrize("call_class", [c for _, c in CALLS], ids=[n for n, _ in CALLS])
def test_every_way_a_call_ends_tells_what_the_workstation_holds(module_workstation, tmp_path, cls, call_class, how,
                                                                reached):
    workstation = module_workstation
    workstation.call("clear_scripts")
    link = cls(HOST, str(workstation.port))
    assert not link.connect()
    link.set_request_timeout(SHORT if how == "no_reply" else LONG)
    call = call_class()
    call.prepare(link, workstation, tmp_path)
    if how == "refusal":
        call.refuse(workstation)
    elif how != "reply":
        if reached:
            call.hold_reply(workstation)
        else:
            workstation.call("pause_reading")
    sent_before = len(workstation.call("requests", do=call.first_path)["requests"])
    ending = ender(how, reached, link, workstation, call.path) if how in ENDING_CODES and how != "no_reply" else None
    outcome = ended(lambda: call.run(link))
    if how in ENDING_CODES and not reached and how != "drop":
        # The workstation reads what reached it after the call ended, and acts.
        workstation.call("resume_reading")
        workstation.call("requests", do=call.first_path, count=sent_before + 1)
    if ending is not None:
        ending.join(10)
        assert not ending.is_alive(), "the ending did not return"
    if how in ENDING_CODES and not (call_class is SettingsUpdate and how != "ctrl_c"):
        assert code_of(outcome) is ENDING_CODES[how], outcome
    call.check(outcome, how, reached, workstation)
    link.disconnect()
