"""The library over slow, far and lossy lines (`slow_line.py`): a workstation that
takes what is sent is alive however slowly it takes it, a connection attempt may
take as long as the caller allows, a lost workstation is found within the
keep-alive's bound whatever runs meanwhile, and a call moves its bytes as a plain
program's TCP connection moves them over the same line, its yardstick, at the
library's defaults or the time-out a careful user chooses. Every row, and every
yardstick, runs on a line of its own, all of them side by side from the module's
start, since the long ones last two minutes; only the rows selected (-k) run, so
that several ctest entries can share the file's rows."""

import concurrent.futures
import errno
import json
import os
import pathlib
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import _ostrel_link_testing as testing
from client import Simulator
from slow_line import FAR_ADDRESS, SlowLine, carrier_note
from start_gate import processors, starting

pytestmark = pytest.mark.timeout(280)

CLIENT = pathlib.Path(__file__).resolve().parent / "line_client.py"
# Preloaded into a client whose TCP_INFO is told as a kernel of another age tells it.
TCP_INFO_SIZE = pathlib.Path(testing.__file__).resolve().parent / "tcp_info_size.so"
# The bytes of TCP_INFO that a Linux 4.15 kernel tells (before the segments delivered), and a 4.19 one (before the
# packets received out of order).
LINUX_4_15 = 192
LINUX_4_19 = 224
PIECE = 0x60000  # the bytes of one piece of an upload, one message of 512 KB
MIB = 1 << 20
ROW_TIMEOUT = 200
# How long a process of a row may take to say its first lines (its port, that it connected or began): a guard
# against one that hangs, not a measure. The rows start their processes side by side, dozens at once, which two
# cores of a loaded machine take tens of seconds to start.
START_TIMEOUT = 120


class Client:
    """line_client.py in the line's near namespace (or its far one, with `run=line.run_far`); its JSON lines as
    they come. `gated`: it waits for go() once connected; `refusing_tcp_info`: as in a sandbox that refuses the
    kernel's TCP_INFO; `tcp_info_size`: TCP_INFO told up to that many bytes, as an older kernel tells it; `tls`: the
    library speaks TLS."""

    def __init__(self, line, *arguments, run=None, gated=False, refusing_tcp_info=False, tcp_info_size=None,
                 tls=False):
        self.errors = tempfile.TemporaryFile("w+")
        environment = {**os.environ, "PYTHONUNBUFFERED": "1", "LINE_GATE": "1" if gated else "0",
                       "LINE_REFUSE_TCP_INFO": "1" if refusing_tcp_info else "0", "LINE_TLS": "1" if tls else "0"}
        if tcp_info_size:
            # After whatever is preloaded already (a sanitizer's runtime must come first).
            environment["LD_PRELOAD"] = " ".join(filter(None, [environment.get("LD_PRELOAD"), str(TCP_INFO_SIZE)]))
            environment["OSTREL_TCP_INFO_SIZE"] = str(tcp_info_size)
        # The slot goes back to the gate it came from, by the reader once the client has begun, or here where it
        # could not begin: a slot kept would hold every row behind it.
        self.gate = starting
        self.gate.acquire()
        self.process = None
        try:
            self.process = (run or line.run_near)(str(CLIENT), *arguments, stdin=subprocess.PIPE,
                                                  stdout=subprocess.PIPE, stderr=self.errors, text=True,
                                                  env=environment)
            self.lines = queue.Queue()
            threading.Thread(target=self._read, daemon=True).start()
        except BaseException:
            if self.process:
                self.process.kill()
                self.process.wait()
            self.errors.close()
            self.gate.release()
            raise

    def go(self):
        self.process.stdin.write("go\n")
        self.process.stdin.flush()

    def _read(self):
        """The client's lines; its start ends with its first, {"ready": true} once it has imported what it needs."""
        started = False
        try:
            for text in self.process.stdout:
                line = json.loads(text)
                if not started:
                    started = True
                    self.gate.release()
                    if line == {"ready": True}:
                        continue
                self.lines.put(line)
        finally:
            if not started:
                self.gate.release()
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


def on_a_line(body, tls=False):
    """Runs body(line, workstation) on a line of its own, the workstation at its far end (serving TLS, `tls`)."""
    def row():
        line = SlowLine()
        try:
            with tempfile.TemporaryDirectory() as certificates:
                with starting:
                    workstation = Simulator(tls_dir=certificates if tls else None, host=FAR_ADDRESS,
                                            launcher=["ip", "netns", "exec", line.far])
                try:
                    return body(line, workstation)
                finally:
                    workstation.close()
        finally:
            line.close()
    return row


