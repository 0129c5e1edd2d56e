"""The module's calls whose work grows with their input, each beside the plain Python call that does the like, as
another thread, Ctrl-C and a signal handler on the main thread meet them; run as a subprocess.

python long_calls.py MODE FOLDER PORT

FOLDER holds "run.xml", a DC dataset of many rows as the exporter saved it, and "waves.xml", an impedance dataset
with a large wave table. The script first reads run.xml (whole, as bytes, as a dataset, and the dataset's plain
element), then makes each call of `calls` in turn, printing one line of JSON per call; PORT is a test workstation's,
whose job list holds many jobs of other programs that the library cannot read whole:

- MODE "thread": the call runs on a second thread while the main thread ticks every 5 ms; {"call", "seconds",
  "stall", "stall_wall"}: how long the call took, and the longest time between two ticks from its start to its end
  (a call that holds the interpreter lock stalls the ticks for as long as it holds it), net of the time the machine
  kept the threads waiting for a processor meanwhile (`processor_waits`), and as the clock on the wall saw it.
- MODE "signal": the call runs on the main thread, and another process sends SIGINT to the script SIGNAL_AFTER s
  after the call began; {"call", "delay", "delay_wall"}: how long after the signal KeyboardInterrupt came (in the
  call, or as it returned), net of the processor waits and as the wall clock saw it, or null where the call had
  returned before the signal.
- MODE "handler": the call runs on the main thread, and another process sends SIGUSR1 every TICK, whose handler
  notes when it runs; {"call", "gap", "gaps", "seconds", "plain"}: the longest time without a run from the call's
  start to its end (the lesser of two runs, and each), how long it took, and the same gap of each plain call of
  PLAIN_BESIDE, run again and again right after it for as long. The plain calls work in pieces, as a program that
  would hear a signal does; so do the module's calls, but for making the Python object they return (the str of a
  print): Python's own cost, which the plain call "bytes.decode()" of the same text measures.
"""

import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ElementTree
import zlib

import _ostrel_link as o
from processor_waits import stretch, waits

X = o.xml
TICK = 0.005
SIGNAL_AFTER = 0.1


# Pieces of a plain program that hears signals between its system calls.
PIECE = 16 << 10
# How long a plain call runs beside a call at most.
MOST_BESIDE = 1.5
# The handler's mode: each call, with the plain calls that do the like in pieces (and make the Python object it
# returns, Python's own cost, where it makes one larger than a piece).
PLAIN_BESIDE = {
    "OXmlImporter.import_from_file": ["os.read() in pieces"],
    "OXmlImporter.import_from_file (waves)": ["os.read() in pieces"],
    "OXmlImporter.import_from_memory": ["zlib.crc32() in pieces"],
    "OXmlImporter.deserialize": ["zlib.crc32() in pieces"],
    "OXmlExporter.serialize": ["zlib.crc32() in pieces", "bytes.decode()"],
    "OXmlExporter.serialize_as_file_standalone": ["zlib.crc32() in pieces", "bytes.decode()"],
    "OXmlExporter.save_as_file_standalone": ["open().write() in pieces"],
    "OstrelLink.get_job_info_list": ["zlib.crc32() in pieces"],
}


def dc_run(rows):
    """A DC dataset of three columns of `rows` values each."""
    import _ostrel_link_testing as testing
    from test_datasets import dc_header
    columns = [[0.123456789 + i * 1e-3 for i in range(rows)], [i * 7.77e-7 for i in range(rows)],
               [i * 0.01 for i in range(rows)]]
    return testing.dc_dataset(dc_header(["voltage", "current", "time"], ["V", "A", "s"]), columns, "job")


def plain_write_in_pieces(path, data):
    with open(path, "wb") as f:
        for at in range(0, len(data), PIECE):
            f.write(data[at:at + PIECE])


