"""The control jobs that set the clock, the LED, current ranges, gains, bias,
cable and voltage range, query a potentiostat's or a converter's state, the clock
or an integral, initialise the clock, update the firmware and reboot: built from
one table of their classes, and run against the test workstation."""
import gc
import queue
import weakref
from collections import namedtuple

import pytest

import _ostrel_link as o
from control_job_helpers import example_request, start_requests

pytestmark = pytest.mark.timeout(30)

c = o.control
POT = o.PotentiostatCoupling
S = o.OstrelLinkConnectionStatusEnum
REQUIRED = object()

Job = namedtuple("Job", "name parameter_class wire_type arguments result_type")


def arg(name, example, other, default=REQUIRED):
    """A constructor argument: an example value, another value and its default (REQUIRED: none)."""
    return name, example, other, default


JOBS = [
    Job("GetDateTimeJob", "GetDateTimeParametersPy", "get_date_time", [], str),
    Job("SetDateTimeJob", "SetDateTimeParametersPy", "set_date_time",
        [arg("datetime", "2025-01-01T00:00:00", "tomorrow")], None),
    Job("SetLedColorJob", "SetLedColorParametersPy", "set_led_color",
        [arg("red", 255, 1), arg("green", 128, 2), arg("blue", 0, 3)], None),
    Job("GetPotentiostatStateJob", "GetPotentiostatStateParametersPy", "get_potentiostat_state",
        [arg("potentiostat", "MAIN:1:POT", "QEV:1:EXT2:POT")], c.PotentiostatState),
    Job("InitializeRtcJob", None, "initialize_rtc", [], None),
    Job("GetAdcStateJob", "GetAdcStateParametersPy", "get_adc_state",
        [arg("adc", "KIR:1:KIR_U", "MAIN:1:ADC")], c.AdcStateInfo),
    Job("MeasureIntegralJob", "MeasureIntegralParametersPy", "measure_integral",
        [arg("channel", "MAIN:1:POT:U", "current"), arg("duration", 1.5, 2.0, 0.3)], float),
    Job("SetActiveCurrentRangesJob", "SetActiveCurrentRangesParametersPy", "set_active_current_ranges",
        [arg("potentiostat", "MAIN:1:POT", "354531:POT"), arg("indexes", [2, 0, 2], [5], [])], None),
    Job("SetActiveGainsJob", "SetActiveGainsParametersPy", "set_active_gains",
        [arg("adc", "MAIN:1:ADC", "KIR:1:KIR_U"), arg("indexes", [1, 3], [0], [])], None),
    Job("SetBiasJob", "SetBiasParametersPy", "set_bias",
        [arg("potentiostat", "QEV:1:EXT2:POT", "names no path"), arg("bias", 0.25, -1.5)], None),
    Job("SetCableOptionsJob", "SetCableOptionsParametersPy", "set_cable_options",
        [arg("potentiostat", "MAIN:1:POT", "354531:POT"), arg("additional_ce_capacitance", 105e-12, -1e-9)], None),
    Job("SetVoltageRangeJob", "SetVoltageRangeParametersPy", "set_voltage_range",
        [arg("potentiostat", "MAIN:1:POT", "QEV:1:EXT2:POT"), arg("index", 1, 2**64 - 1)], None),
    Job("SetFirmwareUpdateJob", "SetFirmwareUpdateParametersPy", "set_firmware_update",
        [arg("resource_id", "kuv-resource-uuid", "")], None),
    Job("RebootJob", None, "reboot", [], None),
]
WITH_PARAMETERS = [job for job in JOBS if job.parameter_class]
QUERIES = [job for job in JOBS if job.result_type]
WITH_DEFAULTS = [job for job in JOBS if any(a[3] is not REQUIRED for a in job.arguments)]
WITH_REQUIRED = [job for job in JOBS if any(a[3] is REQUIRED for a in job.arguments)]


def ids(jobs):
    return [job.name for job in jobs]


def examples(job):
    return {name: example for name, example, _, _ in job.arguments}


def others(job):
    return {name: other for name, _, other, _ in job.arguments}


def make(job, values):
    return getattr(c, job.name)(*values.values())


def parameter_values(job_object, names):
    return {name: getattr(job_object.parameters, name) for name in names}


def record_values(value):
    """A result as plain values: a record's properties by name, else the value itself."""
    if isinstance(value, (str, float)):
        return value
    return {name: getattr(value, name) for name, member in vars(type(value)).items() if isinstance(member, property)}


# Classes.


