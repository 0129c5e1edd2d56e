import gc
import json
import re
import time
from collections import namedtuple

import pytest

import _ostrel_link_testing as testing
import ostrel_link as o
from background_call import ended_with, on_thread
from ostrel_link import meas
from ostrel_link.meas import stop

pytestmark = pytest.mark.timeout(10)

FULL = o.DriftCorrection.FULL

# Argument kinds. Each argument gets a sample value of its kind that differs from
# every other argument of the job, so that a swapped or dropped argument shows.
F, U, B, S, VALUES, SPECTRUM, HARMONICS, DRIFT, OPTIONAL_BOOL = (
    "F", "U", "B", "S", "values", "spectrum", "harmonics", "drift", "optional_bool")

ENTRIES = [(10.0, 0.01, 0.1, 1, 1.0, 5), (100.0, 0.02, 0.2, 2, 2.0, 6)]
HARMONIC_ENTRIES = [(3, 1.0), (5, 0.5)]


def sample_values(args):
    counts = {}
    values = {}
    for name, kind in args:
        n = counts[kind] = counts.get(kind, -1) + 1
        values[name] = {
            F: lambda: 0.5 + n,
            U: lambda: 3 + n,
            B: lambda: n % 2 == 0,
            S: lambda: f"resource-{n}",
            VALUES: lambda: [0.0, 0.5, -1.0],
            SPECTRUM: lambda: [meas.EisParametersFrequencyTableEntry(*e) for e in ENTRIES],
            HARMONICS: lambda: [meas.EisMultiSineTableEntry(*e) for e in HARMONIC_ENTRIES],
            DRIFT: lambda: o.DriftCorrection.OFF,
            OPTIONAL_BOOL: lambda: True,
        }[kind]()
    return values


def fields(text):
    """'start_value first_vertex:F ...' -> [(name, kind)], a kind applying to the names before it since the last."""
    args, pending = [], []
    for word in text.split():
        name, _, kind = word.partition(":")
        pending.append(name)
        if kind:
            args += [(n, kind) for n in pending]
            pending = []
    assert not pending
    return args


def generate_range(*names):
    return ("frequency_range", "generate", list(names))


def table_range(*names):
    return ("frequency_range", "table", list(names))


EIS_GENERATE_RANGE = generate_range("min_frequency", "max_frequency", "start_frequency", "points_per_decade_upper",
                                    "points_per_decade_lower", "pre_duration", "pre_waves", "meas_duration",
                                    "meas_waves", "amplitude")
EIS_GENERATE_ARGS = fields("bias min_frequency max_frequency start_frequency:F points_per_decade_upper "
                           "points_per_decade_lower:U pre_duration:F pre_waves:U meas_duration:F meas_waves:U "
                           "amplitude:F")
GEIS_CURRENTS = ["minimum_current_amplitude", "maximum_current_amplitude"]

