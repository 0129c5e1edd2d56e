"""One job object used by several threads at once, and what each run leaves in it:
a start sends one whole request, a read gives one whole result, a run that gives
no value leaves none, and a wait writes nothing into the job."""
import datetime
import threading
import time

import pytest

import _ostrel_link as o

pytestmark = pytest.mark.timeout(60, method="thread")

c = o.control
BIG = 1 << 19


def in_threads(*bodies):
    """Runs each body on a thread of its own; the first failure is raised here."""
    failures = []

    def guarded(body):
        try:
            body()
        except BaseException as failure:  # noqa: BLE001 - handed to the test's thread
            failures.append(failure)

    threads = [threading.Thread(target=guarded, args=(body,)) for body in bodies]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(50)
        assert not thread.is_alive(), "a thread hung"
    if failures:
        raise failures[0]


def rerun(link, job, runs, done):
    """Runs the property job `runs` times, of the devices A and B in turn; sets `done` at the end."""
    try:
        for run in range(runs):
            job.parameters.uri = "AB"[run % 2]
            assert not link.do_job(job)
    finally:
        done.set()


def test_a_result_read_while_the_job_reruns_is_one_runs_value(workstation, link):
    # Texts beyond the short-string size, of unlike lengths, and many quick runs give a torn read many chances.
    values = {"A": "A" * 40, "B": "B" * 3000}
    for uri, value in values.items():
        workstation.call("hardware_property", uri=uri, key="K", value=value)
    job = c.GetHardwarePropertyJob("A", "K")
    done = threading.Event()
    runs = 800

    def read():
        while not done.is_set():
            value = job.get_job_result()
            assert value in (None, False) or value in values.values(), f"torn: {str(value)[:8]!r}, {len(value)}"

    in_threads(lambda: rerun(link, job, runs, done), read)


def set_uri(job, uri):
    job.parameters.uri = uri


def replace_parameters(job, uri):
    job.parameters = c.GetHardwarePropertyJob(uri, "K").parameters


@pytest.mark.parametrize("send, path, edit", [
    pytest.param(lambda link, job: link.do_job(job), "/job/start", set_uri, id="start"),
    pytest.param(lambda link, job: link.check_job_parameters(job), "/job/check_parameters", replace_parameters,
                 id="check"),
])
def test_a_request_sends_the_parameters_as_they_were_when_it_began(workstation, link, send, path, edit):
    job = c.GetHardwarePropertyJob("", "K")
    done = threading.Event()
    sends = 25

    def resend():
        try:
            for _ in range(sends):
                send(link, job)
        finally:
            done.set()

    def edit_meanwhile():
        texts = ("A" * BIG, "B" * BIG)
        turn = 0
        while not done.is_set():
            edit(job, texts[turn % 2])
            turn += 1

    in_threads(resend, edit_meanwhile)
    sent = [r["job"]["parameters"]["uri"] for r in workstation.call(
        "requests", do=path, count=sends, timeout=30)["requests"]]
    torn = [uri[:1] + "..." + uri[-1:] for uri in sent if len(set(uri)) > 1]
    assert torn == [] and len(sent) == sends


def refuse_start(workstation, link):
    workstation.call("script", do="/job/start", reply={
        "status": "FAILED", "error": {"number": 0x200000, "code": "INVALID_PARAMETER", "message": "no",
                                      "message_parameters": []}})


def null_result(workstation, link):
    workstation.call("job_result", job_type="get_date_time", result=None)


def failed_run(workstation, link):
    workstation.call("job_plan", end={"status": "FAILED", "status_detail": "RUNTIME_ERROR", "error": {
        "number": 0x100000, "code": "HARDWARE_ERROR", "message": "broken", "message_parameters": []}})


def timed_out_start(workstation, link):
    link.set_request_timeout(datetime.timedelta(milliseconds=100))
    workstation.call("job_plan", start_delay=0.4)


def cancelled_run(workstation, link):
    workstation.call("job_plan", steps=[{"hold": True}])
    threading.Timer(0.2, link.cancel_pending_operations).start()


@pytest.mark.parametrize("second_run", [null_result, refuse_start, failed_run, cancelled_run, timed_out_start])
def test_a_run_without_a_value_leaves_none(workstation, link, second_run):
    job = c.GetDateTimeJob()
    assert not link.do_job(job) and job.get_job_result()
    second_run(workstation, link)
    link.do_job(job)
    assert job.get_job_result() is None
    workstation.call("job_release")