class Path:
    """Where the library (or a plain program) connects to reach a port at the line's far end: that end itself, or,
    `relayed`, a TCP relay in the near namespace (line_client.py relay), as an SSH tunnel or a port forward on a
    jump host is."""

    def __init__(self, line, port, relayed):
        self.relay = Client(line, "relay", FAR_ADDRESS, str(port)) if relayed else None
        self.host, self.port = (("127.0.0.1", str(self.relay.next(START_TIMEOUT)["port"])) if relayed
                                else (FAR_ADDRESS, str(port)))

    def close(self):
        if self.relay:
            self.relay.close()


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


def uploading(size, disturb=None, send_buffer=None, relayed=False, tls=False, **shape):
    """An upload in one call; `disturb(line, workstation)` as it begins. Seconds from the beginning to its end."""
    def body(line, workstation):
        line.shape(**shape)
        if send_buffer:
            line.send_buffer(send_buffer)
        path = Path(line, workstation.port, relayed)
        client = Client(line, "upload", path.host, path.port, str(size), tls=tls)
        try:
            started = client.next()["started"]
            if disturb:
                disturb(line, workstation)
            ended = client.next()
            return {"error": ended["error"], "seconds": ended["ended"] - started, "lost": ended["lost"]}
        finally:
            client.close()
            path.close()
    return on_a_line(body, tls)


def handler_running(seconds):
    """A log message, then the line cut 0.3 s later, while the handler runs `seconds`: seconds to the loss."""
    def body(line, workstation):
        client = Client(line, "handler", FAR_ADDRESS, str(workstation.port), str(seconds))
        try:
            client.next(START_TIMEOUT)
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


def uploading_behind_a_handler(seconds):
    """An upload, a log message 1 s into it whose handler runs `seconds`, and the line cut 3 s into it and left cut:
    seconds from the handler's return to the loss."""
    def body(line, workstation):
        line.shape(**WIFI)
        line.send_buffer(4 << 20)
        client = Client(line, "upload", FAR_ADDRESS, str(workstation.port), str(12 * MIB), str(seconds))
        try:
            started = client.next()["started"]
            time.sleep(max(0.0, started + 1 - time.monotonic()))
            workstation.call("send", text=json.dumps({"type": "EVENT", "event": {
                "type": "MESSAGE_FROM_SERVER",
                "message": {"severity": "WARNING", "message": "hot", "date_time": "2026-05-09 07:35:25"}}}))
            time.sleep(max(0.0, started + 3 - time.monotonic()))
            line.cut()
            returned = client.next()["handler_returned"]
            ended = client.next()
            return {"error": ended["error"], "seconds": ended["ended"] - returned}
        finally:
            client.close()
    return on_a_line(body)


def stopping_behind_a_relay(line, workstation):
    """An idle connection through a relay, and the workstation's process stopped (SIGSTOP): seconds from the stop to
    the loss."""
    path = Path(line, workstation.port, relayed=True)
    client = Client(line, "handler", path.host, path.port, "0")
    try:
        client.next(START_TIMEOUT)
        stopped_at = time.monotonic()
        os.kill(workstation.process.pid, signal.SIGSTOP)
        try:
            lost_at = client.next()["lost_at"]
        finally:
            os.kill(workstation.process.pid, signal.SIGCONT)
        return {"seconds": None if lost_at is None else lost_at - stopped_at}
    finally:
        client.close()
        path.close()


def giving_up_a_run(how, relayed=False):
    """A do_job given up 0.7 s in (`how`: "cancelled", "interrupted") at the default request time-out, while another
    thread's upload of one piece holds a line of 512 kbit/s for 8 s, the start behind it: what the run gave, when
    the job got its id, and how a wait for it ended."""
    def body(line, workstation):
        line.shape(delay=0.1, rate=512_000, queue=64_000)
        line.send_buffer(4 << 20)
        path = Path(line, workstation.port, relayed)
        client = Client(line, "given-up", path.host, path.port, "1000", how)
        try:
            return client.next()
        finally:
            client.close()
            path.close()
    return on_a_line(body)


def given_up_and_identified(ended):
    """The run ended as given up within 1.5 s; the workstation read its start once the piece had crossed the line,
    and the job took its id from the late reply and was waited for to its end."""
    def expected(r):
        return (r["run"] == ended and r["given_up_after"] < 1.5 and r["job_id"].startswith("job-")
                and r["id_after"] > 5 and r["wait"] is None and not r["lost"])
    return expected


