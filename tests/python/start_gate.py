"""The slow-line rows' start gate: how many of this process's row starts run at once.

A start is a test workstation, or a line_client.py up to its first line: a few tenths of a
second of a processor each (an interpreter and its imports). The rows run side by side,
dozens of them; started all at once, their processes would take every processor this
entry shares with the entries beside it for tens of seconds, and those would wait as long
for theirs. One start per processor the entry may use (`processors`) keeps the load the
starts add to the processors' count. A line is made outside it: its second or so is the
kernel's making of namespaces, a few hundredths of a processor, and a slot held through
it would only lengthen the starts of every row behind it.

Whoever takes a slot gives it back once its start has ended, however it ended: a slot
kept would hold every row behind it until the entry's time-out.
"""

import math
import os
import pathlib
import threading


def processors(cgroup="/proc/self/cgroup", hierarchy="/sys/fs/cgroup"):
    """The processors this process may use: those of its affinity, or fewer where a control group's quota gives it
    less time (a container run with --cpus keeps every processor in its affinity); each group from its own up to the
    root bounds it, under cgroup v2 (cpu.max) or v1 (the cpu controller's cfs quota)."""
    count = len(os.sched_getaffinity(0))
    with open(cgroup) as groups:
        for entry in groups.read().splitlines():
            _, controllers, path = entry.split(":", 2)
            if controllers == "":
                root, read = pathlib.Path(hierarchy), lambda group: (group / "cpu.max").read_text().split()
            elif "cpu" in controllers.split(","):
                root = pathlib.Path(hierarchy) / controllers
                read = lambda group: [(group / f"cpu.cfs_{name}_us").read_text().strip()
                                      for name in ("quota", "period")]
            else:
                continue
            group = root / path.lstrip("/")
            for directory in [group, *group.parents]:
                try:
                    quota, period = read(directory)
                except (OSError, ValueError):
                    quota = "max"
                if quota not in ("max", "-1"):
                    count = min(count, math.ceil(int(quota) / int(period)))
                if directory == root:
                    break
    return max(1, count)


starting = threading.BoundedSemaphore(processors())
