import json
import sys
import threading

import pytest

import _ostrel_link as o
import _ostrel_link_testing as testing
from callback_recorder import Recorder

Handler = o.OstrelLinkEventHandler
JOB_INFO = {"job_id": "job-0001", "status": "RUNNING", "status_detail": "NOT_FINISHED"}
LOG_MESSAGE = {"severity": "WARNING", "message": "hot", "job_id": "job-0001", "date_time": "2026-05-09 07:35:25"}

FACTORIES = [
    (Handler.make_live_data_header_event_handler, o.EventTypeEnum.LIVE_DATA_HEADER),
    (Handler.make_live_data_header_eis_event_handler, o.EventTypeEnum.LIVE_DATA_HEADER_EIS),
    (Handler.make_live_data_rows_event_handler, o.EventTypeEnum.LIVE_DATA_ROWS),
    (Handler.make_live_data_row_eis_event_handler, o.EventTypeEnum.LIVE_DATA_ROW_EIS),
    (Handler.make_live_data_wave_event_handler, o.EventTypeEnum.LIVE_DATA_WAVES),
    (Handler.make_live_data_finished_event_handler, o.EventTypeEnum.LIVE_DATA_FINISHED),
    (Handler.make_job_done_event_handler, o.EventTypeEnum.JOB_DONE),
    (Handler.make_job_status_update_event_handler, o.EventTypeEnum.JOB_STATUS_UPDATE),
    (Handler.make_job_log_message_event_handler, o.EventTypeEnum.MESSAGE_FROM_JOB),
    (Handler.make_log_message_event_handler, o.EventTypeEnum.MESSAGE_FROM_SERVER),
]


def event(type_name, **members):
    return json.dumps({"type": "EVENT", "event": {"type": type_name, **members}})


def job_done(job_info):
    return json.dumps({"type": "JOB_DONE", "request_id": "request-1", "job_info": job_info})


def plain(value):
    if isinstance(value, o.JobInfo):
        return ("JobInfo", value.get_job_id(), value.get_status())
    return value


@pytest.mark.parametrize("factory, event_type", FACTORIES, ids=[f.__name__ for f, _ in FACTORIES])
def test_factory_gives_its_event_type(factory, event_type):
    assert factory(callback=print).get_type() is event_type
    with pytest.raises(TypeError, match="incompatible function arguments"):
        factory(None)


def test_handlers_come_only_from_factories():
    with pytest.raises(TypeError, match="^_ostrel_link.OstrelLinkEventHandler: No constructor defined!$"):
        Handler()


RUNNING = ("JobInfo", "job-0001", o.JobStatusEnum.RUNNING)

# Factory, messages delivered in order, arguments of every call the callable gets.
DELIVERIES = [
    (
        "status update",
        Handler.make_job_status_update_event_handler,
        [event("JOB_STATUS_UPDATE", new_status="FINISHED", job_info=JOB_INFO)],
        [(o.JobStatusEnum.FINISHED, RUNNING)],
    ),
    (
        "unknown status text",
        Handler.make_job_status_update_event_handler,
        [event("JOB_STATUS_UPDATE", new_status="DONE", job_info=JOB_INFO)],
        [(o.JobStatusEnum.UNKNOWN, RUNNING)],
    ),
    (
        "status update without job info",
        Handler.make_job_status_update_event_handler,
        [event("JOB_STATUS_UPDATE", new_status="FINISHED")],
        [],
    ),
    (
        "job log message",
        Handler.make_job_log_message_event_handler,
        [event("MESSAGE_FROM_JOB", message=LOG_MESSAGE)],
        [("job-0001", o.LogSeverityEnum.WARNING, "2026-05-09 07:35:25", "hot")],
    ),
    (
        "device log message of unknown severity",
        Handler.make_log_message_event_handler,
        [event("MESSAGE_FROM_SERVER", message={**LOG_MESSAGE, "severity": "LOUD"})],
        [(o.LogSeverityEnum.DEBUG, "2026-05-09 07:35:25", "hot")],
    ),
    (
        "job done, not other events",
        Handler.make_job_done_event_handler,
        [event("JOB_STATUS_UPDATE", new_status="FINISHED", job_info=JOB_INFO), job_done(JOB_INFO)],
        [(RUNNING,)],
    ),
    (
        "live data finished",
        Handler.make_live_data_finished_event_handler,
        [event("LIVE_DATA_FINISHED", job_info=JOB_INFO)],
        [(RUNNING,)],
    ),
    (
        "rows, not an empty list of them",
        Handler.make_live_data_rows_event_handler,
        [event("LIVE_DATA_ROWS", data=[]), event("LIVE_DATA_ROWS", data=[[1, 2, 3], [4, 5.5, 6]])],
        [([[1.0, 2.0, 3.0], [4.0, 5.5, 6.0]],)],
    ),
    (
        "rows of every shape, each call its own lists",
        Handler.make_live_data_rows_event_handler,
        [event("LIVE_DATA_ROWS", data=[[], [0.1, 1e-300, -2.5], [7]]), event("LIVE_DATA_ROWS", data=[[-0.0, 1e300]])],
        [([[], [0.1, 1e-300, -2.5], [7.0]],), ([[-0.0, 1e300]],)],
    ),
]