def pausing(line, workstation):
    workstation.call("pause_reading")


def short_of_memory(line, workstation):
    """Stops reading and shrinks its receive buffer below the window it offered: what is on its way is dropped and
    answered with a zero window, again at each of TCP's tries, while nothing is taken."""
    workstation.call("pause_reading")
    workstation.call("receive_buffer", size=4096)


def discarding(line, workstation):
    workstation.call("discard_reading")


def cutting(line, workstation):
    line.cut()


def cut_for(seconds, after=3.0):
    """Cuts the line `after` seconds into a transfer that began at `started`, and restores it `seconds` later."""
    def cut(line, workstation, started):
        time.sleep(max(0.0, started + after - time.monotonic()))
        line.cut()
        time.sleep(seconds)
        line.mend()
    return cut


def plain_transfer(direction, size, disturb=None, send_buffer=None, relayed=False, grown=None, **shape):
    """The yardstick of a row: `size` bytes sent ("up") or received ("down") over a bare TCP connection on a line
    of that shape, or one question answered `size` seconds after it came ("ask"), and `disturb(line, None,
    started)` as the transfer begins; `grown`: the line's shape from when the connection is made. Its seconds from
    start to end."""
    def row():
        line = SlowLine()
        try:
            line.shape(**shape)
            if send_buffer:
                line.send_buffer(send_buffer)
            server = Client(line, "plain-serve", FAR_ADDRESS, direction, str(size), run=line.run_far)
            try:
                path = Path(line, server.next(START_TIMEOUT)["port"], relayed)
                client = Client(line, "plain", path.host, path.port, direction, "0" if grown else str(size),
                                gated=grown is not None)
                try:
                    if grown:
                        client.next(START_TIMEOUT)
                        line.shape(**grown)
                        client.go()
                    started = client.next(START_TIMEOUT)["started"]
                    if disturb:
                        disturb(line, None, started)
                    ended = client.next()
                    assert ended["done"], ended
                    return ended["ended"] - started
                finally:
                    client.close()
                    path.close()
            finally:
                server.close()
        finally:
            line.close()
    return row


def calling(call, request_timeout_ms, prepare=None, disturb=None, relayed=False, grown=None,
            refusing_tcp_info=False, tcp_info_size=None, tls=False, **shape):
    """One call of line_client.py's `call`; `prepare(workstation)` gives its argument (or None), and
    `disturb(line, workstation, started)` runs as it begins; `grown`: the line's shape from when the library has
    connected. What it gave, and its seconds."""
    def body(line, workstation):
        line.shape(**shape)
        argument = prepare(workstation) if prepare else None
        path = Path(line, workstation.port, relayed)
        client = Client(line, "call", path.host, path.port, str(request_timeout_ms), call,
                        *([] if argument is None else [str(argument)]), gated=grown is not None,
                        refusing_tcp_info=refusing_tcp_info, tcp_info_size=tcp_info_size, tls=tls)
        try:
            if grown:
                client.next(START_TIMEOUT)
                line.shape(**grown)
                client.go()
            started = client.next(START_TIMEOUT)["started"]
            if disturb:
                disturb(line, workstation, started)
            ended = client.next()
            return {**ended, "seconds": ended["ended"] - started}
        finally:
            client.close()
            path.close()
    return on_a_line(body, tls)


def answered_after(seconds):
    """The workstation answers "/status" `seconds` after the request reaches it."""
    def prepare(workstation):
        workstation.call("script", do="/status", act=True, delay=seconds, times=-1)
    return prepare


def stored_resource(size):
    def prepare(workstation):
        return workstation.call("resource_put", type="WAVE", name="stored", size=size)["resource"]["resource_id"]
    return prepare


# A DC result's bytes: three columns of doubles a row.
RESULT_ROW = 24


