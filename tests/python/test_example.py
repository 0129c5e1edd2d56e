import json
import pathlib
import subprocess
import sys

import pytest

import _ostrel_link_testing as testing
import example_plans
import ostrel_link as o

pytestmark = pytest.mark.timeout(60)

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "measure.py"


def queue_example_plans(workstation):
    for plan in example_plans.example_plans():
        workstation.call(**plan)


def run_example(port, output):
    return subprocess.run([sys.executable, str(EXAMPLE), "--host", "127.0.0.1", "--port", str(port), "--output",
                           str(output)], capture_output=True, text=True, timeout=50)


def test_example_reads_identity_and_settings(workstation, tmp_path):
    queue_example_plans(workstation)
    run = run_example(workstation.port, tmp_path / "measurement.xml")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == f"connected to 127.0.0.1:{workstation.port}"
    assert "serial number SIM-000042" in lines[1]
    assert "  display_brightness = 80 (INT)" in lines and lines[-1] == "disconnected"


def test_example_switches_the_potentiostat_on_and_off_around_the_measurements(workstation, tmp_path):
    queue_example_plans(workstation)
    run = run_example(workstation.port, tmp_path / "measurement.xml")
    assert run.returncode == 0, run.stderr
    sent = [request["job"] for request in workstation.call("requests", do="/job/start", count=6)["requests"]][2:6]
    assert [job["type"] for job in sent] == ["switch_on", "eis", "cv", "switch_off"]
    assert sent[0]["parameters"]["potentiostat"] == sent[3]["parameters"]["potentiostat"] == "MAIN:1:POT"
    assert sent[1]["job_meta"] == sent[2]["job_meta"] == {"sample": "example cell"}
    assert sent[2]["stop_conditions"] == [
        {"type": "min_max", "parameters": {"for_dimension": "current", "minimum": -0.01, "maximum": 0.01}}]
    lines = run.stdout.splitlines()
    switched_on = lines.index("MAIN:1:POT switched on: applied bias 0.0 V, output 0.0 V, 0.0 A")
    assert switched_on < lines.index("impedance spectrum:") < lines.index("cyclic voltammetry:")
    assert lines.index("cyclic voltammetry:") < lines.index("MAIN:1:POT switched off") < lines.index("disconnected")


def test_example_applies_the_main_potentiostat_settings_before_measuring(workstation, tmp_path):
    queue_example_plans(workstation)
    run = run_example(workstation.port, tmp_path / "measurement.xml")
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


def test_example_prints_live_data_and_summarises_the_results(workstation, tmp_path):
    queue_example_plans(workstation)
    run = run_example(workstation.port, tmp_path / "measurement.xml")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    impedance, dc = lines.index("impedance spectrum:"), lines.index("cyclic voltammetry:")
    assert lines[impedance + 2].startswith("  point 1: 1e+05 Hz, |Z| 10 Ohm")
    assert lines[impedance + 8:impedance + 11] == ["  job-0004: live data finished after 6 rows", "EisDataset: 6 rows",
                                                    "  frequency: 100000 .. 3.16228 Hz"]
    assert lines[dc + 1] == "  job-0005: Cyclic Voltammetry (time, potential, current)"
    assert lines[dc + 5:dc + 9] == ["  job-0005: live data finished after 21 rows", "DcDataset: 21 rows",
                                    "  time: 0 .. 20", "  potential: -0.5 .. -0.5"]


def test_example_writes_the_results_to_a_file_and_recreates_the_cv_job(workstation, tmp_path):
    queue_example_plans(workstation)
    output = tmp_path / "results" / "run.xml"
    run = run_example(workstation.port, output)
    assert run.returncode == 0, run.stderr
    sent = [request["job"] for request in workstation.call("requests", do="/job/start", count=7)["requests"]]
    assert [job["type"] for job in sent[3:]] == ["eis", "cv", "switch_off", "get_hardware_info"]
    lines = run.stdout.splitlines()
    block = lines.index("MAIN:1:POT switched off") + 1
    assert lines[block].startswith(f"{output}: ostrel-measurement, format version 4, written 20")
    assert lines[block].endswith(' by measure.py 1.0, comment "example cell"')
    assert lines[block + 1:block + 5] == [
        "  hardware of simulator: signal paths 2, potentiostats 1, cards 1", "  EisDataset of job-0004: 6 rows",
        "  DcDataset of job-0005: 21 rows", "recreated CvJob: 0.5 V to -0.5 V at 0.1 V/s, 1.0 cycles"]
    assert lines[block + 5] == "disconnected"

    # The file holds the results, and the job recreated from it sends what the example sent.
    imported = o.xml.OXmlImporter().import_from_file_as_measurement(output)
    eis, cv = imported.object.get_datasets()
    assert (eis.get_row_count(), cv.get_row_count()) == (6, 21)
    recreated = json.loads(testing.job_start_request(cv.recreate_original_job()))["job"]
    assert recreated == sent[4]


def test_example_fails_when_the_file_cannot_be_written(workstation, tmp_path):
    queue_example_plans(workstation)
    (tmp_path / "plain").write_text("not a directory")
    run = run_example(workstation.port, tmp_path / "plain" / "measurement.xml")
    assert run.returncode == 1
    assert "measure: writing" in run.stderr and "FILE_COULD_NOT_BE_OPENED" in run.stderr
    assert "MAIN:1:POT switched off" in run.stdout


def test_example_fails_when_switching_on_fails(workstation, tmp_path):
    error = {"number": 0x4004, "code": "PARAMETER_VALUE_TOO_HIGH", "message": "bias too high",
             "message_parameters": []}
    # The hardware settings are set and read first.
    workstation.call("job_plan", times=2)
    workstation.call("job_plan", end={"status": "FAILED", "status_detail": "RUNTIME_ERROR", "error": error})
    run = run_example(workstation.port, tmp_path / "measurement.xml")
    assert run.returncode == 1
    assert "PARAMETER_VALUE_TOO_HIGH" in run.stderr and "switched on" not in run.stdout


def test_example_fails_without_a_workstation(workstation, tmp_path):
    port = workstation.port
    workstation.close()
    run = run_example(port, tmp_path / "measurement.xml")
    assert run.returncode == 1
    assert "CONNECTION_FAILED" in run.stderr
