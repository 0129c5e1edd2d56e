import threading

import pytest

import _ostrel_link as o
import ostrel_link
from protocol import error_object

pytestmark = pytest.mark.timeout(20)

HOST = "127.0.0.1"
E = o.ErrorCodeEnum
WAVE = o.ResourceTypeEnum.WAVE
DEFAULT_SUPPRESSED = {E.STOP_CONDITION_TRIGGERED, E.STOPPED_MANUALLY}


def test_exception_class():
    assert issubclass(o.OstrelLinkException, Exception)
    assert o.OstrelLinkException.__module__ == "_ostrel_link"
    assert o.OstrelLinkException.__doc__ == "Base class for all OstrelLink exceptions."
    assert ostrel_link.OstrelLinkException is o.OstrelLinkException


def test_exception_carries_a_copy_of_the_error():
    assert o.OstrelLink(HOST).get_settings().get_error_code_enum() is E.CONNECTION_NOT_ESTABLISHED
    link = o.OstrelLinkExc(HOST)
    with pytest.raises(Exception) as caught:
        link.get_settings()
    exception = caught.value
    assert type(exception) is o.OstrelLinkException
    assert exception.args == ("no network connection has been established yet",)
    assert str(exception) == str(exception.error) == "no network connection has been established yet"
    assert exception.error.get_error_code_enum() is E.CONNECTION_NOT_ESTABLISHED
    with pytest.raises(o.OstrelLinkException) as again:
        link.get_workstation_info()
    assert exception.error is not again.value.error


def test_suppression_set():
    link = o.OstrelLinkExc(HOST)
    assert {code for code in E if link.is_do_job_exception_suppressed(code)} == DEFAULT_SUPPRESSED
    link.suppress_do_job_exception(E.QUEUE_FULL)
    link.suppress_do_job_exception(E.QUEUE_FULL)
    assert link.is_do_job_exception_suppressed(E.QUEUE_FULL)
    link.enable_do_job_exception(E.QUEUE_FULL)
    assert not link.is_do_job_exception_suppressed(E.QUEUE_FULL)
    link.enable_do_job_exception(E.STOPPED_MANUALLY)
    assert {code for code in E if link.is_do_job_exception_suppressed(code)} == {E.STOP_CONDITION_TRIGGERED}
    with pytest.raises(TypeError, match="incompatible function arguments"):
        link.suppress_do_job_exception(0x10003)


def resource():
    return o.Resource.from_id(WAVE, "r-1")


def job():
    return o.control.ReenumerateHardwareJob()


# Methods, own and inherited, that raise where OstrelLink returns the error.
RAISING = [
    ("do_job", lambda link, tmp: link.do_job(job())),
    ("wait_for_job_to_finish", lambda link, tmp: link.wait_for_job_to_finish(job())),
    ("get_job_result_data", lambda link, tmp: link.get_job_result_data(job())),
    ("get_job_info_list", lambda link, tmp: link.get_job_info_list()),
    ("get_job_info", lambda link, tmp: link.get_job_info(job())),
    ("check_job_parameters", lambda link, tmp: link.check_job_parameters(job())),
    ("get_own_connection_info", lambda link, tmp: link.get_own_connection_info()),
    ("get_ecw_connection_list", lambda link, tmp: link.get_ecw_connection_list()),
    ("get_settings", lambda link, tmp: link.get_settings()),
    ("get_workstation_info", lambda link, tmp: link.get_workstation_info()),
    ("get_workstation_status", lambda link, tmp: link.get_workstation_status()),
    ("create_resource", lambda link, tmp: link.create_resource(WAVE, "w")),
    ("create_resource_from_file", lambda link, tmp: link.create_resource_from_file(WAVE, tmp / "missing")),
    ("get_available_resources", lambda link, tmp: link.get_available_resources(WAVE)),
    ("append_to_resource", lambda link, tmp: link.append_to_resource(resource(), b"x")),
    ("retrieve_resource", lambda link, tmp: link.retrieve_resource(resource())),
    ("download_resource_to_file", lambda link, tmp: link.download_resource_to_file(resource(), tmp / "f")),
    ("delete_resource", lambda link, tmp: link.delete_resource(resource())),
    ("get_updated_resource_info", lambda link, tmp: link.get_updated_resource_info(resource())),
    ("send_stop", lambda link, tmp: link.send_stop(o.QueueStopModeEnum.QUEUE_STOP_MODE_FLUSH)),
]


@pytest.mark.parametrize("call", [c[1] for c in RAISING], ids=[c[0] for c in RAISING])
def test_failures_raise_without_a_session(tmp_path, call):
    with pytest.raises(o.OstrelLinkException) as caught:
        call(o.OstrelLinkExc(HOST), tmp_path)
    assert caught.value.error.get_error_code_enum() is E.CONNECTION_NOT_ESTABLISHED


def test_calls_that_never_raise():
    link = o.OstrelLinkExc(HOST)
    settings = o.SettingsSet([("a", 1)])
    assert link.update_settings(settings) is None
    assert (link.is_connected(), link.disconnect(), link.cancel_pending_operations()) == (False, None, None)


def test_failed_connect_raises(workstation):
    workstation.call("configure", credentials={"user": "operator", "password": "right"})
    with pytest.raises(o.OstrelLinkException) as caught:
        o.OstrelLinkExc(HOST, str(workstation.port), 0, "operator", "wrong").connect()
    assert caught.value.error.get_error_code_enum() is E.UNAUTHORIZED


