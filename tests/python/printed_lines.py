"""What a child process prints, a JSON value a line, read on a thread of its own so that each wait has a bound."""
import json
import queue
import threading

import pytest


class PrintedLines:
    def __init__(self, process, name, bound, why=""):
        """`process` prints to a pipe; a wait for its next line fails after `bound` seconds, saying `why`."""
        self.process = process
        self.name = name
        self.bound = bound
        self.why = why
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def next(self):
        try:
            line = self.lines.get(timeout=self.bound)
        except queue.Empty:
            pytest.fail(f"the {self.name} printed nothing within {self.bound} s{self.why}")
        if line is None:
            pytest.fail(f"the {self.name} ended: {self.process.wait()}, {self.process.stderr.read()}")
        return json.loads(line)
