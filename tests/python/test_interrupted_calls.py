"""Ctrl-C during a call that waits: the call raises KeyboardInterrupt at once, the connection goes on
working and a job on the workstation goes on running; other Python threads run while it waits; calls
on other threads, and a call whose signal handler does not raise, go on to their own end.

Each call runs in a process of its own (interrupted_calls.py), so that one that does not end, or that
takes the process down, fails its row within a bound."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

import _ostrel_link as o
from background_call import ended_with, on_thread
from interrupted_calls import CALLS, HELD
from printed_lines import PrintedLines

pytestmark = pytest.mark.timeout(60)

SCRIPT = pathlib.Path(__file__).resolve().parent / "interrupted_calls.py"
# The interruption is due within 0.1 s of the signal; the bound leaves room for
# a loaded machine, and is far below every time-out the calls would wait for.
INTERRUPTION_BOUND = 0.5
# How long the script may take for a step; the calls would wait 15 s at least.
STEP_BOUND = 10
# Of the 30 ticks of 10 ms that another thread makes in the 0.3 s before the signal, while the
# interpreter lock is let go, enough to tell that it was.
TICKS_WHILE_WAITING = 5


class Script:
    """The script running one row, and the lines it prints."""

    def __init__(self, call_id, arguments, script=SCRIPT.name):
        self.process = subprocess.Popen([sys.executable, str(SCRIPT.parent / script), call_id, json.dumps(arguments)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.lines = PrintedLines(self.process, "script", STEP_BOUND)

    def next(self):
        return self.lines.next()

    def go_on(self):
        self.process.stdin.write("\n")
        self.process.stdin.flush()

    def end(self):
        self.process.stdin.close()
        try:
            code = self.process.wait(STEP_BOUND)
        finally:
            self.process.kill()
        return code, self.process.stderr.read()


def latest_job_status(workstation):
    return workstation.call("jobs")["jobs"][-1]["status"]


@pytest.mark.parametrize("call", CALLS, ids=lambda call: call.id)
def test_ctrl_c_ends_the_call_at_once_and_the_connection_goes_on(workstation, call):
    interrupt_row(workstation, call, busy=False)


def interrupt_row(workstation, call, busy):
    """The row's call interrupted: at an idle workstation, which answers nothing while the call waits,
    or at a busy one (test_interrupted_calls_busy.py)."""
    if busy:
        workstation.call("busy")
    arguments = {"port": str(workstation.port), "busy": busy, **(call.setup(workstation) or {})}
    script = Script(call.id, arguments)
    try:
        assert script.next() == {"ready": True}
        (call.busy_stall if busy and call.busy_stall else call.stall)(workstation, None)
        script.go_on()
        outcome = script.next()
        assert outcome["outcome"] == "KeyboardInterrupt", outcome
        print("DELAY", call.id, round(outcome["delay"], 4))
        assert outcome["delay"] < INTERRUPTION_BOUND
        assert outcome["ticks"] >= TICKS_WHILE_WAITING, outcome
        if call.job_runs:
            assert latest_job_status(workstation) == "RUNNING"
        call.release(workstation, None)
        script.go_on()
        assert script.next() == {"found": call.found, "status": "WorkstationStatus"}
        assert script.end() == (0, "")
    finally:
        script.process.kill()


def started(job):
    deadline = time.monotonic() + 5
    while job.get_last_job_info().get_job_id() == "":
        assert time.monotonic() < deadline
        time.sleep(0.005)


def interrupt_once(ready=lambda: time.sleep(0.3)):
    """Sends SIGINT to this process from another thread once `ready` returns."""
    def interrupt():
        ready()
        signal.raise_signal(signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()


def test_ctrl_c_on_the_main_thread_leaves_the_calls_of_other_threads_waiting(link, workstation):
    link.set_request_timeout(15.0)
    workstation.call("job_plan", steps=HELD, times=2)
    other_job = o.control.ReenumerateHardwareJob()
    other_run = on_thread(lambda: link.do_job(other_job))
    started(other_job)
    workstation.call("script", do="/job/check_parameters", delay=1.0)
    check = on_thread(lambda: link.check_job_parameters(o.control.ReenumerateHardwareJob()))
    job = o.control.ReenumerateHardwareJob()
    # A wait for the job that the main thread runs, from another thread.
    wait = on_thread(lambda: started(job) or link.wait_for_job_to_finish(job))

    interrupt_once(lambda: workstation.call("requests", do="/job/list", count=1))
    with pytest.raises(KeyboardInterrupt):
        link.do_job(job)
    assert check[0].is_alive(), "the parameter check ended with the interruption"
    assert not ended_with(*check)
    assert [job["status"] for job in workstation.call("jobs")["jobs"]] == ["RUNNING", "RUNNING"]
    assert other_run[0].is_alive() and wait[0].is_alive()
    workstation.call("job_release", job_id=other_job.get_last_job_info().get_job_id())
    workstation.call("job_release", job_id=job.get_last_job_info().get_job_id())
    assert not ended_with(*other_run)
    assert not ended_with(*wait)


def test_a_signal_handler_that_does_not_raise_lets_the_call_end_as_it_would(link, workstation):
    link.set_request_timeout(15.0)
    # The job ends about 1 s after its start.
    workstation.call("job_plan", interval=0.5, steps=[{"status": "RUNNING", "status_detail": "NOT_FINISHED"}])
    handled = []
    previous = signal.signal(signal.SIGINT, lambda number, frame: handled.append(time.monotonic()))
    try:
        interrupt_once()
        result = link.do_job(o.control.ReenumerateHardwareJob())
        returned = time.monotonic()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert not result
    # The handler ran while the call waited, not once it had returned.
    assert len(handled) == 1 and handled[0] < returned - 0.3


def test_a_call_made_by_a_signal_handler_after_a_cancellation_is_sent_and_answered(link, workstation):
    link.set_request_timeout(15.0)
    workstation.call("script", do="/settings/get", no_reply=True)
    made = []

    def handler(number, frame):
        # Another thread cancels every call that began before, and returns; then the handler's own call.
        cancel = threading.Thread(target=link.cancel_pending_operations)
        cancel.start()
        cancel.join(5)
        made.append(link.get_settings())

    previous = signal.signal(signal.SIGINT, handler)
    try:
        interrupt_once(lambda: workstation.call("requests", do="/settings/get", count=1))
        waited = link.get_settings()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert isinstance(waited, o.ErrorObject) and waited.get_error_code_enum() is o.ErrorCodeEnum.STOPPED_MANUALLY, waited
    assert len(made) == 1 and isinstance(made[0], o.SettingsSet), made
    assert len(workstation.call("requests", do="/settings/get")["requests"]) == 2


def test_a_job_run_again_and_interrupted_before_its_start_reply_takes_the_id_that_reply_brings(link, workstation):
    """The workstation reads the second start late: the job keeps nothing of its first run, and takes
    its new id once the start reply comes, so that a wait on it waits for that job's end."""
    link.set_request_timeout(15.0)
    job = o.control.ReenumerateHardwareJob()
    workstation.call("job_plan", result_rows=5)
    assert not link.do_job(job)
    first = job.get_last_job_info().get_job_id()
    workstation.call("job_plan", steps=HELD)
    workstation.call("pause_reading")

    interrupt_once()
    with pytest.raises(KeyboardInterrupt):
        link.do_job(job)
    assert job.get_last_job_info().get_job_id() == ""
    no_id = link.get_job_result_data(job)
    assert isinstance(no_id, o.ErrorObject) and no_id.get_error_code_enum() is o.ErrorCodeEnum.ID_NOT_FOUND

    workstation.call("resume_reading")
    started(job)
    second = job.get_last_job_info().get_job_id()
    assert second not in ("", first)
    assert str(job.get_last_job_status()) == "JobStatusEnum.FAILED"
    wait = on_thread(lambda: link.wait_for_job_to_finish(job))
    workstation.call("requests", do="/job/list", count=1)
    assert wait[0].is_alive(), "the wait ended before the job did"
    workstation.call("job_release", job_id=second)
    assert not ended_with(*wait)