# wire: the keys of the request's "parameters" in order (None: the argument order);
# a tuple stands for the nested "frequency_range" object with its "type".
Job = namedtuple("Job", "cls parameter_cls type args defaults wire dc")
JOBS = [
    Job("CvJob", "CvParametersPy", "cv",
        fields("start_value first_vertex second_vertex end_value scan_rate output_data_rate num_cycles:F autorange:B "
               "current_range:F turn_limit_check:B upper_turn_boundary lower_turn_boundary step_height ir_drop:F"),
        {}, None, True),
    Job("DpvJob", "DpvParametersPy", "dpv",
        fields("start_value step_value pulse_value end_value step_time pulse_time:F invert_pulse:B "
               "output_data_rate current_range:F"),
        {}, ["output_data_rate", "current_range", "start_value", "step_value", "pulse_value", "invert_pulse",
             "end_value", "step_time", "pulse_time"], True),
    Job("NpvJob", "NpvParametersPy", "npv",
        fields("base_value start_value step_value end_value step_time pulse_time output_data_rate current_range:F"),
        {}, ["output_data_rate", "current_range", "base_value", "start_value", "step_value", "end_value",
             "step_time", "pulse_time"], True),
    Job("SwvJob", "SwvParametersPy", "swv",
        fields("start_value step_value amplitude end_value period output_data_rate current_range:F"),
        {}, ["output_data_rate", "current_range", "start_value", "step_value", "amplitude", "end_value", "period"],
        True),
    Job("FastCyclingJob", "FastCyclingParametersPy", "fast_cycling",
        fields("first_step second_step end_value step_time output_data_rate num_cycles:F autorange:B current_range:F "
               "turn_limit_check:B upper_turn_boundary lower_turn_boundary:F"),
        {}, None, True),
    Job("OcvJob", "OcvParametersPy", "ocv", fields("duration output_data_rate:F"), {}, None, True),
    Job("PogaJob", "PogaParametersPy", "poga",
        fields("bias duration output_data_rate:F autorange:B current_range:F"), {}, None, True),
    Job("RampJob", "RampParametersPy", "ramp",
        fields("start_value end_value scan_rate step_height output_data_rate:F autorange:B current_range:F"),
        {}, ["output_data_rate", "current_range", "start_value", "end_value", "scan_rate", "step_height",
             "autorange"], True),
    Job("SteadyStairsJob", "SteadyStairsParametersPy", "steady_stairs",
        fields("start_value end_value step_time step_height hold_time stability_tolerance output_data_rate:F "
               "autorange:B current_range:F"),
        {}, None, True),
    Job("WaveJob", "WaveParametersPy", "wave",
        fields("output_data_rate value_rate:F repetitions:U current_range:F values:values bias:F"),
        {"bias": 0.0}, None, True),
    Job("WaveFileJob", "WaveFileParametersPy", "wave_file",
        fields("output_data_rate value_rate:F repetitions:U current_range:F resource_id:S bias:F"),
        {"bias": 0.0}, None, True),
    Job("EisGenerateJob", "EisParametersGeneratePy", "eis", EIS_GENERATE_ARGS + fields("drift_correction:drift"),
        {"drift_correction": FULL}, ["bias", EIS_GENERATE_RANGE, "drift_correction"], False),
    Job("EisFrequencyTableJob", "EisParametersFrequencyTablePy", "eis_table",
        fields("bias:F spectrum:spectrum drift_correction:drift"),
        {"drift_correction": FULL}, ["bias", table_range("spectrum"), "drift_correction"], False),
    Job("EisMultisineTableJob", "EisMultiSineTablePy", "eis_multisine_table",
        fields("bias pre_duration:F pre_waves:U meas_duration:F meas_waves:U amplitude fundamental_frequency:F "
               "harmonics:harmonics multisine_wave_in_result:optional_bool drift_correction:drift"),
        {"multisine_wave_in_result": False, "drift_correction": FULL},
        ["bias", table_range("fundamental_frequency", "pre_duration", "pre_waves", "meas_duration", "meas_waves",
                             "amplitude", "harmonics"), "multisine_wave_in_result", "drift_correction"], False),
    Job("EisMultisineGenerateJob", "EisMultisineParametersGeneratePy", "eis_multisine",
        fields("bias min_frequency max_frequency start_frequency:F points_per_decade_upper "
               "points_per_decade_lower:U pre_duration:F pre_waves:U amplitude meas_duration:F meas_waves "
               "multisine_pre_waves multisine_meas_waves multisine_decades multisine_starting_harmonic:U "
               "multisine_wave_in_result:optional_bool drift_correction:drift"),
        {"multisine_wave_in_result": False, "drift_correction": FULL},
        ["bias", generate_range("min_frequency", "max_frequency", "start_frequency", "points_per_decade_upper",
                                "points_per_decade_lower", "pre_duration", "pre_waves", "amplitude",
                                "meas_duration", "meas_waves", "multisine_pre_waves", "multisine_meas_waves",
                                "multisine_decades", "multisine_starting_harmonic"),
         "multisine_wave_in_result", "drift_correction"], False),
    Job("GeisVaGenerateJob", "GeisVaParametersGeneratePy", "geis_va",
        EIS_GENERATE_ARGS + fields("minimum_current_amplitude maximum_current_amplitude:F drift_correction:drift"),
        {"drift_correction": FULL}, ["bias", *GEIS_CURRENTS, EIS_GENERATE_RANGE, "drift_correction"], False),
    Job("GeisVaFrequencyTableJob", "GeisVaParametersFrequencyTablePy", "geis_va_table",
        fields("bias minimum_current_amplitude maximum_current_amplitude:F spectrum:spectrum "
               "drift_correction:drift"),
        {"drift_correction": FULL}, ["bias", *GEIS_CURRENTS, table_range("spectrum"), "drift_correction"], False),
]
JOB_IDS = [job.cls for job in JOBS]
META = {"sample": "cell 7", "operator": "Ana"}
META_SENT = [("operator", "Ana"), ("sample", "cell 7")]
ENTRY_KEYS = ["frequency", "amplitude", "pre_duration", "pre_waves", "meas_duration", "meas_waves"]


