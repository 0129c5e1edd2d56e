import json
import re

import pytest

import _ostrel_link as o
from control_job_helpers import run, start_requests

pytestmark = pytest.mark.timeout(30)

c = o.control
Helper = o.HardwareSettingsHelper
U = "MAIN:1:POT:U~KIR:1:KIR_U"
I = "MAIN:1:POT:I~KIR:1:KIR_I"  # noqa: E741


def test_hardware_info_query(workstation, link):
    job = run(link, c.GetHardwareInfoJob())
    [sent] = start_requests(workstation, 1)
    assert (sent["type"], sent["parameters"]) == ("get_hardware_info", {})
    first, second = job.get_job_result(), job.get_job_result()
    assert first is not second
    assert (first.workstation.serial_number, first.workstation.protocol_version) == ("SIM-000042", 12)
    assert [p.url for p in first.paths] == ["MAIN:1:POT:U", "MAIN:1:POT:I"]
    assert first.convert_urn_to_url("354531:POT") == "MAIN:1:POT"
    first.paths = []
    first.potentiostats[0].current_ranges[0].index = 9
    assert len(second.paths) == 2 and job.get_job_result().potentiostats[0].current_ranges[0].index == 0


def test_a_failed_query_leaves_no_result(workstation, link):
    job = run(link, c.GetHardwareInfoJob())
    workstation.call("hardware_info", paths=[])
    workstation.call("job_plan", end={"status": "FAILED", "status_detail": "RUNTIME_ERROR", "error": {
        "number": 0x100000, "code": "HARDWARE_ERROR", "message": "no tree", "message_parameters": []}})
    link.do_job(job)
    assert not job.was_successful()
    assert job.get_job_result() is None


def test_hardware_settings_query_before_and_after_a_setting(workstation, link):
    job = c.GetHardwareSettingsJob()
    assert job.get_job_result().sync_channels == []
    run(link, job)
    adopted = job.get_job_result()
    assert [ch.uri for ch in adopted.sync_channels] == [U, I]
    assert [(i.numerator, i.denominator, i.impedance_name) for i in adopted.impedance_configurations] == [
        (U, I, f"{U}/{I}")]
    configuration = Helper.get_config_for_main_with_sync_current_channel([o.KiroConnection(1, 2)])
    configuration.add_channel(o.Channel("MAIN:1:ADC", "aux", "V", o.UserPolynomial([0.5, 2.0])))
    run(link, c.SetHardwareSettingsJob(configuration))
    run(link, job)
    adopted = job.get_job_result()
    assert [ch.uri for ch in adopted.sync_channels] == [U, I, "KIRO:1:CH2~KIRO:1:ADC2"]
    assert [(ch.uri, ch.polynomial.coefficients) for ch in adopted.async_channels] == [("MAIN:1:ADC", [0.5, 2.0])]
    assert [i.impedance_name for i in adopted.impedance_configurations] == [f"{U}/{I}", "KIRO-1-CH2"]
    assert [p.uri for p in adopted.output_potentiostats] == ["MAIN:1:POT"]


def main_configuration():
    return Helper.get_config_for_main_potentiostat()


def main_job_parameters():
    return c.SetHardwareSettingsJob(main_configuration()).parameters


SENT_MAIN = {
    "output_potentiostats": [{"uri": "MAIN:1:POT", "potentiostatic_polynomial": [0.0, 1.0],
                              "galvanostatic_polynomial": [0.0, 1.0]}],
    "channels": [{"uri": U, "dimension": "voltage", "unit": "V", "polynomial": [0.0, 1.0]},
                 {"uri": I, "dimension": "current", "unit": "A", "polynomial": [0.0, 1.0]}],
    "impedance_configurations": [{"numerator": U, "denominator": I, "impedance_name": ""}],
}

SETTINGS_OVERLOADS = [
    ("another job's parameters", lambda: c.SetHardwareSettingsJob(main_job_parameters())),
    ("lists of records", lambda: c.SetHardwareSettingsJob(
        main_configuration().channels, main_configuration().impedance_configurations,
        [o.PotentiostatConfiguration("MAIN:1:POT")])),
    ("locators", lambda: c.SetHardwareSettingsJob(
        main_configuration().channels, main_configuration().impedance_configurations, ["MAIN:1:POT"])),
    ("configuration", lambda: c.SetHardwareSettingsJob(config=main_configuration())),
]


@pytest.mark.parametrize("make", [r[1] for r in SETTINGS_OVERLOADS], ids=[r[0] for r in SETTINGS_OVERLOADS])
def test_settings_are_sent_outputs_channels_impedances(workstation, link, make):
    run(link, make())
    [sent] = start_requests(workstation, 1)
    assert sent["type"] == "set_hardware_settings"
    assert list(sent["parameters"]) == ["output_potentiostats", "channels", "impedance_configurations"]
    assert sent["parameters"] == SENT_MAIN
    [applied] = workstation.call("applied")["applied"]
    assert applied == {"type": "set_hardware_settings", "parameters": SENT_MAIN}