def test_a_cleared_property_reads_as_none_not_as_the_earlier_value(workstation, link):
    workstation.call("hardware_property", uri="YLD:1", key="DIGITAL_OUT", value=5)
    job = c.GetHardwarePropertyJob("YLD:1", "DIGITAL_OUT")
    assert not link.do_job(job) and job.get_job_result() == 5
    workstation.call("hardware_property", uri="YLD:1", key="DIGITAL_OUT", value=None)
    assert not link.do_job(job)
    assert job.get_job_result() is None
    never_set = c.GetHardwarePropertyJob("YLD:1", "NEVER_SET")
    assert not link.do_job(never_set)
    assert never_set.get_job_result() is None


def test_a_wait_that_fails_writes_nothing_into_the_job(workstation, link):
    job = c.GetDateTimeJob()
    error = link.wait_for_job_to_finish(job)
    assert error.get_error_code_enum() is o.ErrorCodeEnum.ID_NOT_FOUND
    info = job.get_last_job_info()
    assert (info.get_status(), info.get_error().get_error_code_enum()) == (o.JobStatusEnum.UNKNOWN,
                                                                          o.ErrorCodeEnum.NONE)


def test_waits_beside_reruns_leave_every_run_its_own_outcome(workstation, link):
    job = c.GetDateTimeJob()
    done = threading.Event()
    outcomes = []

    def rerun():
        try:
            for _ in range(150):
                outcomes.append((link.do_job(job).get_error_code_enum(), job.get_last_job_status()))
        finally:
            done.set()

    def wait():
        while not done.is_set():
            link.wait_for_job_to_finish(job)

    def poll():
        while not done.is_set():
            job.get_last_job_info()
            link.get_job_info(job)

    in_threads(rerun, wait, poll)
    wrong = [outcome for outcome in outcomes if outcome != (o.ErrorCodeEnum.NONE, o.JobStatusEnum.FINISHED)]
    assert wrong == []


def test_a_start_whose_reply_comes_late_gives_the_job_its_id_and_a_wait_its_end(workstation, link):
    link.set_request_timeout(datetime.timedelta(milliseconds=300))
    workstation.call("job_plan", start_delay=0.45, interval=0.3)
    job = c.GetDateTimeJob()
    assert link.do_job(job).get_error_code_enum() is o.ErrorCodeEnum.OPERATION_TIMED_OUT
    info = job.get_last_job_info()
    assert info.get_status_detail() is not o.JobStatusDetailEnum.FAILED_TO_CREATE and info.get_job_id() != "void"
    deadline = time.monotonic() + 5
    while not job.get_last_job_info().get_job_id() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert job.get_last_job_info().get_job_id().startswith("job-")
    assert not link.wait_for_job_to_finish(job)
    assert len(workstation.call("requests", do="/job/start")["requests"]) == 1


# Each reads the job beside its runs and says whether it read it FINISHED without the result of that run; never
# where the job's id, read before and after, shows no run or another run begun meanwhile.
def finished_without_its_result(link, job, info):
    run = info.get_job_id()
    finished = job.get_last_job_status() is o.JobStatusEnum.FINISHED
    result = job.get_job_result()
    return finished and result is None and run != "" and info.get_job_id() == run


def information_finished_without_its_result(link, job, info):
    run = info.get_job_id()
    finished = info.get_status() is o.JobStatusEnum.FINISHED
    result = job.get_job_result()
    return finished and result is None and run != "" and info.get_job_id() == run


def successful_without_its_result(link, job, info):
    run = info.get_job_id()
    finished = job.was_successful()
    result = job.get_job_result()
    return finished and result is None and run != "" and info.get_job_id() == run


def waited_for_without_its_result(link, job, info):
    """A wait that reports the job's end finds the job holding it."""
    run = info.get_job_id()
    if link.wait_for_job_to_finish(job):
        return False
    finished = info.get_status() is o.JobStatusEnum.FINISHED
    result = job.get_job_result()
    return (not finished or result is None) and run != "" and info.get_job_id() == run


