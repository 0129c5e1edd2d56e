"""The module's calls whose work grows with their input (imports, exports, saves, the job list) let other Python
threads run and end with Ctrl-C on the main thread as the plain Python calls that do the like do (ElementTree.parse,
open().read(), open().write()), and run Python's signal handlers as often as a plain program working in pieces: one
table of the calls, each met by a thread that must keep running, by Ctrl-C and by a signal handler."""
import ctypes
import json
import os
import pathlib
import subprocess
import sys

import pytest

import _ostrel_link as o
import _ostrel_link_testing as testing
from test_datasets import dc_header
from test_eis_dataset import header as eis_header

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
# The longest the ticking thread may stand still while a call runs, and how late Ctrl-C may be heard. On a machine
# loaded to twice its cores the plain calls stall it up to some 50 ms and ElementTree.parse hears Ctrl-C some
# 250 ms late; the module's calls stall it up to some 70 ms (the copy of the dataset to write, the str made of the
# result) and hear Ctrl-C about as late as that parse, where the XML parser's one pass over the text is under way.
# Where the machine holds back the plain calls more, the bound grows with them.
STALL_BOUND = 0.3 * SLOWDOWN
DELAY_BOUND = 0.5 * SLOWDOWN
MARGIN = 0.25


def bound(figures, key, least):
    return max([least] + [figures[plain][key] + MARGIN for plain in PLAIN if figures[plain][key] is not None])


# The calls measured by the signal handler's runs, each with the plain calls that do the like in pieces (and make
# the Python object it returns, Python's own cost, where it makes one larger than a piece), measured in the same run.
# get_xml_element_tree prints as serialize_as_file_standalone does; what ElementTree then parses is Python's own.
HANDLER_CALLS = {
    "OXmlImporter.import_from_file": ["os.read() in pieces"],
    "OXmlImporter.import_from_file (waves)": ["os.read() in pieces"],
    "OXmlImporter.import_from_memory": ["zlib.crc32() in pieces"],
    "OXmlImporter.deserialize": ["zlib.crc32() in pieces"],
    "OXmlExporter.serialize": ["zlib.crc32() in pieces", "bytes.decode()"],
    "OXmlExporter.serialize_as_file_standalone": ["zlib.crc32() in pieces", "bytes.decode()"],
    "OXmlExporter.save_as_file_standalone": ["open().write() in pieces"],
    "OstrelLink.get_job_info_list": ["zlib.crc32() in pieces"],
}
# What a call may take beyond its plain calls: far below what one that works without a check for its whole input
# takes, above what load alone adds to a gap measured in the same moment.
HANDLER_MARGIN = 0.15
# An impedance dataset of WAVE_ROWS rows, each with a wave of WAVE_SIZE samples on each of its two paths: two wave
# tables of some 40 MB.
WAVE_ROWS = 2000 // SLOWDOWN
WAVE_SIZE = 1000
# Jobs of other programs, whose parameters do not fit their type: each entry is read again member by member.
FOREIGN_JOBS = 10_000 // SLOWDOWN


def waves_dataset():
    wave = [0.1 + i * 1e-5 for i in range(WAVE_SIZE)]
    rows = WAVE_ROWS
    return testing.eis_dataset(
        json.dumps(eis_header()), impedances=[[[2.0] * rows, [0.5] * rows, [0.1] * rows], [[1.0] * rows, [0.0] * rows]],
        paths=[[[1.0] * rows, [5.0] * rows], [[2.0] * rows]], waves=[[wave] * rows, [wave] * rows],
        async_paths=[[[7.0] * rows]], potentiostats=[[[0.5] * rows]],
        meta=[[100.0] * rows, [1.0] * rows, [float(i) for i in range(rows)], [float(i) for i in range(rows)],
              [float(WAVE_SIZE)] * rows], job_id="job")


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    made = tmp_path_factory.mktemp("long_calls")
    columns = [[0.123456789 + i * 1e-3 for i in range(ROWS)], [i * 7.77e-7 for i in range(ROWS)],
               [i * 0.01 for i in range(ROWS)]]
    dataset = testing.dc_dataset(dc_header(["voltage", "current", "time"], ["V", "A", "s"]), columns, "job")
    del columns
    assert not o.xml.OXmlExporter().save_as_file_standalone(dataset, made / "run.xml")
    assert not o.xml.OXmlExporter().save_as_file_standalone(waves_dataset(), made / "waves.xml")
    return made


