"""Every argument and property that takes a list takes its items only from a sequence (a list, a tuple,
array.array, a range or any other sequence but str and bytes): a set or a mapping has an order of its own
rather than the caller's, and an iterator or a generator can be read only once, so that a used-up one would
read as empty. One table covers every such argument and property of the bound classes; the signatures say
which those are."""
import array
import collections
import collections.abc
import inspect
import json
import re
from collections import namedtuple

import pytest

import _ostrel_link as o
import _ostrel_link_testing as testing
from _ostrel_link import calibration, control, meas
from _ostrel_link.meas import stop
from control_jobs import HARDWARE_INFO

pytestmark = pytest.mark.timeout(10)

SIGNATURE = re.compile(r"^(?:\d+\. )?(\w+)\((.*)\) -> ")
SEQUENCE_PARAMETER = re.compile(r"(\w+): collections\.abc\.Sequence\b")


def submodules(module, prefix=""):
    yield prefix, module
    for name, value in vars(module).items():
        if inspect.ismodule(value) and value.__name__ == f"{module.__name__}.{name}":
            yield from submodules(value, f"{prefix}{name}.")


def sequence_parameters(annotation=SEQUENCE_PARAMETER):
    """'Class.property' for every property and 'Class.method(parameter)' for every parameter whose signature
    reads collections.abc.Sequence (or what `annotation` finds), the names under the extension's submodules."""
    found = set()
    for prefix, module in submodules(o):
        for class_name, cls in vars(module).items():
            if not inspect.isclass(cls) or cls.__module__ != module.__name__:
                continue
            for name, member in vars(cls).items():
                if isinstance(member, property):
                    if member.fset is not None and annotation.search(member.fset.__doc__ or ""):
                        found.add(f"{prefix}{class_name}.{name}")
                    continue
                function = getattr(member, "__func__", member)
                for line in (getattr(function, "__doc__", None) or "").splitlines():
                    match = SIGNATURE.match(line)
                    if match and match.group(1) == name:
                        found.update(f"{prefix}{class_name}.{name}({parameter})"
                                     for parameter in annotation.findall(match.group(2)))
    return found


def plain(value):
    """A value read from Python as data: a record as the data of its properties, in order."""
    if isinstance(value, list):
        return [plain(item) for item in value]
    names = [name for name, member in vars(type(value)).items() if isinstance(member, property)]
    if type(value).__module__.startswith("_ostrel_link") and names:
        return type(value).__name__, tuple(plain(getattr(value, name)) for name in names)
    return value


SAMPLES = {"typing.SupportsFloat": 1.5, "typing.SupportsInt": 2, "bool": False, "str": "resource-1",
           "collections.abc.Sequence[typing.SupportsFloat]": [0.5]}


def with_sample_arguments(cls, **given):
    """An object of the class from the given arguments and a sample for every other argument without a default."""
    (line, *_) = [line for line in cls.__init__.__doc__.splitlines() if SIGNATURE.match(line)]
    arguments = {}
    for parameter in SIGNATURE.match(line).group(2).split(", ")[1:]:
        name, _, annotation = parameter.partition(": ")
        if name not in given and " = " not in annotation:
            arguments[name] = SAMPLES[annotation]
    return cls(**arguments, **given)


def tree():
    return testing.hardware_info(json.dumps(HARDWARE_INFO))


def channel(uri):
    return o.Channel(uri, "voltage", "V", o.UserPolynomial([0.0, 2.0]))


def kiro(connector):
    return o.KiroConnection(1, connector, o.UserPolynomial([1.0, 3.0]), "current", "A")


FLOATS = [0.5, -0.25, 3.0]
INDEXES = [5, 3, 1]
TEXTS = ["b", "c", "a"]
CHANNELS = [channel("KIR:1:KIR_U"), channel("MAIN:1:POT:U")]
IMPEDANCES = [o.ImpedanceConfiguration("MAIN:1:POT:U", "MAIN:1:POT:I", "z"), o.ImpedanceConfiguration("a", "b")]
OUTPUTS = [o.PotentiostatConfiguration("MAIN:1:POT", [0.0, 2.0]), o.PotentiostatConfiguration("QEV:1:EXT2:POT")]
KIROS = [kiro(2), kiro(1)]
KIRO_IMPEDANCES = [o.KiroImpedanceConfiguration(kiro(2), kiro(1), "k"), o.KiroImpedanceConfiguration(kiro(3), kiro(4))]
ENTRIES = [meas.EisParametersFrequencyTableEntry(100.0, 0.01, 0.1, 1, 1.0, 5),
           meas.EisParametersFrequencyTableEntry(10.0, 0.02, 0.2, 2, 2.0, 6)]
