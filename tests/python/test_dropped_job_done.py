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


def test_a_job_whose_end_cannot_be_read_keeps_waiting_and_is_asked_about_again(link, workstation):
    # Its JOB_DONE and every answer about it hold a lone surrogate: nothing tells how it ended.
    link.set_request_timeout(datetime.timedelta(milliseconds=300))
    workstation.call("job_plan", end={
        "status": "FAILED", "status_detail": "RUNTIME_ERROR",
        "error": {"number": 0x800000, "code": "UNEXPECTED_EXCEPTION", "message": "bad " + LONE_SURROGATE,
                  "message_parameters": []}})
    job = meas.OcvJob(1.0, 2.0)
    running = on_thread(lambda: link.do_job(job))
    # Each answer is dropped; each check that goes unanswered is followed by another.
    workstation.call("requests", do="/job/info", count=3)
    assert running[0].is_alive()
    link.cancel_pending_operations()
    assert ended_with(*running).get_error_code_enum() is E.STOPPED_MANUALLY
    assert (job.get_last_job_status(), job.get_last_job_info().get_status_detail()) == (
        S.FAILED, o.JobStatusDetailEnum.STOPPED_BY_USER)


c = o.control
cal = o.calibration

RESULT_LOST = ("json malformed: the result of job 'job-0002' could not be read: it comes only with the job's "
               "JOB_DONE, and a message from the workstation could not be read (it holds a UTF-16 escape of half a "
               "character (a lone surrogate such as \\ud800), which stands for no text)")

# The jobs whose result only their JOB_DONE carries: how to make one, and how its result is read.
RESULT_IN_JOB_DONE = [
    ("GetDateTimeJob", c.GetDateTimeJob, "get_job_result"),
    ("GetHardwarePropertyJob", lambda: c.GetHardwarePropertyJob("YLD:1", "DIGITAL_OUT"), "get_job_result"),
    ("MeasureIntegralJob", lambda: c.MeasureIntegralJob("MAIN:1:POT:I", 2), "get_job_result"),
    ("SwitchOnJob", lambda: c.SwitchOnJob("MAIN:1:POT", o.PotentiostatCoupling.POTENTIOSTATIC, 1.5),
     "get_job_result"),
    ("GetPotentiostatStateJob", lambda: c.GetPotentiostatStateJob("MAIN:1:POT"), "get_job_result"),
    ("GetHardwareInfoJob", c.GetHardwareInfoJob, "get_job_result"),
    ("GetHardwareSettingsJob", c.GetHardwareSettingsJob, "get_job_result"),
    ("GetAdcStateJob", lambda: c.GetAdcStateJob("KIR:1:KIR_U"), "get_job_result"),
    ("GetMeshJsonFileJob", cal.GetMeshJsonFileJob, "get_job_result"),
    ("GetFilterUsageMatrixJob", lambda: cal.GetFilterUsageMatrixJob("KIRO:1:KIRO_U"), "get_job_result"),
    ("GetCalibrationDataJob", lambda: cal.GetCalibrationDataJob("dc", indexes=[0]), "get_data"),
]


@pytest.mark.parametrize("make, read", [c[1:] for c in RESULT_IN_JOB_DONE], ids=[c[0] for c in RESULT_IN_JOB_DONE])
def test_a_result_lost_with_its_job_done_is_no_result(link, workstation, capfd, make, read):
    workstation.call("calibration_data", calibration_type="dc", calibration_path="", indexes=[0],
                     data={"type": "float", "value": 2.5})
    job = make()
    assert not link.do_job(job)
    assert getattr(job, read)() is not None
    workstation.call("job_plan", end={"result": {"value": LONE_SURROGATE}})

    error = link.do_job(job)

    assert (error.get_error_code_enum(), error.get_message_formatted()) == (E.JSON_MALFORMED, RESULT_LOST)
    assert not job.was_successful()
    info = job.get_last_job_info()
    assert (info.get_job_id(), info.get_status(), info.get_status_detail()) == (
        "job-0002", S.FAILED, o.JobStatusDetailEnum.RUNTIME_ERROR)
    # The rest of the job's information is the workstation's.
    workstation_info = workstation.call("jobs")["jobs"][1]
    assert (info.get_creation_date(), info.get_end_date()) == (workstation_info["created"], workstation_info["ended"])
    assert getattr(job, read)() is None
    assert SURROGATE_DROPPED in capfd.readouterr().err


