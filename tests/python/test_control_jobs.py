import gc
import re
import weakref

import pytest

import _ostrel_link as o
from control_job_helpers import example_request

pytestmark = pytest.mark.timeout(10)

c = o.control
POT = o.PotentiostatCoupling

SWITCH_ON_MEMBERS = ["potentiostat", "coupling", "bias", "voltage_range_index", "compliance_range_index"]

# Job class, its parameter class, and the record members in order (None: no parameter class).
JOB_CLASSES = [
    ("BeepJob", "BeepParametersPy", ["frequency", "duration"]),
    ("SleepJob", "SleepParametersPy", ["duration"]),
    ("SwitchOnJob", "SwitchOnParametersPy", SWITCH_ON_MEMBERS),
    ("SwitchOnQuickJob", "SwitchOnQuickParametersPy", SWITCH_ON_MEMBERS),
    ("SwitchOffJob", "SwitchOffParametersPy", ["potentiostat"]),
    ("SwitchAllOffJob", None, []),
    ("ReenumerateHardwareJob", None, []),
]


@pytest.mark.parametrize("job_class, parameter_class, members", JOB_CLASSES, ids=[r[0] for r in JOB_CLASSES])
def test_classes_and_properties(job_class, parameter_class, members):
    job_type = getattr(c, job_class)
    assert issubclass(job_type, o.AbstractMeasurementJob)
    assert hasattr(job_type, "get_job_result") == (job_class == "SwitchOnJob")
    if parameter_class is None:
        assert not hasattr(job_type, "parameters")
        return
    parameter_type = getattr(c, parameter_class)
    properties = [name for name, value in vars(parameter_type).items() if isinstance(value, property)]
    assert properties == members
    with pytest.raises(TypeError, match=f"^_ostrel_link.control.{parameter_class}: No constructor defined!$"):
        parameter_type()


def parameter_values(job, members):
    return {name: getattr(job.parameters, name) for name in members}


CONSTRUCTIONS = [
    ("beep by position", "BeepJob", (1000.0, 0.5), {}, {"frequency": 1000.0, "duration": 0.5}),
    ("beep by keyword", "BeepJob", (), {"duration": 0.5, "frequency": 1000.0}, {"frequency": 1000.0, "duration": 0.5}),
    ("beep from ints", "BeepJob", (1000, 1), {}, {"frequency": 1000.0, "duration": 1.0}),
    ("sleep without range check", "SleepJob", (-1.0,), {}, {"duration": -1.0}),
    ("switch on with default indexes", "SwitchOnJob", ("MAIN:1:POT", POT.POTENTIOSTATIC, 2), {},
     {"potentiostat": "MAIN:1:POT", "coupling": POT.POTENTIOSTATIC, "bias": 2.0,
      "voltage_range_index": 0, "compliance_range_index": 0}),
    ("switch on by keyword", "SwitchOnJob", (),
     {"potentiostat": "QEV:1:EXT2:POT", "coupling": POT.GALVANOSTATIC, "bias": -1e-3,
      "voltage_range_index": 2**64 - 1, "compliance_range_index": 1},
     {"potentiostat": "QEV:1:EXT2:POT", "coupling": POT.GALVANOSTATIC, "bias": -1e-3,
      "voltage_range_index": 2**64 - 1, "compliance_range_index": 1}),
    ("switch on quick, text as bytes", "SwitchOnQuickJob", (b"354531:POT", POT.FRA_PROBE, 0.5, 3, 4), {},
     {"potentiostat": "354531:POT", "coupling": POT.FRA_PROBE, "bias": 0.5,
      "voltage_range_index": 3, "compliance_range_index": 4}),
    ("switch off", "SwitchOffJob", ("MAIN:1:POT",), {}, {"potentiostat": "MAIN:1:POT"}),
    ("switch all off", "SwitchAllOffJob", (), {}, {}),
    ("reenumerate hardware", "ReenumerateHardwareJob", (), {}, {}),
]


@pytest.mark.parametrize("job_class, args, kwargs, values", [r[1:] for r in CONSTRUCTIONS],
                         ids=[r[0] for r in CONSTRUCTIONS])
def test_construction(job_class, args, kwargs, values):
    job = getattr(c, job_class)(*args, **kwargs)
    assert parameter_values(job, values) == values
    assert all(type(value) is type(values[name]) for name, value in parameter_values(job, values).items())
    assert job.get_last_job_status() is o.JobStatusEnum.UNKNOWN
    options = job.get_job_options()
    assert (options.bypass_queue, options.discard_result_data) == (False, False)


