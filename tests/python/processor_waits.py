"""How long a process's threads waited for a processor, as the kernel counts it (schedstat): the part of a span of
wall time that the machine's load took, not the code. A figure of wall time that a test judges where the figure is
the point (how long another thread stood still, how late Ctrl-C was heard) is judged net of it: load may stretch
the span as it likes, and only what is left counts against the code.

Readings are taken by thread, so that a thread that ends within the span takes with it only its own last waits."""

import os
import time


def waits(pid="self"):
    """Each thread's seconds of waiting for a processor so far, by thread id; empty where the kernel does not tell."""
    readings = {}
    folder = f"/proc/{pid}/task"
    try:
        tasks = os.listdir(folder)
    except OSError:
        return readings
    for task in tasks:
        try:
            with open(f"{folder}/{task}/schedstat") as stat:
                readings[int(task)] = int(stat.read().split()[1]) / 1e9
        except (OSError, IndexError, ValueError):
            pass
    return readings


def stretch(before, after):
    """How much of a wait of a thread between the readings `before` and `after` the load took: the longest of any
    thread's waits for a processor, the thread's own or the one it waited for (one that holds the interpreter lock, or
    does the work it waits on), which waited at most that long. Not the sum of its own and the other's: on a busy
    core the two wait for each other, one stretch of load that each counts (a caller polling while another thread
    works 1 s: 2 s on the wall, each waiting 1 s). A thread new since `before` counts from its start."""
    def waited(task):
        return max(0.0, after[task] - before.get(task, 0.0))
    return max([waited(task) for task in after], default=0.0)


class Span:
    """A span of wall time from its making on, ended by a wait of a thread: `figures()` gives its seconds net of what
    the load took (`stretch`) and as the wall clock saw them."""

    def __init__(self):
        self.began = time.monotonic()
        self.waits = waits()

    def figures(self):
        wall = time.monotonic() - self.began
        return wall - stretch(self.waits, waits()), wall