# Where Ctrl-C meets an upload: the request left unanswered, and whether the resource was made by then.
INTERRUPTED_UPLOADS = [
    ("at the creation", "/WAVE/create", False),
    ("at an append", "/WAVE/append", True),
]


@pytest.mark.parametrize("kind", [o.OstrelLink, o.OstrelLinkExc], ids=["OstrelLink", "OstrelLinkExc"])
@pytest.mark.parametrize("path, made", [c[1:] for c in INTERRUPTED_UPLOADS], ids=[c[0] for c in INTERRUPTED_UPLOADS])
def test_an_interrupted_upload_carries_its_error_naming_the_resource_it_left(workstation, tmp_path, kind, path, made):
    source = tmp_path / "upload.bin"
    source.write_bytes(b"ten bytes!")
    link = kind("127.0.0.1", str(workstation.port))
    link.connect()
    link.set_request_timeout(15.0)
    workstation.call("script", do=path, no_reply=True)
    interrupt_once(lambda: workstation.call("requests", do=path, count=1))
    with pytest.raises(KeyboardInterrupt) as caught:
        link.create_resource_from_file(o.ResourceTypeEnum.WAVE, source)
    left = link.get_available_resources(o.ResourceTypeEnum.WAVE)
    link.disconnect()

    error = caught.value.error
    assert error.get_error_code_enum() is o.ErrorCodeEnum.STOPPED_MANUALLY
    assert len(left) == made
    if made:
        assert str(error).endswith(f", the resource 'upload.bin' ({left[0].get_id()}) is left on the workstation")


