"""The library over slow, far and lossy lines (`slow_line.py`): a workstation that
takes what is sent is alive however slowly it takes it, a connection attempt may
take as long as the caller allows, and a lost workstation is found within the
keep-alive's bound whatever runs meanwhile. Every row runs on a line of its own,
all of them side by side from the module's start, since the long ones last a minute."""

import concurrent.futures
import json
import os
import pathlib
import queue
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

from client import Simulator
from slow_line import FAR_ADDRESS, SlowLine

pytestmark = pytest.mark.timeout(200)

CLIENT = pathlib.Path(__file__).resolve().parent / "line_client.py"
PIECE = 0x60000  # the bytes of one piece of an upload, one message of 512 KB
ROW_TIMEOUT = 150


class Client:
    """line_client.py in the line's near namespace; its JSON lines as they come."""

    def __init__(self, line, *arguments):
        self.errors = tempfile.TemporaryFile("w+")
        self.process = line.run_near(str(CLIENT), *arguments, stdout=subprocess.PIPE, stderr=self.errors,
                                     text=True, env={**os.environ, "PYTHONUNBUFFERED": "1"})
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for text in self.process.stdout:
            self.lines.put(json.loads(text))
        self.lines.put(None)

    def next(self, timeout=ROW_TIMEOUT):
        line = self.lines.get(timeout=timeout)
        if line is None:
            self.process.wait(timeout=10)
            self.errors.seek(0)
            raise AssertionError(f"the client ended early: {self.errors.read()[-2000:]}")
        return line

    def close(self):
        self.process.kill()
        self.process.wait()
        self.errors.close()


def on_a_line(body):
    """Runs body(line, workstation) on a line of its own, the workstation at its far end."""
    def row():
        line = SlowLine()
        try:
            workstation = Simulator(host=FAR_ADDRESS, launcher=["ip", "netns", "exec", line.far])
            try:
                return body(line, workstation)
            finally:
                workstation.close()
        finally:
            line.close()
    return row


def connecting(delay, request_timeout_ms, lost_syns=0, port=None):
    def body(line, workstation):
        line.shape(delay=delay)
        line.lose_next_syns(lost_syns)
        client = Client(line, "connect", FAR_ADDRESS, str(port or workstation.port), str(request_timeout_ms))
        try:
            return client.next()
        finally:
            client.close()
    return on_a_line(body)


def uploading(size, disturb=None, send_buffer=None, **shape):
    """An upload in one call; `disturb(line, workstation)` as it begins. Seconds from the beginning to its end."""
    def body(line, workstation):
        line.shape(**shape)
        if send_buffer:
            line.send_buffer(send_buffer)
        client = Client(line, "upload", FAR_ADDRESS, str(workstation.port), str(size))
        try:
            started = client.next()["started"]
            if disturb:
                disturb(line, workstation)
            ended = client.next()
            return {"error": ended["error"], "seconds": ended["ended"] - started}
        finally:
            client.close()
    return on_a_line(body)


def handler_running(seconds):
    """A log message, then the line cut 0.3 s later, while the handler runs `seconds`: seconds to the loss."""
    def body(line, workstation):
        client = Client(line, "handler", FAR_ADDRESS, str(workstation.port), str(seconds))
        try:
            client.next(30)
            workstation.call("send", text=json.dumps({"type": "EVENT", "event": {
                "type": "MESSAGE_FROM_SERVER",
                "message": {"severity": "WARNING", "message": "hot", "date_time": "2026-05-09 07:35:25"}}}))
            message_at = client.next(30)["message_at"]
            time.sleep(0.3)
            line.cut()
            lost_at = client.next()["lost_at"]
            return {"seconds": None if lost_at is None else lost_at - message_at}
        finally:
            client.close()
    return on_a_line(body)


def pausing(line, workstation):
    workstation.call("pause_reading")


def discarding(line, workstation):
    workstation.call("discard_reading")


def cutting(line, workstation):
    line.cut()


# Name, row, what its outcome must be.
ROWS = [
    ("connect, 800 ms each way, request time-out 5 s", connecting(0.8, 5000),
     lambda r: r["error"] is None and 1.6 < r["seconds"] < 5),
    ("connect, 300 ms each way, first SYN lost, request time-out 5 s", connecting(0.3, 5000, lost_syns=1),
     lambda r: r["error"] is None and 1.6 < r["seconds"] < 5),
    ("connect, 800 ms each way, request time-out 1 s: the 1.5 s bound", connecting(0.8, 1000),
     lambda r: r["error"] == "CONNECTION_FAILED" and 1.4 < r["seconds"] < 2.5),
    ("connect, nothing listening, request time-out 5 s: at once", connecting(0.01, 5000, port=1),
     lambda r: r["error"] == "CONNECTION_FAILED" and r["seconds"] < 1),
    # The kernel takes the whole piece into its send buffer at once: a ping waits behind all of it.
    ("upload, one piece at 64 kbit/s, 200 ms each way: kept",
     uploading(PIECE, send_buffer=4 << 20, delay=0.2, rate=64000),
     lambda r: r["error"] is None and r["seconds"] > 60),
    ("upload, one piece at 80 kbit/s, 200 ms each way: kept",
     uploading(PIECE, send_buffer=4 << 20, delay=0.2, rate=80000),
     lambda r: r["error"] is None),
    ("upload to a workstation that stops reading: lost", uploading(16 * PIECE, disturb=pausing),
     lambda r: r["error"] == "CONNECTION_WAS_CLOSED" and r["seconds"] < 62),
    ("upload to a workstation that drops what it reads: lost", uploading(16 * PIECE, disturb=discarding),
     lambda r: r["error"] == "CONNECTION_WAS_CLOSED" and r["seconds"] < 62),
    ("upload over a line that is cut: lost", uploading(PIECE, disturb=cutting, delay=0.2, rate=256000),
     lambda r: r["error"] == "CONNECTION_WAS_CLOSED" and r["seconds"] < 62),
    ("loss while a handler runs 20 s: within the bound", handler_running(20),
     lambda r: r["seconds"] is not None and r["seconds"] < 62),
    ("loss while no handler runs: within the bound", handler_running(0),
     lambda r: r["seconds"] is not None and r["seconds"] < 62),
]


@pytest.fixture(scope="module")
def outcomes():
    if os.geteuid() != 0:
        pytest.skip("making network namespaces and TUN devices needs root")
    if shutil.which("ip") is None:
        pytest.skip("iproute2's ip is not installed")
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(ROWS))
    futures = {name: pool.submit(row) for name, row, _ in ROWS}
    yield futures
    pool.shutdown(wait=True, cancel_futures=True)


@pytest.mark.parametrize("name, expected", [(name, expected) for name, _, expected in ROWS],
                         ids=[name for name, _, _ in ROWS])
def test_row(outcomes, name, expected):
    outcome = outcomes[name].result(timeout=ROW_TIMEOUT + 30)
    print(outcome)
    assert expected(outcome), outcome