def test_registration_order():
    names = [name for name in vars(c) if name in set(ids(JOBS)) | {
        job.parameter_class for job in JOBS} | {"PotentiostatState", "AdcStateInfo"}]
    assert names == [
        "PotentiostatState", "GetPotentiostatStateParametersPy", "GetPotentiostatStateJob",
        "GetAdcStateParametersPy", "AdcStateInfo", "GetAdcStateJob",
        "SetFirmwareUpdateParametersPy", "SetFirmwareUpdateJob", "RebootJob",
        "SetLedColorParametersPy", "SetLedColorJob",
        "SetActiveCurrentRangesParametersPy", "SetActiveCurrentRangesJob",
        "SetVoltageRangeParametersPy", "SetVoltageRangeJob",
        "SetActiveGainsParametersPy", "SetActiveGainsJob",
        "SetBiasParametersPy", "SetBiasJob",
        "SetCableOptionsParametersPy", "SetCableOptionsJob",
        "MeasureIntegralParametersPy", "MeasureIntegralJob",
        "InitializeRtcJob",
        "SetDateTimeParametersPy", "SetDateTimeJob",
        "GetDateTimeParametersPy", "GetDateTimeJob",
    ]


@pytest.mark.parametrize("job", JOBS, ids=ids(JOBS))
def test_classes_and_members(job):
    job_type = getattr(c, job.name)
    assert issubclass(job_type, o.AbstractMeasurementJob)
    members = [name for name in vars(job_type) if name in ("__init__", "parameters", "get_job_result")]
    expected = ["__init__"] + (["parameters"] if job.parameter_class else []) + (
        ["get_job_result"] if job.result_type else [])
    if job.name == "MeasureIntegralJob":
        expected = ["__init__", "get_job_result", "parameters"]
    assert members == expected
    assert hasattr(job_type, "parameters") == bool(job.parameter_class)
    assert hasattr(job_type, "get_job_result") == bool(job.result_type)
    if job.parameter_class:
        parameter_type = getattr(c, job.parameter_class)
        properties = [name for name, value in vars(parameter_type).items() if isinstance(value, property)]
        assert properties == list(examples(job))
        with pytest.raises(TypeError, match=f"^_ostrel_link.control.{job.parameter_class}: No constructor defined!$"):
            parameter_type()


# Construction.


def by_position(job):
    return make(job, examples(job)), examples(job)


def by_keyword(job):
    return getattr(c, job.name)(**dict(reversed(examples(job).items()))), examples(job)


def with_defaults(job):
    required = {name: example for name, example, _, default in job.arguments if default is REQUIRED}
    expected = {name: example if default is REQUIRED else default for name, example, _, default in job.arguments}
    return getattr(c, job.name)(*required.values()), expected


CONSTRUCTIONS = ([(f"{job.name} by position", job, by_position) for job in JOBS]
                 + [(f"{job.name} by keyword", job, by_keyword) for job in JOBS if job.arguments]
                 + [(f"{job.name} with defaults", job, with_defaults) for job in WITH_DEFAULTS])


@pytest.mark.parametrize("job, construct", [r[1:] for r in CONSTRUCTIONS], ids=[r[0] for r in CONSTRUCTIONS])
def test_construction(job, construct):
    job_object, expected = construct(job)
    if job.parameter_class:
        values = parameter_values(job_object, expected)
        assert values == expected
        assert all(type(values[name]) is type(expected[name]) for name in expected)
    assert job_object.get_last_job_status() is o.JobStatusEnum.UNKNOWN
    options = job_object.get_job_options()
    assert (options.bypass_queue, options.discard_result_data) == (False, False)


def test_defaults_are_not_shared_between_jobs():
    first, second = c.SetActiveGainsJob("MAIN:1:ADC"), c.SetActiveGainsJob("MAIN:1:ADC")
    first.parameters.indexes = [4]
    assert (first.parameters.indexes, second.parameters.indexes) == ([4], [])
    assert c.SetActiveGainsJob("MAIN:1:ADC").parameters.indexes == []


CONVERTED_ARGUMENTS = [
    ("integral duration from int", lambda: c.MeasureIntegralJob(channel="voltage", duration=1), "duration", 1.0),
    ("bias from int", lambda: c.SetBiasJob("MAIN:1:POT", 1), "bias", 1.0),
    ("negative capacitance", lambda: c.SetCableOptionsJob("MAIN:1:POT", -105e-12), "additional_ce_capacitance",
     -105e-12),
    ("date time in another format", lambda: c.SetDateTimeJob("next tuesday"), "datetime", "next tuesday"),
    ("empty resource id", lambda: c.SetFirmwareUpdateJob(""), "resource_id", ""),
    ("resource id as bytes", lambda: c.SetFirmwareUpdateJob(b"kuv-1"), "resource_id", "kuv-1"),
    ("resource id as bytearray", lambda: c.SetFirmwareUpdateJob(resource_id=bytearray(b"kuv-2")), "resource_id",
     "kuv-2"),
    ("adc locator as bytes", lambda: c.GetAdcStateJob(b"KIR:1:KIR_U"), "adc", "KIR:1:KIR_U"),
    ("indexes from a tuple", lambda: c.SetActiveGainsJob(adc="MAIN:1:ADC", indexes=(1, 3)), "indexes", [1, 3]),
    ("indexes from a range", lambda: c.SetActiveGainsJob("MAIN:1:ADC", range(0, 6, 2)), "indexes", [0, 2, 4]),
    ("indexes from bools", lambda: c.SetActiveCurrentRangesJob("MAIN:1:POT", [True, False]), "indexes", [1, 0]),
    ("largest index", lambda: c.SetActiveCurrentRangesJob("MAIN:1:POT", [2**64 - 1]), "indexes", [2**64 - 1]),
    ("voltage range 0", lambda: c.SetVoltageRangeJob("MAIN:1:POT", 0), "index", 0),
]