HARMONICS = [meas.EisMultiSineTableEntry(5, 0.5), meas.EisMultiSineTableEntry(3, 1.0)]
STOPS = [stop.MaxLimitStopCondition("voltage", 1.5), stop.MinLimitStopCondition("current", -0.1)]
PAIRS = [(3, 1), (0, 2)]
SETTINGS = [("b", o.Setting(7)), ("a", o.Setting("text"))]
VALUES = [("b", 7), ("a", 2.5)]


def assigned(owner, name):
    """Assigns the sequence to the property of a new owner; reads it back."""
    def apply(sequence):
        record = owner()
        setattr(record, name, sequence)
        return getattr(record, name)
    return apply


def parameters(make, name):
    """Makes the job from the sequence; reads the member back from its parameters."""
    return lambda sequence: getattr(make(sequence).parameters, name)


def sent_parameters(job):
    """The parameters of the job's start request."""
    return json.loads(testing.job_start_request(job))["job"]["parameters"]


def of_set(settings):
    return sorted((key, setting.get_type(), setting.as_string()) for key, setting in settings)


def sync_channels(method):
    def apply(sequence):
        settings = o.UserHardwareSettings([], [], [])
        getattr(settings, method)(sequence)
        return settings
    return apply


def table_job(sequence):
    return meas.EisFrequencyTableJob(0.1, sequence)


def multisine_table(sequence):
    return meas.EisMultiSineTable(0.0, 1.0, 2, 3.0, 4, 0.01, 1.0, sequence)


def multisine_table_job(sequence):
    return meas.EisMultisineTableJob(0.0, 1.0, 2, 3.0, 4, 0.01, 1.0, sequence)


def geis_table(sequence):
    return meas.GeisVaParametersFrequencyTable(0.0, 0.001, 0.01, sequence)


def geis_table_job(sequence):
    return meas.GeisVaFrequencyTableJob(0.0, 0.001, 0.01, sequence)


def hardware_settings_job(**given):
    arguments = {"channels": [], "impedance_configurations": [], "output_potentiostats": [], **given}
    return control.SetHardwareSettingsJob(*arguments.values())


def stop_conditions(cls):
    return lambda sequence: testing.job_stop_conditions(with_sample_arguments(cls, stop_conditions=sequence))