def stop_conditions():
    """A list of stop conditions with an empty entry and one object twice, and the entries it sends."""
    low = stop.MinLimitStopCondition("voltage", -1.5)
    in_range = stop.InRangeStopCondition("current", 0.1, 0.5)
    low_sent = [("type", "min"), ("parameters", [("for_dimension", "voltage"), ("minimum", -1.5)])]
    in_range_sent = [("type", "in_range"),
                     ("parameters", [("for_dimension", "current"), ("minimum", 0.1), ("maximum", 0.5)])]
    return [low, None, in_range, low], [low_sent, in_range_sent, low_sent]


def start_request(job_object):
    """The "job" of the job's start request; JSON objects as lists of (key, value) pairs, in their order."""
    request = json.loads(testing.job_start_request(job_object), object_pairs_hook=list)
    return dict(dict(request)["job"])


def typed(value):
    """Leaves with their type, so that 1 and 1.0 and True differ."""
    if isinstance(value, list):
        return [typed(item) for item in value]
    if isinstance(value, tuple):
        return tuple(typed(item) for item in value)
    return type(value).__name__, value


def plain(value):
    """A value read from Python as data: entries as tuples of their fields."""
    if isinstance(value, list):
        return [plain(item) for item in value]
    if isinstance(value, meas.EisParametersFrequencyTableEntry):
        return tuple(getattr(value, key) for key in ENTRY_KEYS)
    if isinstance(value, meas.EisMultiSineTableEntry):
        return value.harmonic, value.weight
    return value


def sent(value):
    """A value as the request carries it."""
    if isinstance(value, o.DriftCorrection):
        return value.name
    if isinstance(value, list):
        return [sent(item) for item in value]
    if isinstance(value, meas.EisParametersFrequencyTableEntry):
        return [(key, getattr(value, key)) for key in ENTRY_KEYS]
    if isinstance(value, meas.EisMultiSineTableEntry):
        return [("harmonic", value.harmonic), ("weight", value.weight)]
    return value


def expected_parameters(job, values):
    pairs = []
    for key in job.wire or [name for name, _ in job.args]:
        if isinstance(key, tuple):
            name, range_type, names = key
            pairs.append((name, [("type", range_type)] + [(n, sent(values[n])) for n in names]))
        else:
            pairs.append((key, sent(values[key])))
    return pairs


def tail_arguments(job, stops):
    return {"meta_data": META, **({"stop_conditions": stops} if job.dc else {})}


@pytest.mark.parametrize("job", JOBS, ids=JOB_IDS)
def test_positional_and_keyword_construction_build_the_same_request(job):
    values = sample_values(job.args)
    stops, stops_sent = stop_conditions()
    tail = tail_arguments(job, stops)
    cls = getattr(meas, job.cls)
    positional = cls(*values.values(), *tail.values())
    by_keyword = cls(**dict(reversed([*values.items(), *tail.items()])))

    request = start_request(positional)
    assert typed(list(request.items())) == typed(list(start_request(by_keyword).items()))
    assert request["type"] == job.type
    assert typed(request["parameters"]) == typed(expected_parameters(job, values))
    assert request["job_meta"] == META_SENT
    assert request["stop_conditions"] == (stops_sent if job.dc else [])


@pytest.mark.parametrize("job", JOBS, ids=JOB_IDS)
def test_parameters_read_back_every_member_in_order(job):
    values = sample_values(job.args)
    parameters = getattr(meas, job.cls)(*values.values()).parameters
    assert type(parameters) is getattr(meas, job.parameter_cls)
    assert [name for name in vars(type(parameters)) if not name.startswith("_")] == list(values)
    assert typed([plain(getattr(parameters, name)) for name in values]) == typed(plain(list(values.values())))


