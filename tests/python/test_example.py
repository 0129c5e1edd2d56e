import pathlib
import subprocess
import sys

import pytest

pytestmark = pytest.mark.timeout(60)

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "measure.py"


def run_example(port):
    return subprocess.run([sys.executable, str(EXAMPLE), "--host", "127.0.0.1", "--port", str(port)],
                          capture_output=True, text=True, timeout=50)


def test_example_reads_identity_and_settings(workstation):
    run = run_example(workstation.port)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == f"connected to 127.0.0.1:{workstation.port}"
    assert "serial number SIM-000042" in lines[1]
    assert "  display_brightness = 80 (INT)" in lines and lines[-1] == "disconnected"


def test_example_fails_without_a_workstation(workstation):
    port = workstation.port
    workstation.close()
    run = run_example(port)
    assert run.returncode == 1
    assert "CONNECTION_FAILED" in run.stderr