def figures_of(mode, folder, port=0):
    """The mode's figures by call, from one run of the script."""
    run = subprocess.run([sys.executable, str(HERE / "long_calls.py"), mode, str(folder), str(port)],
                         capture_output=True, text=True, timeout=150, env=os.environ)
    assert run.returncode == 0, run.stderr
    return {line["call"]: line for line in map(json.loads, run.stdout.splitlines())}


@pytest.fixture(scope="module")
def measured(folder):
    return {mode: figures_of(mode, folder) for mode in ("thread", "signal")}


@pytest.fixture(scope="module")
def handler_runs(folder, module_workstation):
    module_workstation.call("script", do="/job/list", times=-1, reply={"jobs": [
        {"job_id": f"other-{n:05d}", "status": "FINISHED", "type": "cv", "parameters": {"start_value": 0.0}}
        for n in range(FOREIGN_JOBS)]})
    return figures_of("handler", folder, module_workstation.port)


@pytest.mark.parametrize("call", CALLS)
def test_other_threads_run(measured, call):
    figures = measured["thread"]
    figure = figures[call]
    assert figure["stall"] < bound(figures, "stall", STALL_BOUND), (
        f"{call} held the other thread {figure['stall']:.3f} s of its {figure['seconds']:.3f} s; the plain calls: "
        f"{[figures[plain] for plain in PLAIN]}")


@pytest.mark.parametrize("call", CALLS)
def test_ctrl_c_is_heard(measured, call):
    figures = measured["signal"]
    delay = figures[call]["delay"]
    assert delay is not None, f"{call} returned before the signal came: the file is too small to show it"
    assert delay < bound(figures, "delay", DELAY_BOUND), (
        f"{call} heard Ctrl-C {delay:.3f} s after it came; the plain calls: {[figures[plain] for plain in PLAIN]}")



@pytest.mark.parametrize("call", HANDLER_CALLS)
def test_signal_handlers_run_as_in_a_plain_program_in_pieces(handler_runs, call):
    plain = {p: handler_runs[p]["gap"] for p in HANDLER_CALLS[call]}
    assert handler_runs[call]["gap"] < max(plain.values()) + HANDLER_MARGIN, (
        f"{call} ran no signal handler for {handler_runs[call]['gap']:.3f} s; the plain calls: {plain}")


# Imports a document whose parse takes long (some 0.3 s: 2,000,000 elements), Ctrl-C coming once the parse runs on a
# thread of its own, and ends the script at once, the parse still running: its thread stays out of the way of the end.
GIVEN_UP = """
import os, signal, sys, threading, time
import _ostrel_link as o
data = b"<r><many>" + b"<a/>" * 2_000_000 + b"</many></r>"
def threads():
    return len(os.listdir("/proc/self/task"))
def interrupt_once_the_parse_runs_apart():
    while threads() < 3:
        time.sleep(0.001)
    os.kill(os.getpid(), signal.SIGINT)
interrupter = threading.Thread(target=interrupt_once_the_parse_runs_apart)
interrupter.start()
try:
    o.xml.OXmlImporter().import_from_memory(data)
except KeyboardInterrupt:
    interrupter.join()
    print("interrupted", threads(), flush=True)
    sys.exit(3)
"""


def test_a_script_ends_cleanly_while_an_import_it_gave_up_still_parses():
    run = subprocess.run([sys.executable, "-c", GIVEN_UP], capture_output=True, text=True, timeout=60,
                         env=os.environ)
    assert (run.returncode, run.stdout, run.stderr) == (3, "interrupted 2\n", "")
