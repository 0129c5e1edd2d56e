"""Job results fetched on one connection, whose whole-result downloads run one after another: a download that ended
early (cancelled, timed out, failed) leaves its bytes to no other, the downloads after it get their own within its
bound also when its bytes or its failure never come, and cancelling ends the downloads still waiting for their
turn."""
import datetime
import time

import pytest

import _ostrel_link as o
from background_call import ended_with, on_thread

pytestmark = pytest.mark.timeout(60)

E = o.ErrorCodeEnum
DOWNLOAD = "/JOB_RESULT/download"
GONE = {"number": 0x4010, "code": "ID_NOT_FOUND", "message": "could not find {0} with {1} '{2}'",
        "message_parameters": ["resource", "resource_id", "gone"]}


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


def failed(link, workstation, job):
    workstation.call("script", do=DOWNLOAD, reply={"status": "FAILED", "error": GONE})
    return link.get_job_result_data(job)


@pytest.mark.parametrize("end, ended", [(cancelled, E.STOPPED_MANUALLY), (failed, E.ID_NOT_FOUND)],
                         ids=["cancelled", "failed reply"])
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


@pytest.mark.parametrize("order", ["after", "before"], ids=["reply first", "data first"])
def test_a_download_answered_four_request_timeouts_late_is_whole(link, workstation, order):
    """The download's timeout counts the workstation's silence (120 s), not the request timeout: a reply and data
    that come 2.4 s after the request, four request timeouts of 0.6 s, make the whole result, and the download after
    it gets its own."""
    first = finished_job(link, workstation, 8)
    second = finished_job(link, workstation, 5)
    link.set_request_timeout(0.6)
    workstation.call("resource_options", download_order=order, next_download_delays=[2.4])

    started = time.monotonic()
    dataset = link.get_job_result_data(first)
    assert isinstance(dataset, o.DcDataset), dataset
    assert dataset.get_row_count() == 8
    assert time.monotonic() - started > 2.4
    assert rows_within(link, second, 5.0) == 5


def eis_job():
    return o.meas.EisGenerateJob(bias=0.0, min_frequency=1.0, max_frequency=1e5, start_frequency=1e3,
                                 points_per_decade_upper=5, points_per_decade_lower=5, pre_duration=0.0,
                                 pre_waves=1, meas_duration=0.0, meas_waves=2, amplitude=0.01)


def finished_eis_job(link, workstation, rows):
    workstation.call("job_plan", result_rows=rows)
    job = eis_job()
    assert not link.do_job(job)
    return job


# No request time-out, the default one and a long one: with each, a download that ended before its data came keeps
# its turn until that data comes.
REQUEST_TIMEOUTS = [("none", 0), ("default", None), ("long", datetime.timedelta(days=20))]


@pytest.mark.parametrize("finished", [finished_job, finished_eis_job], ids=["dc", "impedance"])
@pytest.mark.parametrize("kind", [o.OstrelLink, o.OstrelLinkExc], ids=lambda kind: kind.__name__)
@pytest.mark.parametrize("timeout", [r[1] for r in REQUEST_TIMEOUTS], ids=[r[0] for r in REQUEST_TIMEOUTS])
def test_at_any_request_timeout_the_download_after_a_cancelled_one_gets_its_own_rows(workstation, kind, timeout,
                                                                                   finished):
    link = kind("127.0.0.1", str(workstation.port))
    assert not answer(link.connect)
    first, second = (finished(link, workstation, rows) for rows in (8, 5))
    if timeout is not None:
        link.set_request_timeout(timeout)

    workstation.call("resource_options", next_download_delays=[0.3])
    download = on_thread(lambda: answer(lambda: link.get_job_result_data(first)))
    downloads_asked_for(workstation, 1)
    time.sleep(0.1)
    link.cancel_pending_operations()
    result = ended_with(*download)
    assert isinstance(result, o.ErrorObject) and result.get_error_code_enum() == E.STOPPED_MANUALLY, result

    dataset = answer(lambda: link.get_job_result_data(second))
    assert not isinstance(dataset, o.ErrorObject), dataset
    assert dataset.get_row_count() == 5
    assert dataset.get_job_info().get_job_id() == second.get_last_job_info().get_job_id()
    link.disconnect()


# The request time-out of the tests below, and the bound it gives: three request time-outs, for which a download
# that ended early keeps the turn while its bytes or its failure may still come.
REQUEST_TIMEOUT = 0.5
BOUND = 3 * REQUEST_TIMEOUT


def cancelled_after(seconds, **script):
    """A download whose request the workstation answers as `script` says (by default a success without the bytes
    that should follow it), cancelled `seconds` after its request came."""
    def end(link, workstation, job):
        workstation.call("script", do=DOWNLOAD, **script)
        download = on_thread(lambda: link.get_job_result_data(job))
        downloads_asked_for(workstation, 1)
        time.sleep(seconds)
        link.cancel_pending_operations()
        return ended_with(*download)
    return end


def failed_late(link, workstation, job):
    # Its failure comes later than twice its bound: the download's silence, not the request time-out, bounds it.
    workstation.call("script", do=DOWNLOAD, reply={"status": "FAILED", "error": GONE}, delay=2 * BOUND + 1.0)
    return link.get_job_result_data(job)


