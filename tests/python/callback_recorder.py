"""A callable for the library to call back: records each call's thread and arguments."""
import threading


class Recorder:
    def __init__(self, fail=False):
        self.calls = []
        self.fail = fail

    def __call__(self, *arguments):
        self.calls.append((threading.get_ident(), arguments))
        if self.fail:
            raise ValueError("raised by the callable")
