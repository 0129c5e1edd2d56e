import decimal
import gc

import pytest

import _ostrel_link as o
from control_job_helpers import example_request

pytestmark = pytest.mark.timeout(10)

c = o.control
Helper = o.HardwareSettingsHelper
U = "MAIN:1:POT:U~KIR:1:KIR_U"
I = "MAIN:1:POT:I~KIR:1:KIR_I"  # noqa: E741

# Job class, parameter class, its properties in order, and whether the job is a query.
JOB_CLASSES = [
    ("GetHardwareInfoJob", "GetHardwareInfoParametersPy", [], True),
    ("GetHardwareSettingsJob", "GetHardwareSettingsParametersPy", [], True),
    ("GetHardwarePropertyJob", "GetHardwarePropertyParametersPy", ["uri", "key"], True),
    ("SetHardwareSettingsJob", "SetHardwareSettingsParametersPy",
     ["channels", "impedance_configurations", "output_potentiostats"], False),
    ("SetHardwarePropertyJob", "SetHardwarePropertyParametersPy", ["uri", "key", "value"], False),
]


@pytest.mark.parametrize("job_class, parameter_class, members, query", JOB_CLASSES, ids=[r[0] for r in JOB_CLASSES])
def test_classes_and_properties(job_class, parameter_class, members, query):
    job_type, parameter_type = getattr(c, job_class), getattr(c, parameter_class)
    assert issubclass(job_type, o.AbstractMeasurementJob)
    assert hasattr(job_type, "get_job_result") is query
    assert [name for name, value in vars(parameter_type).items() if isinstance(value, property)] == members
    order = list(vars(c))
    assert order.index(parameter_class) < order.index(job_class)
    with pytest.raises(TypeError, match=f"^_ostrel_link.control.{parameter_class}: No constructor defined!$"):
        parameter_type()
    assert job_type.parameters.__doc__ == (
        "object with the parameters that were passed to the constructor of type "
        f":class:`ostrel_link.control.{parameter_class}`")


def test_registration_order():
    order = [name for name in vars(c) if name.startswith(("GetHardware", "SetHardware")) and name.endswith("Job")]
    assert order == ["GetHardwareInfoJob", "GetHardwareSettingsJob", "SetHardwareSettingsJob",
                     "SetHardwarePropertyJob", "GetHardwarePropertyJob"]
    members = [name for name in vars(c.GetHardwarePropertyJob) if not name.startswith("_") or name == "__init__"]
    assert members == ["__init__", "get_job_result", "parameters"]


# --- the queries before a run -----------------------------------------------------------------------------

def test_initial_results():
    info = c.GetHardwareInfoJob().get_job_result()
    assert type(info) is o.HardwareInfo
    assert (info.paths, info.potentiostats, info.cards) == ([], [], [])
    assert (info.workstation.protocol_version, info.workstation.mode, info.workstation.serial_number) == (
        0, o.WorkstationModeEnum.NORMAL, "")
    settings = c.GetHardwareSettingsJob().get_job_result()
    assert type(settings) is o.HardwareSettings
    assert (settings.sync_channels, settings.impedance_configurations, settings.async_channels,
            settings.output_potentiostats) == ([], [], [], [])
    value = c.GetHardwarePropertyJob("YLD:1", "DIGITAL_OUT").get_job_result()
    assert value is False


def test_results_are_new_objects():
    job = c.GetHardwareSettingsJob()
    first, second = job.get_job_result(), job.get_job_result()
    assert first is not second
    first.sync_channels = [o.Channel(U, "voltage", "V", o.UserPolynomial([0.0, 1.0]))]
    assert second.sync_channels == [] and job.get_job_result().sync_channels == []


def test_query_construction():
    by_position = c.GetHardwarePropertyJob("YLD:1", "DIGITAL_OUT")
    by_keyword = c.GetHardwarePropertyJob(key="DIGITAL_OUT", uri="YLD:1")
    for job in (by_position, by_keyword):
        assert (job.parameters.uri, job.parameters.key) == ("YLD:1", "DIGITAL_OUT")
    by_position.parameters.uri = b"WEXR16:1"
    assert by_position.parameters.uri == "WEXR16:1"
    for make in (lambda: c.GetHardwarePropertyJob("YLD:1"), lambda: c.GetHardwarePropertyJob("YLD:1", 5),
                 lambda: c.GetHardwareInfoJob(1), lambda: c.GetHardwareSettingsJob(None)):
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            make()


def test_parameterless_parameters_check_their_class():
    info = c.GetHardwareInfoJob()
    info.parameters = c.GetHardwareInfoJob().parameters
    for refused in (c.GetHardwareSettingsJob().parameters, None):
        with pytest.raises(TypeError):
            info.parameters = refused


