"""The module's calls whose work grows with their input (imports, exports to memory and to files, the job list of many
jobs that another program started) run Python's signal handlers, on the main thread, as often as a plain program that
does the like in pieces in the same moment: one table of the calls, each met by a signal whose handler notes its
runs."""
import ctypes
import json
import os
import pathlib
import subprocess
import sys

import pytest

import _ostrel_link as o
import _ostrel_link_testing as testing
from long_calls import PLAIN_BESIDE, dc_run
from test_eis_dataset import header as eis_header

pytestmark = pytest.mark.timeout(280)

HERE = pathlib.Path(__file__).parent
# Under AddressSanitizer the module works some three times slower, the interpreter as fast.
SLOWDOWN = 3 if hasattr(ctypes.CDLL(None), "__sanitizer_get_current_allocated_bytes") else 1
# About 80 MB of XML: a call that works without a check through its whole input stops the handlers for 0.2 s or more.
ROWS = 1_500_000 // SLOWDOWN
# An impedance dataset of WAVE_ROWS rows, each with a wave of WAVE_SIZE samples on each of its two paths: two wave
# tables of some 40 MB.
WAVE_ROWS = 2000 // SLOWDOWN
WAVE_SIZE = 1000
# Jobs of other programs, whose parameters do not fit their type: each entry is read again member by member.
FOREIGN_JOBS = 10_000 // SLOWDOWN
# What a call may take beyond its plain calls: below what one that works without a check through its whole input
# takes, above what load alone adds to a gap measured in the same moment, for as long, the lesser of two runs.
MARGIN = 0.15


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
def handler_runs(tmp_path_factory, module_workstation):
    folder = tmp_path_factory.mktemp("handler_gaps")
    assert not o.xml.OXmlExporter().save_as_file_standalone(dc_run(ROWS), folder / "run.xml")
    assert not o.xml.OXmlExporter().save_as_file_standalone(waves_dataset(), folder / "waves.xml")
    module_workstation.call("script", do="/job/list", times=-1, reply={"jobs": [
        {"job_id": f"other-{n:05d}", "status": "FINISHED", "type": "cv", "parameters": {"start_value": 0.0}}
        for n in range(FOREIGN_JOBS)]})
    run = subprocess.run([sys.executable, str(HERE / "long_calls.py"), "handler", str(folder),
                          str(module_workstation.port)], capture_output=True, text=True, timeout=220, env=os.environ)
    assert run.returncode == 0, run.stderr
    return {line["call"]: line for line in map(json.loads, run.stdout.splitlines())}


@pytest.mark.parametrize("call", PLAIN_BESIDE)
def test_signal_handlers_run_as_in_a_plain_program_in_pieces(handler_runs, call):
    figure = handler_runs[call]
    assert figure["gap"] < max(figure["plain"].values()) + MARGIN, (
        f"{call} ran no signal handler for {figure['gaps']} s of its {figure['seconds']:.3f} s; the plain calls "
        f"for as long: {figure['plain']}")