Case = namedtuple("Case", "name key items apply")
H = o.HardwareSettingsHelper
CASES = [
    # The records of the hardware settings and of the hardware description.
    Case("UserPolynomial(coefficients)", "UserPolynomial.__init__(coefficients)", FLOATS,
         lambda s: o.UserPolynomial(coefficients=s).coefficients),
    Case("UserPolynomial(ints)", "UserPolynomial.__init__(arg0)", INDEXES, lambda s: o.UserPolynomial(s).coefficients),
    Case("UserPolynomial.coefficients", "UserPolynomial.coefficients", FLOATS,
         assigned(lambda: o.UserPolynomial([1.0]), "coefficients")),
    Case("PotentiostatConfiguration potentiostatic", None, FLOATS,
         lambda s: o.PotentiostatConfiguration("MAIN:1:POT", s).potentiostatic_polynomial),
    Case("PotentiostatConfiguration galvanostatic", None, FLOATS,
         lambda s: o.PotentiostatConfiguration("MAIN:1:POT", galvanostatic_polynomial=s).galvanostatic_polynomial),
    *[Case(f"UserHardwareSettings({name})", f"UserHardwareSettings.__init__({name})", items,
           lambda s, name=name: getattr(o.UserHardwareSettings(**{"channels": [], "impedance_configurations": [],
                                                                   "output_potentiostats": [], name: s}), name))
      for name, items in [("channels", CHANNELS), ("impedance_configurations", IMPEDANCES),
                          ("output_potentiostats", OUTPUTS)]],
    *[Case(f"UserHardwareSettings.{name}", f"UserHardwareSettings.{name}", items,
           assigned(lambda: o.UserHardwareSettings([], [], []), name))
      for name, items in [("channels", CHANNELS), ("impedance_configurations", IMPEDANCES),
                          ("output_potentiostats", OUTPUTS)]],
    *[Case(f"UserHardwareSettings.{method}", f"UserHardwareSettings.{method}(connections)", KIROS,
           sync_channels(method)) for method in ["add_sync_current_channel", "add_sync_voltage_channel"]],
    *[Case(f"HardwareSettingsHelper.{method}", f"HardwareSettingsHelper.{method}(connections)", items,
           lambda s, method=method: getattr(H, method)(s))
      for method, items in [("get_config_for_main_with_sync_voltage_channel", KIROS),
                            ("get_config_for_main_with_sync_current_channel", KIROS),
                            ("get_config_for_main_with_sync_channel_impedance", KIRO_IMPEDANCES)]],
    *[Case(f"HardwareSettingsHelper.{method} {form}", f"HardwareSettingsHelper.{method}(connections)", items,
           lambda s, method=method, first=first: getattr(H, method)(first, s))
      for method, items in [("get_config_for_potentiostat_with_sync_voltage_channel", KIROS),
                            ("get_config_for_potentiostat_with_sync_current_channel", KIROS),
                            ("get_config_for_potentiostat_with_sync_channel_impedance", KIRO_IMPEDANCES)]
      for form, first in [("by serial number", "354531"), ("by slot", o.PotConnection(1, 2))]],
    *[Case(f"HardwareSettings.{name}", f"HardwareSettings.{name}", items,
           assigned(lambda: control.GetHardwareSettingsJob().get_job_result(), name))
      for name, items in [("sync_channels", CHANNELS), ("async_channels", CHANNELS),
                          ("impedance_configurations", IMPEDANCES), ("output_potentiostats", OUTPUTS)]],
    *[Case(f"HardwareInfo.{name}", f"HardwareInfo.{name}", getattr(tree(), name), assigned(tree, name))
      for name in ["paths", "potentiostats", "cards"]],
    *[Case(f"PathInfo.{name}", f"PathInfo.{name}", getattr(tree().paths[0], name),
           assigned(lambda: tree().paths[0], name)) for name in ["gain_ranges", "filter_ranges"]],
    *[Case(f"PotentiostatInfo.{name}", f"PotentiostatInfo.{name}", getattr(tree().potentiostats[0], name),
           assigned(lambda: tree().potentiostats[0], name))
      for name in ["current_ranges", "voltage_ranges", "bandwidth_ranges", "compliance_ranges"]],
    # The connection's records.
    *[Case(f"TlsConfiguration({name})", f"TlsConfiguration.__init__({name})", TEXTS,
           lambda s, name=name: getattr(o.TlsConfiguration(**{name: s}), name))
      for name in ["trusted_ca_files", "trusted_ca_certificates", "trusted_cert_fingerprints"]],
    *[Case(f"TlsConfiguration.{name}", f"TlsConfiguration.{name}", TEXTS, assigned(o.TlsConfiguration, name))
      for name in ["trusted_ca_files", "trusted_ca_certificates", "trusted_cert_fingerprints"]],
    Case("SettingsSet(settings)", "SettingsSet.__init__(settings)", SETTINGS, lambda s: of_set(o.SettingsSet(s))),
    Case("SettingsSet(values)", "SettingsSet.__init__(settings)", VALUES, lambda s: of_set(o.SettingsSet(s))),
    # The control and query jobs.
    *[Case(f"{job}(indexes)", f"control.{job}.__init__(indexes)", INDEXES,
           parameters(lambda s, job=job: getattr(control, job)("MAIN:1:POT", s), "indexes"))
      for job in ["SetActiveCurrentRangesJob", "SetActiveGainsJob"]],
    *[Case(f"{job}.parameters.indexes", f"control.{parameter_class}.indexes", INDEXES,
           assigned(lambda job=job: getattr(control, job)("MAIN:1:POT").parameters, "indexes"))
      for job, parameter_class in [("SetActiveCurrentRangesJob", "SetActiveCurrentRangesParametersPy"),
                                   ("SetActiveGainsJob", "SetActiveGainsParametersPy")]],
    Case("AdcStateInfo.active_gain_indexes", "control.AdcStateInfo.active_gain_indexes", INDEXES,
         assigned(control.AdcStateInfo, "active_gain_indexes")),
    *[Case(f"PotentiostatState.{name}", f"control.PotentiostatState.{name}", INDEXES,
           assigned(control.PotentiostatState, name))
      for name in ["active_current_range_indexes", "active_bandwidth_indexes"]],
    *[Case(f"SetHardwareSettingsJob({name})", f"control.SetHardwareSettingsJob.__init__({name})", items,
           parameters(lambda s, name=name: hardware_settings_job(**{name: s}), name))
      for name, items in [("channels", CHANNELS), ("impedance_configurations", IMPEDANCES),
                          ("output_potentiostats", OUTPUTS)]],
    Case("SetHardwareSettingsJob(output_potentiostats as locators)",
         "control.SetHardwareSettingsJob.__init__(output_potentiostats)", TEXTS,
         lambda s: [p.uri for p in hardware_settings_job(output_potentiostats=s).parameters.output_potentiostats]),
    *[Case(f"SetHardwareSettingsJob.parameters.{name}", f"control.SetHardwareSettingsParametersPy.{name}", items,
           assigned(lambda: hardware_settings_job().parameters, name))
      for name, items in [("channels", CHANNELS), ("impedance_configurations", IMPEDANCES),
                          ("output_potentiostats", OUTPUTS)]],
    # The calibration and service jobs.
    Case("CalibrateJob(indexes)", "calibration.CalibrateJob.__init__(indexes)", INDEXES,
         parameters(lambda s: calibration.CalibrateJob(indexes=s), "indexes")),
    Case("CalibrateJob(paths)", "calibration.CalibrateJob.__init__(paths)", TEXTS,
         lambda s: sent_parameters(calibration.CalibrateJob(o.CalibrationTypesEnum.DC, paths=s))["paths"]),
    Case("CalibrateJob.parameters.indexes", "calibration.CalibrateParametersStringPy.indexes", INDEXES,
         assigned(lambda: calibration.CalibrateJob().parameters, "indexes")),
    Case("GetCalibrationDataJob(indexes)", "calibration.GetCalibrationDataJob.__init__(indexes)", INDEXES,
         parameters(lambda s: calibration.GetCalibrationDataJob(o.CalibrationTypesEnum.DC, indexes=s), "indexes")),
    Case("GetCalibrationDataJob.parameters.indexes", "calibration.GetCalibrationDataParametersPy.indexes", INDEXES,
         assigned(lambda: calibration.GetCalibrationDataJob("dc").parameters, "indexes")),
    *[Case(f"SetCalibrationDataJob({name})", f"calibration.SetCalibrationDataJob.__init__({name})", items,
           parameters(lambda s, name=name: calibration.SetCalibrationDataJob("dc", **{name: s}), name))
      for name, items in [("indexes", INDEXES), ("float_vector_data", FLOATS)]],
    *[Case(f"SetCalibrationDataJob.parameters.{name}", f"calibration.SetCalibrationDataParametersPy.{name}", items,
           assigned(lambda: calibration.SetCalibrationDataJob("dc").parameters, name))
      for name, items in [("indexes", INDEXES), ("float_vector_data", FLOATS)]],
    Case("FilterUsageMatrix.matrix", "calibration.FilterUsageMatrix.matrix", PAIRS,
         assigned(calibration.FilterUsageMatrix, "matrix")),
    # The measurement jobs.
    Case("WaveJob(values)", "meas.WaveJob.__init__(values)", FLOATS,
         parameters(lambda s: meas.WaveJob(10.0, 100.0, 1, 0.01, s), "values")),
    Case("WaveJob.parameters.values", "meas.WaveParametersPy.values", FLOATS,
         assigned(lambda: meas.WaveJob(10.0, 100.0, 1, 0.01, [0.0]).parameters, "values")),
    *[Case(f"{job}(stop_conditions)", f"meas.{job}.__init__(stop_conditions)", STOPS,
           stop_conditions(getattr(meas, job)))
      for job in ["CvJob", "DpvJob", "NpvJob", "SwvJob", "FastCyclingJob", "OcvJob", "PogaJob", "RampJob",
                  "SteadyStairsJob", "WaveJob", "WaveFileJob"]],
    Case("EisFrequencyTableJob(spectrum)", "meas.EisFrequencyTableJob.__init__(spectrum)", ENTRIES,
         parameters(table_job, "spectrum")),
    Case("EisFrequencyTableJob.parameters.spectrum", "meas.EisParametersFrequencyTablePy.spectrum", ENTRIES,
         assigned(lambda: table_job([]).parameters, "spectrum")),
    Case("EisParametersFrequencyTable(spectrum)", "meas.EisParametersFrequencyTable.__init__(spectrum)", ENTRIES,
         lambda s: meas.EisParametersFrequencyTable(0.1, s).spectrum),
    Case("EisParametersFrequencyTable.spectrum", "meas.EisParametersFrequencyTable.spectrum", ENTRIES,
         assigned(lambda: meas.EisParametersFrequencyTable(0.1, []), "spectrum")),
    Case("EisMultisineTableJob(harmonics)", "meas.EisMultisineTableJob.__init__(harmonics)", HARMONICS,
         parameters(multisine_table_job, "harmonics")),
    Case("EisMultisineTableJob.parameters.harmonics", "meas.EisMultiSineTablePy.harmonics", HARMONICS,
         assigned(lambda: multisine_table_job([]).parameters, "harmonics")),
    Case("EisMultiSineTable(harmonics)", "meas.EisMultiSineTable.__init__(harmonics)", HARMONICS,
         lambda s: multisine_table(s).harmonics),
    Case("EisMultiSineTable.harmonics", "meas.EisMultiSineTable.harmonics", HARMONICS,
         assigned(lambda: multisine_table([]), "harmonics")),
    Case("GeisVaFrequencyTableJob(spectrum)", "meas.GeisVaFrequencyTableJob.__init__(spectrum)", ENTRIES,
         parameters(geis_table_job, "spectrum")),
    Case("GeisVaFrequencyTableJob.parameters.spectrum", "meas.GeisVaParametersFrequencyTablePy.spectrum", ENTRIES,
         assigned(lambda: geis_table_job([]).parameters, "spectrum")),
    Case("GeisVaParametersFrequencyTable(spectrum)", "meas.GeisVaParametersFrequencyTable.__init__(spectrum)",
         ENTRIES, lambda s: geis_table(s).spectrum),
    Case("GeisVaParametersFrequencyTable.spectrum", "meas.GeisVaParametersFrequencyTable.spectrum", ENTRIES,
         assigned(lambda: geis_table([]), "spectrum")),
]
CASE_IDS = [case.name for case in CASES]

