"""Job results fetched on one connection, whose whole-result downloads run one after another: a download that ended
early (cancelled, timed out, failed) leaves its bytes to no other, and cancelling ends the downloads still waiting
for their turn."""
import time

import pytest

import _ostrel_link as o
from background_call import ended_with, on_thread

pytestmark = pytest.mark.timeout(60)

E = o.ErrorCodeEnum
DOWNLOAD = "/JOB_RESULT/download"


def answer(call):
    """What a call gives: its result, or the error of the OstrelLinkException it raised."""
    try:
        return call()
    except o.OstrelLinkException as exception:
        return exception.error


def finished_job(link, workstation, rows):
    """A job that finished with a result of that many rows."""
    workstation.call("job_plan", result_rows=rows)
    job = o.control.ReenumerateHardwareJob()
    assert not link.do_job(job)
    return job


def downloads_asked_for(workstation, count):
    return workstation.call("requests", do=DOWNLOAD, count=count)["requests"]


def cancelled(link, workstation, job):
    workstation.call("resource_options", next_download_delays=[1.0])
    download = on_thread(lambda: link.get_job_result_data(job))
    downloads_asked_for(workstation, 1)
    link.cancel_pending_operations()
    return ended_with(*download)


def timed_out(link, workstation, job):
    # Three request time-outs for the reply: 1.8 s; the bytes come 0.6 s after that.
    link.set_request_timeout(0.6)
    workstation.call("resource_options", next_download_delays=[2.4])
    return link.get_job_result_data(job)


def failed(link, workstation, job):
    error = {"number": 0x4010, "code": "ID_NOT_FOUND", "message": "could not find {0} with {1} '{2}'",
             "message_parameters": ["resource", "resource_id", "gone"]}
    workstation.call("script", do=DOWNLOAD, reply={"status": "FAILED", "error": error})
    return link.get_job_result_data(job)


@pytest.mark.parametrize("end, ended", [(cancelled, E.STOPPED_MANUALLY), (timed_out, E.OPERATION_TIMED_OUT),
                                        (failed, E.ID_NOT_FOUND)], ids=["cancelled", "timed out", "failed reply"])
def test_the_download_after_one_that_ended_early_gets_its_own_rows(link, workstation, end, ended):
    first = finished_job(link, workstation, 8)
    second = finished_job(link, workstation, 5)

    result = end(link, workstation, first)
    assert isinstance(result, o.ErrorObject) and result.get_error_code_enum() == ended, result
    dataset = link.get_job_result_data(second)
    assert isinstance(dataset, o.DcDataset), dataset
    assert dataset.get_row_count() == 5
    assert dataset.get_job_info().get_job_id() == second.get_last_job_info().get_job_id()
    # Each download was asked for once.
    assert len(downloads_asked_for(workstation, 2)) == 2


@pytest.mark.parametrize("kind", [o.OstrelLink, o.OstrelLinkExc], ids=lambda kind: kind.__name__)
def test_cancelling_ends_the_downloads_waiting_for_their_turn_at_once(workstation, kind):
    link = kind("127.0.0.1", str(workstation.port))
    assert not answer(link.connect)
    jobs = [finished_job(link, workstation, rows) for rows in (8, 5, 3)]
    workstation.call("resource_options", download_delay=3.0)
    downloads = [on_thread(lambda job=job: answer(lambda: link.get_job_result_data(job))) for job in jobs]
    downloads_asked_for(workstation, 1)
    workstation.call("requests", do="/JOB_RESULT/list", count=3)
    # The other two get their lists and wait for their turn.
    time.sleep(0.2)

    cancelled_at = time.monotonic()
    link.cancel_pending_operations()
    ends = []
    for thread, outcome in downloads:
        result = ended_with(thread, outcome)
        ends.append(time.monotonic() - cancelled_at)
        assert isinstance(result, o.ErrorObject) and result.get_error_code_enum() == E.STOPPED_MANUALLY, result
    assert max(ends) < 0.5, ends
    assert len(downloads_asked_for(workstation, 1)) == 1
    link.disconnect()


def test_the_docstrings_say_that_downloads_run_one_after_another():
    for text in (o.OstrelLink.__doc__, o.OstrelLink.get_job_result_data.__doc__,
                 o.OstrelLinkExc.get_job_result_data.__doc__):
        assert "one after another" in text, text