# --- property values ---------------------------------------------------------------------------------------

class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floating:
    def __float__(self):
        return 0.25


# Name, the value given, and what is held (its kind included) or TypeError.
PROPERTY_VALUES = [
    ("int", 3, 3),
    ("True", True, True),
    ("False", False, False),
    ("float", 3.0, 3.0),
    ("str", "3", "3"),
    ("bytes", b"on", "on"),
    ("bytearray", bytearray(b"on"), "on"),
    ("None", None, False),
    ("smallest int32", -2**31, -2**31),
    ("largest int32", 2**31 - 1, 2**31 - 1),
    ("2**31 is a float", 2**31, 2147483648.0),
    ("below int32 is a float", -2**31 - 1, -2147483649.0),
    ("2**63 is a float", 2**63, 9.223372036854775808e18),
    ("integer index", Index(5), 5),
    ("large integer index is a float", Index(2**40), 1099511627776.0),
    ("decimal", decimal.Decimal("0.5"), 0.5),
    ("object with __float__", Floating(), 0.25),
    ("int beyond a double", 2**1024, TypeError),
    ("index beyond a double", Index(2**1024), TypeError),
    ("list", [1], TypeError),
    ("complex", 1 + 2j, TypeError),
    ("object", object(), TypeError),
]


@pytest.mark.parametrize("value, held", [r[1:] for r in PROPERTY_VALUES], ids=[r[0] for r in PROPERTY_VALUES])
def test_property_value_conversion(value, held):
    if held is TypeError:
        with pytest.raises(TypeError):
            c.SetHardwarePropertyJob("YLD:1", "DIGITAL_OUT", value)
        job = c.SetHardwarePropertyJob("YLD:1", "DIGITAL_OUT", "kept")
        with pytest.raises(TypeError):
            job.parameters.value = value
        assert job.parameters.value == "kept"
        return
    job = c.SetHardwarePropertyJob(uri="YLD:1", key="DIGITAL_OUT", value=value)
    assert type(job.parameters.value) is type(held) and job.parameters.value == held
    job = c.SetHardwarePropertyJob("YLD:1", "DIGITAL_OUT", "before")
    job.parameters.value = value
    assert type(job.parameters.value) is type(held) and job.parameters.value == held


def test_property_value_written_through_the_parameters():
    job = c.SetHardwarePropertyJob("WEXR16:1", "MUX_CHANNEL", 3)
    job.parameters.value = 0.5
    assert job.parameters.value == 0.5
    other = c.SetHardwarePropertyJob("YLD:1", "DIGITAL_OUT", True)
    other.parameters = job.parameters
    job.parameters.value = "changed"
    assert (other.parameters.uri, other.parameters.key, other.parameters.value) == ("WEXR16:1", "MUX_CHANNEL", 0.5)


# --- the hardware-settings job -----------------------------------------------------------------------------

def channel(uri, dimension="voltage", unit="V"):
    return o.Channel(uri, dimension, unit, o.UserPolynomial([0.0, 1.0]))


def lists_of(parameters):
    """The parameters' three lists as plain values."""
    return ([(ch.uri, ch.dimension, ch.unit, ch.polynomial.coefficients) for ch in parameters.channels],
            [(i.numerator, i.denominator, i.impedance_name) for i in parameters.impedance_configurations],
            [(p.uri, p.potentiostatic_polynomial.coefficients, p.galvanostatic_polynomial.coefficients)
             for p in parameters.output_potentiostats])


MAIN = ([(U, "voltage", "V", [0.0, 1.0]), (I, "current", "A", [0.0, 1.0])], [(U, I, "")],
        [("MAIN:1:POT", [0.0, 1.0], [0.0, 1.0])])