@pytest.mark.parametrize("job", JOBS, ids=JOB_IDS)
def test_defaults(job):
    required = {name: value for name, value in sample_values(job.args).items() if name not in job.defaults}
    job_object = getattr(meas, job.cls)(*required.values())
    parameters = job_object.parameters
    assert {name: getattr(parameters, name) for name in job.defaults} == job.defaults
    request = start_request(job_object)
    assert request["job_meta"] == []
    assert request["stop_conditions"] == []
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        getattr(meas, job.cls)(*list(required.values())[:-1])


REFUSED = {
    F: ["1.5", None],
    U: [-1, 1.5, 2**64],
    B: ["yes", []],
    S: [1.5],
    VALUES: ["abc", [0.5, "x"]],
    SPECTRUM: [[1], "abc"],
    HARMONICS: [[{"harmonic": 3, "weight": 1.0}]],
    DRIFT: [None, 0, "FULL"],
    OPTIONAL_BOOL: ["yes", []],
}
# (given, read back)
ACCEPTED = {
    F: [(2, 2.0)],
    U: [(2**64 - 1, 2**64 - 1)],
    B: [(None, False), (0.0, False), (2, True)],
    VALUES: [((1, 2), [1.0, 2.0])],
    OPTIONAL_BOOL: [(0, False), (None, False)],
}


@pytest.mark.parametrize("job", JOBS, ids=JOB_IDS)
def test_argument_conversions(job):
    cls = getattr(meas, job.cls)
    values = sample_values(job.args)
    for name, kind in job.args:
        for refused in REFUSED[kind]:
            with pytest.raises(TypeError, match="incompatible constructor arguments"):
                cls(**{**values, name: refused})
        for given, read in ACCEPTED.get(kind, []):
            assert typed(getattr(cls(**{**values, name: given}).parameters, name)) == typed(read), name
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        cls(**values, meta_data=None)
    if job.dc:
        for refused in ["abc", [1], None]:
            with pytest.raises(TypeError, match="incompatible constructor arguments"):
                cls(**values, stop_conditions=refused)


@pytest.mark.parametrize("job", JOBS, ids=JOB_IDS)
def test_meta_data(job):
    cls = getattr(meas, job.cls)
    values = sample_values(job.args)
    assert start_request(cls(**values, meta_data={b"raw": bytearray(b"text")}))["job_meta"] == [("raw", "text")]
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance of type <class 'dict'>"):
        cls(**values, meta_data={"number": 1})


@pytest.mark.parametrize("job", JOBS, ids=JOB_IDS)
def test_parameters_are_a_view_into_the_job(job):
    cls = getattr(meas, job.cls)
    values = sample_values(job.args)
    first_float = next(name for name, kind in job.args if kind == F)
    job_object = cls(*values.values())
    other = cls(*values.values())

    with pytest.raises(TypeError, match=f"^_ostrel_link.meas.{job.parameter_cls}: No constructor defined!$"):
        getattr(meas, job.parameter_cls)()

    view = job_object.parameters
    setattr(view, first_float, 42.0)
    assert dict(start_request(job_object)["parameters"])[first_float] == 42.0
    other.parameters = view
    setattr(view, first_float, 43.0)
    assert getattr(other.parameters, first_float) == 42.0

    alien = JOBS[(JOBS.index(job) + 1) % len(JOBS)]
    alien_parameters = getattr(meas, alien.cls)(*sample_values(alien.args).values()).parameters
    for refused in [None, alien_parameters]:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            job_object.parameters = refused
    assert getattr(job_object.parameters, first_float) == 43.0

    del job_object
    gc.collect()
    assert getattr(view, first_float) == 43.0


@pytest.mark.parametrize("job", JOBS, ids=JOB_IDS)
def test_docstrings(job):
    cls = getattr(meas, job.cls)
    assert cls.parameters.__doc__ == ("object with the parameters that were passed to the constructor of type "
                                      f":class:`ostrel_link.meas.{job.parameter_cls}`")
    # The binding library puts each overload's signature line before its docstring.
    first_overload = re.split(r"\n\d\. __init__\(", cls.__init__.__doc__.split(") -> None\n", 1)[1])[0]
    assert re.match(r"\n+    \S", first_overload) and ".. collapse:: WebSocket JSON Example" in first_overload
    assert f'"type": "{job.type}"' in first_overload
    if job.dc:
        assert f'"request_id": "{job.type.replace("_", "-")}-job-uuid-example"' in first_overload