def result_of(size, download_order="after", delay=0.0):
    """A job whose result is `size` bytes; its download's reply and bytes in that order, `delay` seconds after the
    request came."""
    def prepare(workstation):
        workstation.call("job_plan", result_rows=size // RESULT_ROW)
        workstation.call("resource_options", download_order=download_order, download_delay=delay)
    return prepare


# Jobs the workstation lists, and the bytes of its job list then: a grown list.
LISTED_JOBS = 300
JOB_LIST = 220_000


def grown_job_list(workstation):
    for number in range(LISTED_JOBS):
        workstation.call("job_add", job_id=f"listed-{number:04d}", status="FINISHED",
                         parameters={"comment": "x" * 360})
    workstation.call("job_plan", steps=[{"status": "RUNNING", "status_detail": "NOT_FINISHED"}, {"hold": True}])


def released_after(seconds):
    """Releases the held job `seconds` after the wait began."""
    def release(line, workstation, started):
        time.sleep(max(0.0, started + seconds - time.monotonic()))
        workstation.call("job_release")
    return release


def within_its_yardstick(outcome, plain):
    """A row that succeeds within three times its plain transfer, and 5 s."""
    return outcome["error"] is None and not outcome["lost"] and outcome["seconds"] < 3 * plain + 5


# Name, row, what its outcome must be.
ROWS = [
    ("connect, 800 ms each way, request time-out 5 s", connecting(0.8, 5000),
     lambda r: r["error"] is None and 1.6 < r["seconds"] < 5),
    ("connect, 300 ms each way, first SYN lost, request time-out 5 s", connecting(0.3, 5000, lost_syns=1),
     lambda r: r["error"] is None and 1.6 < r["seconds"] < 5),
    # Its handshake takes 2.4 s, well past the bound, so that the bound's time-out comes first also where a busy
    # machine runs the event loop late.
    ("connect, 1.2 s each way, request time-out 1 s: the 1.5 s bound", connecting(1.2, 1000),
     lambda r: r["error"] == "CONNECTION_FAILED" and 1.4 < r["seconds"] < 2.5),
    ("connect, nothing listening, request time-out 5 s: at once", connecting(0.01, 5000, port=1),
     lambda r: r["error"] == "CONNECTION_FAILED" and r["seconds"] < 1),
    # The kernel takes the whole piece into its send buffer at once: a ping waits behind all of it.
    ("upload, one piece at 64 kbit/s, 200 ms each way: kept",
     uploading(PIECE, send_buffer=4 << 20, delay=0.2, rate=64000),
     lambda r: r["error"] is None and r["seconds"] > 60),
    # The workstation stops (SIGSTOP) while the connection is idle, the relay answering on: lost within 30 s of
    # the ping's arrival, which comes 25 to 30 s after its last message.
    ("a workstation that stops, idle, through a relay: lost within the bound", on_a_line(stopping_behind_a_relay),
     lambda r: r["seconds"] is not None and r["seconds"] < 66),
    ("upload, one piece at 80 kbit/s, 200 ms each way: kept",
     uploading(PIECE, send_buffer=4 << 20, delay=0.2, rate=80000),
     lambda r: r["error"] is None),
    ("upload to a workstation that stops reading: lost", uploading(16 * PIECE, disturb=pausing),
     lambda r: r["error"] == "CONNECTION_WAS_CLOSED" and r["seconds"] < 62),
    ("upload to a workstation that stops reading, short of memory: lost",
     uploading(16 * PIECE, disturb=short_of_memory),
     lambda r: r["error"] == "CONNECTION_WAS_CLOSED" and r["seconds"] < 62),
    # Its TCP takes everything, as a relay's would: the keep-alive's ping, 25 to 30 s after its last message, waits
    # behind a piece it has not answered for, which a line of 64 kbit/s carries in 74 s with the headers of its
    # segments; lost 30 s later, at the next tick.
    ("upload to a workstation that drops what it reads: lost", uploading(16 * PIECE, disturb=discarding),
     lambda r: r["error"] == "CONNECTION_WAS_CLOSED" and r["seconds"] < 30 + 74 + 35 + 1),
    ("upload over a line that is cut: lost", uploading(PIECE, disturb=cutting, delay=0.2, rate=256000),
     lambda r: r["error"] == "CONNECTION_WAS_CLOSED" and r["seconds"] < 62),
    ("loss while a handler runs 20 s: within the bound", handler_running(20),
     lambda r: r["seconds"] is not None and r["seconds"] < 62),
    ("loss while no handler runs: within the bound", handler_running(0),
     lambda r: r["seconds"] is not None and r["seconds"] < 62),
    # The workstation's answers to the pieces sent before the cut wait unread behind the handler; its last sign
    # of life came before the cut, and the handler returned within the bound: lost within 35 s of the return.
    ("upload over a line cut while a handler runs 37 s: lost within 35 s of its return",
     uploading_behind_a_handler(37), lambda r: r["error"] == "CONNECTION_WAS_CLOSED" and r["seconds"] < 36),
    ("do_job cancelled while an upload holds the line before its start: the job gets its id",
     giving_up_a_run("cancelled"), given_up_and_identified("STOPPED_MANUALLY")),
    ("do_job interrupted while an upload holds the line before its start: the job gets its id",
     giving_up_a_run("interrupted"), given_up_and_identified("KeyboardInterrupt")),
    ("do_job cancelled while an upload holds the line before its start, through a relay: the job gets its id",
     giving_up_a_run("cancelled", relayed=True), given_up_and_identified("STOPPED_MANUALLY")),
]

# The lines people use: the library at its defaults, or at a careful user's settings.
HOME = {"delay": 0.02, "rate": 2_000_000, "queue": 64_000}
MOBILE = {"delay": 0.3, "rate": 256_000, "queue": 32_000}
VPN = {"delay": 0.025, "rate": 1_000_000, "queue": 64_000}
# A little faster than 256 kbit/s, so that a 4 MB result takes a little over the 120 s that a download's time-out
# measuring the transfer's length gave it.
SLOW = {"delay": 0.1, "rate": 264_000, "queue": 32_000}
# A line whose buffer holds a second of it and drops what overflows it (a bloated DSL or mobile line): slow start
# fills it, and TCP recovers the segments dropped behind a second of queue.
BLOATED = {"delay": 0.3, "rate": 1_000_000, "queue": 125_000}
# A Wi-Fi whose TCP tries again 2.4, 7.3 and 17 s into an outage, and then only at 36 s.
WIFI = {"delay": 0.03, "rate": 10_000_000, "queue": 64_000, "retransmission_timeout": 2.35}
# The bytes on the line of an upload or a partial read of 1 MiB: its pieces in Base64.
PIECES_OF_A_MIB = 1_400_000
DEFAULT_TIMEOUT_MS = 1000
# A clean line that grows to 400 ms each way once the library has connected (a congested mobile cell, a satellite
# handover, a home line bloated by another program).
GROWN = {"delay": 0.4}
# The bytes on the line of one piece of an upload.
PIECE_ON_THE_LINE = 524_400
# A lossy slow line whose small buffer drops what overflows it: TCP recovers segments lost on the way all along.
LOSSY_SLOW = {"delay": 0.05, "rate": 256_000, "queue": 32_000}
# A DSL or Wi-Fi line of 4 Mbit/s, and a DC result of 2,088,000 bytes, cut 6 s once 0.5 MB of it has come.
FOUR_MBIT = {"delay": 0.01, "rate": 4_000_000, "queue": 64_000}
RESULT = 2_088_000
CUT_MID_RESULT = cut_for(6.0, after=1.5)

# Yardsticks that several rows share, made once.
HOME_UPLOAD = plain_transfer("up", PIECES_OF_A_MIB, **HOME)
RELAYED_HOME_UPLOAD = plain_transfer("up", PIECES_OF_A_MIB, relayed=True, **HOME)
RELAYED_SLOW_PIECE = plain_transfer("up", PIECE_ON_THE_LINE, send_buffer=4 << 20, relayed=True, delay=0.2, rate=64000)
CUT_18_S = plain_transfer("up", 16 * MIB, cut_for(18.0), **WIFI)

# Name, row, its yardstick (a plain transfer of the same bytes over the same line), what its outcome must be
# given the yardstick's seconds.
MEASURED_ROWS = [
    ("retrieve_resource of 1 MiB, 2 Mbit/s, defaults",
     calling("retrieve", DEFAULT_TIMEOUT_MS, stored_resource(MIB), **HOME),
     plain_transfer("down", PIECES_OF_A_MIB, **HOME), lambda r, plain: within_its_yardstick(r, plain) and
     r["bytes"] == MIB),
    ("download_resource_to_file of 1 MiB, 2 Mbit/s, defaults",
     calling("download", DEFAULT_TIMEOUT_MS, stored_resource(MIB), **HOME),
     plain_transfer("down", PIECES_OF_A_MIB, **HOME), lambda r, plain: within_its_yardstick(r, plain) and
     r["bytes"] == MIB),
    ("create_resource_from_file of 1 MiB, 2 Mbit/s, defaults",
     calling("create", DEFAULT_TIMEOUT_MS, lambda workstation: MIB, **HOME), HOME_UPLOAD, within_its_yardstick),
    # Through a relay the library's own TCP tells nothing of the workstation: the relay acknowledges each piece at
    # once and carries it later.
    ("create_resource_from_file of 1 MiB, 2 Mbit/s, through a relay, defaults",
     calling("create", DEFAULT_TIMEOUT_MS, lambda workstation: MIB, relayed=True, **HOME), RELAYED_HOME_UPLOAD,
     within_its_yardstick),
    ("create_resource_from_file of 1 MiB, 2 Mbit/s, through a relay, TLS, defaults",
     calling("create", DEFAULT_TIMEOUT_MS, lambda workstation: MIB, relayed=True, tls=True, **HOME),
     RELAYED_HOME_UPLOAD, within_its_yardstick),
    # The relay takes the piece at once and carries it as the line does: only the workstation can tell that it
    # takes it, more than a minute later.
    ("upload, one piece at 64 kbit/s, 200 ms each way, through a relay, no request time-out",
     uploading(PIECE, send_buffer=4 << 20, relayed=True, delay=0.2, rate=64000), RELAYED_SLOW_PIECE,
     within_its_yardstick),
    ("upload, one piece at 64 kbit/s, 200 ms each way, through a relay, TLS, no request time-out",
     uploading(PIECE, send_buffer=4 << 20, relayed=True, tls=True, delay=0.2, rate=64000), RELAYED_SLOW_PIECE,
     within_its_yardstick),
    ("get_workstation_status answered 0.5 s after it came, line grown to 400 ms each way since connecting, defaults",
     calling("status", DEFAULT_TIMEOUT_MS, answered_after(0.5), grown=GROWN), plain_transfer("ask", 0.5, grown=GROWN),
     within_its_yardstick),
    # Where a sandbox refuses the kernel's TCP_INFO, the workstation's own signs still tell.
    ("create_resource_from_file of 1 MiB, 2 Mbit/s, defaults, TCP_INFO refused",
     calling("create", DEFAULT_TIMEOUT_MS, lambda workstation: MIB, refusing_tcp_info=True, **HOME), HOME_UPLOAD,
     within_its_yardstick),
    ("append_to_resource of 1 MiB, 2 Mbit/s, defaults",
     calling("append", DEFAULT_TIMEOUT_MS, lambda workstation: MIB, **HOME),
     plain_transfer("up", PIECES_OF_A_MIB, **HOME), within_its_yardstick),
    ("create_resource_from_file of 1 MiB, 1 Mbit/s, a second of drop-tail buffer, defaults",
     calling("create", DEFAULT_TIMEOUT_MS, lambda workstation: MIB, **BLOATED),
     plain_transfer("up", PIECES_OF_A_MIB, **BLOATED), within_its_yardstick),
    ("retrieve_resource of 1 MiB, 1 Mbit/s, a second of drop-tail buffer, defaults",
     calling("retrieve", DEFAULT_TIMEOUT_MS, stored_resource(MIB), **BLOATED),
     plain_transfer("down", PIECES_OF_A_MIB, **BLOATED), lambda r, plain: within_its_yardstick(r, plain) and
     r["bytes"] == MIB),
    ("create_resource_from_file of 1 MiB, mobile line, request time-out 10 s",
     calling("create", 10_000, lambda workstation: MIB, **MOBILE),
     plain_transfer("up", PIECES_OF_A_MIB, **MOBILE), within_its_yardstick),
    ("wait_for_job_to_finish with a grown job list, VPN line, defaults",
     calling("wait", DEFAULT_TIMEOUT_MS, grown_job_list, released_after(4.0), **VPN),
     plain_transfer("down", JOB_LIST, **VPN), within_its_yardstick),
    ("get_job_result_data of 1 MiB sent before its reply, 2 Mbit/s, defaults",
     calling("result", DEFAULT_TIMEOUT_MS, result_of(MIB, download_order="before"), **HOME),
     plain_transfer("down", MIB, **HOME), within_its_yardstick),
    ("get_job_result_data of 4 MB, 264 kbit/s, 100 ms each way, defaults",
     calling("result", DEFAULT_TIMEOUT_MS, result_of(4_000_000), **SLOW),
     plain_transfer("down", 4_000_000, **SLOW), within_its_yardstick),
    ("create_resource_from_file of 12 MiB, line cut 18 s, no request time-out",
     calling("create", 0, lambda workstation: 12 * MIB, cut_for(18.0), **WIFI), CUT_18_S, within_its_yardstick),
    ("create_resource_from_file of 12 MiB, line cut 18 s, no request time-out, TCP_INFO refused",
     calling("create", 0, lambda workstation: 12 * MIB, cut_for(18.0), refusing_tcp_info=True, **WIFI), CUT_18_S,
     within_its_yardstick),
    # The download's own clock, the workstation's silence, ends it: not three request time-outs, however its reply
    # and its bytes come.
    ("get_job_result_data of 2 MB sent before its reply, 4 Mbit/s, cut 6 s mid-way, through a relay, TLS, defaults",
     calling("result", DEFAULT_TIMEOUT_MS, result_of(RESULT, download_order="before"), CUT_MID_RESULT, relayed=True,
             tls=True, **FOUR_MBIT),
     plain_transfer("down", RESULT, CUT_MID_RESULT, relayed=True, **FOUR_MBIT), within_its_yardstick),
    ("get_job_result_data of 2 MB sent before its reply, 4 Mbit/s, cut 6 s mid-way, defaults",
     calling("result", DEFAULT_TIMEOUT_MS, result_of(RESULT, download_order="before"), CUT_MID_RESULT, **FOUR_MBIT),
     plain_transfer("down", RESULT, CUT_MID_RESULT, **FOUR_MBIT), within_its_yardstick),
    ("get_job_result_data answered 5 s after its request, bytes first, defaults",
     calling("result", DEFAULT_TIMEOUT_MS, result_of(MIB, download_order="before", delay=5.0), **HOME),
     plain_transfer("ask", 5.0, **HOME), within_its_yardstick),
    # Recovery read from what an older kernel tells: the segments selectively acknowledged, in place of those
    # delivered (4.15); the socket's receive memory, in place of the packets received out of order (4.19).
    ("create_resource_from_file of 1 MiB, 256 kbit/s, a 32 kB drop-tail buffer, defaults, TCP_INFO of Linux 4.15",
     calling("create", DEFAULT_TIMEOUT_MS, lambda workstation: MIB, tcp_info_size=LINUX_4_15, **LOSSY_SLOW),
     plain_transfer("up", PIECES_OF_A_MIB, **LOSSY_SLOW), within_its_yardstick),
    ("retrieve_resource of 1 MiB, 256 kbit/s, a 32 kB drop-tail buffer, defaults, TCP_INFO of Linux 4.19",
     calling("retrieve", DEFAULT_TIMEOUT_MS, stored_resource(MIB), tcp_info_size=LINUX_4_19, **LOSSY_SLOW),
     plain_transfer("down", PIECES_OF_A_MIB, **LOSSY_SLOW), lambda r, plain: within_its_yardstick(r, plain) and
     r["bytes"] == MIB),
    ("create_resource_from_file of 12 MiB, line cut 20 s, no request time-out",
     calling("create", 0, lambda workstation: 12 * MIB, cut_for(20.0), **WIFI),
     plain_transfer("up", 16 * MIB, cut_for(20.0), **WIFI), within_its_yardstick),
]


@pytest.fixture(scope="module")
def outcomes(request):
    if os.geteuid() != 0:
        pytest.skip("making network namespaces and TUN devices needs root")
    if shutil.which("ip") is None:
        pytest.skip("iproute2's ip is not installed")
    selected = {item.callspec.params.get("name") for item in request.session.items
                if item.module is request.module and hasattr(item, "callspec")}
    rows = {name: row for name, row, _ in ROWS if name in selected}
    measured_rows = [(name, row, yardstick) for name, row, yardstick, _ in MEASURED_ROWS if name in selected]
    for name, row, _ in measured_rows:
        rows[name] = row
    yardsticks = {id(yardstick): yardstick for _, _, yardstick in measured_rows}
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(rows) + len(yardsticks))
    futures = {name: pool.submit(row) for name, row in rows.items()}
    measured = {key: pool.submit(yardstick) for key, yardstick in yardsticks.items()}
    for name, _, yardstick in measured_rows:
        futures["yardstick: " + name] = measured[id(yardstick)]
    yield futures
    pool.shutdown(wait=True, cancel_futures=True)