# One block of an upload: the file is read in blocks of 4 MiB, each appended before the next is read.
FILE_BLOCK = 4 * 1024 * 1024


@pytest.mark.parametrize("kind", [o.OstrelLink, o.OstrelLinkExc], ids=["OstrelLink", "OstrelLinkExc"])
def test_an_upload_interrupted_as_it_waits_for_its_file_names_the_resource_it_left(workstation, tmp_path, kind):
    """A FIFO whose writer gave one block and then writes nothing: the resource is made with that block,
    and the upload waits for the next one when Ctrl-C comes."""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    content = bytes(range(256)) * (FILE_BLOCK // 256)
    done = threading.Event()

    def write():
        with open(fifo, "wb") as pipe:
            pipe.write(content)
            pipe.flush()
            done.wait(20)

    threading.Thread(target=write, daemon=True).start()
    link = kind("127.0.0.1", str(workstation.port))
    link.connect()
    link.set_request_timeout(15.0)

    def appended():
        # The block's pieces are all answered, and the upload reads the FIFO again.
        workstation.call("requests", do="/WAVE/append", count=-(-FILE_BLOCK // 393216), timeout=10)
        time.sleep(0.3)

    def interrupt():
        appended()
        # To the process, as Ctrl-C sends it: the main thread's read of the FIFO takes it.
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
    try:
        with pytest.raises(KeyboardInterrupt) as caught:
            link.create_resource_from_file(o.ResourceTypeEnum.WAVE, fifo)
    finally:
        done.set()
    left = link.get_available_resources(o.ResourceTypeEnum.WAVE)
    link.disconnect()

    error = caught.value.error
    assert error.get_error_code_enum() is o.ErrorCodeEnum.STOPPED_MANUALLY
    assert len(left) == 1
    assert str(error).endswith(f", the resource 'pipe' ({left[0].get_id()}) is left on the workstation"), str(error)
    assert workstation.call("resource_contents", type="WAVE", resource_id=left[0].get_id())["length"] == FILE_BLOCK