REFUSED_ARGUMENTS = [
    ("beep without arguments", "BeepJob", (), {}),
    ("beep without duration", "BeepJob", (1000.0,), {}),
    ("beep from text", "BeepJob", ("a", 0.5), {}),
    ("sleep with extra argument", "SleepJob", (1.0, 2.0), {}),
    ("switch on, coupling as int", "SwitchOnJob", ("MAIN:1:POT", 0, 1.0), {}),
    ("switch on, coupling as text", "SwitchOnJob", ("MAIN:1:POT", "POTENTIOSTATIC", 1.0), {}),
    ("switch on without bias", "SwitchOnJob", ("MAIN:1:POT", POT.POTENTIOSTATIC), {}),
    ("switch on, index as float", "SwitchOnJob", ("MAIN:1:POT", POT.POTENTIOSTATIC, 1.0, 1.0), {}),
    ("switch on, negative index", "SwitchOnJob", ("MAIN:1:POT", POT.POTENTIOSTATIC, 1.0, 0, -1), {}),
    ("switch on quick, index of 2**64", "SwitchOnQuickJob", ("MAIN:1:POT", POT.POTENTIOSTATIC, 1.0, 2**64), {}),
    ("switch off without potentiostat", "SwitchOffJob", (), {}),
    ("switch off, potentiostat None", "SwitchOffJob", (None,), {}),
    ("switch all off with argument", "SwitchAllOffJob", ("MAIN:1:POT",), {}),
    ("reenumerate with keyword", "ReenumerateHardwareJob", (), {"potentiostat": "MAIN:1:POT"}),
]


@pytest.mark.parametrize("job_class, args, kwargs", [r[1:] for r in REFUSED_ARGUMENTS],
                         ids=[r[0] for r in REFUSED_ARGUMENTS])