StopCase = namedtuple("StopCase", "cls type args")
STOP_CONDITIONS = [
    StopCase("MinLimitStopCondition", "min", {"for_dimension": "voltage", "minimum": 1.0}),
    StopCase("MaxLimitStopCondition", "max", {"for_dimension": "voltage", "maximum": 3.0}),
    StopCase("MinMaxLimitStopCondition", "min_max", {"for_dimension": "voltage", "minimum": 3.0, "maximum": -2.0}),
    StopCase("IntegratingLimitStopCondition", "integrating",
             {"for_dimension": "current", "over_dimension": "time", "maximum": 10.0}),
    StopCase("StabilityToleranceLimitStopCondition", "stability_tolerance",
             {"for_dimension": "", "stability_tolerance": 1e-4, "minimum_duration": 3.0}),
    StopCase("InRangeStopCondition", "in_range", {"for_dimension": "voltage", "minimum": 0.1, "maximum": 0.5}),
]


def sent_stop_conditions(*conditions):
    return start_request(meas.OcvJob(1.0, 2.0, stop_conditions=list(conditions)))["stop_conditions"]


@pytest.mark.parametrize("case", STOP_CONDITIONS, ids=[c.cls for c in STOP_CONDITIONS])
def test_stop_condition(case):
    cls = getattr(stop, case.cls)
    positional = cls(*case.args.values())
    by_keyword = cls(**dict(reversed(case.args.items())))
    assert isinstance(positional, stop.AbstractStopCondition)
    entry = [("type", case.type), ("parameters", list(case.args.items()))]
    assert typed(sent_stop_conditions(positional, by_keyword)) == typed([entry, entry])

    integral = {name: int(value) if isinstance(value, float) and value.is_integer() else value
                for name, value in case.args.items()}
    assert typed(sent_stop_conditions(cls(**integral))) == typed([entry])
    for refused in [{**case.args, "for_dimension": 1.0},
                    {**case.args, list(case.args)[-1]: "1"},
                    dict(list(case.args.items())[:-1])]:
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            cls(**refused)
    assert f'"type": "{case.type}"' in cls.__init__.__doc__


def test_stop_conditions_take_any_sequence_and_are_shared():
    low = stop.MaxLimitStopCondition("voltage", 2)
    high = stop.MinLimitStopCondition("current", 1)
    expected = sent_stop_conditions(low, high)
    assert start_request(meas.OcvJob(1, 2, stop_conditions=(low, high)))["stop_conditions"] == expected
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        meas.OcvJob(1, 2, stop_conditions=(c for c in [low, high]))
    with pytest.raises(TypeError, match=r"^_ostrel_link.meas.stop.AbstractStopCondition: No constructor defined!$"):
        stop.AbstractStopCondition()
    assert stop.AbstractStopCondition.__doc__ == "\n        Abstract base class for stop conditions.\n"
    job = meas.OcvJob(1, 2, stop_conditions=[low])
    del low
    gc.collect()
    assert start_request(job)["stop_conditions"] == expected[:1]


def job_row(name):
    return next(job for job in JOBS if job.cls == name)


ENTRY_READING_ORDER = list(reversed(ENTRY_KEYS))
# (job, dict argument, keys read in order, list key, keys read from each list item in order)
DictCase = namedtuple("DictCase", "job argument order list_key item_order")
DICT_CASES = [
    DictCase(job_row("EisFrequencyTableJob"), "table", ["bias", "spectrum"], "spectrum", ENTRY_READING_ORDER),
    DictCase(job_row("GeisVaFrequencyTableJob"), "table",
             ["bias", "minimum_current_amplitude", "maximum_current_amplitude", "spectrum"], "spectrum",
             ENTRY_READING_ORDER),
    DictCase(job_row("EisMultisineTableJob"), "table",
             ["bias", "pre_duration", "pre_waves", "meas_duration", "meas_waves", "amplitude",
              "fundamental_frequency", "harmonics"], "harmonics", ["weight", "harmonic"]),
    DictCase(job_row("EisMultisineGenerateJob"), "parameters",
             ["bias", "min_frequency", "max_frequency", "start_frequency", "points_per_decade_upper",
              "points_per_decade_lower", "pre_duration", "pre_waves", "amplitude", "meas_duration", "meas_waves",
              "multisine_pre_waves", "multisine_meas_waves", "multisine_decades", "multisine_starting_harmonic"],
             None, []),
]
DICT_IDS = [case.job.cls for case in DICT_CASES]