# No object of this class can be made, so its property cannot be called.
UNREACHABLE = {"calibration.CalibrateParametersPy.indexes"}


def test_the_table_covers_every_sequence_argument_and_property():
    assert sequence_parameters() - UNREACHABLE - {case.key for case in CASES} == set()


def used_up(items):
    generator = (item for item in items)
    list(generator)
    return generator


def keyed(items):
    """A dict whose iteration gives the items: pairs by their first item, anything else as keys."""
    if all(isinstance(item, tuple) and len(item) == 2 for item in items):
        return dict(items)
    return dict.fromkeys(items)


class Mapping(collections.UserDict):
    pass


REFUSED = [
    ("set", set),
    ("frozenset", frozenset),
    ("dict", dict.fromkeys),
    ("dict keys", lambda items: dict.fromkeys(items).keys()),
    ("dict values", lambda items: dict(enumerate(items)).values()),
    ("dict items", lambda items: keyed(items).items()),
    ("mapping", lambda items: Mapping(dict.fromkeys(items))),
    ("iterator", iter),
    ("generator", lambda items: (item for item in items)),
    ("used-up generator", used_up),
    ("map", lambda items: map(lambda item: item, items)),
]


@pytest.mark.parametrize("kind, make", REFUSED, ids=[r[0] for r in REFUSED])
@pytest.mark.parametrize("case", CASES, ids=CASE_IDS)
def test_refused_without_order_or_read_once(case, kind, make):
    with pytest.raises(TypeError):
        case.apply(make(case.items))


