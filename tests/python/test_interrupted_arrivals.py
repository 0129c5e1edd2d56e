"""A signal whose handler raises, coming just as the workstation's answer does (the test workstation
sends SIGINT to this process, then answers, as a relay that signals and then forwards): the call raises
and acts on nothing that came after the signal, and nothing of it leaves afterwards."""
import json
import os
import signal

import pytest

import ostrel_link as o
from ostrel_link import meas

pytestmark = pytest.mark.timeout(60)

HOST = "127.0.0.1"
# Each case is tried this often: the signal and the answer meet at another moment of the wait each time.
TRIES = 5
# How long the main thread has to get into its call before the signal comes.
SIGNAL_AFTER = 0.3
SERVER_MESSAGE = json.dumps({"type": "EVENT", "event": {"type": "MESSAGE_FROM_SERVER", "message": {
    "severity": "MESSAGE", "message": "slow", "date_time": "2026-05-09 07:35:25"}}})


class Interrupted(Exception):
    """What the test's SIGINT handler raises: one that came astray fails its test, not the test run."""


@pytest.fixture
def raising_handler():
    def handler(number, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGINT, handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_a_connect_interrupted_as_the_upgrade_is_answered_leaves_the_object_unconnected(workstation,
                                                                                       raising_handler):
    workstation.call("configure", interrupt_before_upgrade=os.getpid())
    link = o.OstrelLink(HOST, str(workstation.port))
    for attempt in range(TRIES):
        with pytest.raises(Interrupted):
            link.connect()
        assert not link.is_connected()
        assert link.get_connection_status() is o.OstrelLinkConnectionStatusEnum.DISCONNECTED
        # The session that the upgrade opened anyway has ended for the workstation too.
        workstation.call("closed", connection=attempt)

    workstation.call("configure", interrupt_before_upgrade=None)
    assert not link.connect()
    assert isinstance(link.get_workstation_status(), o.WorkstationStatus)
    link.disconnect()


def test_a_job_run_interrupted_as_its_job_done_comes_holds_the_end_that_came_first(link, workstation,
                                                                                  raising_handler):
    """The workstation's end, when it came before the run was given up, else the interruption's; either
    with the run's own id, so that a wait and a result fetch find the run's job."""
    ends = {("JobStatusEnum.FINISHED", "JobStatusDetailEnum.RUN_TO_COMPLETION"),
            ("JobStatusEnum.FAILED", "JobStatusDetailEnum.STOPPED_BY_USER")}
    for attempt in range(TRIES):
        workstation.call("job_plan", result_rows=5, interrupt_before_done=os.getpid())
        job = meas.OcvJob(1.0, 2.0)
        with pytest.raises(Interrupted):
            link.do_job(job)
        info = job.get_last_job_info()
        assert (str(info.get_status()), str(info.get_status_detail())) in ends
        assert info.get_job_id() == workstation.call("jobs")["jobs"][-1]["job_id"]
        assert not link.wait_for_job_to_finish(job)
        result = link.get_job_result_data(job)
        assert not isinstance(result, o.ErrorObject), result
