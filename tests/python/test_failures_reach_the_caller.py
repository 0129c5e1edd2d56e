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
    ("disconnect", "disconnect", False, E.CONNECTION_WAS_CLOSED),
    ("disconnect_while_connected", "disconnect", True, E.CONNECTION_WAS_CLOSED),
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