# Name, how the job is made, and its three lists.
SETTINGS_CONSTRUCTIONS = [
    ("configuration", lambda: c.SetHardwareSettingsJob(Helper.get_config_for_main_potentiostat()), MAIN),
    ("configuration by keyword", lambda: c.SetHardwareSettingsJob(config=Helper.get_config_for_main_potentiostat()),
     MAIN),
    ("another job's parameters",
     lambda: c.SetHardwareSettingsJob(c.SetHardwareSettingsJob(Helper.get_config_for_main_potentiostat()).parameters),
     MAIN),
    ("parameters by keyword",
     lambda: c.SetHardwareSettingsJob(
         settings=c.SetHardwareSettingsJob(Helper.get_config_for_main_potentiostat()).parameters), MAIN),
    ("lists of records",
     lambda: c.SetHardwareSettingsJob([channel(U), channel(I, "current", "A")], [o.ImpedanceConfiguration(U, I)],
                                      [o.PotentiostatConfiguration("MAIN:1:POT")]), MAIN),
    ("locators", lambda: c.SetHardwareSettingsJob([], [], ["MAIN:1:POT"]),
     ([], [], [("MAIN:1:POT", [0.0, 1.0], [0.0, 1.0])])),
    ("locators by keyword and in a tuple",
     lambda: c.SetHardwareSettingsJob(channels=(), impedance_configurations=(),
                                      output_potentiostats=("QEV:1:EXT2:POT", "MAIN:1:POT")),
     ([], [], [("QEV:1:EXT2:POT", [0.0, 1.0], [0.0, 1.0]), ("MAIN:1:POT", [0.0, 1.0], [0.0, 1.0])])),
    ("three empty lists", lambda: c.SetHardwareSettingsJob([], [], []), ([], [], [])),
    ("repeated channel kept", lambda: c.SetHardwareSettingsJob([channel(U), channel(U)], [], []),
     ([(U, "voltage", "V", [0.0, 1.0])] * 2, [], [])),
]


@pytest.mark.parametrize("make, lists", [r[1:] for r in SETTINGS_CONSTRUCTIONS],
                         ids=[r[0] for r in SETTINGS_CONSTRUCTIONS])
def test_settings_job_construction(make, lists):
    job = make()
    assert lists_of(job.parameters) == lists
    assert job.get_last_job_status() is o.JobStatusEnum.UNKNOWN


def test_settings_job_copies_what_it_was_made_from():
    config = Helper.get_config_for_main_potentiostat()
    job = c.SetHardwareSettingsJob(config)
    config.add_channel(channel("MAIN:1:ADC"))
    config.channels[0].unit = "mV"
    assert lists_of(job.parameters) == MAIN
    copied = c.SetHardwareSettingsJob(job.parameters)
    job.parameters.channels[0].unit = "mV"
    assert lists_of(copied.parameters) == MAIN


@pytest.mark.parametrize("args", [
    (c.GetHardwareSettingsJob().get_job_result(),),
    (None,),
    ([], []),
    ([o.ImpedanceConfiguration(U, I)], [], []),
    ([], [], [None]),
    ([], [], "MAIN:1:POT"),
    (c.SetHardwarePropertyJob("YLD:1", "DIGITAL_OUT", 1).parameters,),
], ids=["hardware settings", "None", "two lists", "wrong class", "None in a list", "str for a list",
        "other parameters"])
def test_settings_job_refuses(args):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        c.SetHardwareSettingsJob(*args)


def test_settings_job_parameters_are_views():
    job = c.SetHardwareSettingsJob(Helper.get_config_for_main_potentiostat())
    job.parameters.channels[0].unit = "mV"
    job.parameters.output_potentiostats[0].potentiostatic_polynomial.coefficients = [1.0, 2.0]
    job.parameters.channels.append(channel("MAIN:1:ADC"))
    assert [ch.unit for ch in job.parameters.channels] == ["mV", "A"]
    assert job.parameters.output_potentiostats[0].potentiostatic_polynomial.coefficients == [1.0, 2.0]
    job.parameters.impedance_configurations = [o.ImpedanceConfiguration(I, U, "inverse")]
    assert lists_of(job.parameters)[1] == [(I, U, "inverse")]
    with pytest.raises(TypeError):
        job.parameters.channels = [channel(U), "MAIN:1:ADC"]
    assert len(job.parameters.channels) == 2


def test_settings_job_parameters_assignment_copies():
    source = c.SetHardwareSettingsJob(Helper.get_config_for_main_potentiostat())
    target = c.SetHardwareSettingsJob([], [], [])
    target.parameters = source.parameters
    source.parameters.channels[0].unit = "mV"
    assert lists_of(target.parameters) == MAIN
    target.parameters = target.parameters
    assert lists_of(target.parameters) == MAIN
    for refused in (None, c.SetHardwarePropertyJob("YLD:1", "K", 1).parameters,
                    Helper.get_config_for_main_potentiostat()):
        with pytest.raises(TypeError):
            target.parameters = refused
    assert lists_of(target.parameters) == MAIN


def test_settings_job_views_survive_a_parameters_assignment():
    job = c.SetHardwareSettingsJob(Helper.get_config_for_main_potentiostat())
    parameters = job.parameters
    first, configuration, polynomial = (parameters.channels[0], parameters.impedance_configurations[0],
                                        parameters.output_potentiostats[0].galvanostatic_polynomial)
    job.parameters = c.SetHardwareSettingsJob([], [], []).parameters
    parameters.channels = [channel("replaced")] * 30
    del job, parameters
    gc.collect()
    assert (first.uri, configuration.denominator, polynomial.coefficients) == (U, I, [0.0, 1.0])
    first.uri = configuration.numerator = "written"
    polynomial.coefficients = [5.0]
    assert (first.uri, configuration.numerator, polynomial.coefficients) == ("written", "written", [5.0])