@pytest.mark.parametrize("name, expected", [(name, expected) for name, _, expected in ROWS],
                         ids=[name for name, _, _ in ROWS])
def test_row(outcomes, name, expected):
    outcome = outcomes[name].result(timeout=ROW_TIMEOUT + 30)
    print(outcome)
    assert expected(outcome), f"{outcome}{carrier_note()}"


@pytest.mark.parametrize("name, expected", [(name, expected) for name, _, _, expected in MEASURED_ROWS],
                         ids=[name for name, _, _, _ in MEASURED_ROWS])
def test_measured_row(outcomes, name, expected):
    plain = outcomes["yardstick: " + name].result(timeout=ROW_TIMEOUT + 30)
    outcome = outcomes[name].result(timeout=ROW_TIMEOUT + 30)
    print(f"plain transfer {plain:.1f} s:", outcome)
    assert expected(outcome, plain), f"{(plain, outcome)}{carrier_note()}"


def refused(*command, **options):
    raise BlockingIOError(errno.EAGAIN, "fork refused")  # as where the processes' count is at its limit


def in_its_place(code):
    """Runs `code` where line_client.py would run."""
    def run(*command, **options):
        return subprocess.Popen([sys.executable, "-c", code], **options)
    return run


def thread_refused(thread):
    raise RuntimeError("can't start new thread")


