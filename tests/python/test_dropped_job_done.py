import datetime
import json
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


def test_a_job_done_under_the_request_id_of_no_run_has_the_run_asked_about(link, workstation):
    # The workstation sends the job's end under a request id that names no run of this connection.
    link.set_request_timeout(datetime.timedelta(milliseconds=100))
    workstation.call("job_plan", job_done=False)
    job = meas.OcvJob(1.0, 2.0)
    running = on_thread(lambda: link.do_job(job))
    deadline = time.monotonic() + 5
    while job.get_last_job_info().get_job_id() == "":
        assert time.monotonic() < deadline
        time.sleep(0.005)
    workstation.call("send", text=json.dumps({
        "type": "JOB_DONE", "request_id": "no-run-of-this-connection",
        "job_info": {"job_id": job.get_last_job_info().get_job_id(), "status": "FINISHED"}}))

    assert ended_with(*running).get_error_code_enum() is E.NONE
    assert job.get_last_job_status() is S.FINISHED
    assert len(workstation.call("requests", do="/job/info")["requests"]) == 1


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
    # A value for the property too, as each run gives its own value or none.
    workstation.call("hardware_property", uri="YLD:1", key="DIGITAL_OUT", value=True)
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
    ("job_meta not text", {"job_info": {"job_id": "job-0001", "status": "FINISHED", "job_meta": {"a": 1}}},
     'JOB_DONE whose "job_info" member "job_meta" cannot be read: value is not a string'),
    ("parameters of another kind",
     {"job_info": {"job_id": "job-0001", "status": "FINISHED", "type": "cv", "parameters": {"scan_rate": "fast"}}},
     'JOB_DONE whose "job_info" member "parameters" cannot be read: source composite size does not match target size'),
    ("status that ends no job", {"job_info": {"job_id": "job-0001", "status": "RUNNING"}},
     'JOB_DONE whose "job_info" has the status "RUNNING", which ends no job'),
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


# Jobs whose result only their JOB_DONE carries, and what their result then holds.
FINISHED_BEFORE_JOB_DONE = [
    ("GetDateTimeJob", c.GetDateTimeJob, lambda result: isinstance(result, str) and len(result) == 19),
    ("SwitchOnJob", lambda: c.SwitchOnJob("MAIN:1:POT", o.PotentiostatCoupling.POTENTIOSTATIC, 1.5),
     lambda result: result.applied_bias == 1.5),
]


@pytest.mark.parametrize("make, holds", [c[1:] for c in FINISHED_BEFORE_JOB_DONE],
                         ids=[c[0] for c in FINISHED_BEFORE_JOB_DONE])
def test_a_job_found_finished_just_before_its_job_done_ends_with_that_job_dones_result(link, workstation, make,
                                                                                      holds):
    # The workstation's job list says FINISHED a moment before its JOB_DONE goes out.
    workstation.call("job_plan", steps=[{"hold": True}])
    workstation.call("script", do="/job/info", times=-1, reply={"job_info": {
        "job_id": "job-0001", "status": "FINISHED", "status_detail": "RUN_TO_COMPLETION"}})
    job = make()
    running = on_thread(lambda: link.do_job(job))
    workstation.call("requests", do="/job/start", count=1)
    workstation.call("send", text='{"type":"EVENT","event":{"note":"\\ud800"}}')
    workstation.call("requests", do="/job/info", count=1)
    workstation.call("job_release")

    error = ended_with(*running)
    assert (error.get_error_code_enum(), job.get_last_job_status()) == (E.NONE, S.FINISHED)
    assert holds(job.get_job_result())