def as_dict_value(value):
    if isinstance(value, list):
        return [dict(sent(item)) for item in value]
    return value


def required_dict(case):
    """The case's required keys with the sample values, in reverse order, plus a key no record has."""
    values = sample_values(case.job.args)
    return {"comment": "ignored", **{key: as_dict_value(values[key]) for key in reversed(case.order)}}, values


@pytest.mark.parametrize("case", DICT_CASES, ids=DICT_IDS)
def test_dict_constructor(case):
    cls = getattr(meas, case.job.cls)
    table, values = required_dict(case)
    request = start_request(cls(table, META))
    assert typed(request["parameters"]) == typed(expected_parameters(case.job, {**values, **case.job.defaults}))
    assert request["job_meta"] == META_SENT
    assert start_request(cls(**{case.argument: table}))["job_meta"] == []

    optional = {"drift_correction": o.DriftCorrection.OFF, "multisine_wave_in_result": 1}
    parameters = cls({**table, **optional}).parameters
    assert parameters.drift_correction is o.DriftCorrection.OFF
    if "multisine_wave_in_result" in case.job.defaults:
        assert parameters.multisine_wave_in_result is True
    if case.list_key:
        from_tuple = cls({**table, case.list_key: tuple(table[case.list_key])})
        assert len(getattr(from_tuple.parameters, case.list_key)) == len(table[case.list_key])
        with pytest.raises(TypeError, match=f"^{case.list_key} must be a sequence"):
            cls({**table, case.list_key: (item for item in table[case.list_key])})


@pytest.mark.parametrize("case", DICT_CASES, ids=DICT_IDS)
def test_dict_constructor_reports_the_first_missing_key_in_reading_order(case):
    cls = getattr(meas, case.job.cls)
    table, _ = required_dict(case)
    for i, key in enumerate(case.order):
        with pytest.raises(KeyError, match=f"^'{key}'$"):
            cls({k: v for k, v in table.items() if k not in case.order[i:]})
    for i, key in enumerate(case.item_order):
        items = [{k: v for k, v in table[case.list_key][0].items() if k not in case.item_order[i:]}]
        with pytest.raises(KeyError, match=f"^'{key}'$"):
            cls({**table, case.list_key: items})


@pytest.mark.parametrize("case", DICT_CASES, ids=DICT_IDS)
def test_dict_constructor_value_errors(case):
    cls = getattr(meas, case.job.cls)
    table, _ = required_dict(case)
    cast_error = "^Unable to cast Python instance of type <class '{}'>"
    errors = [("bias", "0.1", "str"), ("drift_correction", "FULL", "str"), ("drift_correction", None, "NoneType"),
              ("drift_correction", 0, "int")]
    errors += [(name, 1.0, "float") for name, kind in case.job.args if kind == U][:1]
    # A value that does not convert is reported before meta data that does not.
    for key, value, type_name in errors:
        with pytest.raises(RuntimeError, match=cast_error.format(type_name)):
            cls({**table, key: value}, {"meta": 1})
    with pytest.raises(RuntimeError, match=cast_error.format("dict")):
        cls(table, {"meta": 1})
    if case.list_key:
        item = dict(table[case.list_key][0])
        uint_key = "meas_waves" if "meas_waves" in item else "harmonic"
        with pytest.raises(RuntimeError, match=cast_error.format("float")):
            cls({**table, case.list_key: [{**item, uint_key: 3.0}]})
        with pytest.raises(TypeError):
            cls({**table, case.list_key: 5})
        entry = sample_values([("entry", SPECTRUM if case.list_key == "spectrum" else HARMONICS)])["entry"][0]
        with pytest.raises(TypeError):
            cls({**table, case.list_key: [entry]})


