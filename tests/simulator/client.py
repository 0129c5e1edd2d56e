"""Starts the test workstation as a subprocess and talks to its control channel."""

import json
import pathlib
import queue
import subprocess
import sys
import threading

WORKSTATION = pathlib.Path(__file__).resolve().parent / "workstation.py"


class SimulatorError(RuntimeError):
    pass


# How long the control channel waits for the workstation to start (its TLS certificates made) and to answer a
# command: a guard against a workstation that hangs, not a measure. A module whose rows run side by side starts
# dozens of processes at once, which two cores of a loaded machine take tens of seconds to start.
START_TIMEOUT = 120
REPLY_TIMEOUT = 60


class Simulator:
    def __init__(self, tls_dir=None, start_timeout=START_TIMEOUT, host=None, launcher=()):
        """`host`: serve there instead of 127.0.0.1; `launcher`: the command that runs
        the process (e.g. ["ip", "netns", "exec", name] for a network namespace)."""
        command = [*launcher, sys.executable, str(WORKSTATION)]
        if tls_dir is not None:
            command += ["--tls-dir", str(tls_dir)]
        if host is not None:
            command += ["--host", host]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self._lines = queue.Queue()
        try:
            threading.Thread(target=self._read_lines, daemon=True).start()
            ready = self._next_line(start_timeout)
        except BaseException:
            self.close()
            raise
        self.port = ready["port"]
        self.pki = ready["pki"]

    def _read_lines(self):
        for line in self.process.stdout:
            self._lines.put(line)
        self._lines.put(None)

    def _next_line(self, timeout):
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise SimulatorError(f"no answer within {timeout} s") from None
        if line is None:
            raise SimulatorError("the simulator exited")
        return json.loads(line)

    def call(self, cmd, reply_timeout=REPLY_TIMEOUT, **arguments):
        """Runs one command; returns its reply or raises SimulatorError."""
        self.process.stdin.write((json.dumps({"cmd": cmd, **arguments}) + "\n").encode())
        self.process.stdin.flush()
        reply = self._next_line(reply_timeout)
        if not reply.pop("ok"):
            raise SimulatorError(reply["error"])
        return reply

    def close(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        self.process.stdin.close()