# Credentials whose Authorization field is longer than a request's field may be.
LONG_CREDENTIALS = [
    ("user", "u" * 60_000, ""),
    ("password", "", "p" * 100_000),
]


@pytest.mark.parametrize("user, password", [c[1:] for c in LONG_CREDENTIALS], ids=[c[0] for c in LONG_CREDENTIALS])
def test_long_credentials_fail_the_connect_with_the_librarys_error(workstation, user, password):
    error = o.OstrelLink(HOST, str(workstation.port), 0, user, password).connect()
    assert error.get_error_code_enum() is E.FAILED_TO_ESTABLISH_WEBSOCKET_CONNECTION
    with pytest.raises(o.OstrelLinkException) as caught:
        o.OstrelLinkExc(HOST, str(workstation.port), 0, user, password).connect()
    assert caught.value.error.get_error_code_enum() is E.FAILED_TO_ESTABLISH_WEBSOCKET_CONNECTION


STOPPED = {"status": "FAILED", "status_detail": "STOPPED_BY_USER",
           "error": error_object("STOPPED_MANUALLY", "manually stopped")}
QUEUE_FULL = {"status": "FAILED", "status_detail": "RUNTIME_ERROR", "error": error_object("QUEUE_FULL", "queue full")}

# How the job ends, codes enabled / suppressed before, the error code returned or raised.
JOB_ENDS = [
    ("success", {}, [], [], E.NONE, False),
    ("suppressed by default", STOPPED, [], [], E.STOPPED_MANUALLY, False),
    ("enabled again", STOPPED, [E.STOPPED_MANUALLY], [], E.STOPPED_MANUALLY, True),
    ("failure", QUEUE_FULL, [], [], E.QUEUE_FULL, True),
    ("failure suppressed", QUEUE_FULL, [], [E.QUEUE_FULL], E.QUEUE_FULL, False),
    ("suppressing NONE changes nothing", {}, [], [E.NONE], E.NONE, False),
]


@pytest.mark.parametrize("end, enabled, suppressed, expected, raises", [c[1:] for c in JOB_ENDS],
                         ids=[c[0] for c in JOB_ENDS])
def test_job_ends(workstation, end, enabled, suppressed, expected, raises):
    link = o.OstrelLinkExc(HOST, str(workstation.port))
    link.connect()
    for code in enabled:
        link.enable_do_job_exception(code)
    for code in suppressed:
        link.suppress_do_job_exception(code)
    workstation.call("job_plan", end=end)
    if raises:
        with pytest.raises(o.OstrelLinkException) as caught:
            link.do_job(job())
        assert caught.value.error.get_error_code_enum() is expected
    else:
        result = link.do_job(job())
        assert result.get_error_code_enum() is expected and bool(result) == (expected is not E.NONE)
    link.disconnect()


def test_inside_a_callback_a_query_raises_at_once(workstation):
    link = o.OstrelLinkExc(HOST, str(workstation.port))
    link.connect()
    seen = []
    done = threading.Event()

    def on_status(status):
        try:
            link.get_settings()
        except o.OstrelLinkException as exception:
            seen.append(exception.error.get_error_code_enum())
        done.set()

    link.set_connection_status_callback(on_status)
    workstation.call("drop")
    # As on any thread once the connection is lost: the request cannot leave.
    assert done.wait(10) and seen == [E.CONNECTION_BROKEN]
    link.disconnect()


# Messages of the workstation that would render beyond the bounds, or cannot be
# rendered: every text made from them is the message as it came, the latter
# followed by its parameters.
UNRENDERED = [
    ("width beyond the bound", "{0:>1000000000}", ["x"], "{0:>1000000000}"),
    ("precision beyond the bound", "{0:.1000000000f}", [2.5], "{0:.1000000000f}"),
    ("text beyond the bound", "{0:>1000}{1:>1000}{2:>1000}" * 30, ["a", 1, 2.5], "{0:>1000}{1:>1000}{2:>1000}" * 30),
    ("argument not found", "{0} above {1}", ["current"], '{0} above {1} (parameters: "current")'),
]


@pytest.mark.parametrize("message, parameters, shown", [c[1:] for c in UNRENDERED], ids=[c[0] for c in UNRENDERED])
def test_remote_messages_beyond_rendering_come_unformatted(workstation, message, parameters, shown):
    remote_error = error_object("QUEUE_FULL", message, parameters)
    workstation.call("script", do="/settings/get", reply={"status": "FAILED", "error": remote_error})
    workstation.call("job_plan", end={"status": "FAILED", "status_detail": "RUNTIME_ERROR", "error": remote_error})
    link = o.OstrelLinkExc(HOST, str(workstation.port))
    link.connect()
    with pytest.raises(o.OstrelLinkException) as failed_reply:
        link.get_settings()
    failed_job = job()
    with pytest.raises(o.OstrelLinkException) as failed_run:
        link.do_job(failed_job)
    link.disconnect()
    assert str(failed_reply.value) == str(failed_run.value) == shown
    assert failed_job.get_last_job_error_message() == shown
    assert str(failed_reply.value.error) == failed_reply.value.error.get_message_formatted() == shown
    assert failed_job.get_last_job_info().get_error_message() == shown