# The galvanostatic table job makes each spectrum item a dict first, so that any
# item dict() takes will do; the other readers subscribe the item itself.
@pytest.mark.parametrize("case", DICT_CASES[:2], ids=DICT_IDS[:2])
def test_spectrum_items_as_key_value_pairs(case):
    cls = getattr(meas, case.job.cls)
    table, _ = required_dict(case)
    pairs = {**table, "spectrum": [list(item.items()) for item in table["spectrum"]]}
    if case.job.cls == "GeisVaFrequencyTableJob":
        assert start_request(cls(pairs)) == start_request(cls(table))
    else:
        with pytest.raises(TypeError):
            cls(pairs)


RecordCase = namedtuple("RecordCase", "job record")
RECORD_CASES = [
    RecordCase(job_row("EisFrequencyTableJob"), "EisParametersFrequencyTable"),
    RecordCase(job_row("GeisVaFrequencyTableJob"), "GeisVaParametersFrequencyTable"),
    RecordCase(job_row("EisMultisineTableJob"), "EisMultiSineTable"),
]


@pytest.mark.parametrize("case", RECORD_CASES, ids=[c.record for c in RECORD_CASES])
def test_record_object_constructor_copies_the_record_unchanged(case):
    cls = getattr(meas, case.job.cls)
    values = sample_values(case.job.args)
    record_cls = getattr(meas, case.record)
    record = record_cls(*values.values())
    assert typed(start_request(cls(record, META))) == typed(start_request(cls(*values.values(), META)))

    required = {name: value for name, value in values.items() if name not in case.job.defaults}
    defaults = record_cls(**required)
    assert {name: getattr(defaults, name) for name in case.job.defaults} == case.job.defaults

    record.drift_correction = None
    job = cls(table=record)
    record.bias = 99.0
    assert job.parameters.drift_correction is None
    assert job.parameters.bias == values["bias"]
    assert "drift_correction" not in dict(start_request(job)["parameters"])

    for refused in [job.parameters, *(getattr(meas, other.record)(*sample_values(other.job.args).values())
                                      for other in RECORD_CASES if other is not case)]:
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            cls(refused)


def table_job_parameters(name):
    return lambda: getattr(meas, name)(*sample_values(job_row(name).args).values()).parameters


def record(name, job_name):
    return lambda: getattr(meas, name)(*sample_values(job_row(job_name).args).values())


# (owner factory, list property) for every list property.
LIST_PROPERTIES = [
    ("EisParametersFrequencyTablePy", table_job_parameters("EisFrequencyTableJob"), "spectrum"),
    ("EisParametersFrequencyTable", record("EisParametersFrequencyTable", "EisFrequencyTableJob"), "spectrum"),
    ("GeisVaParametersFrequencyTablePy", table_job_parameters("GeisVaFrequencyTableJob"), "spectrum"),
    ("GeisVaParametersFrequencyTable", record("GeisVaParametersFrequencyTable", "GeisVaFrequencyTableJob"),
     "spectrum"),
    ("EisMultiSineTablePy", table_job_parameters("EisMultisineTableJob"), "harmonics"),
    ("EisMultiSineTable", record("EisMultiSineTable", "EisMultisineTableJob"), "harmonics"),
    ("WaveParametersPy", table_job_parameters("WaveJob"), "values"),
]


@pytest.mark.parametrize("owner, name", [c[1:] for c in LIST_PROPERTIES], ids=[c[0] for c in LIST_PROPERTIES])
def test_list_properties_hand_out_values_that_outlive_the_stored_list(owner, name):
    holder = owner()
    read = getattr(holder, name)
    before = plain(read)
    assert getattr(holder, name) is not read
    read.append(read[0])
    assert plain(getattr(holder, name)) == before

    # The new list has the size of the old one, so that its storage may well take
    # the place of the old; the elements read before still hold their values.
    replacement = [read[-1]] * len(before)
    setattr(holder, name, replacement)
    gc.collect()
    assert plain(read[:-1]) == before
    setattr(holder, name, [])
    assert getattr(holder, name) == []

    setattr(holder, name, read[:1])
    if hasattr(read[0], "weight"):
        read[0].weight = 9.0
    elif hasattr(read[0], "frequency"):
        read[0].frequency = 9.0
    assert plain(getattr(holder, name)) == before[:1]


