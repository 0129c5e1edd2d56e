import datetime
import time

import pytest

import _ostrel_link as o
from background_call import ended_with, on_thread

meas = o.meas

pytestmark = pytest.mark.timeout(30, method="thread")

E = o.ErrorCodeEnum
S = o.JobStatusEnum

LONE_SURROGATE = "\ud800"
SURROGATE_DROPPED = ("dropped a message from the workstation: it holds a UTF-16 escape of half a character "
                     "(a lone surrogate such as \\ud800), which stands for no text\n")
DEPTH_DROPPED = "dropped a message from the workstation: it is nested deeper than 32 levels\n"


def nested(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


# How a job ends, the line its rejected JOB_DONE leaves on standard error, and
# what the job's wait ends with: its job information, asked for once the
# JOB_DONE was dropped, or a failure when that information cannot be read either.
DROPPED_JOB_DONE = [
    ("lone surrogate in the result", {"result": {"text": LONE_SURROGATE}}, SURROGATE_DROPPED,
     (E.NONE, S.FINISHED, "no error occoured")),
    ("result nested 40 deep", {"result": nested(40)}, DEPTH_DROPPED, (E.NONE, S.FINISHED, "no error occoured")),
    ("failed job whose error holds a lone surrogate",
     {"status": "FAILED", "status_detail": "RUNTIME_ERROR",
      "error": {"number": 0x800000, "code": "UNEXPECTED_EXCEPTION", "message": "bad " + LONE_SURROGATE,
                "message_parameters": []}},
     SURROGATE_DROPPED,
     (E.JSON_MALFORMED, S.FAILED,
      "json malformed: a message from the workstation could not be read (it holds a UTF-16 escape of half a "
      "character (a lone surrogate such as \\ud800), which stands for no text), and asking for the state of job "
      "'job-0001' failed: operation timed out")),
]


@pytest.mark.parametrize("end, line, outcome", [c[1:] for c in DROPPED_JOB_DONE], ids=[c[0] for c in DROPPED_JOB_DONE])
def test_a_dropped_job_done_ends_the_job_wait(link, workstation, capfd, end, line, outcome):
    link.set_request_timeout(datetime.timedelta(milliseconds=300))
    workstation.call("job_plan", end=end)
    job = meas.OcvJob(1.0, 2.0)
    error = link.do_job(job)
    assert (error.get_error_code_enum(), job.get_last_job_status(), error.get_message_formatted()) == outcome
    assert job.get_last_job_info().get_job_id() == "job-0001"
    assert line in capfd.readouterr().err
    assert isinstance(link.get_workstation_status(), o.WorkstationStatus)


def test_a_dropped_job_done_ends_a_wait_for_a_job_started_earlier(link, workstation):
    workstation.call("job_plan", steps=[{"status": "RUNNING", "status_detail": "NOT_FINISHED"}, {"hold": True}],
                     end={"result": {"text": LONE_SURROGATE}})
    job = meas.OcvJob(10.0, 1.0)
    running = on_thread(lambda: link.do_job(job))
    deadline = time.monotonic() + 5
    while job.get_last_job_status() is S.UNKNOWN:
        assert time.monotonic() < deadline
        time.sleep(0.005)
    link.cancel_pending_operations()
    assert ended_with(*running).get_error_code_enum() is E.STOPPED_MANUALLY

    waiting = on_thread(lambda: link.wait_for_job_to_finish(job))
    workstation.call("requests", do="/job/list", count=1)
    workstation.call("job_release")
    assert ended_with(*waiting).get_error_code_enum() is E.NONE
    assert [info["status"] for info in workstation.call("jobs")["jobs"]] == ["FINISHED"]