# A wait asks for the job list, which grows with the runs: it reads beside fewer of them.
@pytest.mark.parametrize("false_reading, runs", [(finished_without_its_result, 1000),
                                                 (information_finished_without_its_result, 1000),
                                                 (successful_without_its_result, 1000),
                                                 (waited_for_without_its_result, 300)],
                         ids=["status", "job information", "success", "wait"])
def test_a_job_read_finished_beside_its_runs_holds_its_runs_result(workstation, link, false_reading, runs):
    for uri, value in (("A", "a"), ("B", "b" * 3000)):
        workstation.call("hardware_property", uri=uri, key="K", value=value)
    job = c.GetHardwarePropertyJob("A", "K")
    info = job.get_last_job_info()
    done = threading.Event()
    readings = [0, 0]

    def read():
        while not done.is_set():
            readings[false_reading(link, job, info)] += 1
            # Lets the runs have the interpreter lock between readings, rather than once a switch interval.
            time.sleep(0)

    in_threads(lambda: rerun(link, job, runs, done), read)
    assert readings[True] == 0, f"{readings[True]} false readings of {sum(readings)} over {runs} runs"


def test_a_result_fetched_beside_reruns_is_judged_by_the_options_of_its_own_run(workstation, link):
    job = o.meas.OcvJob(1.0, 2.0)
    done = threading.Event()
    discarded = set()
    asked_for = []
    runs = 1000

    def rerun_discarding_every_other_result():
        try:
            for run in range(runs):
                job.set_job_options(o.JobOptions(False, run % 2 == 1))
                assert not link.do_job(job)
                if run % 2 == 1:
                    discarded.add(job.get_last_job_info().get_job_id())
        finally:
            done.set()

    def fetch():
        while not done.is_set():
            fetched = link.get_job_result_data(job)
            parameters = fetched.get_message_parameters()
            if parameters and str(parameters[0]) == "job result resource":
                asked_for.append(str(parameters[2]))

    in_threads(rerun_discarding_every_other_result, fetch)
    looked_for = [job_id for job_id in asked_for if job_id in discarded]
    assert looked_for == [], f"{len(looked_for)} of {len(asked_for)} fetches looked for a discarded result"


# A thread that holds the interpreter lock in one long C call (sorting a large list) while a start reply comes for a
# job whose information Python has read: the connection reads on, and another thread's query gets its answer.
def started_in_time(link, workstation, job):
    workstation.call("job_plan", start_delay=0.3, steps=[{"hold": True}])
    run = on_thread(lambda: link.do_job(job))
    workstation.call("requests", do="/job/start", count=1)
    return run


def started_late(link, workstation, job):
    # The run gives its start up at its time-out; the reply comes 0.15 s later and gives the job its id.
    link.set_request_timeout(datetime.timedelta(milliseconds=300))
    workstation.call("job_plan", start_delay=0.45, steps=[{"hold": True}])
    assert link.do_job(job).get_error_code_enum() is o.ErrorCodeEnum.OPERATION_TIMED_OUT
    link.set_request_timeout(datetime.timedelta(seconds=1))
    return None


def on_thread(call):
    results = []
    thread = threading.Thread(target=lambda: results.append(call()), daemon=True)
    thread.start()
    return thread, results


@pytest.mark.parametrize("start", [started_in_time, started_late], ids=["start reply", "late start reply"])
def test_a_start_reply_read_while_python_holds_the_interpreter_lock_holds_up_no_other_reply(workstation, link,
                                                                                               start):
    import _ostrel_link_testing as testing

    job = c.ReenumerateHardwareJob()
    view = job.get_last_job_info()  # from now on the job's information is published for Python's readers
    run = start(link, workstation, job)
    # Answered 0.6 s after it was asked, within its time-out of 1 s, while the start reply comes meanwhile.
    workstation.call("script", do="/status", act=True, delay=0.6)
    status, answered = on_thread(link.get_workstation_status)
    workstation.call("requests", do="/status", count=1)
    testing.hold_interpreter_lock(2500)
    status.join(5)
    assert isinstance(answered[0], o.WorkstationStatus), answered[0]
    # The view read before shows it once the handlers' thread has taken the lock; a new one at once.
    deadline = time.monotonic() + 5
    while not view.get_job_id() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert view.get_job_id().startswith("job-")
    assert job.get_last_job_info().get_job_id() == view.get_job_id()
    workstation.call("job_release")
    if run is not None:
        run[0].join(5)
        assert not run[1][0]
