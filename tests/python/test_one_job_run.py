"""One job object handed to do_job again while it runs, on the same connection or another: the second run is
refused at once, the first ends as it would have, and no handler of the job stays behind."""
import gc
import threading

import pytest

import _ostrel_link as o
from background_call import ended_with, on_thread
from processor_waits import Span

pytestmark = pytest.mark.timeout(60)

HOST = "127.0.0.1"
E = o.ErrorCodeEnum
# The refused run must end within this (net of the processor waits meanwhile: `processor_waits`), while the first
# one is held.
BOUND = 1.5

CV_HEADER = {"measurement_type": "Cyclic Voltammetry", "measurement_type_short": "CV",
             "columns": {"dimensions": ["time", "voltage"], "units": ["s", "V"]}}
LIVE_DATA = [{"header": CV_HEADER}, {"rows": [[0.0, 0.1], [0.5, 0.2]]}, {"live_data_finished": True}]


def cv_job():
    return o.meas.CvJob(start_value=0.0, first_vertex=0.5, second_vertex=-0.5, end_value=0.0, scan_rate=0.1,
                        output_data_rate=10.0, num_cycles=1.0, autorange=True, current_range=0.01,
                        turn_limit_check=False, upper_turn_boundary=0.0, lower_turn_boundary=0.0, step_height=0.001,
                        ir_drop=0.0)


def answer(call):
    """What a call gives: its result, or the error of the OstrelLinkException it raised."""
    try:
        return call()
    except o.OstrelLinkException as exception:
        return exception.error


@pytest.mark.parametrize("kind", [o.OstrelLink, o.OstrelLinkExc], ids=lambda kind: kind.__name__)
@pytest.mark.parametrize("make_job", [cv_job, o.control.GetHardwareInfoJob], ids=["measurement job", "control job"])
@pytest.mark.parametrize("connections", [1, 2], ids=["same connection", "two connections"])
def test_a_second_run_of_a_running_job_is_refused_at_once(workstation, kind, make_job, connections):
    running = threading.Event()
    handler = o.OstrelLinkEventHandler.make_job_status_update_event_handler(
        lambda status, info: running.set() if status == o.JobStatusEnum.RUNNING else None)
    links = [kind(HOST, str(workstation.port)) for _ in range(connections)]
    for link in links:
        link.set_event_handler(handler)
        assert not answer(link.connect)
    job = make_job()
    workstation.call("job_plan", job_id="job-held", steps=[{"status": "RUNNING"}, {"hold": True}, *LIVE_DATA])
    first = on_thread(lambda: answer(lambda: links[0].do_job(job)))
    assert running.wait(5)

    started = Span()
    refused = answer(lambda: links[-1].do_job(job))
    took = started.figures()[0]
    workstation.call("job_release", job_id="job-held")
    assert not ended_with(*first)
    assert took < BOUND
    assert refused.get_error_code_enum() == E.INVALID_PARAMETER
    assert str(refused) == ("invalid parameter 'job': the job is already running; "
                            "it may run again once that run has ended")
    assert [info["job_id"] for info in workstation.call("jobs")["jobs"]] == ["job-held"]
    assert job.was_successful() and job.get_last_job_info().get_job_id() == "job-held"

    # Once that run has ended the job runs again; gone, it leaves no handler behind for the live data of others.
    assert not answer(lambda: links[-1].do_job(job))
    del job
    gc.collect()
    for link in links:
        workstation.call("job_plan", steps=LIVE_DATA)
        assert not answer(lambda: link.do_job(cv_job()))
    for link in links:
        link.disconnect()


def test_a_run_asked_for_inside_a_callback_while_the_job_runs_is_refused_and_leaves_it_as_it_is(link, workstation):
    job = cv_job()
    seen = []
    called = threading.Event()

    def on_status(status, info):
        if status == o.JobStatusEnum.RUNNING:
            refused = link.do_job(job)
            seen.append((refused.get_error_code_enum(), job.get_last_job_info().get_status()))
            called.set()

    link.set_event_handler(o.OstrelLinkEventHandler.make_job_status_update_event_handler(on_status))
    workstation.call("job_plan", job_id="job-held", steps=[{"status": "RUNNING"}, {"hold": True}])
    first = on_thread(lambda: link.do_job(job))
    assert called.wait(5)
    workstation.call("job_release", job_id="job-held")
    assert not ended_with(*first)
    assert seen == [(E.INVALID_PARAMETER, o.JobStatusEnum.PENDING)]
    assert job.was_successful()


def test_the_docstrings_say_that_a_job_runs_once_at_a_time():
    for kind in (o.OstrelLink, o.OstrelLinkExc):
        assert "refused at once with INVALID_PARAMETER" in kind.do_job.__doc__
