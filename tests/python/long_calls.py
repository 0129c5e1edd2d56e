"""The module's calls whose work grows with their input, each beside the plain Python call that does the like, as
another thread and Ctrl-C on the main thread meet them; run as a subprocess.

python long_calls.py MODE FOLDER

FOLDER holds "run.xml", a DC dataset of many rows as the exporter saved it. The script first reads it (whole, as
bytes, as a dataset, and the dataset's plain element), then makes each call of `CALLS` in turn, printing one line
of JSON per call:

- MODE "thread": the call runs on a second thread while the main thread ticks every 5 ms; {"call", "seconds",
  "stall", "stall_wall"}: how long the call took, and the longest time between two ticks from its start to its end
  (a call that holds the interpreter lock stalls the ticks for as long as it holds it), net of the time the machine
  kept the threads waiting for a processor meanwhile (`processor_waits`), and as the clock on the wall saw it.
- MODE "signal": the call runs on the main thread, and another process sends SIGINT to the script SIGNAL_AFTER s
  after the call began; {"call", "delay", "delay_wall"}: how long after the signal KeyboardInterrupt came (in the
  call, or as it returned), net of the processor waits and as the wall clock saw it, or null where the call had
  returned before the signal.
"""

import json
import os
import pathlib
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ElementTree

import _ostrel_link as o
from processor_waits import stretch, waits

X = o.xml
TICK = 0.005
SIGNAL_AFTER = 0.1


def calls(folder):
    run = folder / "run.xml"
    data = run.read_bytes()
    imported = X.OXmlImporter().import_from_file_as_dc_dataset(run)
    assert type(imported) is X.ImportedFile, str(imported)
    dataset = imported.object
    element = X.OXmlExporter().serialize(dataset).encode()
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
    ticker = threading.get_native_id()
    start = last = time.monotonic()
    last_waits = waits()
    longest = longest_wall = 0.0
    worker.start()
    while not done.is_set():
        time.sleep(TICK)
        now = time.monotonic()
        now_waits = waits()
        longest_wall = max(longest_wall, now - last)
        longest = max(longest, now - last - stretch(last_waits, now_waits, ticker))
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
    return {"delay": came - sent - stretch(then, came_waits, threading.get_native_id()), "delay_wall": came - sent}


def main():
    mode, folder = sys.argv[1], pathlib.Path(sys.argv[2])
    measure = stalled
    if mode == "signal":
        sender = interrupter()
        measure = lambda call: interrupted(call, sender)  # noqa: E731
    for name, call in calls(folder).items():
        print(json.dumps({"call": name, **measure(call)}), flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