def test_a_slow_answer_to_the_check_does_not_fail_a_running_job(link, workstation):
    link.set_request_timeout(datetime.timedelta(milliseconds=300))
    workstation.call("job_plan", steps=[{"hold": True}])
    workstation.call("script", do="/job/info", delay=0.4, times=-1,
                     reply={"job_info": {"job_id": "job-0001", "status": "RUNNING"}})
    job = meas.OcvJob(10.0, 1.0)
    running = on_thread(lambda: link.do_job(job))
    workstation.call("requests", do="/job/start", count=1)
    workstation.call("send", text='{"type":"EVENT","event":{"note":"\\ud800"}}')

    # The first check goes unanswered in time; another follows it.
    workstation.call("requests", do="/job/info", count=2)
    assert running[0].is_alive()
    assert job.get_last_job_status() is S.PENDING
    workstation.call("job_release")

    error = ended_with(*running)
    assert (error.get_error_code_enum(), job.get_last_job_status()) == (E.NONE, S.FINISHED)


def test_an_answer_about_another_job_ends_no_wait(link, workstation):
    workstation.call("job_plan", steps=[{"hold": True}])
    workstation.call("script", do="/job/info", times=-1, reply={"job_info": {
        "job_id": "job-0099", "status": "FAILED", "status_detail": "SAFETY_LIMIT_OCCURRED",
        "error": {"number": 0x40001, "code": "QUEUE_FULL", "message": "queue is full", "message_parameters": []}}})
    job = meas.OcvJob(10.0, 1.0)
    running = on_thread(lambda: link.do_job(job))
    workstation.call("requests", do="/job/start", count=1)
    workstation.call("send", text='{"type":"EVENT","event":{"note":"\\ud800"}}')
    workstation.call("requests", do="/job/info", count=1)
    workstation.call("job_release")

    error = ended_with(*running)
    assert (error.get_error_code_enum(), job.get_last_job_status()) == (E.NONE, S.FINISHED)
    assert job.get_last_job_info().get_job_id() == "job-0001"


# A JOB_DONE whose job information cannot be read, and what the job's end then says.
UNREADABLE_JOB_DONE = [
    ("no job_info", {}, 'JOB_DONE without "job_info"'),
    ("job_info not an object", {"job_info": ["job-0001", "FINISHED"]}, 'JOB_DONE whose "job_info" is not an object'),
    ("status not text", {"job_info": {"job_id": "job-0001", "status": 3}},
     'JOB_DONE whose "job_info" has no text "status"'),
]


@pytest.mark.parametrize("members, fault", [c[1:] for c in UNREADABLE_JOB_DONE],
                         ids=[c[0] for c in UNREADABLE_JOB_DONE])
def test_a_job_done_whose_job_information_cannot_be_read_fails_the_job(link, workstation, members, fault):
    workstation.call("job_plan", job_done=False, steps=[{"message": {"json": {
        "type": "JOB_DONE", "request_id": "$REQUEST_ID", "error": {"number": 0, "code": "NONE", "message": ""},
        **members}}}])
    job = meas.OcvJob(1.0, 2.0)

    error = link.do_job(job)

    assert (error.get_error_code_enum(), error.get_message_formatted()) == (E.JSON_MALFORMED, "json malformed: " + fault)
    info = job.get_last_job_info()
    assert (info.get_job_id(), info.get_status(), info.get_status_detail()) == (
        "job-0001", S.FAILED, o.JobStatusDetailEnum.RUNTIME_ERROR)
