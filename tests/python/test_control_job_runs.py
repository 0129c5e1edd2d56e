import pytest

import _ostrel_link as o
from control_job_helpers import start_requests

pytestmark = pytest.mark.timeout(30)

c = o.control
POT = o.PotentiostatCoupling


# The job, the "type" and "parameters" of its start request, in member order.
RUNS = [
    ("switch on", lambda: c.SwitchOnJob("MAIN:1:POT", POT.POTENTIOSTATIC, 1.5, 1, 1), "switch_on",
     {"potentiostat": "MAIN:1:POT", "coupling": "POTENTIOSTATIC", "bias": 1.5,
      "voltage_range_index": 1, "compliance_range_index": 1}),
    ("switch on quick", lambda: c.SwitchOnQuickJob("QEV:1:EXT2:POT", POT.FRA_PROBE, -0.25), "switch_on_quick",
     {"potentiostat": "QEV:1:EXT2:POT", "coupling": "FRA_PROBE", "bias": -0.25,
      "voltage_range_index": 0, "compliance_range_index": 0}),
    ("switch off", lambda: c.SwitchOffJob("MAIN:1:POT"), "switch_off", {"potentiostat": "MAIN:1:POT"}),
    ("switch all off", c.SwitchAllOffJob, "switch_all_off", {}),
    ("reenumerate hardware", c.ReenumerateHardwareJob, "reenumerate_hardware", {}),
    ("beep", lambda: c.BeepJob(1000.0, 0.5), "beep", {"frequency": 1000.0, "duration": 0.5}),
    ("sleep", lambda: c.SleepJob(2), "sleep", {"duration": 2.0}),
]


@pytest.mark.parametrize("make, wire_type, parameters", [r[1:] for r in RUNS], ids=[r[0] for r in RUNS])
def test_run_sends_type_and_parameters(workstation, link, make, wire_type, parameters):
    job = make()
    assert not link.do_job(job)
    assert job.was_successful()
    assert job.get_last_job_status() is o.JobStatusEnum.FINISHED
    [sent] = start_requests(workstation, 1)
    assert sent["type"] == wire_type
    assert list(sent["parameters"].items()) == list(parameters.items())


SWITCH_ON_RESULTS = [
    ("potentiostatic", POT.POTENTIOSTATIC, 1.5, (1.5, 1.5, 0.0)),
    ("galvanostatic", POT.GALVANOSTATIC, 1e-3, (1e-3, 0.0, 1e-3)),
]


@pytest.mark.parametrize("coupling, bias, values", [r[1:] for r in SWITCH_ON_RESULTS],
                         ids=[r[0] for r in SWITCH_ON_RESULTS])
def test_switch_on_result(link, coupling, bias, values):
    job = c.SwitchOnJob("MAIN:1:POT", coupling, bias)
    assert not link.do_job(job)
    first, second = job.get_job_result(), job.get_job_result()
    assert first is not second
    assert (first.applied_bias, first.voltage, first.current) == values
    assert (second.applied_bias, second.voltage, second.current) == values


def test_changed_parameters_go_with_the_next_run(workstation, link):
    job = c.SwitchOnJob("MAIN:1:POT", POT.POTENTIOSTATIC, 1.5)
    assert not link.do_job(job)
    parameters = job.parameters
    parameters.bias = 0.75
    parameters.coupling = POT.GALVANOSTATIC
    assert not link.do_job(job)
    sent = start_requests(workstation, 2)
    assert [(r["parameters"]["bias"], r["parameters"]["coupling"]) for r in sent] == [
        (1.5, "POTENTIOSTATIC"), (0.75, "GALVANOSTATIC")]
    result = job.get_job_result()
    assert (result.applied_bias, result.voltage, result.current) == (0.75, 0.0, 0.75)


def test_run_without_result_leaves_none(workstation, link):
    job = c.SwitchOnJob("MAIN:1:POT", POT.POTENTIOSTATIC, 1.5)
    assert not link.do_job(job)
    workstation.call("job_result", job_type="switch_on", result=None)
    job.parameters.bias = 0.5
    assert not link.do_job(job)
    assert job.get_job_result() is None


def test_refused_switch_on_is_a_failed_job(workstation, link):
    error = {"number": 0x4004, "code": "PARAMETER_VALUE_TOO_HIGH", "message": "bias too high",
             "message_parameters": []}
    workstation.call("job_plan", end={"status": "FAILED", "status_detail": "RUNTIME_ERROR", "error": error})
    job = c.SwitchOnJob("MAIN:1:POT", POT.POTENTIOSTATIC, 1e6)
    error = link.do_job(job)
    assert error and error.get_error_code_enum() is o.ErrorCodeEnum.PARAMETER_VALUE_TOO_HIGH
    assert not job.was_successful()
    assert job.get_last_job_status() is o.JobStatusEnum.FAILED
    assert job.get_last_job_error_message() == "bias too high"