@pytest.mark.timeout(10)
@pytest.mark.parametrize("factory, messages, expected", [c[1:] for c in DELIVERIES], ids=[c[0] for c in DELIVERIES])
def test_callable_gets_event_on_library_thread(factory, messages, expected):
    recorder = Recorder()
    testing.dispatch_from_library_thread([factory(recorder)], messages)
    assert all(thread != threading.get_ident() for thread, _ in recorder.calls)
    # repr tells floats from ints and enum members from their values.
    assert repr([tuple(map(plain, arguments)) for _, arguments in recorder.calls]) == repr(expected)


def exits(*arguments):
    sys.exit(3)


# A callable that raises, and the last line of the traceback Python prints for it.
RAISING = [
    ("an error", Recorder(fail=True), ValueError, "ValueError: raised by the callable"),
    ("sys.exit()", exits, SystemExit, "SystemExit: 3"),
]


@pytest.mark.timeout(10)
@pytest.mark.parametrize("raising, raised, line", [c[1:] for c in RAISING], ids=[c[0] for c in RAISING])
def test_raising_callable_is_reported_and_stops_neither_later_events_nor_other_handlers(
        monkeypatch, capfd, raising, raised, line):
    reported = []

    def report(unraisable):
        reported.append((unraisable.exc_type, unraisable.object))
        sys.__unraisablehook__(unraisable)

    monkeypatch.setattr(sys, "unraisablehook", report)
    recorder = Recorder()
    handlers = [Handler.make_job_done_event_handler(raising), Handler.make_job_done_event_handler(recorder)]
    testing.dispatch_from_library_thread(handlers, [job_done(JOB_INFO), job_done({**JOB_INFO, "job_id": "job-0002"})])
    # Each call gets a job information of its own; the one kept from the first call keeps its values.
    assert [arguments[0].get_job_id() for _, arguments in recorder.calls] == ["job-0001", "job-0002"]
    # Reported as Python reports an exception it cannot raise, naming the callable; printed by default.
    assert reported == [(raised, raising)] * 2
    printed = capfd.readouterr().err
    assert (printed.count("Traceback (most recent call last)"), printed.count(line)) == (2, 2), printed


@pytest.mark.timeout(10)
def test_library_thread_keeps_its_python_thread_state_from_call_to_call():
    # Thread-local data lives in the thread state: what one call leaves, the next call finds.
    local = threading.local()
    seen = []

    def count_calls(rows):
        seen.append(getattr(local, "calls", 0))
        local.calls = len(seen)

    rows = event("LIVE_DATA_ROWS", data=[[1.0]])
    testing.dispatch_from_library_thread([Handler.make_live_data_rows_event_handler(count_calls)], [rows] * 3)
    assert seen == [0, 1, 2]