class ItemList(collections.abc.Sequence):
    """A sequence of the caller's own class."""

    def __init__(self, items):
        self.items = list(items)

    def __getitem__(self, index):
        return self.items[index]

    def __len__(self):
        return len(self.items)


def accepted(items):
    kinds = [("tuple", tuple(items)), ("sequence class", ItemList(items))]
    if all(type(item) is float for item in items):
        kinds.append(("array.array", array.array("d", items)))
    if all(type(item) is int for item in items):
        kinds.append(("array.array", array.array("q", items)))
        step = items[1] - items[0]
        if items == list(range(items[0], items[-1] + step, step)):
            kinds.append(("range", range(items[0], items[-1] + step, step)))
    return kinds


@pytest.mark.parametrize("case", CASES, ids=CASE_IDS)
def test_taken_from_any_sequence(case):
    expected = plain(case.apply(list(case.items)))
    assert expected
    for kind, sequence in accepted(case.items):
        assert plain(case.apply(sequence)) == expected, kind


# The dict forms of the table jobs read their list of entries from the dict: the same rule holds.
DICT_CASES = [
    ("EisFrequencyTableJob", meas.EisFrequencyTableJob, "spectrum",
     [{"frequency": 10.0, "amplitude": 0.01, "pre_duration": 0.1, "pre_waves": 1, "meas_duration": 1.0,
       "meas_waves": 5}], {"bias": 0.1}),
    ("EisMultisineTableJob", meas.EisMultisineTableJob, "harmonics", [{"harmonic": 3, "weight": 1.0}],
     {"bias": 0.0, "pre_duration": 1.0, "pre_waves": 2, "meas_duration": 3.0, "meas_waves": 4, "amplitude": 0.01,
      "fundamental_frequency": 1.0}),
    ("GeisVaFrequencyTableJob", meas.GeisVaFrequencyTableJob, "spectrum",
     [{"frequency": 10.0, "amplitude": 0.01, "pre_duration": 0.1, "pre_waves": 1, "meas_duration": 1.0,
       "meas_waves": 5}], {"bias": 0.0, "minimum_current_amplitude": 0.001, "maximum_current_amplitude": 0.01}),
]
DICT_REFUSED = [(kind, make) for kind, make in REFUSED
                if kind in {"dict values", "iterator", "generator", "used-up generator", "map"}]