@pytest.mark.parametrize("make_job, name, expected", [r[1:] for r in CONVERTED_ARGUMENTS],
                         ids=[r[0] for r in CONVERTED_ARGUMENTS])
def test_converted_arguments(make_job, name, expected):
    value = getattr(make_job().parameters, name)
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize("job", WITH_REQUIRED, ids=ids(WITH_REQUIRED))
def test_missing_argument_refused(job):
    values = list(examples(job).values())
    required = sum(1 for a in job.arguments if a[3] is REQUIRED)
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        getattr(c, job.name)(*values[:required - 1])


@pytest.mark.parametrize("job", JOBS, ids=ids(JOBS))
def test_extra_argument_refused(job):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        getattr(c, job.name)(*examples(job).values(), 1)


REFUSED_ARGUMENTS = [
    ("date time as int", "SetDateTimeJob", (5,)),
    ("potentiostat None", "GetPotentiostatStateJob", (None,)),
    ("adc as float", "GetAdcStateJob", (1.0,)),
    ("duration as text", "MeasureIntegralJob", ("voltage", "long")),
    ("duration None", "MeasureIntegralJob", ("voltage", None)),
    ("negative index", "SetActiveCurrentRangesJob", ("MAIN:1:POT", [-1])),
    ("whole float index", "SetActiveCurrentRangesJob", ("MAIN:1:POT", [1.0])),
    ("indexes as text", "SetActiveCurrentRangesJob", ("MAIN:1:POT", "12")),
    ("indexes as bytes", "SetActiveGainsJob", ("MAIN:1:ADC", b"\x01\x02")),
    ("index of 2**64", "SetActiveGainsJob", ("MAIN:1:ADC", [0, 2**64])),
    ("index as text", "SetActiveGainsJob", ("MAIN:1:ADC", ["1"])),
    ("indexes None", "SetActiveGainsJob", ("MAIN:1:ADC", None)),
    ("indexes from a set", "SetActiveGainsJob", ("MAIN:1:ADC", {7})),
    ("indexes from a generator", "SetActiveGainsJob", ("MAIN:1:ADC", (i * 2 for i in range(3)))),
    ("indexes from dict keys", "SetActiveCurrentRangesJob", ("MAIN:1:POT", {4: "a", 1: "b"}.keys())),
    ("bias as text", "SetBiasJob", ("MAIN:1:POT", "1.5")),
    ("capacitance None", "SetCableOptionsJob", ("MAIN:1:POT", None)),
    ("voltage range -1", "SetVoltageRangeJob", ("MAIN:1:POT", -1)),
    ("voltage range 0.0", "SetVoltageRangeJob", ("MAIN:1:POT", 0.0)),
    ("voltage range 2**64", "SetVoltageRangeJob", ("MAIN:1:POT", 2**64)),
    ("voltage range as text", "SetVoltageRangeJob", ("MAIN:1:POT", "0")),
    ("resource id as int", "SetFirmwareUpdateJob", (1,)),
]


@pytest.mark.parametrize("job_class, args", [r[1:] for r in REFUSED_ARGUMENTS], ids=[r[0] for r in REFUSED_ARGUMENTS])
def test_refused_arguments(job_class, args):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        getattr(c, job_class)(*args)


def test_text_that_is_not_utf8_fails_on_reading():
    job = c.SetFirmwareUpdateJob(b"\xffkuv")
    with pytest.raises(UnicodeDecodeError):
        job.parameters.resource_id


# The LED colour from three components or from one value.

LED_COLORS = [
    ("components", (255, 128, 0), {}, (255, 128, 0)),
    ("one value", (0xFF8000,), {}, (255, 128, 0)),
    ("led keyword", (), {"led": 0x0000FF}, (0, 0, 255)),
    ("component keywords", (), {"blue": 3, "green": 2, "red": 1}, (1, 2, 3)),
    ("top byte ignored", (0xA5FF8000,), {}, (255, 128, 0)),
    ("largest value", (2**32 - 1,), {}, (255, 255, 255)),
]


@pytest.mark.parametrize("args, kwargs, color", [r[1:] for r in LED_COLORS], ids=[r[0] for r in LED_COLORS])
def test_led_color(args, kwargs, color):
    parameters = c.SetLedColorJob(*args, **kwargs).parameters
    assert (parameters.red, parameters.green, parameters.blue) == color


