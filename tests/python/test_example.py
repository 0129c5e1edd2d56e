import pathlib
import subprocess
import sys

import pytest

import example_plans

pytestmark = pytest.mark.timeout(60)

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "measure.py"


def queue_example_plans(workstation):
    for plan in example_plans.example_plans():
        workstation.call(**plan)


def run_example(port):
    return subprocess.run([sys.executable, str(EXAMPLE), "--host", "127.0.0.1", "--port", str(port)],
                          capture_output=True, text=True, timeout=50)


def test_example_reads_identity_and_settings(workstation):
    queue_example_plans(workstation)
    run = run_example(workstation.port)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == f"connected to 127.0.0.1:{workstation.port}"
    assert "serial number SIM-000042" in lines[1]
    assert "  display_brightness = 80 (INT)" in lines and lines[-1] == "disconnected"


def test_example_switches_the_potentiostat_on_and_off_around_the_measurements(workstation):
    queue_example_plans(workstation)
    run = run_example(workstation.port)
    assert run.returncode == 0, run.stderr
    sent = [request["job"] for request in workstation.call("requests", do="/job/start", count=6)["requests"]][2:]
    assert [job["type"] for job in sent] == ["switch_on", "eis", "cv", "switch_off"]
    assert sent[0]["parameters"]["potentiostat"] == sent[3]["parameters"]["potentiostat"] == "MAIN:1:POT"
    assert sent[1]["job_meta"] == sent[2]["job_meta"] == {"sample": "example cell"}
    assert sent[2]["stop_conditions"] == [
        {"type": "min_max", "parameters": {"for_dimension": "current", "minimum": -0.01, "maximum": 0.01}}]
    lines = run.stdout.splitlines()
    switched_on = lines.index("MAIN:1:POT switched on: applied bias 0.0 V, output 0.0 V, 0.0 A")
    assert switched_on < lines.index("impedance spectrum:") < lines.index("cyclic voltammetry:")
    assert lines.index("cyclic voltammetry:") < lines.index("MAIN:1:POT switched off") < lines.index("disconnected")


def test_example_applies_the_main_potentiostat_settings_before_measuring(workstation):
    queue_example_plans(workstation)
    run = run_example(workstation.port)
    assert run.returncode == 0, run.stderr
    sent = [request["job"] for request in workstation.call("requests", do="/job/start", count=6)["requests"]][:3]
    assert [job["type"] for job in sent] == ["set_hardware_settings", "get_hardware_settings", "switch_on"]
    assert [channel["uri"] for channel in sent[0]["parameters"]["channels"]] == [
        "MAIN:1:POT:U~KIR:1:KIR_U", "MAIN:1:POT:I~KIR:1:KIR_I"]
    lines = run.stdout.splitlines()
    adopted = lines.index("hardware settings adopted:")
    assert lines[adopted + 1:adopted + 5] == [
        "  synchronous channel MAIN:1:POT:U~KIR:1:KIR_U: voltage in V",
        "  synchronous channel MAIN:1:POT:I~KIR:1:KIR_I: current in A",
        "  impedance MAIN:1:POT:U~KIR:1:KIR_U/MAIN:1:POT:I~KIR:1:KIR_I",
        "  output on MAIN:1:POT"]
    assert adopted < lines.index("MAIN:1:POT switched on: applied bias 0.0 V, output 0.0 V, 0.0 A")


def test_example_prints_live_data_and_summarises_the_results(workstation):
    queue_example_plans(workstation)
    run = run_example(workstation.port)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    impedance, dc = lines.index("impedance spectrum:"), lines.index("cyclic voltammetry:")
    assert lines[impedance + 2].startswith("  point 1: 1e+05 Hz, |Z| 10 Ohm")
    assert lines[impedance + 8:impedance + 11] == ["  job-0004: live data finished after 6 rows", "EisDataset: 6 rows",
                                                    "  frequency: 100000 .. 3.16228 Hz"]
    assert lines[dc + 1] == "  job-0005: Cyclic Voltammetry (time, potential, current)"
    assert lines[dc + 5:dc + 9] == ["  job-0005: live data finished after 21 rows", "DcDataset: 21 rows",
                                    "  time: 0 .. 20", "  potential: -0.5 .. -0.5"]


def test_example_fails_when_switching_on_fails(workstation):
    error = {"number": 0x4004, "code": "PARAMETER_VALUE_TOO_HIGH", "message": "bias too high",
             "message_parameters": []}
    # The hardware settings are set and read first.
    workstation.call("job_plan", times=2)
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