@pytest.mark.parametrize("kind, make", DICT_REFUSED, ids=[r[0] for r in DICT_REFUSED])
@pytest.mark.parametrize("cls, name, entries, others", [r[1:] for r in DICT_CASES], ids=[r[0] for r in DICT_CASES])
def test_dict_forms_refuse_entries_without_order_or_read_once(cls, name, entries, others, kind, make):
    with pytest.raises(TypeError, match=name):
        cls({**others, name: make(entries)})
    assert len(getattr(cls({**others, name: tuple(entries)}).parameters, name)) == len(entries)


# Every argument and property that takes (first, second) pairs takes each pair from a two-item sequence, but
# never from a text, whose items are characters or bytes: "ab" is no pair of "a" and "b".
PAIR_PARAMETER = re.compile(r"(\w+): (?:collections\.abc\.Sequence\[)?tuple\[")
PAIR_CASES = [
    Case("SettingsSet(settings)", "SettingsSet.__init__(settings)", ("k", o.Setting(7)),
         lambda pair: of_set(o.SettingsSet([pair]))),
    Case("SettingsSet(values)", "SettingsSet.__init__(settings)", ("k", 7), lambda pair: of_set(o.SettingsSet([pair]))),
    Case("FilterUsageMatrix.matrix", "calibration.FilterUsageMatrix.matrix", (3, 1),
         lambda pair: assigned(calibration.FilterUsageMatrix, "matrix")([pair])),
]
PAIR_CASE_IDS = [case.name for case in PAIR_CASES]
TEXTS_AS_PAIRS = [("str", "ab"), ("bytes", b"\x03\x01"), ("bytearray", bytearray(b"\x03\x01"))]


def test_the_pair_table_covers_every_pair_argument_and_property():
    assert sequence_parameters(PAIR_PARAMETER) - {case.key for case in PAIR_CASES} == set()


@pytest.mark.parametrize("text", [t[1] for t in TEXTS_AS_PAIRS], ids=[t[0] for t in TEXTS_AS_PAIRS])
@pytest.mark.parametrize("case", PAIR_CASES, ids=PAIR_CASE_IDS)
def test_a_text_is_no_pair(case, text):
    with pytest.raises(TypeError):
        case.apply(text)


def test_two_texts_make_no_settings():
    with pytest.raises(TypeError):
        o.SettingsSet(["k=", "xy"])


@pytest.mark.parametrize("case", PAIR_CASES, ids=PAIR_CASE_IDS)
def test_a_pair_is_taken_from_any_two_item_sequence(case):
    expected = plain(case.apply(case.items))
    forms = [("list", list(case.items)), ("sequence class", ItemList(case.items))]
    if all(type(item) is int for item in case.items):
        forms += [("array.array", array.array("q", case.items)),
                  ("memoryview", memoryview(array.array("q", case.items)))]
    for form, pair in forms:
        assert plain(case.apply(pair)) == expected, form