def plain_read_in_pieces(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        while os.read(fd, PIECE):
            pass
    finally:
        os.close(fd)


def calls(folder, mode, port):
    run = folder / "run.xml"
    data = run.read_bytes()
    imported = X.OXmlImporter().import_from_file_as_dc_dataset(run)
    assert type(imported) is X.ImportedFile, str(imported)
    dataset = imported.object
    element = X.OXmlExporter().serialize(dataset).encode()
    if mode == "handler":
        link = o.OstrelLink("127.0.0.1", port)
        assert not link.connect()
        standalone = X.OXmlExporter().serialize_as_file_standalone(dataset).encode()
        plain = {
            "open().write() in pieces": lambda: plain_write_in_pieces(folder / "written.xml", data),
            "os.read() in pieces": lambda: plain_read_in_pieces(run),
            "zlib.crc32() in pieces": lambda: [zlib.crc32(data[at:at + PIECE]) for at in range(0, len(data), PIECE)],
            "bytes.decode()": lambda: standalone.decode(),
        }
        return {name: (call, {p: plain[p] for p in PLAIN_BESIDE[name]}) for name, call in {
            "OXmlImporter.import_from_file": lambda: X.OXmlImporter().import_from_file(run),
            "OXmlImporter.import_from_memory": lambda: X.OXmlImporter().import_from_memory(data),
            "OXmlImporter.deserialize": lambda: X.OXmlImporter().deserialize(element),
            "OXmlImporter.import_from_file (waves)": lambda: X.OXmlImporter().import_from_file(folder / "waves.xml"),
            "OXmlExporter.serialize": lambda: X.OXmlExporter().serialize(dataset),
            "OXmlExporter.serialize_as_file_standalone": lambda: X.OXmlExporter().serialize_as_file_standalone(dataset),
            "OXmlExporter.save_as_file_standalone":
                lambda: X.OXmlExporter().save_as_file_standalone(dataset, folder / "saved.xml"),
            "OstrelLink.get_job_info_list": link.get_job_info_list,
        }.items()}
    return {
        "OXmlImporter.import_from_file": lambda: X.OXmlImporter().import_from_file(run),
        "OXmlImporter.import_from_file_as_dc_dataset": lambda: X.OXmlImporter().import_from_file_as_dc_dataset(run),
        "OXmlImporter.import_from_memory": lambda: X.OXmlImporter().import_from_memory(data),
        "OXmlImporter.deserialize": lambda: X.OXmlImporter().deserialize(element),
        "OXmlExporter.serialize": lambda: X.OXmlExporter().serialize(dataset),
        "OXmlExporter.serialize_as_file_standalone": lambda: X.OXmlExporter().serialize_as_file_standalone(dataset),
        "OXmlExporter.save_as_file_standalone":
            lambda: X.OXmlExporter().save_as_file_standalone(dataset, folder / "saved.xml"),
        "ElementTree.parse": lambda: ElementTree.parse(run),
        "open().read()": lambda: run.read_bytes(),
        "open().write()": lambda: (folder / "written.xml").write_bytes(data),
    }


def stalled(call):
    done = threading.Event()

    def run():
        call()
        done.set()

    worker = threading.Thread(target=run)
    start = last = time.monotonic()
    last_waits = waits()
    longest = longest_wall = 0.0
    worker.start()
    while not done.is_set():
        time.sleep(TICK)
        now = time.monotonic()
        now_waits = waits()
        longest_wall = max(longest_wall, now - last)
        longest = max(longest, now - last - stretch(last_waits, now_waits))
        last, last_waits = now, now_waits
    worker.join()
    return {"seconds": time.monotonic() - start, "stall": longest, "stall_wall": longest_wall}


# Sends SIGINT to the script SIGNAL_AFTER s after each line it reads, and writes back when it sent it and the
# script's processor waits then: a process of its own, which a call that holds the interpreter lock does not hold back
# as it would a thread of the script.
SENDER = f"""
import json, os, signal, sys, time
from processor_waits import waits
for line in sys.stdin:
    time.sleep({SIGNAL_AFTER})
    then = waits({os.getpid()})
    sent = time.monotonic()
    os.kill({os.getpid()}, signal.SIGINT)
    print(json.dumps([sent, then]), flush=True)
"""


class NotingHandler:
    """A handler of SIGUSR1 that notes when it runs, with the threads' waits for a processor so far, and another
    process that sends it every TICK."""

    def __init__(self):
        self.runs = []
        signal.signal(signal.SIGUSR1, lambda *_: self.runs.append(self.now()))
        # Ends with the script, holding none of its output open.
        self.sender = subprocess.Popen([sys.executable, "-c", f"""
import os, signal, time
while os.getppid() == {os.getpid()}:
    time.sleep({TICK})
    os.kill({os.getpid()}, signal.SIGUSR1)
"""], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @staticmethod
    def now():
        return time.monotonic(), waits()

    def longest_gap(self, call, least=0.0):
        """Runs the call on the main thread, again and again until `least` seconds have passed; the longest time
        between two runs of the handler, the start and the end counted as runs, net of what the machine's load took
        of it (processor_waits): a gap of work done without a check is stretched by load as the work is."""
        start = self.now()
        self.runs = [start]
        call()
        while time.monotonic() - start[0] < least:
            call()
        ends = self.runs + [self.now()]
        return max((b[0] - a[0]) - stretch(a[1], b[1]) for a, b in zip(ends, ends[1:]))

    def beside_plain(self, call, plain):
        """The call's longest gap, the lesser of two runs (a gap of the call's own is in both, one that a burst of
        load makes seldom is), and, for each plain call, its longest gap while it runs again and again for as long as
        the call took, in the same moment: a gap grows with the time a process is exposed to the machine's load."""
        gaps = []
        for _ in range(2):
            start = time.monotonic()
            gaps.append(self.longest_gap(call))
            took = time.monotonic() - start
        return {"gap": min(gaps), "gaps": gaps, "seconds": took,
                "plain": {name: self.longest_gap(p, least=min(took, MOST_BESIDE)) for name, p in plain.items()}}

    def close(self):
        self.sender.kill()
        self.sender.wait()


def interrupter():
    return subprocess.Popen([sys.executable, "-c", SENDER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            cwd=pathlib.Path(__file__).parent)


def interrupted(call, sender):
    returned = None
    try:
        sender.stdin.write("go\n")
        sender.stdin.flush()
        call()
        returned = time.monotonic()
        # A signal that came as the call returned is raised here, where it must not end the script.
        time.sleep(10)
    except KeyboardInterrupt:
        came = time.monotonic()
        came_waits = waits()
    sent, then = json.loads(sender.stdout.readline())
    if returned is not None and returned < sent:
        return {"delay": None, "delay_wall": None}
    then = {int(task): seconds for task, seconds in then.items()}
    return {"delay": came - sent - stretch(then, came_waits), "delay_wall": came - sent}


def main():
    mode, folder, port = sys.argv[1], pathlib.Path(sys.argv[2]), sys.argv[3]
    measure = stalled
    if mode == "signal":
        sender = interrupter()
        measure = lambda call: interrupted(call, sender)  # noqa: E731
    elif mode == "handler":
        handler = NotingHandler()
        measure = lambda call: handler.beside_plain(*call)  # noqa: E731
    for name, call in calls(folder, mode, port).items():
        print(json.dumps({"call": name, **measure(call)}), flush=True)
    if mode == "handler":
        handler.close()
    os._exit(0)


if __name__ == "__main__":
    main()
