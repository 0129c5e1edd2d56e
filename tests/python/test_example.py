import pathlib
import subprocess
import sys

import pytest

import example_plans

pytestmark = pytest.mark.timeout(60)

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "measure.py"


def run_example(port):
    return subprocess.run([sys.executable, str(EXAMPLE), "--host", "127.0.0.1", "--port", str(port)],
                          capture_output=True, text=True, timeout=50)


def test_example_measures_with_live_data_and_summarises_the_results(workstation):
    for plan in (example_plans.eis_plan(), example_plans.cv_plan()):
        workstation.call(**plan)
    run = run_example(workstation.port)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == f"connected to 127.0.0.1:{workstation.port}"
    assert "serial number SIM-000042" in lines[1]
    assert "  display_brightness = 80 (INT)" in lines and lines[-1] == "disconnected"
    # Live data while each job runs, then the summary of its result.
    impedance, dc = lines.index("impedance spectrum:"), lines.index("cyclic voltammetry:")
    assert lines[impedance + 2].startswith("  point 1: 1e+05 Hz, |Z| 10 Ohm")
    assert lines[impedance + 8:impedance + 10] == ["  job-0001: live data finished after 6 rows", "EisDataset: 6 rows"]
    assert lines[impedance + 10] == "  frequency: 100000 .. 3.16228 Hz"
    assert lines[dc + 1] == "  job-0002: Cyclic Voltammetry (time, potential, current)"
    assert lines[dc + 5:dc + 9] == ["  job-0002: live data finished after 21 rows", "DcDataset: 21 rows",
                                    "  time: 0 .. 20", "  potential: -0.5 .. -0.5"]


def test_example_fails_without_a_workstation(workstation):
    port = workstation.port
    workstation.close()
    run = run_example(port)
    assert run.returncode == 1
    assert "CONNECTION_FAILED" in run.stderr