def test_refused_arguments(job_class, args, kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        getattr(c, job_class)(*args, **kwargs)


def switch_on(bias=1.5):
    return c.SwitchOnJob("MAIN:1:POT", POT.POTENTIOSTATIC, bias, 2, 1)


def test_parameters_are_a_view_that_keeps_the_job_alive():
    job = switch_on()
    parameters = job.parameters
    parameters.bias = 2
    parameters.coupling = POT.GALVANOSTATIC
    assert (job.parameters.bias, job.parameters.coupling) == (2.0, POT.GALVANOSTATIC)
    released = weakref.ref(job)
    del job
    gc.collect()
    assert released() is not None
    parameters.voltage_range_index = 5
    assert released().parameters.voltage_range_index == 5
    del parameters
    gc.collect()
    assert released() is None


@pytest.mark.parametrize("make", [
    lambda bias: switch_on(bias),
    lambda bias: c.SwitchOnQuickJob("MAIN:1:POT", POT.POTENTIOSTATIC, bias, 2, 1),
], ids=["SwitchOnJob", "SwitchOnQuickJob"])
def test_assigning_parameters_copies_every_member(make):
    source = make(1.5)
    source.parameters.coupling = POT.FRA_PROBE
    source.parameters.potentiostat = "QEV:1:EXT2:POT"
    target = make(0.0)
    target.parameters.voltage_range_index = 7
    target.parameters = source.parameters
    expected = parameter_values(source, SWITCH_ON_MEMBERS)
    assert parameter_values(target, SWITCH_ON_MEMBERS) == expected
    source.parameters.bias = -3.0
    source.parameters.potentiostat = "MAIN:1:POT"
    assert parameter_values(target, SWITCH_ON_MEMBERS) == expected


REFUSED_WRITES = [
    ("parameters of another class", "parameters", lambda: c.SwitchOnQuickJob("MAIN:1:POT", POT.POTENTIOSTATIC, 0.0).parameters),
    ("parameters None", "parameters", lambda: None),
    ("coupling as int", "parameters.coupling", lambda: 1),
    ("coupling as text", "parameters.coupling", lambda: "GALVANOSTATIC"),
    ("bias as text", "parameters.bias", lambda: "1.0"),
    ("index as float", "parameters.voltage_range_index", lambda: 3.0),
    ("negative index", "parameters.compliance_range_index", lambda: -1),
    ("index of 2**64", "parameters.voltage_range_index", lambda: 2**64),
    ("potentiostat as int", "parameters.potentiostat", lambda: 1),
]


@pytest.mark.parametrize("target, value", [r[1:] for r in REFUSED_WRITES], ids=[r[0] for r in REFUSED_WRITES])
def test_refused_writes_change_nothing(target, value):
    job = switch_on()
    before = parameter_values(job, SWITCH_ON_MEMBERS)
    owner = job.parameters if target.startswith("parameters.") else job
    with pytest.raises(TypeError):
        setattr(owner, target.rpartition(".")[2], value())
    assert parameter_values(job, SWITCH_ON_MEMBERS) == before


def test_beep_parameters_refuse_sleep_parameters():
    beep = c.BeepJob(1000.0, 0.5)
    with pytest.raises(TypeError):
        beep.parameters = c.SleepJob(2.0).parameters
    assert (beep.parameters.frequency, beep.parameters.duration) == (1000.0, 0.5)


def test_switch_on_result_before_a_run():
    job = switch_on()
    first, second = job.get_job_result(), job.get_job_result()
    assert isinstance(first, o.SwitchOnInfo) and first is not second
    assert (first.applied_bias, first.voltage, first.current) == (0.0, 0.0, 0.0)
    first.voltage = 1.0
    assert job.get_job_result().voltage == 0.0


SWITCH_ON_EXAMPLE = {"potentiostat": "MAIN:1:POT", "coupling": "POTENTIOSTATIC", "bias": 1.5,
                     "voltage_range_index": 2, "compliance_range_index": 1}
SWITCH_ON_PARAMS = [
    ":param potentiostat: url or urn of the desired potentiostat",
    ":param coupling: coupling how the potentiostat is operated potentiostatically or galvanostatically",
    ":param bias: DC value",
    ":param voltage_range_index: voltage range as index with which to switch on",
    ":param compliance_range_index: compliance range as index with which to switch on",
]
ANY = r"[^\n]*"
# Class, signature, first line, :param lines, example type, parameters and request id.
CONSTRUCTOR_DOCS = [
    ("BeepJob", "frequency: typing.SupportsFloat, duration: typing.SupportsFloat", "Beep job",
     [":param frequency: frequency of the beep", ":param duration: duration of the beep"],
     "beep", {"frequency": 1000.0, "duration": 0.5}, "beep-job-uuid-example"),
    ("SleepJob", "duration: typing.SupportsFloat", "Sleep job", [":param duration: duration of the sleep in seconds"],
     "sleep", {"duration": 2.0}, "sleep-job-uuid-example"),
    ("SwitchOnJob", "potentiostat: str, coupling: _ostrel_link.PotentiostatCoupling, bias: typing.SupportsFloat, "
     "voltage_range_index: typing.SupportsInt = 0, compliance_range_index: typing.SupportsInt = 0",
     "Switch on job with checks.", SWITCH_ON_PARAMS, "switch_on", SWITCH_ON_EXAMPLE, "switch-on-job-uuid-example"),
    ("SwitchOnQuickJob", "potentiostat: str, coupling: _ostrel_link.PotentiostatCoupling, bias: typing.SupportsFloat, "
     "voltage_range_index: typing.SupportsInt = 0, compliance_range_index: typing.SupportsInt = 0",
     "Switch on quick job", SWITCH_ON_PARAMS, "switch_on_quick", SWITCH_ON_EXAMPLE, "switch-on-job-uuid-example"),
    ("SwitchOffJob", "potentiostat: str", "Switch off job",
     [":param potentiostat: url or urn of the desired potentiostat"],
     "switch_off", {"potentiostat": "MAIN:1:POT"}, "switch-off-job-uuid-example"),
    ("SwitchAllOffJob", "", "Switch all potentiostats off job", [],
     "switch_all_off", {}, "switch-all-off-job-uuid-example"),
    ("ReenumerateHardwareJob", "", "Reenumerate hardware job", [],
     "reenumerate_hardware", {}, "reenumerate-hardware-job-uuid-example"),
]


@pytest.mark.parametrize("job_class, signature, title, params, wire_type, example, request_id", CONSTRUCTOR_DOCS,
                         ids=[r[0] for r in CONSTRUCTOR_DOCS])
def test_constructor_docstrings(job_class, signature, title, params, wire_type, example, request_id):
    doc = getattr(c, job_class).__init__.__doc__
    self_arg = f"self: _ostrel_link.control.{job_class}" + (", " if signature else "")
    head = f"__init__({self_arg}{signature}) -> None\n\n"
    # The binding library writes the signature line above the text and a line break below it.
    assert doc.startswith(head) and doc.endswith("\n")
    text = doc[len(head):-1]
    assert text.startswith(f"\n    {title}\n\n")
    assert text.endswith("\n          }\n")
    assert [line.strip() for line in text.splitlines() if line.strip().startswith(":param")] == params
    assert all(f"\n    {line}\n" in text for line in params)
    assert example_request(text) == {"do": "/job/start", "job": {"type": wire_type, "parameters": example},
                                     "request_id": request_id}


def test_switch_on_docstrings_describe_the_operating_modes():
    for job_class in ("SwitchOnJob", "SwitchOnQuickJob"):
        doc = getattr(c, job_class).__init__.__doc__
        for fragment in ("galvanostatic", "FRA_PROBE", "potentiostatic_polynomial",
                         "Url examples:\n\n    - QEV:1:EXT2:POT\n    - MAIN:1:POT\n",
                         "Urn example:\n\n    - 354531:POT\n"):
            assert fragment in doc, (job_class, fragment)


@pytest.mark.parametrize("job_class, parameter_class", [(r[0], r[1]) for r in JOB_CLASSES if r[1]],
                         ids=[r[0] for r in JOB_CLASSES if r[1]])
def test_parameters_docstring(job_class, parameter_class):
    assert getattr(c, job_class).parameters.__doc__ == (
        "object with the parameters that were passed to the constructor of type "
        f":class:`ostrel_link.control.{parameter_class}`")


def test_switch_on_result_docstring():
    assert c.SwitchOnJob.get_job_result.__doc__ == (
        "get_job_result(self: _ostrel_link.control.SwitchOnJob) -> _ostrel_link.SwitchOnInfo | None\n\n"
        "\n    Get the result of the switch on.\n\n    :returns: object with the values\n\n")
