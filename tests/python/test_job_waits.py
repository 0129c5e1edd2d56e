"""Waits for jobs whose JOB_DONE the workstation sends to another connection: started
there, or on this connection before it was connected anew."""
import base64
import datetime
import time

import pytest

import _ostrel_link as o
from background_call import ended_with, on_thread

meas = o.meas

pytestmark = pytest.mark.timeout(30, method="thread")

E = o.ErrorCodeEnum
S = o.OstrelLinkConnectionStatusEnum

HELD = [{"status": "RUNNING", "status_detail": "NOT_FINISHED"}, {"hold": True}]


def started(job):
    """Waits until the job's start reply has given it its id."""
    deadline = time.monotonic() + 5
    while job.get_last_job_info().get_job_id() == "":
        assert time.monotonic() < deadline
        time.sleep(0.005)


def test_a_wait_for_a_job_started_on_another_connection_ends_with_the_job(link, workstation):
    other = o.OstrelLink("127.0.0.1", str(workstation.port))
    assert not other.connect()
    link.set_request_timeout(datetime.timedelta(milliseconds=100))
    workstation.call("job_plan", steps=HELD)
    job = meas.OcvJob(10.0, 1.0)
    running = on_thread(lambda: other.do_job(job))
    started(job)

    waiting = on_thread(lambda: link.wait_for_job_to_finish(job))
    workstation.call("requests", do="/job/list", count=1, connection=0)
    workstation.call("job_release")

    assert ended_with(*running).get_error_code_enum() is E.NONE
    assert ended_with(*waiting).get_error_code_enum() is E.NONE
    assert workstation.call("requests", do="/job/info", count=1, connection=0)["requests"]
    other.disconnect()


def test_a_wait_for_a_job_started_before_connecting_anew_ends_with_the_job(link, workstation):
    link.set_request_timeout(datetime.timedelta(milliseconds=100))
    workstation.call("job_plan", steps=HELD)
    job = meas.OcvJob(10.0, 1.0)
    running = on_thread(lambda: link.do_job(job))
    started(job)
    link.cancel_pending_operations()
    assert ended_with(*running).get_error_code_enum() is E.STOPPED_MANUALLY
    link.disconnect()
    assert not link.connect()

    waiting = on_thread(lambda: link.wait_for_job_to_finish(job))
    workstation.call("requests", do="/job/list", count=1)
    workstation.call("job_release")

    assert ended_with(*waiting).get_error_code_enum() is E.NONE
    assert [info["status"] for info in workstation.call("jobs")["jobs"]] == ["FINISHED"]


# What a workstation may send, instead of closing TCP, before it reads no more: a close frame, or frames that the
# library refuses.
HALF_WAY_ENDS = [
    ("close_frame", bytes([0x88, 0x02, 0x03, 0xE8])),
    ("reserved_opcode", bytes([0x83, 0x00])),
    ("declared_length_of_two_to_the_62", bytes([0x82, 0x7F, 0x40, 0, 0, 0, 0, 0, 0, 0])),
    ("text_not_utf8", bytes([0x81, 0x02, 0xC3, 0x28])),
]


@pytest.mark.parametrize("frame", [end[1] for end in HALF_WAY_ENDS], ids=[end[0] for end in HALF_WAY_ENDS])
def test_a_held_job_ends_as_its_workstation_stops_half_way_with_tcp_open(link, workstation, frame):
    statuses = []
    link.set_connection_status_callback(statuses.append)
    workstation.call("job_plan", steps=HELD)
    job = meas.OcvJob(10.0, 1.0)
    running = on_thread(lambda: link.do_job(job))
    started(job)
    workstation.call("pause_reading")
    workstation.call("send_raw", data=base64.b64encode(frame).decode())

    assert ended_with(*running).get_error_code_enum() is E.CONNECTION_WAS_CLOSED
    # The waits are failed first, then the status callback hears of the loss (after the connect's own CONNECTED,
    # which may reach the callback set after the connect returned).
    deadline = time.monotonic() + 5
    while S.DISCONNECTED not in statuses and time.monotonic() < deadline:
        time.sleep(0.005)
    assert [status for status in statuses if status is not S.CONNECTED] == [S.DISCONNECTED]
    assert statuses[-1] is S.DISCONNECTED
    assert not link.is_connected()
    disconnecting = time.monotonic()
    link.disconnect()
    assert time.monotonic() - disconnecting < 1
