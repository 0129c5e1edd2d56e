"""A signal handler that does not raise lets a call go on: an upload from a FIFO whose writer opens it late and writes
slowly, while signals come every few milliseconds, sends the whole content, as it does without them."""
import hashlib
import os
import signal
import subprocess
import threading
import time
from dataclasses import dataclass
from typing import Callable

import pytest

import _ostrel_link as o

pytestmark = pytest.mark.timeout(30)

WAVE = o.ResourceTypeEnum.WAVE
CONTENT = bytes(range(256)) * 800
PIECE = 8192
# The writer opens the FIFO this late, and pauses this long between pieces.
OPENS_AFTER = 0.3
PAUSE = 0.01


@dataclass
class Storm:
    name: str
    # Starts the storm; returns what stops it.
    start: Callable


def alarms_every_2_ms():
    handled = []
    previous = signal.signal(signal.SIGALRM, lambda number, frame: handled.append(number))
    signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)

    def stop():
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        return len(handled)
    return stop


def children_ending_every_20_ms():
    handled = []
    previous = signal.signal(signal.SIGCHLD, lambda number, frame: handled.append(number))
    running = threading.Event()
    running.set()

    def start_children():
        while running.is_set():
            subprocess.run(["true"], check=True)
            time.sleep(0.02)

    starter = threading.Thread(target=start_children)
    starter.start()

    def stop():
        running.clear()
        starter.join(5)
        signal.signal(signal.SIGCHLD, previous)
        return len(handled)
    return stop


STORMS = [Storm("alarms_every_2_ms", alarms_every_2_ms), Storm("children_ending_every_20_ms", children_ending_every_20_ms)]


def write_late_and_slowly(fifo):
    time.sleep(OPENS_AFTER)
    with open(fifo, "wb", buffering=0) as writer:
        for start in range(0, len(CONTENT), PIECE):
            writer.write(CONTENT[start:start + PIECE])
            time.sleep(PAUSE)


def let_the_writer_end(fifo, writer):
    """Reads what an upload that ended early left, so that the writer ends."""
    if not writer.is_alive():
        return
    with open(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK), "rb", buffering=0) as reader:
        while writer.is_alive():
            reader.read(PIECE)
            writer.join(PAUSE)


@pytest.mark.parametrize("storm", STORMS, ids=lambda storm: storm.name)
def test_an_upload_from_a_slow_fifo_sends_the_whole_content_through_a_signal_storm(link, workstation, tmp_path, storm):
    link.set_request_timeout(15.0)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    writer = threading.Thread(target=write_late_and_slowly, args=(fifo,), daemon=True)
    writer.start()
    stop = storm.start()
    try:
        resource = link.create_resource_from_file(WAVE, fifo)
    finally:
        handled = stop()
        let_the_writer_end(fifo, writer)
    assert isinstance(resource, o.Resource) and resource.is_valid(), resource
    assert handled > 0, handled
    contents = workstation.call("resource_contents", type="WAVE", resource_id=resource.get_id())
    assert (contents["length"], contents["sha256"]) == (len(CONTENT), hashlib.sha256(CONTENT).hexdigest())
