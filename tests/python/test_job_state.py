import gc
import json
import weakref

import pytest

import _ostrel_link as o
import _ostrel_link_testing as testing

pytestmark = pytest.mark.timeout(10)


@pytest.mark.parametrize("name", ["JobInfo", "SwitchOnInfo", "AbstractMeasurementJob"])
def test_no_constructor(name):
    with pytest.raises(TypeError, match=f"^_ostrel_link.{name}: No constructor defined!$"):
        getattr(o, name)()


JOB_OPTIONS = [
    ("defaults", (), {}, (False, False)),
    ("positional bypass", (True,), {}, (True, False)),
    ("keyword discard", (), {"discard_result_data": True}, (False, True)),
    ("numbers by truth value", (1, 0), {}, (True, False)),
    ("None is false", (None, 2.5), {}, (False, True)),
]


@pytest.mark.parametrize("args, kwargs, flags", [c[1:] for c in JOB_OPTIONS], ids=[c[0] for c in JOB_OPTIONS])
def test_job_options(args, kwargs, flags):
    options = o.JobOptions(*args, **kwargs)
    assert (options.bypass_queue, options.discard_result_data) == flags
    options.bypass_queue = not flags[0]
    assert (options.bypass_queue, options.discard_result_data) == (not flags[0], flags[1])


@pytest.mark.parametrize("value", ["yes", []], ids=repr)
def test_job_options_refuse_values_without_truth_value(value):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        o.JobOptions(value)
    with pytest.raises(TypeError):
        o.JobOptions().discard_result_data = value


def never_run_job_info():
    return o.control.ReenumerateHardwareJob().get_last_job_info()


DEFAULT_JOB_INFO = [
    ("get_job_id", ""),
    ("get_status", o.JobStatusEnum.UNKNOWN),
    ("get_status_string", "UNKNOWN"),
    ("get_status_detail", o.JobStatusDetailEnum.FAILED_TO_CREATE),
    ("get_status_detail_string", "FAILED_TO_CREATE"),
    ("get_error_message", "no error occoured"),
    ("get_creation_date", ""),
    ("get_start_date", ""),
    ("get_end_date", ""),
    ("get_user_metadata", {}),
]


@pytest.mark.parametrize("method, value", DEFAULT_JOB_INFO, ids=[m for m, _ in DEFAULT_JOB_INFO])
def test_default_job_info(method, value):
    assert getattr(never_run_job_info(), method)() == value


def test_default_job_info_holds_success_and_no_options():
    info = never_run_job_info()
    assert info.get_error().get_error_code_enum() is o.ErrorCodeEnum.NONE
    assert str(info.get_error()) == "no error occoured"
    options = info.get_job_options()
    assert (options.bypass_queue, options.discard_result_data) == (False, False)


def received_job_info(**members):
    received = []
    handler = o.OstrelLinkEventHandler.make_job_done_event_handler(received.append)
    message = {"type": "JOB_DONE", "request_id": "request-1", "job_info": {"job_id": "job-0007", **members}}
    testing.dispatch_from_library_thread([handler], [json.dumps(message)])
    return received[0]


def test_received_job_info():
    info = received_job_info(
        status="FAILED",
        status_detail="SAFETY_LIMIT_OCCURRED",
        created="2026-05-09T07:35:25.120Z",
        ended="2026-05-09T07:36:00Z",
        job_meta={"b": "2", "a": "1", "B": "0"},
        error={
            "code": "PARAMETER_VALUE_TOO_HIGH",
            "number": 0x4004,
            "message": "{0} above {1}",
            "message_parameters": ["bias", 2.5],
        },
        options={"bypass_queue": True},
    )
    assert (info.get_job_id(), info.get_status_string(), info.get_status_detail_string()) == (
        "job-0007",
        "FAILED",
        "SAFETY_LIMIT_OCCURRED",
    )
    assert (info.get_creation_date(), info.get_start_date(), info.get_end_date()) == (
        "2026-05-09T07:35:25.120Z",
        "",
        "2026-05-09T07:36:00Z",
    )
    # Keys in byte order: upper-case letters first.
    assert list(info.get_user_metadata().items()) == [("B", "0"), ("a", "1"), ("b", "2")]
    assert info.get_error().get_error_code_enum() is o.ErrorCodeEnum.PARAMETER_VALUE_TOO_HIGH
    assert info.get_error_message() == str(info.get_error()) == "bias above 2.5"
    options = info.get_job_options()
    assert (options.bypass_queue, options.discard_result_data) == (True, False)


def test_status_without_name_reads_as_empty_text():
    info = testing.job_info_with_values(17, -1)
    assert (info.get_status_string(), info.get_status_detail_string()) == ("", "")
    with pytest.raises(ValueError):
        info.get_status()


def test_error_and_options_refer_into_their_job_info():
    info = received_job_info()
    info.get_job_options().discard_result_data = True
    assert info.get_job_options().discard_result_data
    error = info.get_error()
    released = weakref.ref(info)
    del info
    gc.collect()
    assert released() is not None
    assert str(error) == "no error occoured"
    del error
    gc.collect()
    assert released() is None


NEVER_RUN_JOB = [
    ("was_successful", False),
    ("get_last_job_status", o.JobStatusEnum.UNKNOWN),
    ("get_last_job_error_message", "no error occoured"),
]


@pytest.mark.parametrize("method, value", NEVER_RUN_JOB, ids=[m for m, _ in NEVER_RUN_JOB])
def test_never_run_job(method, value):
    job = o.control.ReenumerateHardwareJob()
    assert isinstance(job, o.AbstractMeasurementJob)
    assert getattr(job, method)() == value


def test_last_job_info_refers_into_the_job():
    job = o.control.ReenumerateHardwareJob()
    info = job.get_last_job_info()
    released = weakref.ref(job)
    del job
    gc.collect()
    assert released() is not None
    assert info.get_status_detail() is o.JobStatusDetailEnum.FAILED_TO_CREATE
    del info
    gc.collect()
    assert released() is None


def test_job_options_of_a_job():
    job = o.control.ReenumerateHardwareJob()
    options = o.JobOptions(bypass_queue=True)
    job.set_job_options(options)
    options.bypass_queue = False
    assert job.get_job_options().bypass_queue
    job.get_job_options().discard_result_data = True
    assert job.get_job_options().discard_result_data
    with pytest.raises(TypeError, match="incompatible function arguments"):
        job.set_job_options(None)


# The view of the last job information is read by other threads while do_job
# replaces the information (on its own thread and the transport thread): each
# read sees the old or the new information whole, and nothing crashes.
@pytest.mark.timeout(60)
def test_last_job_info_view_reads_whole_while_the_job_runs_again(link):
    import threading
    import time

    meta = {f"key {i}": f"value {i} " * 8 for i in range(40)}
    job = o.meas.OcvJob(1.0, 2.0, meta_data=meta)
    info = job.get_last_job_info()
    running = True
    reads = []
    torn = []

    def read():
        try:
            while running:
                metadata, job_id = info.get_user_metadata(), info.get_job_id()
                reads.append(1)
                if metadata not in ({}, meta) or job_id[:4] not in ("", "job-"):
                    torn.append((metadata, job_id))
        except Exception as failure:  # a torn text may not even decode
            torn.append(failure)

    readers = [threading.Thread(target=read) for _ in range(2)]
    for reader in readers:
        reader.start()
    try:
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            assert not link.do_job(job)
    finally:
        running = False
        for reader in readers:
            reader.join()
    assert reads and torn == []