LED_REFUSED = [
    ("component 256", (0, 256, 0), {}),
    ("negative component", (0, 0, -1), {}),
    ("led -1", (-1,), {}),
    ("led 2**32", (2**32,), {}),
    ("float component", (255.0, 128, 0), {}),
    ("float led", (255.0,), {}),
    ("two arguments", (255, 128), {}),
    ("led and a component", (), {"led": 1, "red": 1}),
    ("no argument", (), {}),
]


@pytest.mark.parametrize("args, kwargs", [r[1:] for r in LED_REFUSED], ids=[r[0] for r in LED_REFUSED])
def test_led_color_refused(args, kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        c.SetLedColorJob(*args, **kwargs)


# Parameter views.


@pytest.mark.parametrize("job", WITH_PARAMETERS, ids=ids(WITH_PARAMETERS))
def test_parameters_are_a_view_that_keeps_the_job_alive(job):
    job_object = make(job, examples(job))
    parameters = job_object.parameters
    for name, value in others(job).items():
        setattr(parameters, name, value)
    assert parameter_values(job_object, others(job)) == others(job)
    released = weakref.ref(job_object)
    del job_object
    gc.collect()
    assert released() is not None
    for name, value in examples(job).items():
        setattr(parameters, name, value)
    assert parameter_values(released(), examples(job)) == examples(job)
    del parameters
    gc.collect()
    assert released() is None


@pytest.mark.parametrize("job", WITH_PARAMETERS, ids=ids(WITH_PARAMETERS))
def test_assigning_parameters_copies_every_member(job):
    source, target = make(job, examples(job)), make(job, others(job))
    target.parameters = source.parameters
    assert parameter_values(target, examples(job)) == examples(job)
    for name, value in others(job).items():
        setattr(source.parameters, name, value)
    assert parameter_values(target, examples(job)) == examples(job)


# Each job with the parameters of the next job in the table, then None.
@pytest.mark.parametrize("job, other", zip(WITH_PARAMETERS, WITH_PARAMETERS[1:] + WITH_PARAMETERS[:1]),
                         ids=ids(WITH_PARAMETERS))
def test_parameters_of_another_class_refused(job, other):
    job_object = make(job, examples(job))
    for value in (make(other, examples(other)).parameters, None):
        with pytest.raises(TypeError):
            job_object.parameters = value
    assert parameter_values(job_object, examples(job)) == examples(job)


REFUSED_WRITES = [
    ("red 300", "SetLedColorJob", "red", 300),
    ("red -1", "SetLedColorJob", "red", -1),
    ("green as float", "SetLedColorJob", "green", 1.0),
    ("blue as text", "SetLedColorJob", "blue", "1"),
    ("date time as int", "SetDateTimeJob", "datetime", 20250101),
    ("negative index", "SetActiveCurrentRangesJob", "indexes", [3, -1]),
    ("index as float", "SetActiveGainsJob", "indexes", [1.5]),
    ("indexes as text", "SetActiveGainsJob", "indexes", "13"),
    ("voltage range as float", "SetVoltageRangeJob", "index", 2.0),
    ("duration as text", "MeasureIntegralJob", "duration", "1"),
    ("resource id None", "SetFirmwareUpdateJob", "resource_id", None),
]
JOBS_BY_NAME = {job.name: job for job in JOBS}


@pytest.mark.parametrize("job_class, name, value", [r[1:] for r in REFUSED_WRITES], ids=[r[0] for r in REFUSED_WRITES])
def test_refused_writes_change_nothing(job_class, name, value):
    job = JOBS_BY_NAME[job_class]
    job_object = make(job, examples(job))
    with pytest.raises(TypeError):
        setattr(job_object.parameters, name, value)
    assert parameter_values(job_object, examples(job)) == examples(job)


def test_written_indexes_replace_the_list():
    job = c.SetActiveCurrentRangesJob("MAIN:1:POT", [2, 0, 2])
    job.parameters.indexes.append(5)
    assert job.parameters.indexes == [2, 0, 2]
    job.parameters.indexes = (5,)
    assert job.parameters.indexes == [5]
    with pytest.raises(TypeError):
        job.parameters.indexes = (i for i in (6,))
    assert job.parameters.indexes == [5]


# Results and their records.


@pytest.mark.parametrize("job", QUERIES, ids=ids(QUERIES))
def test_result_before_a_run(job):
    job_object = make(job, examples(job))
    first, second = job_object.get_job_result(), job_object.get_job_result()
    assert type(first) is job.result_type and first is not None
    assert record_values(first) == record_values(job.result_type())
    if not isinstance(first, (str, float)):
        assert first is not second


NEW_STATE = {"switched_on": False, "autocompensation_on": False, "bias": 0.0, "coupling": POT.POTENTIOSTATIC,
             "voltage_range_index": 0, "compliance_range_index": 0, "current_range_index": 0, "bandwidth_index": 0,
             "current_range_integration_time": 0.0, "current_range_relaxation_time": 0.0,
             "active_current_range_indexes": [], "active_bandwidth_indexes": []}


def test_new_records():
    state = record_values(c.PotentiostatState())
    assert state == NEW_STATE and list(state) == list(NEW_STATE)
    assert all(type(state[name]) is type(NEW_STATE[name]) for name in NEW_STATE)
    assert record_values(c.AdcStateInfo()) == {"active_gain_indexes": []}


REFUSED = object()
RECORD_WRITES = [
    ("largest index", c.PotentiostatState, "voltage_range_index", 2**31 - 1, 2**31 - 1),
    ("negative index", c.PotentiostatState, "bandwidth_index", -1, -1),
    ("index of 2**31", c.PotentiostatState, "voltage_range_index", 2**31, REFUSED),
    ("index below -2**31", c.PotentiostatState, "current_range_index", -2**31 - 1, REFUSED),
    ("index as float", c.PotentiostatState, "compliance_range_index", 1.0, REFUSED),
    ("flag", c.PotentiostatState, "switched_on", True, True),
    ("coupling member", c.PotentiostatState, "coupling", POT.FRA_PROBE, POT.FRA_PROBE),
    ("coupling as int", c.PotentiostatState, "coupling", 1, REFUSED),
    ("bias from int", c.PotentiostatState, "bias", 2, 2.0),
    ("list from a tuple", c.PotentiostatState, "active_current_range_indexes", (1, 2), [1, 2]),
    ("list with negatives", c.PotentiostatState, "active_bandwidth_indexes", [-3, 0], [-3, 0]),
    ("list element of 2**31", c.PotentiostatState, "active_bandwidth_indexes", [2**31], REFUSED),
    ("list as text", c.PotentiostatState, "active_current_range_indexes", "12", REFUSED),
    ("gains from a tuple", c.AdcStateInfo, "active_gain_indexes", (3, -1), [3, -1]),
    ("gains from a set", c.AdcStateInfo, "active_gain_indexes", frozenset({2}), REFUSED),
    ("gain of 2**31", c.AdcStateInfo, "active_gain_indexes", [2**31], REFUSED),
    ("gain as float", c.AdcStateInfo, "active_gain_indexes", [1.0], REFUSED),
    ("gains as text", c.AdcStateInfo, "active_gain_indexes", "1", REFUSED),
    ("gains as bytes", c.AdcStateInfo, "active_gain_indexes", b"\x01", REFUSED),
]


@pytest.mark.parametrize("record_class, name, value, expected", [r[1:] for r in RECORD_WRITES],
                         ids=[r[0] for r in RECORD_WRITES])
def test_record_writes(record_class, name, value, expected):
    record = record_class()
    before = record_values(record)
    if expected is REFUSED:
        with pytest.raises(TypeError):
            setattr(record, name, value)
        assert record_values(record) == before
    else:
        setattr(record, name, value)
        assert getattr(record, name) == expected and type(getattr(record, name)) is type(expected)


@pytest.mark.parametrize("record_class, name", [(c.PotentiostatState, "active_current_range_indexes"),
                                                (c.AdcStateInfo, "active_gain_indexes")],
                         ids=["potentiostat state", "adc state"])
def test_record_lists_are_copies(record_class, name):
    record = record_class()
    setattr(record, name, [1])
    getattr(record, name).append(2)
    assert getattr(record, name) == [1]


# Docstrings: the signature, the title, the key lines, the :param lines and the request of the example.

URL_EXAMPLES = ["    Url examples:", "    - QEV:1:EXT2:POT", "    - MAIN:1:POT", "    Urn example:", "    - 354531:POT"]
CONSTRUCTOR_DOCS = [
    ("GetDateTimeJob", "", "GetDateTimeJob job", ["    Queries the current date and time from the device."],
     [], {}),
    ("SetDateTimeJob", "datetime: str", "SetDateTimeJob job", ["    Sets the date and time on the device."],
     [":param datetime: date and time string to set on the device, in ISO 8601 format "
      "(e.g., \"2025-01-01T00:00:00\", YYYY-MM-DDTHH:MM:SS)"], {"datetime": "2025-01-01T00:00:00"}),
    ("GetPotentiostatStateJob", "potentiostat: str", "GetPotentiostatStateJob job", URL_EXAMPLES,
     [":param potentiostat: url or urn of the desired potentiostat."], {"potentiostat": "MAIN:1:POT"}),
    ("InitializeRtcJob", "", "Initialize Rtc Job", [], [], {}),
    ("GetAdcStateJob", "adc: str", "Get the state of the analog-to-digital converter job.", [],
     [":param adc: locator of the ADC like \"KIR:1:KIR_U\""], {"adc": "KIR:1:KIR_U"}),
    ("MeasureIntegralJob", "channel: str, duration: typing.SupportsFloat = 0.3", "Measurement of a single value",
     ["    This job can be used to measure a single value from a path or source."],
     [":param channel: locator like \"MAIN:1:POT:U\", \"MAIN:1:POT:I\", or a dimension like \"voltage\" or "
      "\"current\"", ":param duration: duration of the measurement"], {"channel": "MAIN:1:POT:U", "duration": 0.3}),
    ("SetActiveCurrentRangesJob", "potentiostat: str, indexes: collections.abc.Sequence[typing.SupportsInt] = []",
     "Set active current ranges job", [],
     [":param potentiostat: url or urn of the desired potentiostat",
      ":param indexes: shunt indexes that may be used for the measurement. An empty list for all current ranges "
      "available in the hardware."], {"potentiostat": "MAIN:1:POT", "indexes": []}),
    ("SetActiveGainsJob", "adc: str, indexes: collections.abc.Sequence[typing.SupportsInt] = []",
     "Set active gains job", [],
     [":param adc: url or urn of the desired adc",
      ":param indexes: gain indexes that may be used for the measurement. An empty list for all gain indexes "
      "available in the hardware."], {"adc": "MAIN:1:ADC", "indexes": []}),
    ("SetBiasJob", "potentiostat: str, bias: typing.SupportsFloat", "Set bias job",
     ["    Only the bias is set and possibly ranged.",
      "    Current or voltage are only measured internally for the ranging."],
     [":param potentiostat: url or urn of the desired potentiostat", ":param bias: value in V or A depending on mode"],
     {"potentiostat": "MAIN:1:POT", "bias": 1.5}),
    ("SetCableOptionsJob", "potentiostat: str, additional_ce_capacitance: typing.SupportsFloat",
     "Set cable options job",
     ["    Sets additional cable options, like the additional CE capacitance (shunt capacitance)."],
     [":param potentiostat: url or urn of the desired potentiostat",
      ":param additional_ce_capacitance: additional capacitance of the CE cable in farad. The high impedance cable "
      "has 105 pF per meter of cable length, so 105e-12 for the standard 1 m cable."],
     {"potentiostat": "MAIN:1:POT", "additional_ce_capacitance": 105e-12}),
    ("SetVoltageRangeJob", "potentiostat: str, index: typing.SupportsInt", "Set voltage range job",
     ["    This job can only be performed when the potentiostat is switched off.",
      "    The voltage range index is generally set using the :class:`ostrel_link.control.SwitchOnJob`, but if, "
      "for example, you want to measure OCV and cannot switch on the potentiostat beforehand, you can use this job."],
     [":param potentiostat: url or urn of the desired potentiostat",
      ":param index: voltage range index to use, where 0 corresponds to the smallest available voltage range"],
     {"potentiostat": "MAIN:1:POT", "index": 0}),
    ("SetFirmwareUpdateJob", "resource_id: str", "SetFirmwareUpdate job",
     ["    Sets a previously uploaded firmware kuv file to be used on the device as an update file at next reboot."],
     [":param resource_id: resource id of (previously uploaded) kuv-file"], {"resource_id": "kuv-resource-uuid"}),
    ("RebootJob", "", "Reboot the VQ3",
     ["    The VQ3 will reboot after 1s after executing this job.",
      "    If you do not disconnect quickly enough after completing this job, an error may occur because the "
      "connection is terminated by the reboot."], [], {}),
]


def check_constructor_doc(doc, job_class, signature, title, lines, params, example):
    self_arg = f"self: _ostrel_link.control.{job_class}" + (", " if signature else "")
    head = f"__init__({self_arg}{signature}) -> None\n\n"
    # The binding library writes the signature line above the text and a line break below it.
    assert doc.startswith(head) and doc.endswith("\n")
    text = doc[len(head):-1]
    assert text.startswith(f"\n    {title}\n\n")
    assert all(f"\n{line}\n" in text for line in lines)
    assert [line.strip() for line in text.splitlines() if line.strip().startswith(":param")] == params
    assert all(f"\n    {line}\n" in text for line in params)
    if example is not None:
        wire_type = JOBS_BY_NAME[job_class].wire_type
        assert example_request(text) == {"do": "/job/start", "job": {"type": wire_type, "parameters": example},
                                         "request_id": wire_type.replace("_", "-") + "-job-uuid-example"}


@pytest.mark.parametrize("job_class, signature, title, lines, params, example", CONSTRUCTOR_DOCS,
                         ids=[r[0] for r in CONSTRUCTOR_DOCS])
def test_constructor_docstrings(job_class, signature, title, lines, params, example):
    check_constructor_doc(getattr(c, job_class).__init__.__doc__, job_class, signature, title, lines, params, example)


def test_led_constructor_docstrings():
    first, second = c.SetLedColorJob.__init__.__doc__.split("\n2. ")
    first = first.split("\n1. ")[1]
    check_constructor_doc(
        first, "SetLedColorJob", "red: typing.SupportsInt, green: typing.SupportsInt, blue: typing.SupportsInt",
        "Set LED Colors using red green and blue values", ["    Only the color of the lower RGB LED can be set."],
        [":param red: red value from 0 to 255", ":param green: green value from 0 to 255",
         ":param blue: blue value from 0 to 255"], {"red": 255, "green": 128, "blue": 0})
    check_constructor_doc(
        second, "SetLedColorJob", "led: typing.SupportsInt", "Set LED Color using integer color values",
        ["    Color examples:", "    - 0xFF0000 for red", "    - 0x00FF00 for green", "    - 0x0000FF for blue"],
        [":param led: integer color value for lower LED"], None)
    assert "WebSocket JSON Example" not in second


@pytest.mark.parametrize("job", WITH_PARAMETERS, ids=ids(WITH_PARAMETERS))
def test_parameters_docstring(job):
    assert getattr(c, job.name).parameters.__doc__ == (
        "object with the parameters that were passed to the constructor of type "
        f":class:`ostrel_link.control.{job.parameter_class}`")


RESULT_DOCS = [
    ("GetDateTimeJob", "str", "Get the queried date and time.",
     ":returns: string with the date and time in ISO 8601 format (e.g., \"2025-01-01T00:00:00\", YYYY-MM-DDTHH:MM:SS)"),
    ("GetPotentiostatStateJob", "_ostrel_link.control.PotentiostatState", "Get the queried potentiostat state.",
     ":returns: object with the potentiostat state"),
    ("GetAdcStateJob", "_ostrel_link.control.AdcStateInfo", "Get the state of the analog-to-digital converter.",
     ":returns: object with the state"),
    ("MeasureIntegralJob", "float", "Get the queried value.", ":returns: the measured value"),
]


@pytest.mark.parametrize("job_class, result, title, returns", RESULT_DOCS, ids=[r[0] for r in RESULT_DOCS])
def test_result_docstrings(job_class, result, title, returns):
    assert getattr(c, job_class).get_job_result.__doc__ == (
        f"get_job_result(self: _ostrel_link.control.{job_class}) -> {result} | None\n\n"
        f"\n    {title}\n\n    {returns}\n\n")


def test_record_docstrings():
    assert c.AdcStateInfo.__init__.__doc__ == (
        "__init__(self: _ostrel_link.control.AdcStateInfo) -> None\n\n"
        "\n    Object which contains the state of the adc\n\n")
    assert c.AdcStateInfo.active_gain_indexes.__doc__ == "\n    list of gain indexes active during measurements\n"
    assert c.PotentiostatState.__init__.__doc__ == "__init__(self: _ostrel_link.control.PotentiostatState) -> None\n"
    docs = {name: getattr(c.PotentiostatState, name).__doc__ for name in NEW_STATE}
    assert docs["autocompensation_on"] == "state whether the autocompensation is on, usually true"
    assert docs["coupling"] == "current feedback type, such as potentiostatic or galvanostatic"
    assert docs["current_range_relaxation_time"] == "current range relaxation time for the ranging process"
    assert docs["active_bandwidth_indexes"] == "bandwidths which are used for the measurement"
    assert all(docs.values())


# Runs against the test workstation.


# A reboot drops the connection: it runs in a test of its own below.
RUNS = [job for job in JOBS if job.name != "RebootJob"]


@pytest.mark.parametrize("job, construct", [(job, by_position) for job in RUNS] +
                         [(job, with_defaults) for job in WITH_DEFAULTS],
                         ids=ids(RUNS) + [f"{job.name} with defaults" for job in WITH_DEFAULTS])
def test_run_sends_type_and_parameters(workstation, link, job, construct):
    job_object, expected = construct(job)
    assert not link.do_job(job_object)
    assert job_object.was_successful()
    assert job_object.get_last_job_status() is o.JobStatusEnum.FINISHED
    [sent] = start_requests(workstation, 1)
    assert sent["type"] == job.wire_type
    assert list(sent["parameters"].items()) == list(expected.items())
    assert all(type(sent["parameters"][name]) is type(expected[name]) for name in expected)


def test_date_time_read_back(workstation, link):
    for text in ("2025-01-01T00:00:00", "not a date"):
        assert not link.do_job(c.SetDateTimeJob(text))
        job = c.GetDateTimeJob()
        assert not link.do_job(job)
        assert job.get_job_result() == text
    # A run without a value leaves none, never the earlier run's; one whose value cannot be read fails naming it.
    for result, unreadable in (({"datetime": None}, None), (None, None),
                               ({}, '"result" member "datetime" is missing'),
                               ({"datetime": 5}, '"result" member "datetime" cannot be read: value is not a string')):
        workstation.call("job_result", job_type="get_date_time", result=result)
        error = link.do_job(job)
        assert (str(error).partition("its JOB_DONE's ")[2] if error else None) == unreadable
        assert job.was_successful() is (unreadable is None)
        assert job.get_job_result() is None


def test_adc_gains_read_back(link):
    job = c.GetAdcStateJob("KIR:1:KIR_U")
    assert not link.do_job(job)
    assert job.get_job_result().active_gain_indexes == [0, 1, 2, 3]
    assert not link.do_job(c.SetActiveGainsJob("KIR:1:KIR_U", [3, 1]))
    assert not link.do_job(job)
    first, second = job.get_job_result(), job.get_job_result()
    assert first is not second
    first.active_gain_indexes.append(7)
    first.active_gain_indexes = [9]
    assert second.active_gain_indexes == [3, 1]
    assert job.get_job_result().active_gain_indexes == [3, 1]


def test_integral_read_back(workstation, link):
    job = c.MeasureIntegralJob("MAIN:1:POT:I", 2)
    assert not link.do_job(job)
    assert job.get_job_result() == pytest.approx(2e-3)
    # A run without a value leaves none, never the earlier run's; one whose value cannot be read fails naming it.
    for result, expected, unreadable in (
            ({"value": 0.25}, 0.25, None), ({"value": 7}, 7.0, None),
            ({"value": "1 mC"}, None, '"result" member "value" cannot be read: not a number'),
            ({}, None, '"result" member "value" is missing'), ({"value": 7}, 7.0, None), (None, None, None)):
        workstation.call("job_result", job_type="measure_integral", result=result)
        error = link.do_job(job)
        assert (str(error).partition("its JOB_DONE's ")[2] if error else None) == unreadable, result
        value = job.get_job_result()
        assert value == expected and type(value) is type(expected), result


def test_potentiostat_state_read_back(workstation, link):
    job = c.GetPotentiostatStateJob("MAIN:1:POT")
    assert not link.do_job(job)
    assert job.get_job_result().switched_on is False
    assert not link.do_job(c.SwitchOnJob("MAIN:1:POT", POT.GALVANOSTATIC, 1e-3, 1, 1))
    assert not link.do_job(job)
    state = job.get_job_result()
    expected = {"switched_on": True, "autocompensation_on": True, "bias": 1e-3, "coupling": POT.GALVANOSTATIC,
                "voltage_range_index": 1, "compliance_range_index": 1, "current_range_index": 0, "bandwidth_index": 0,
                "current_range_integration_time": 0.1, "current_range_relaxation_time": 0.05,
                "active_current_range_indexes": [0, 1], "active_bandwidth_indexes": [0]}
    assert record_values(state) == expected
    state.active_current_range_indexes.append(5)
    state.active_bandwidth_indexes = [2]
    assert record_values(state)["active_current_range_indexes"] == [0, 1]
    # A run without a result leaves none, never the earlier run's.
    workstation.call("job_result", job_type="get_potentiostat_state", result=None)
    assert not link.do_job(job)
    assert job.get_job_result() is None


# The connection notices the drop within one keep-alive tick (5 s); it is not
# disconnected before, as that would wait for the closing handshake's time-out.
@pytest.mark.timeout(60)
def test_firmware_update_then_reboot(workstation):
    statuses = queue.Queue()
    link = o.OstrelLink("127.0.0.1", str(workstation.port))
    link.set_connection_status_callback(statuses.put)
    try:
        assert not link.connect()
        assert statuses.get(timeout=5) is S.CONNECTED
        resource = link.create_resource(o.ResourceTypeEnum.FIRMWARE_UPDATE, "firmware.kuv")
        assert not link.append_to_resource(resource, b"KUV\x00" * 64)
        update, reboot = c.SetFirmwareUpdateJob(resource.get_id()), c.RebootJob()
        sent = [{"type": "set_firmware_update", "parameters": {"resource_id": resource.get_id()}},
                {"type": "reboot", "parameters": {}}]
        for connection in range(2):
            if connection:  # the job objects serve a later connection
                assert not link.connect()
                assert statuses.get(timeout=5) is S.CONNECTED
                assert [r.get_id() for r in link.get_available_resources(o.ResourceTypeEnum.FIRMWARE_UPDATE)] == [
                    resource.get_id()]
            assert not link.do_job(update)
            assert not link.do_job(reboot)
            assert reboot.was_successful()
            assert reboot.get_last_job_status() is o.JobStatusEnum.FINISHED
            assert [{"type": r["type"], "parameters": r["parameters"]} for r in start_requests(workstation, 2)] == sent
            assert statuses.get(timeout=15) is S.DISCONNECTED
            assert not link.is_connected()
        assert workstation.call("applied")["applied"] == sent * 2
    finally:
        link.disconnect()