def test_changed_settings_parameters_go_with_the_next_run(workstation, link):
    job = c.SetHardwareSettingsJob(main_configuration())
    run(link, job)
    job.parameters.channels[1].polynomial.coefficients = [1e-3, 2.5]
    job.parameters.impedance_configurations = []
    run(link, job)
    first, second = start_requests(workstation, 2)
    assert first["parameters"] == SENT_MAIN
    assert second["parameters"]["channels"][1]["polynomial"] == [1e-3, 2.5]
    assert second["parameters"]["impedance_configurations"] == []


def sent_value_text(workstation):
    """The "value" of the last start request as the text the library wrote."""
    texts = [m["data"] for m in workstation.call("received", count=1)["messages"] if m["type"] == "text"]
    [start] = [text for text in texts if '"set_hardware_property"' in text][-1:]
    return re.search(r'"value":(\S+?)[,}]', start).group(1)


# Name, the value set, the JSON text sent and what the query reads back.
PROPERTY_ROUND_TRIPS = [
    ("int", 3, "3", 3),
    ("True", True, "true", True),
    ("whole float reads back as int", 3.0, "float", 3),
    ("float", 0.5, "float", 0.5),
    ("str", "3", '"3"', "3"),
    ("bytes", b"on", '"on"', "on"),
    ("None is false", None, "false", False),
    ("smallest int32", -2**31, "-2147483648", -2**31),
    ("largest int32", 2**31 - 1, "2147483647", 2**31 - 1),
    ("2**31 as a float", 2**31, "float", 2147483648.0),
]


@pytest.mark.parametrize("value, text, read_back", [r[1:] for r in PROPERTY_ROUND_TRIPS],
                         ids=[r[0] for r in PROPERTY_ROUND_TRIPS])
def test_property_value_set_sent_and_read_back(workstation, link, value, text, read_back):
    run(link, c.SetHardwarePropertyJob("WEXR16:1", "MUX_CHANNEL", value))
    [sent] = start_requests(workstation, 1)
    assert (sent["type"], list(sent["parameters"])) == ("set_hardware_property", ["uri", "key", "value"])
    written = sent_value_text(workstation)
    if text == "float":
        assert re.fullmatch(r"-?\d+(\.\d+)?[eE][-+]?\d+|-?\d+\.\d+", written), written
        assert json.loads(written) == float(value)
    else:
        assert written == text
    query = run(link, c.GetHardwarePropertyJob("WEXR16:1", "MUX_CHANNEL"))
    result = query.get_job_result()
    assert type(result) is type(read_back) and result == read_back


# The JSON value the workstation holds, and what the query reads from it.
PROPERTY_KINDS = [
    ("true", True, True),
    ("negative int", -5, -5),
    ("whole float", 3.0, 3),
    ("float", 2.5, 2.5),
    ("beyond int32", 3000000000, 3000000000.0),
    ("text", "on", "on"),
    ("empty text", "", ""),
]


@pytest.mark.parametrize("held, read", [r[1:] for r in PROPERTY_KINDS], ids=[r[0] for r in PROPERTY_KINDS])
def test_property_query_kinds(workstation, link, held, read):
    workstation.call("hardware_property", uri="YLD:1", key="DIGITAL_OUT", value=held)
    job = run(link, c.GetHardwarePropertyJob("YLD:1", "DIGITAL_OUT"))
    [sent] = start_requests(workstation, 1)
    assert (sent["type"], sent["parameters"]) == ("get_hardware_property", {"uri": "YLD:1", "key": "DIGITAL_OUT"})
    result = job.get_job_result()
    assert type(result) is type(read) and result == read


def test_property_query_without_a_usable_value_leaves_none(workstation, link):
    job = c.GetHardwarePropertyJob("YLD:1", "DIGITAL_OUT")
    # null: a property the workstation does not know.
    run(link, job)
    assert job.get_job_result() is None
    for unusable in ([1], {"value": 1}):
        workstation.call("hardware_property", uri="YLD:1", key="DIGITAL_OUT", value=7)
        run(link, job)
        assert job.get_job_result() == 7
        workstation.call("hardware_property", uri="YLD:1", key="DIGITAL_OUT", value=unusable)
        error = link.do_job(job)
        assert error.get_error_code_enum() is o.ErrorCodeEnum.JSON_MALFORMED
        assert str(error).endswith('"result" member "value" cannot be read: exhausted all variants')
        assert not job.was_successful()
        assert job.get_job_result() is None