# Name, how the client's process runs, whether its reader thread may start, what making the client raises.
STARTS_ENDED_EARLY = [
    ("its process cannot start", refused, True, BlockingIOError),
    ("it dies before its first line", in_its_place("raise SystemExit(3)"), True, None),
    ("its first line is not JSON", in_its_place("print('hello', flush=True); import time; time.sleep(60)"), True,
     None),
    ("it is closed before its first line", in_its_place("import time; time.sleep(60)"), True, None),
    ("its reader cannot start", in_its_place("import time; time.sleep(60)"), False, RuntimeError),
]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("run, reader_starts, raises", [case[1:] for case in STARTS_ENDED_EARLY],
                         ids=[case[0] for case in STARTS_ENDED_EARLY])
def test_a_start_ended_before_its_first_line_gives_its_slot_back(monkeypatch, run, reader_starts, raises):
    """However a client's start ends, its slot comes back and its process is gone once it is closed: a slot kept
    would hold every row behind it until the entry's time-out."""
    gate = threading.BoundedSemaphore(1)
    monkeypatch.setattr(sys.modules[__name__], "starting", gate)
    processes = []

    def recorded(*command, **options):
        processes.append(run(*command, **options))
        return processes[-1]

    with monkeypatch.context() as patch:
        if not reader_starts:
            patch.setattr(threading.Thread, "start", thread_refused)
        if raises:
            with pytest.raises(raises):
                Client(None, "connect", run=recorded)
        else:
            Client(None, "connect", run=recorded).close()
    assert gate.acquire(timeout=10), "its slot was kept"
    assert all(process.poll() is not None for process in processes), "its process runs on"


