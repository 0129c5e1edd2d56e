"""A call whose request waits in the library behind a message that the workstation does not take (it reads
nothing, its socket's buffers full) and that ends before its request has left (its time-out, Ctrl-C,
cancel_pending_operations) takes the request back: nothing of it reaches the workstation once it reads
again, so that what the call told holds."""
import os
import signal
import threading
import time

import pytest

import _ostrel_link as o
from background_call import ended_with, on_thread

pytestmark = pytest.mark.timeout(60)

HOST = "127.0.0.1"
# One message far larger than the socket buffers on both sides hold.
HELD_BYTES = 32 << 20
SIGNAL_AFTER = 0.3
# Well past the time the workstation takes to parse the held message, on a machine loaded to twice its cores.
DIGEST_LIMIT = 20


class Interrupted(Exception):
    """What the test's SIGINT handler raises."""


def settings_update_timed_out(link, workstation):
    settings = o.SettingsSet([("display_brightness", 60)])
    link.update_settings(settings)
    assert settings["display_brightness"].get_update_failure_reason().get_error_code_enum() is \
        o.ErrorCodeEnum.OPERATION_TIMED_OUT
    return "/settings/set"


def job_run_interrupted(link, workstation):
    previous = signal.signal(signal.SIGINT, lambda number, frame: (_ for _ in ()).throw(Interrupted()))
    signaller = threading.Timer(SIGNAL_AFTER, os.kill, (os.getpid(), signal.SIGINT))
    try:
        signaller.start()
        job = o.control.ReenumerateHardwareJob()
        with pytest.raises(Interrupted):
            link.do_job(job)
        signaller.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert job.get_last_job_info().get_job_id() == ""
    return "/job/start"


def status_query_cancelled(link, workstation):
    query = on_thread(link.get_workstation_status)
    time.sleep(SIGNAL_AFTER)
    link.cancel_pending_operations()
    assert ended_with(*query).get_error_code_enum() is o.ErrorCodeEnum.STOPPED_MANUALLY
    return "/status"


ENDED_FIRST = [
    ("settings update timed out", settings_update_timed_out),
    ("job run interrupted", job_run_interrupted),
    ("status query cancelled", status_query_cancelled),
]


@pytest.mark.parametrize("call", [c[1] for c in ENDED_FIRST], ids=[c[0] for c in ENDED_FIRST])
def test_a_request_its_call_ended_before_it_left_never_leaves(link, workstation, call):
    workstation.call("pause_reading")
    held = o.SettingsSet([("held", "x" * HELD_BYTES)])
    # The held message fills the buffers, and its call ends once the line has moved nothing of it for its
    # time-out: the writer waits for the workstation to read on.
    link.update_settings(held)
    assert held["held"].get_update_failure_reason().get_error_code_enum() is o.ErrorCodeEnum.OPERATION_TIMED_OUT
    path = call(link, workstation)
    workstation.call("resume_reading")
    # Read by the workstation after anything that the ended call left behind, and answered once it has
    # taken the held message in: on a loaded machine longer than the default time-out after its TCP took it.
    link.set_request_timeout(DIGEST_LIMIT)
    status = link.get_workstation_status()
    assert isinstance(status, o.WorkstationStatus), status.get_error_code_enum()
    received = [request["do"] for request in workstation.call("requests")["requests"]
                if "held" not in request.get("settings", {})]
    assert path not in received[:-1], received
    assert workstation.call("settings")["settings"].get("display_brightness") != 60
