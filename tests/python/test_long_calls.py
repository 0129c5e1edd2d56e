"""The module's calls whose work grows with their input (imports, exports, saves) let other Python threads run and
end with Ctrl-C on the main thread as the plain Python calls that do the like do (ElementTree.parse, open().read(),
open().write()): one table of the calls, each met by a thread that must keep running and by Ctrl-C."""
import ctypes
import json
import os
import pathlib
import subprocess
import sys

import pytest

import _ostrel_link as o
from long_calls import dc_run

pytestmark = pytest.mark.timeout(200)

HERE = pathlib.Path(__file__).parent
# Under AddressSanitizer the module works some three times slower, the interpreter as fast.
SLOWDOWN = 3 if hasattr(ctypes.CDLL(None), "__sanitizer_get_current_allocated_bytes") else 1
# About 80 MB of XML: each call of the module takes about a second or more, far beyond the bounds.
ROWS = 1_500_000 // SLOWDOWN
CALLS = ["OXmlImporter.import_from_file", "OXmlImporter.import_from_file_as_dc_dataset",
         "OXmlImporter.import_from_memory", "OXmlImporter.deserialize", "OXmlExporter.serialize",
         "OXmlExporter.serialize_as_file_standalone", "OXmlExporter.save_as_file_standalone"]
# The plain calls, which read, parse and write as the module's calls do: the measure of what the machine allows.
PLAIN = ["ElementTree.parse", "open().read()", "open().write()"]
# The longest the ticking thread may stand still while a call runs, and how late Ctrl-C may be heard, each net of the
# time the machine kept the script's threads waiting for a processor meanwhile (`processor_waits`: on two busy cores
# the wall clock's figures grow tenfold, a hold of the interpreter lock of 50 ms taking 0.5 s). The plain calls stall
# it up to some 50 ms and ElementTree.parse hears Ctrl-C some 250 ms late; the module's calls stall it up to some
# 70 ms (the copy of the dataset to write, the str made of the result) and hear Ctrl-C about as late as that parse,
# where the XML parser's one pass over the text is under way. Where the machine holds back the plain calls more,
# the bound grows with them.
STALL_BOUND = 0.3 * SLOWDOWN
DELAY_BOUND = 0.5 * SLOWDOWN
MARGIN = 0.25


def bound(figures, key, least):
    return max([least] + [figures[plain][key] + MARGIN for plain in PLAIN if figures[plain][key] is not None])


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    made = tmp_path_factory.mktemp("long_calls")
    assert not o.xml.OXmlExporter().save_as_file_standalone(dc_run(ROWS), made / "run.xml")
    return made


@pytest.fixture(scope="module")
def measured(folder):
    """Each mode's figures by call, from one run of the script."""
    figures = {}
    for mode in ("thread", "signal"):
        run = subprocess.run([sys.executable, str(HERE / "long_calls.py"), mode, str(folder), "0"],
                             capture_output=True, text=True, timeout=150, env=os.environ)
        assert run.returncode == 0, run.stderr
        figures[mode] = {line["call"]: line for line in map(json.loads, run.stdout.splitlines())}
    return figures


@pytest.mark.parametrize("call", CALLS)
def test_other_threads_run(measured, call):
    figures = measured["thread"]
    figure = figures[call]
    assert figure["stall"] < bound(figures, "stall", STALL_BOUND), (
        f"{call} held the other thread {figure['stall']:.3f} s ({figure['stall_wall']:.3f} s on the wall clock) of its "
        f"{figure['seconds']:.3f} s; the plain calls: "
        f"{[figures[plain] for plain in PLAIN]}")


@pytest.mark.parametrize("call", CALLS)
def test_ctrl_c_is_heard(measured, call):
    figures = measured["signal"]
    delay = figures[call]["delay"]
    assert delay is not None, f"{call} returned before the signal came: the file is too small to show it"
    assert delay < bound(figures, "delay", DELAY_BOUND), (
        f"{call} heard Ctrl-C {delay:.3f} s after it came ({figures[call]['delay_wall']:.3f} s on the wall clock); "
        f"the plain calls: {[figures[plain] for plain in PLAIN]}")



# Imports a document whose parse takes long (some 0.3 s: 2,000,000 elements), Ctrl-C coming once the parse runs on a
# thread of its own, and ends the script at once, the parse still running: its thread stays out of the way of the end.
# The threads are counted once the interrupter has ended in the kernel too (`thread_count`).
GIVEN_UP = """
import os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
from thread_count import ended, thread_count
import _ostrel_link as o
data = b"<r><many>" + b"<a/>" * 2_000_000 + b"</many></r>"
def interrupt_once_the_parse_runs_apart():
    while thread_count() < 3:
        time.sleep(0.001)
    os.kill(os.getpid(), signal.SIGINT)
interrupter = threading.Thread(target=interrupt_once_the_parse_runs_apart)
interrupter.start()
try:
    o.xml.OXmlImporter().import_from_memory(data)
except KeyboardInterrupt:
    interrupter.join()
    print("interrupted", thread_count() if ended(interrupter) else "before the interrupter ended", flush=True)
    sys.exit(3)
"""


def test_a_script_ends_cleanly_while_an_import_it_gave_up_still_parses():
    run = subprocess.run([sys.executable, "-c", GIVEN_UP, str(HERE)], capture_output=True, text=True, timeout=60,
                         env=os.environ)
    assert (run.returncode, run.stdout, run.stderr) == (3, "interrupted 2\n", "")