# Name, /proc/self/cgroup, the quotas of the groups under the hierarchy (each a path, its file, and what it says), the
# processors allowed at most.
CONTROL_GROUPS = [
    ("v2, no quota", "0::/a/b\n", [("a/b", "cpu.max", "max 100000")], None),
    ("v2, a quota of 2.5 processors", "0::/a/b\n", [("a/b", "cpu.max", "250000 100000")], 3),
    ("v2, its parent's quota", "0::/a/b\n", [("a/b", "cpu.max", "max 100000"), ("a", "cpu.max", "100000 100000")], 1),
    ("v2, the container's own root", "0::/\n", [("", "cpu.max", "200000 100000")], 2),
    ("v1, a cpu quota", "4:memory:/m\n3:cpu,cpuacct:/a\n", [("cpu,cpuacct/a", "cpu.cfs_quota_us", "200000"),
                                                            ("cpu,cpuacct/a", "cpu.cfs_period_us", "100000")], 2),
    ("v1, no quota", "3:cpu:/a\n", [("cpu/a", "cpu.cfs_quota_us", "-1"), ("cpu/a", "cpu.cfs_period_us", "100000")],
     None),
    ("a group outside the hierarchy seen", "0::/docker/elsewhere\n", [("", "cpu.max", "300000 100000")], 3),
]


@pytest.mark.parametrize("groups, quotas, most", [case[1:] for case in CONTROL_GROUPS],
                         ids=[case[0] for case in CONTROL_GROUPS])
def test_the_gate_has_a_slot_per_processor_the_quota_gives(tmp_path, groups, quotas, most):
    (tmp_path / "cgroup").write_text(groups)
    for path, name, text in quotas:
        (tmp_path / "hierarchy" / path).mkdir(parents=True, exist_ok=True)
        (tmp_path / "hierarchy" / path / name).write_text(text)
    affinity = len(os.sched_getaffinity(0))
    assert processors(tmp_path / "cgroup", tmp_path / "hierarchy") == min(affinity, most or affinity)
