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


def test_example_switches_the_potentiostat_on_and_off(workstation):
    run = run_example(workstation.port)
    assert run.returncode == 0, run.stderr
    sent = [request["job"] for request in workstation.call("requests", do="/job/start", count=2)["requests"]]
    assert [(job["type"], job["parameters"]["potentiostat"]) for job in sent] == [
        ("switch_on", "MAIN:1:POT"), ("switch_off", "MAIN:1:POT")]
    lines = run.stdout.splitlines()
    switched_on = lines.index("MAIN:1:POT switched on: applied bias 0.0 V, output 0.0 V, 0.0 A")
    assert switched_on < lines.index("MAIN:1:POT switched off") < lines.index("disconnected")


def test_example_fails_when_switching_on_fails(workstation):
    error = {"number": 0x4004, "code": "PARAMETER_VALUE_TOO_HIGH", "message": "bias too high",
             "message_parameters": []}
    workstation.call("job_plan", end={"status": "FAILED", "status_detail": "RUNTIME_ERROR", "error": error})
    run = run_example(workstation.port)
    assert run.returncode == 1
    assert "PARAMETER_VALUE_TOO_HIGH" in run.stderr and "switched on" not in run.stdout


def test_example_fails_without_a_workstation(workstation):
    port = workstation.port
    workstation.close()
    run = run_example(port)
    assert run.returncode == 1
    assert "CONNECTION_FAILED" in run.stderr