def rows_within(link, job, bound):
    """The job's result, which must come within `bound` seconds."""
    thread, outcome = on_thread(lambda: link.get_job_result_data(job))
    thread.join(bound)
    assert not thread.is_alive(), f"the download did not end within {bound} s"
    dataset = outcome[0]
    assert isinstance(dataset, o.DcDataset), dataset
    assert dataset.get_job_info().get_job_id() == job.get_last_job_info().get_job_id()
    return dataset.get_row_count()


@pytest.mark.parametrize("end, ended, settled", [
    (cancelled_after(0.2, no_reply=True), E.STOPPED_MANUALLY, 0),
    (failed_late, E.ID_NOT_FOUND, 0),
    # Its bound passes before the next request leaves; its failure comes once the next one has its bytes.
    (cancelled_after(0.2, reply={"status": "FAILED", "error": GONE}, delay=2 * BOUND + 1.0), E.STOPPED_MANUALLY,
     2 * BOUND + 1.3),
    (cancelled_after(0.1, reply={"status": "FAILED", "error": GONE}, delay=0.5), E.STOPPED_MANUALLY, 0),
    (cancelled_after(0.2), E.STOPPED_MANUALLY, 0),
], ids=["never answered then cancelled", "failed late", "cancelled then failed after the next bytes",
        "cancelled then failed", "bytes never come then cancelled"])
def test_the_downloads_after_one_whose_bytes_never_come_get_their_own_rows_within_its_bound(link, workstation, end,
                                                                                            ended, settled):
    """`settled`: the seconds after the first download's start by which all of it that comes has come."""
    first, second, third = (finished_job(link, workstation, rows) for rows in (8, 5, 3))
    link.set_request_timeout(REQUEST_TIMEOUT)

    started = time.monotonic()
    result = end(link, workstation, first)
    assert isinstance(result, o.ErrorObject) and result.get_error_code_enum() == ended, result
    assert rows_within(link, second, BOUND + 2.0) == 5
    time.sleep(max(0.0, started + settled - time.monotonic()))
    assert rows_within(link, third, BOUND + 2.0) == 3
    assert len(downloads_asked_for(workstation, 3)) == 3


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


# A second reply to a download's request, after its SUCCESS and before its bytes, which then never come.
SECOND_REPLIES = [
    ("failed", {"status": "FAILED", "error": GONE}),
    ("pending", {"status": "PENDING"}),
    ("without a status", {}),
]


@pytest.mark.parametrize("second", [r[1] for r in SECOND_REPLIES], ids=[r[0] for r in SECOND_REPLIES])
def test_a_second_reply_leaves_the_download_to_be_cancelled_and_the_connection_to_be_closed(workstation, second):
    link = o.OstrelLink("127.0.0.1", str(workstation.port))
    assert not link.connect()
    first, next_one = (finished_job(link, workstation, rows) for rows in (8, 5))
    link.set_request_timeout(REQUEST_TIMEOUT)
    workstation.call("script", do=DOWNLOAD,
                     after=[{"json": {"type": "REPLY", "request_id": "$REQUEST_ID", **second}}])
    download = on_thread(lambda: link.get_job_result_data(first))
    downloads_asked_for(workstation, 1)
    time.sleep(0.2)

    link.cancel_pending_operations()
    result = ended_with(*download)
    assert isinstance(result, o.ErrorObject) and result.get_error_code_enum() == E.STOPPED_MANUALLY, result
    # The bound of the download that ended before its bytes passes; the next one gets its own.
    assert rows_within(link, next_one, BOUND + 2.0) == 5
    closing = on_thread(link.disconnect)
    ended_with(*closing)


H = o.OstrelLinkEventHandler
RESULT_DOCS = (o.OstrelLink.get_job_result_data.__doc__, o.OstrelLinkExc.get_job_result_data.__doc__)
LIVE_DATA_DOCS = (H.make_live_data_rows_event_handler.__doc__, H.make_live_data_row_eis_event_handler.__doc__,
                  H.make_live_data_wave_event_handler.__doc__)
LIVE_DATA_HEADER_DOCS = (H.make_live_data_header_event_handler.__doc__,
                         H.make_live_data_header_eis_event_handler.__doc__)


@pytest.mark.parametrize("texts, sayings", [
    ((o.OstrelLink.__doc__, *RESULT_DOCS), ["one after another"]),
    (RESULT_DOCS, ["waits for the download before it, up to that download's timeout of 120 s",
                   "That timeout counts the device's silence, whatever the request timeout",
                   "holds up the next one until that data or its failure comes, at most three request timeouts",
                   "no longer than its own timeout of silence allows"]),
    (LIVE_DATA_DOCS, ["carry no job id", "of every measurement running on the connection",
                      "Run one measurement at a time"]),
    (LIVE_DATA_HEADER_DOCS, ["carry no job id", "of every measurement running on the connection"]),
], ids=["downloads run one after another", "a download waits for the one before and one that ended early",
        "live data rows carry no job id", "live data headers say that the rows carry none"])
def test_the_docstrings_say_what_comes_without_an_id(texts, sayings):
    for text in texts:
        flowing = " ".join(text.split())
        for saying in sayings:
            assert saying in flowing, text