# (entry class, sample fields, its unsigned member)
ENTRY_CLASSES = [
    ("EisParametersFrequencyTableEntry", dict(zip(ENTRY_KEYS, ENTRIES[0])), "pre_waves"),
    ("EisMultiSineTableEntry", dict(zip(["harmonic", "weight"], HARMONIC_ENTRIES[0])), "harmonic"),
]


@pytest.mark.parametrize("name, fields, unsigned", ENTRY_CLASSES, ids=[c[0] for c in ENTRY_CLASSES])
def test_table_entries(name, fields, unsigned):
    cls = getattr(meas, name)
    entry = cls(*fields.values())
    assert plain(entry) == plain(cls(**dict(reversed(fields.items())))) == tuple(fields.values())
    assert [n for n in vars(cls) if not n.startswith("_")] == list(fields)
    assert all(getattr(cls, n).__doc__ for n in fields)
    for refused in [-1, 1.5]:
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            cls(**{**fields, unsigned: refused})
        with pytest.raises(TypeError, match="incompatible function arguments"):
            setattr(entry, unsigned, refused)
    assert getattr(entry, unsigned) == fields[unsigned]


def as_pairs(value):
    """A parsed JSON value with its objects as lists of (key, value) pairs, in their order."""
    if isinstance(value, dict):
        return [(key, as_pairs(item)) for key, item in value.items()]
    if isinstance(value, list):
        return [as_pairs(item) for item in value]
    return value


# The calls under test block in the library, where a signal cannot end them.
run_timeout = pytest.mark.timeout(30, method="thread")


@pytest.fixture
def link(link):
    yield link
    # Ends a call that a failed test left blocked on another thread, before the link disconnects.
    link.cancel_pending_operations()


@run_timeout
@pytest.mark.parametrize("job", JOBS, ids=JOB_IDS)
def test_job_runs_on_the_workstation(job, workstation, link):
    values = sample_values(job.args)
    stops, stops_sent = stop_conditions()
    job_object = getattr(meas, job.cls)(*values.values(), **tail_arguments(job, stops))

    assert not link.do_job(job_object)
    assert job_object.get_last_job_status() is o.JobStatusEnum.FINISHED

    request = as_pairs(workstation.call("requests", do="/job/start", count=1)["requests"][0])
    sent_job = dict(dict(request)["job"])
    assert sent_job["type"] == job.type
    assert typed(sent_job["parameters"]) == typed(expected_parameters(job, values))
    assert typed(sent_job["stop_conditions"]) == typed(stops_sent if job.dc else [])
    assert sent_job["job_meta"] == META_SENT


def wait_until(condition, timeout=5):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.005)


# A job keeps running on the workstation when the wait for it is cancelled: a
# later wait_for_job_to_finish on the same connection sees it end.
@run_timeout
def test_cancel_and_wait_for_a_running_job_from_other_threads(workstation, link):
    workstation.call("job_plan", steps=[{"status": "RUNNING", "status_detail": "NOT_FINISHED"}, {"hold": True}])
    job = meas.OcvJob(10.0, 1.0)

    running = on_thread(lambda: link.do_job(job))
    # The start reply has been taken in once the job is no longer UNKNOWN.
    wait_until(lambda: job.get_last_job_status() is not o.JobStatusEnum.UNKNOWN)
    link.cancel_pending_operations()
    assert ended_with(*running).get_error_code_enum() is o.ErrorCodeEnum.STOPPED_MANUALLY
    assert link.is_connected()

    waiting = on_thread(lambda: link.wait_for_job_to_finish(job))
    workstation.call("requests", do="/job/list", count=1)
    link.cancel_pending_operations()
    assert ended_with(*waiting).get_error_code_enum() is o.ErrorCodeEnum.STOPPED_MANUALLY

    waiting = on_thread(lambda: link.wait_for_job_to_finish(job))
    workstation.call("requests", do="/job/list", count=2)
    workstation.call("job_release")
    assert not ended_with(*waiting)
    assert [info["status"] for info in workstation.call("jobs")["jobs"]] == ["FINISHED"]
