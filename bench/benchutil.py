"""What the Python benchmark clients share: their arguments, percentiles, the
process's resident memory and the one line of JSON each client prints."""

import argparse
import json
import math
import re
import resource


def client_arguments(description, modes, handoff=False):
    """The command line; `handoff` for a client that can hand events to a handler thread of its own."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("mode", choices=modes)
    parser.add_argument("--port", required=True)
    parser.add_argument("--count", type=int, default=10_000, help="round trips measured")
    parser.add_argument("--warm-up", type=int, default=500, help="round trips before measuring")
    parser.add_argument("--jobs", type=int, default=3, help="jobs whose live data are measured")
    parser.add_argument("--result-rows", type=int, default=1_000_000, help="rows of the expected result")
    parser.add_argument("--threads", type=int, default=1, help="round trips: threads calling at once")
    parser.add_argument("--connections", type=int, default=1,
                        help="round trips: connections, the threads spread over them")
    if handoff:
        parser.add_argument("--handoff", type=int, default=0,
                            help="latency: 1 hands each event to a handler thread of the client's own")
    return parser.parse_args()


def cpu_seconds():
    """Processor time the process has used so far, user and system, over all its threads."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def percentile(sample, fraction):
    """Nearest rank: the smallest value with at least `fraction` of the sample at or below it."""
    ordered = sorted(sample)
    rank = math.ceil(fraction * len(ordered))
    return ordered[min(max(rank, 1), len(ordered)) - 1]


def _status_bytes(name):
    with open("/proc/self/status") as status:
        return int(re.search(rf"^{name}:\s+(\d+) kB", status.read(), re.M).group(1)) * 1024


class PeakGrowth:
    """How far the resident memory rises above its level at construction."""

    def __init__(self):
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        self.start = _status_bytes("VmRSS")

    def bytes(self):
        return max(_status_bytes("VmHWM") - self.start, 0)


def print_figures(**figures):
    print(json.dumps(figures), flush=True)