# --- docstrings -----------------------------------------------------------------------------------------

def example_of(text):
    """The example request of a docstring text that may go on after its example."""
    end = "\n          }\n"
    return example_request(text[:text.index(end) + len(end)])


# Class, first line, :param lines, and the example's type, parameters and request id.
CONSTRUCTOR_DOCS = [
    ("GetHardwareInfoJob", "GetHardwareInfoJob job", [], "get_hardware_info", {},
     "get-hardware-info-job-uuid-example"),
    ("GetHardwareSettingsJob", "GetHardwareSettingsJob job", [], "get_hardware_settings", {},
     "get-hardware-settings-job-uuid-example"),
    ("GetHardwarePropertyJob", "Get hardware property job",
     [":param uri: URI of the hardware device, e.g., YLD:1", ':param key: Property key, e.g., "DIGITAL_OUT"'],
     "get_hardware_property", {"uri": "YLD:1", "key": "DIGITAL_OUT"}, "get-hardware-property-job-uuid-example"),
    ("SetHardwarePropertyJob", "Set hardware property job",
     [":param uri: URI of the hardware device, e.g., YLD:1, WEXR16:1",
      ':param key: Property key to set, e.g., "DIGITAL_OUT", "MUX_CHANNEL"',
      ":param value: Value to set, can be bool, int, double, or string"],
     "set_hardware_property", {"uri": "WEXR16:1", "key": "MUX_CHANNEL", "value": 3},
     "set-hardware-property-job-uuid-example"),
]


@pytest.mark.parametrize("job_class, title, params, wire_type, example, request_id", CONSTRUCTOR_DOCS,
                         ids=[r[0] for r in CONSTRUCTOR_DOCS])
def test_constructor_docstrings(job_class, title, params, wire_type, example, request_id):
    doc = getattr(c, job_class).__init__.__doc__
    text = doc.split(") -> None\n\n", 1)[1]
    assert text.startswith(f"\n    {title}\n\n")
    assert [line.strip() for line in text.splitlines() if line.strip().startswith(":param")] == params
    assert example_of(text) == {"do": "/job/start", "job": {"type": wire_type, "parameters": example},
                                     "request_id": request_id}


def test_settings_job_docstring():
    doc = c.SetHardwareSettingsJob.__init__.__doc__
    overloads = doc.split("\n\n1. __init__(")[1].split(". __init__(")
    assert len(overloads) == 4
    assert all("\n    Set hardware settings for sampling job.\n" in text for text in overloads)
    assert "settings: _ostrel_link.control.SetHardwareSettingsParametersPy" in overloads[0]
    assert "output_potentiostats: collections.abc.Sequence[_ostrel_link.PotentiostatConfiguration]" in overloads[1]
    assert "output_potentiostats: collections.abc.Sequence[str]" in overloads[2]
    assert "config: _ostrel_link.UserHardwareSettings" in overloads[3]
    request = example_of(overloads[0])
    assert request["request_id"] == "set-hardware-settings-job-uuid-example"
    assert list(request["job"]["parameters"]) == ["output_potentiostats", "channels", "impedance_configurations"]
    assert request["job"]["parameters"]["impedance_configurations"][0]["impedance_name"] == "Main cell"
    assert "[0E0, 1E0]" in overloads[0]
    assert ":param config: object with the settings" in overloads[3]


def test_result_docstrings_and_annotations():
    assert c.GetHardwareInfoJob.get_job_result.__doc__ == (
        "get_job_result(self: _ostrel_link.control.GetHardwareInfoJob) -> _ostrel_link.HardwareInfo | None\n\n"
        "\n    Get the queried device tree.\n\n    :returns: object with the device tree\n\n")
    assert c.GetHardwareSettingsJob.get_job_result.__doc__.startswith(
        "get_job_result(self: _ostrel_link.control.GetHardwareSettingsJob) -> _ostrel_link.HardwareSettings | None\n\n"
        "\n    Get the queried hardware settings.\n\n    :returns: object with the settings\n")
    assert c.GetHardwarePropertyJob.get_job_result.__doc__.startswith(
        "get_job_result(self: _ostrel_link.control.GetHardwarePropertyJob) -> bool | int | float | str | None\n\n"
        "\n    Get the queried value.\n\n    :returns: the measured value\n")
    assert ("value: bool | typing.SupportsInt | typing.SupportsFloat | str) -> None"
            in c.SetHardwarePropertyJob.__init__.__doc__)