def test_a_job_done_that_cannot_be_read_ends_the_run_and_a_wait_for_the_job_on_another_thread(link, workstation):
    workstation.call("job_plan", job_done=False, steps=[{"hold": True}, {"message": {"json": {
        "type": "JOB_DONE", "request_id": "$REQUEST_ID",
        "job_info": {"job_id": "job-0001", "status": "FINISHED", "job_meta": {"a": 1}}}}}])
    job = meas.OcvJob(10.0, 1.0)
    running = on_thread(lambda: link.do_job(job))
    deadline = time.monotonic() + 5
    while job.get_last_job_status() is S.UNKNOWN:
        assert time.monotonic() < deadline
        time.sleep(0.005)
    waiting = on_thread(lambda: link.wait_for_job_to_finish(job))
    workstation.call("requests", do="/job/list", count=1)
    workstation.call("job_release")

    fault = 'json malformed: JOB_DONE whose "job_info" member "job_meta" cannot be read: value is not a string'
    for error in (ended_with(*running), ended_with(*waiting)):
        assert (error.get_error_code_enum(), error.get_message_formatted()) == (E.JSON_MALFORMED, fault)
    assert (job.get_last_job_status(), job.get_last_job_info().get_status_detail()) == (
        S.FAILED, o.JobStatusDetailEnum.RUNTIME_ERROR)


def test_a_start_reply_whose_job_information_cannot_be_read_whole_leaves_the_run_to_its_job_done(
        link, workstation, capfd):
    workstation.call("script", do="/job/start", reply={"job_info": {
        "job_id": "job-0042", "status": "PENDING", "job_meta": {"a": 1}}}, after=[{"json": {
            "type": "JOB_DONE", "request_id": "$REQUEST_ID",
            "job_info": {"job_id": "job-0042", "status": "FINISHED", "status_detail": "RUN_TO_COMPLETION"}}}])
    job = meas.OcvJob(1.0, 2.0)

    error = link.do_job(job)

    assert (error.get_error_code_enum(), job.get_last_job_status()) == (E.NONE, S.FINISHED)
    assert job.get_last_job_info().get_job_id() == "job-0042"
    assert "issue handling" not in capfd.readouterr().err


STOPPED = {"number": 0x10003, "code": "STOPPED_MANUALLY", "message": "manually stopped", "message_parameters": []}

# A JOB_DONE of a job that failed or was deleted without an error of its own, and what the run ends with.
ENDED_WITHOUT_AN_ERROR = [
    ("failed, the message's own error", {"error": STOPPED}, "FAILED", (E.STOPPED_MANUALLY, "manually stopped")),
    ("failed, an error of NONE", {"job_info_error": {"number": 0, "code": "NONE", "message": "no error occoured"}},
     "FAILED", (E.JSON_MALFORMED, "json malformed: the workstation reported job 'job-0001' failed without an error")),
    ("failed, a text as error", {"job_info_error": "broken", "error": "broken"}, "FAILED",
     (E.JSON_MALFORMED, "json malformed: the workstation reported job 'job-0001' failed without an error")),
    ("deleted", {}, "DELETED",
     (E.JSON_MALFORMED, "json malformed: the workstation reported job 'job-0001' deleted without an error")),
]


@pytest.mark.parametrize("members, status, outcome", [c[1:] for c in ENDED_WITHOUT_AN_ERROR],
                         ids=[c[0] for c in ENDED_WITHOUT_AN_ERROR])
def test_a_run_that_did_not_finish_never_ends_without_an_error(link, workstation, members, status, outcome):
    job_info = {"job_id": "job-0001", "status": status, "status_detail": "STOPPED_BY_USER"}
    if "job_info_error" in members:
        job_info["error"] = members["job_info_error"]
    message = {"type": "JOB_DONE", "request_id": "$REQUEST_ID", "job_info": job_info}
    if "error" in members:
        message["error"] = members["error"]
    workstation.call("job_plan", job_done=False, steps=[{"message": {"json": message}}])
    job = meas.OcvJob(1.0, 2.0)

    error = link.do_job(job)

    assert (error.get_error_code_enum(), error.get_message_formatted()) == outcome
    assert not job.was_successful()
    assert job.get_last_job_status() is getattr(S, status)
